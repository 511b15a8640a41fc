// The Schema: every field of a dataset with its kind and parameters, and the
// embedding specs of its embedding fields. Persisted as a CBOR value in the
// Manifest registry (key `kelvora.schema`):
//   {v: 1 | 2, fields: [field map...], embedding_specs?: {name: spec map}}
// Fields are held and written in byte order of their names, so the encoding
// does not depend on the order fields were declared in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/track/geometry.h"
#include "protocol/track/hot_shard/typed.h"

namespace kelvora {

// The value type of a scalar field.
using ScalarValueType = ScalarType;

// Why a Schema, a field or a schema parameter was refused. Kinds without
// fields have fixed texts; the others keep what was refused and, where a
// lower layer refused it, that layer's error.
struct SchemaErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, KeyNotText, NegativeVersion, UnknownKey, MissingVersion, UnsupportedVersion,
                      V2MissingSpecs, V2EmptySpecs, V1CarriesSpecs, MissingFields, SpecNameNotText, SpecRepeated,
                      SpecDecode, FieldNotAMap, FieldKeyNotText, FieldMissingName, FieldMissingKind, U32OutOfRange,
                      HashDecode, ItemType, NegativeChunkSize, UnknownTrackKind, UnknownObjectKind,
                      GeometryFamilyNotText, InvalidGeometryFamily, FieldBucketMaxBytesNotInteger,
                      FieldBucketMaxBytesNegative, FieldBucketMaxBytes, MissingKey, UnknownValueType, ArrayModality,
                      UnknownKind, DuplicateField, ReservedName, NotDeclared, NotAnEmbedding, DimMismatch,
                      BucketMaxBytesRange, BucketMaxBytesText);
  // A key of the top-level map the Schema does not know.
  KELVORA_ERROR_KIND_TUPLE(UnknownKey, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedVersion, (uint64_t, version));
  // An embedding_specs entry named twice, or whose spec does not decode.
  KELVORA_ERROR_KIND_TUPLE(SpecRepeated, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(SpecDecode, (std::string, field), (EmbeddingSpecError, error));
  // A field-map key holding an integer outside [0, 2^32 - 1].
  KELVORA_ERROR_KIND_TUPLE(U32OutOfRange, (std::string, key));
  // A field-map key holding bytes that are no Multihash.
  KELVORA_ERROR_KIND_STRUCT(HashDecode, (std::string, key), (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(ItemType, (TypedArrayError, error));
  KELVORA_ERROR_KIND_TUPLE(UnknownTrackKind, (std::string, name));
  KELVORA_ERROR_KIND_TUPLE(UnknownObjectKind, (std::string, name));
  // A field map's bucket_max_bytes outside the permitted range.
  KELVORA_ERROR_KIND_TUPLE(FieldBucketMaxBytes, (uint64_t, n));
  // A key the field's kind needs is absent: "{kind} field missing {key}".
  struct MissingKey {
    FieldKindId kind;
    std::string key;
    static constexpr Kind kKind = Kind::MissingKey;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("MissingKey").field("kind", field_kind_as_str(kind)).field("key", key).finish();
    }
    friend bool operator==(const MissingKey&, const MissingKey&) = default;
  };
  KELVORA_ERROR_KIND_TUPLE(UnknownValueType, (std::string, text));
  // The typed-array declaration gives no modality for the kinds chosen.
  KELVORA_ERROR_KIND_TUPLE(ArrayModality, (TypedArrayError, error));
  KELVORA_ERROR_KIND_TUPLE(UnknownKind, (std::string, word));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, name));
  KELVORA_ERROR_KIND_TUPLE(ReservedName, (std::string, name));
  KELVORA_ERROR_KIND_TUPLE(NotDeclared, (std::string, name));
  KELVORA_ERROR_KIND_TUPLE(NotAnEmbedding, (std::string, name));
  KELVORA_ERROR_KIND_STRUCT(DimMismatch, (std::string, name), (uint32_t, field_dim), (uint32_t, spec_dim));
  KELVORA_ERROR_KIND_TUPLE(BucketMaxBytesRange, (uint64_t, n));
  KELVORA_ERROR_KIND_TUPLE(BucketMaxBytesText, (std::string, text));
  using Fields = std::variant<std::monostate, UnknownKey, UnsupportedVersion, SpecRepeated, SpecDecode, U32OutOfRange,
                              HashDecode, ItemType, UnknownTrackKind, UnknownObjectKind, FieldBucketMaxBytes,
                              MissingKey, UnknownValueType, ArrayModality, UnknownKind, DuplicateField, ReservedName,
                              NotDeclared, NotAnEmbedding, DimMismatch, BucketMaxBytesRange, BucketMaxBytesText>;
};

