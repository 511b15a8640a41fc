// Registry entries keyed by a modality tag: how the modality's data is
// indexed (spatial indexes, vector compressor, graph or text index, hot
// shard), which embedding identity names its space and which modalities it is
// compatible with; plus the builders of the entry values writers put into the
// next Manifest (embedding and graph registrations, item type declarations,
// typed-array registrations) and the edits of single fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/typed_array.h"

namespace kelvora {

// The error of RegistryEntry::decode.
class RegistryLookupError {
 public:
  enum class Kind {
    AmbiguousBindings,
    Absent,
    NotAMap,
    MissingField,
    WrongShape,
    SpatialIndexElement,
    EmptySpatialIndex,
    InvalidEmbeddingIdentity,
  };

  // `count` is the number of distinct values under the modality.
  static RegistryLookupError ambiguous_bindings(std::string modality, uint64_t count) {
    RegistryLookupError e(Kind::AmbiguousBindings, std::move(modality));
    e.number_ = count;
    return e;
  }
  static RegistryLookupError absent(std::string modality) {
    return RegistryLookupError(Kind::Absent, std::move(modality));
  }
  static RegistryLookupError not_a_map(std::string modality) {
    return RegistryLookupError(Kind::NotAMap, std::move(modality));
  }
  static RegistryLookupError missing_field(std::string modality, std::string field) {
    RegistryLookupError e(Kind::MissingField, std::move(modality));
    e.field_ = std::move(field);
    return e;
  }
  static RegistryLookupError wrong_shape(std::string modality, std::string field, std::string detail) {
    RegistryLookupError e(Kind::WrongShape, std::move(modality));
    e.field_ = std::move(field);
    e.detail_ = std::move(detail);
    return e;
  }
  static RegistryLookupError spatial_index_element(std::string modality, uint64_t index, std::string detail) {
    RegistryLookupError e(Kind::SpatialIndexElement, std::move(modality));
    e.number_ = index;
    e.detail_ = std::move(detail);
    return e;
  }
  static RegistryLookupError empty_spatial_index(std::string modality) {
    return RegistryLookupError(Kind::EmptySpatialIndex, std::move(modality));
  }
  static RegistryLookupError invalid_embedding_identity(std::string modality, std::string detail) {
    RegistryLookupError e(Kind::InvalidEmbeddingIdentity, std::move(modality));
    e.detail_ = std::move(detail);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& modality() const { return modality_; }
  // AmbiguousBindings.
  uint64_t count() const { return number_; }
  // SpatialIndexElement: the 0-based element index.
  uint64_t index() const { return number_; }
  // MissingField, WrongShape: the key name.
  const std::string& field() const { return field_; }
  // WrongShape, SpatialIndexElement, InvalidEmbeddingIdentity.
  const std::string& detail() const { return detail_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RegistryLookupError&, const RegistryLookupError&) = default;

 private:
  RegistryLookupError(Kind kind, std::string modality) : kind_(kind), modality_(std::move(modality)) {}
  Kind kind_;
  std::string modality_;
  std::string field_;
  std::string detail_;
  uint64_t number_ = 0;
};

// One element of an entry's `compatible_with` list.
struct CompatibleWithEntry {
  // The other modality's tag.
  std::string modality;
  // Readers take "supersedes" when absent.
  std::string relationship;
  // Readers take "partial" when absent.
  std::string coverage;
  // The transform that produced this modality from the other one.
  std::optional<Multihash> transform_ref;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const CompatibleWithEntry&, const CompatibleWithEntry&) = default;
};

// The decoded registration of one modality.
struct RegistryEntry {
  std::string algorithm;
  // In array order; empty when the entry carries a graph or text index.
  std::vector<Multihash> spatial_index;
  std::optional<Multihash> graph_index;
  std::optional<Multihash> text_index;
  std::optional<Multihash> vector_compressor;
  std::optional<Multihash> hot_shard;
  // Present when the modality names an embedding identity with `spec=` and
  // the entry carries it.
  std::optional<EmbeddingSpec> embed_spec;

  // Reads the entry registered under `modality` (keys compared byte for
  // byte); the first failure is the error.
  static Result<RegistryEntry, RegistryLookupError> decode(RegistryView entries, std::string_view modality);
  static Result<RegistryEntry, RegistryLookupError> decode(const ResolvedRegistry& registry, std::string_view modality);

  // {algorithm, spatial_index, vector_compressor when given, compatible_with
  // when non-empty}.
  static CborValue embedding_value(std::string algorithm, std::span<const Multihash> spatial_index,
                                   const std::optional<Multihash>& vector_compressor,
                                   std::span<const CompatibleWithEntry> compatible_with);
  static CborValue embedding_value_with_spec(std::string algorithm, std::span<const Multihash> spatial_index,
                                             const std::optional<Multihash>& vector_compressor,
                                             std::span<const CompatibleWithEntry> compatible_with,
                                             const CborValue& embed_spec);
  // {kind "continuous", object_kind "graph-page", algorithm, graph_index,
  // vector_compressor when given}.
  static CborValue graph_value(std::string algorithm, const Multihash& graph_index,
                               const std::optional<Multihash>& vector_compressor);
  static CborValue graph_value_with_spec(std::string algorithm, const Multihash& graph_index,
                                         const std::optional<Multihash>& vector_compressor,
                                         const CborValue& embed_spec);
  // Replaces every `hot_shard` entry of a map by the given address (appended
  // last), or removes them all when none is given. A non-map is returned as
  // it is.
  static CborValue insert_hot_shard(CborValue entry, const std::optional<Multihash>& hot_shard);
  // Replaces every `embed_spec` entry of a map by a copy of the given value.
  static CborValue insert_embed_spec(CborValue entry, const CborValue& embed_spec);
  // The existing map (if it is one) without its `kind`/`object_kind`
  // entries, followed by the given pair. The system declares VideoItem
  // fields as continuous/video-item and geometry fields as event/geometry-item.
  static CborValue type_declaration(const CborValue* existing, TrackKind kind, ObjectKind item_kind);
  // {item_type: the declaration's map form}.
  static Result<CborValue, TypedArrayError> typed_array_value(const TypedArrayDeclaration& declaration);
  // A copy of the map without its index-binding fields; none for a non-map.
  static std::optional<CborValue> without_index_bindings(const CborValue& entry);
  // The readable elements of a `compatible_with` array; unreadable ones (not
  // a map, no text `modality`) are passed over.
  static std::vector<CompatibleWithEntry> decode_supersedes(std::span<const CborValue> elements);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

}  // namespace kelvora