class SchemaError : public ErrorFamily<SchemaError, SchemaErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(SchemaError);
};

// The typed-array parameters of an array field: the item declaration and
// one of the legal (Track kind, Object kind) pairs.
class ArrayFieldKind {
 public:
  // Refuses what TypedArrayDeclaration::modality_tag refuses
  // (ArrayModality: "typed-array field: {}").
  static Result<ArrayFieldKind, SchemaError> create(TypedArrayDeclaration item_type, TrackKind track_kind,
                                                    ObjectKind object_kind);

  const TypedArrayDeclaration& item_type() const { return item_type_; }
  TrackKind track_kind() const { return track_kind_; }
  ObjectKind object_kind() const { return object_kind_; }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ArrayFieldKind& a, const ArrayFieldKind& b) {
    return a.item_type_ == b.item_type_ && a.track_kind_ == b.track_kind_ && a.object_kind_ == b.object_kind_;
  }

 private:
  ArrayFieldKind(TypedArrayDeclaration item_type, TrackKind track_kind, ObjectKind object_kind)
      : item_type_(std::move(item_type)), track_kind_(track_kind), object_kind_(object_kind) {}
  TypedArrayDeclaration item_type_;
  TrackKind track_kind_;
  ObjectKind object_kind_;
};

// The kind of a Schema field and its parameters. Variants in the order of
// FieldKindId; debug names are the variant names.
class FieldKind {
 public:
  struct Geometry {
    GeometryFamily family = GeometryFamily::Point;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  struct Array {
    ArrayFieldKind kind;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Array&, const Array&) = default;
  };
  // Image, audio and video payloads: `mime_subtype` is the encoding word
  // (persisted as `mime`); `chunk_size` stores payloads as chunks of that
  // many bytes; `pack_items` bundles that many small payloads into one pack.
  template <FieldKindId K>
  struct Media {
    std::string mime_subtype;
    std::optional<uint64_t> chunk_size;
    std::optional<uint32_t> pack_items;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Media&, const Media&) = default;
  };
  using Image = Media<FieldKindId::Image>;
  using Audio = Media<FieldKindId::Audio>;
  using Video = Media<FieldKindId::Video>;
  struct VideoItem {
    std::string codec;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const VideoItem&, const VideoItem&) = default;
  };
  struct Text {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // `modality`: the modality tag of the constant's Track.
  struct Constant {
    std::string modality;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Constant&, const Constant&) = default;
  };
  struct Embedding {
    uint32_t dim = 0;
    std::string algorithm;
    // Partitioning granularity of a fresh LSH index; unset: the builder's default.
    std::optional<uint32_t> lsh_bits;
    // A pre-trained SpatialIndex to use instead of a fresh LSH index.
    std::optional<Multihash> spatial_index;
    // A published VectorCompressor applied before bucket storage.
    std::optional<Multihash> compressor;
    // Buckets carry a sidecar of exact vectors.
    bool rerank = false;
    // Bound on one bucket's bytes, in [kMinBucketMaxBytes, kMaxBucketMaxBytes].
    std::optional<uint64_t> bucket_max_bytes;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Embedding&, const Embedding&) = default;
  };
  struct Scalar {
    ScalarValueType value_type = ScalarType::Int;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Scalar& a, const Scalar& b) {
      return static_cast<ScalarType::Value>(a.value_type) == static_cast<ScalarType::Value>(b.value_type);
    }
  };

  using Variant = std::variant<Geometry, Array, Image, Audio, Video, VideoItem, Text, Constant, Embedding, Scalar>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> FieldKind(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  FieldKindId id() const { return static_cast<FieldKindId>(v_.index()); }
  // The kind word: "geometry", ..., "video_item", ..., "scalar".
  std::string_view word() const { return field_kind_as_str(id()); }
  const Variant& variant() const { return v_; }
  // The parameters of kind V; null for another kind.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FieldKind&, const FieldKind&) = default;

 private:
  Variant v_;
};

struct SchemaField {
  std::string name;
  bool required = true;
  FieldKind kind = FieldKind::Text{};

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const SchemaField&, const SchemaField&) = default;
};

// Orders fields by the bytes of their names; looks names up directly.
struct FieldNameLess {
  using is_transparent = void;
  bool operator()(const SchemaField& a, const SchemaField& b) const { return a.name < b.name; }
  bool operator()(const SchemaField& a, std::string_view b) const { return a.name < b; }
  bool operator()(std::string_view a, const SchemaField& b) const { return a < b.name; }
};

class DatasetError;
struct Sample;  // dataset/sample.h

class Schema {
 public:
  // The embedding algorithm of a persisted embedding field without one.
  static constexpr std::string_view kDefaultEmbeddingAlgorithm = "kelvora.lsh-cosine";

  Schema() = default;

  // Adds a field; "duplicate field name `{}`" or the bucket_max_bytes range
  // message on failure, leaving the Schema unchanged.
  Result<void, SchemaError> add_field(SchemaField field);
  // Records an embedding field's EmbeddingSpec, replacing an earlier one.
  // Fails, leaving the Schema unchanged, when the field is not declared, is
  // not an embedding, or declares another dim than the given EmbeddingSpec.
  Result<void, SchemaError> attach_embed_spec(std::string_view name, EmbeddingSpec spec);
  // Removes a field with its EmbeddingSpec; false when it is not declared.
  bool remove_field(std::string_view name);

  // Every required field present in `s` (the first missing one in name order
  // is MissingField), then check_sample_field. Defined in kinds/sample_checks.cpp.
  Result<void, DatasetError> check_sample(const Sample& s) const;
  // Each field of `s` in name order: declared, of the declared kind, an array
  // payload that matches its declaration, a scalar of the declared value type
  // and, for floats, finite. Required fields are not asked for.
  Result<void, DatasetError> check_sample_field(const Sample& s) const;

  // The fields in byte order of their names.
  const std::set<SchemaField, FieldNameLess>& fields() const { return fields_; }
  const std::map<std::string, EmbeddingSpec, std::less<>>& embed_specs() const { return specs_; }
  const SchemaField* field(std::string_view name) const;
  const EmbeddingSpec* embed_spec(std::string_view name) const;

  // 1 without embedding specs, 2 with.
  uint64_t version() const { return specs_.empty() ? 1 : 2; }

  // The persisted value, with every map's keys already in canonical order.
  CborValue to_cbor() const;
  // The canonical bytes of to_cbor(), written without building the tree;
  // the same bytes and errors as cbor::to_canonical_vec(to_cbor()).
  Result<std::vector<uint8_t>, CanonicalCborError> to_canonical_vec() const;
  // Reads a persisted value; the message of the first failed check.
  static Result<Schema, SchemaError> decode(const CborValue& value);

  void fmt_debug(Formatter& f) const;
  std::string debug() const { return debug_string(*this); }
  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  std::set<SchemaField, FieldNameLess> fields_;
  std::map<std::string, EmbeddingSpec, std::less<>> specs_;
};

namespace schema {

// The permitted range of an embedding field's bucket_max_bytes (1 MiB to
// 500 MiB, both included).
inline constexpr uint64_t kMinBucketMaxBytes = 1048576;
inline constexpr uint64_t kMaxBucketMaxBytes = 524288000;
// The bucket size limit of a modality without a bucket_max_bytes parameter.
inline constexpr uint64_t kDefaultBucketMaxBytes = 104857600;

// "bucket_max_bytes={} is outside the permitted range [{}, {}] (0007 §6.4)"
// for a value outside the range.
Result<void, SchemaError> check_bucket_max_bytes(uint64_t n);
// The text form carried in modality tags: a canonical decimal (digits only,
// no leading zero) within the range.
Result<uint64_t, SchemaError> parse_bucket_max_bytes(std::string_view text);
// "unknown scalar value_type: {}" for a text that names no value type.
Result<ScalarValueType, SchemaError> scalar_value_type_from_text(std::string_view text);

}  // namespace schema

}  // namespace kelvora
