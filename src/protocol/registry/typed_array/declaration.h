// Typed-array declarations: the element type, shape and byte encoding of a
// typed-array field, fixed once per field. Three families: dense N-d arrays,
// ragged arrays (rows of fixed-shape elements) and sparse CSR matrices. A
// declaration travels as a CBOR map; the multihash of its canonical bytes is
// the item identity its modality tag carries. Payload checks against a
// declaration are in typed_array/structured.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/registry.h"

namespace kelvora {

// Which structured-payload check refused a ragged or sparse payload.
enum class StructuredPayloadError : uint8_t {
  PayloadHeader,
  PayloadLength,
  ShapeMismatch,
  OffsetTerminal,
  OffsetOrder,
  ColumnBounds,
  ColumnOrder,
};

std::string_view structured_payload_error_name(StructuredPayloadError e);
void fmt_debug(Formatter& f, StructuredPayloadError e);

struct TypedArrayErrorSpec {
  KELVORA_ERROR_KINDS(Structured, Cbor, NotAMap, NonStringKey, UnknownField, DuplicateField, MissingField, FieldType,
                      InvalidValue, UnsupportedDtype, ShapeOverflow, InvalidKindStorage, InvalidModality,
                      InvalidParameters, ProjectionMismatch, IdentityMismatch, Multihash, CodecIsNotRaw, CodecIsNotNpy,
                      InvalidNpyHeader, CodecHeaderMismatch, PayloadLength, RegistryEntryMissing,
                      RegistryEntryAmbiguous, RegistryEntryNotMap, RegistryItemTypeMissing, RegistryItemTypeDuplicate);

  // The fields of the kinds that carry any, one struct per kind; each
  // renders its debug form (UnknownField("k"),
  // PayloadLength { expected: 8, actual: 4 }). std::monostate for the others.
  KELVORA_ERROR_KIND_TUPLE(Structured, (StructuredPayloadError, error));
  // The wrapped errors of Cbor and Multihash are also the error's source.
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // The declaration key of the field kinds.
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(InvalidValue, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedDtype, (std::string, dtype));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(InvalidNpyHeader, (std::string, message));
  // `field` is "dtype/endianness", "shape" or "layout".
  KELVORA_ERROR_KIND_TUPLE(CodecHeaderMismatch, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(PayloadLength, (uint64_t, expected, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_TUPLE(RegistryEntryMissing, (std::string, modality));
  KELVORA_ERROR_KIND_STRUCT(RegistryEntryAmbiguous, (std::string, modality), (uint64_t, distinct, 0));
  KELVORA_ERROR_KIND_TUPLE(RegistryEntryNotMap, (std::string, modality));
  KELVORA_ERROR_KIND_TUPLE(RegistryItemTypeMissing, (std::string, modality));
  KELVORA_ERROR_KIND_TUPLE(RegistryItemTypeDuplicate, (std::string, modality));
  using Fields = std::variant<std::monostate, Structured, Cbor, UnknownField, DuplicateField, MissingField, FieldType,
                              InvalidValue, UnsupportedDtype, Multihash, InvalidNpyHeader, CodecHeaderMismatch,
                              PayloadLength, RegistryEntryMissing, RegistryEntryAmbiguous, RegistryEntryNotMap,
                              RegistryItemTypeMissing, RegistryItemTypeDuplicate>;
};

// The error of typed-array declarations, modalities and payloads.
class TypedArrayError : public ErrorFamily<TypedArrayError, TypedArrayErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TypedArrayError structured(StructuredPayloadError e);
  TypedArrayError(CanonicalCborError e);  // NOLINT(google-explicit-constructor)
  TypedArrayError(MultihashError e);      // NOLINT(google-explicit-constructor)
  static TypedArrayError not_a_map();
  static TypedArrayError non_string_key();
  static TypedArrayError unknown_field(std::string key);
  static TypedArrayError duplicate_field(std::string key);
  static TypedArrayError missing_field(std::string key);
  static TypedArrayError field_type(std::string key);
  static TypedArrayError invalid_value(std::string key);
  static TypedArrayError unsupported_dtype(std::string text);
  static TypedArrayError shape_overflow();
  static TypedArrayError invalid_kind_storage();
  static TypedArrayError invalid_modality();
  static TypedArrayError invalid_parameters();
  static TypedArrayError projection_mismatch();
  static TypedArrayError identity_mismatch();
  static TypedArrayError codec_is_not_raw();
  static TypedArrayError codec_is_not_npy();
  static TypedArrayError invalid_npy_header(std::string message);
  static TypedArrayError codec_header_mismatch(std::string field);
  static TypedArrayError payload_length(uint64_t expected, uint64_t actual);
  static TypedArrayError registry_entry_missing(std::string modality);
  static TypedArrayError registry_entry_ambiguous(std::string modality, uint64_t distinct);
  static TypedArrayError registry_entry_not_map(std::string modality);
  static TypedArrayError registry_item_type_missing(std::string modality);
  static TypedArrayError registry_item_type_duplicate(std::string modality);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TypedArrayError);
};

// Element type.
class Dtype {
 public:
  enum class Value : uint8_t { F32, F64, I8, I16, I32, I64, U8, U16, U32, U64 };
  using enum Value;
  static constexpr size_t kCount = 10;

  constexpr Dtype(Value v) : value_(v) {}              // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  constexpr uint8_t code() const { return static_cast<uint8_t>(value_); }

  // Exact, case-sensitive wire names "f32" ... "u64"; anything else is
  // UnsupportedDtype carrying the text.
  static Result<Dtype, TypedArrayError> parse(std::string_view text);
  std::string_view name() const;
  // Bytes per element: 1, 2, 4 or 8.
  uint64_t item_size() const;
  bool is_float() const { return value_ == F32 || value_ == F64; }
  bool is_signed() const { return value_ == I8 || value_ == I16 || value_ == I32 || value_ == I64; }

  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// Byte order of multi-byte elements.
class ByteOrder {
 public:
  enum class Value : uint8_t { Little, Big };
  using enum Value;

  constexpr ByteOrder(Value v) : value_(v) {}          // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // "little" or "big"; anything else is InvalidValue("endianness").
  static Result<ByteOrder, TypedArrayError> parse(std::string_view text);
  std::string_view as_wire_str() const { return value_ == Little ? "little" : "big"; }
  void fmt_debug(Formatter& f) const { f.write(value_ == Little ? "Little" : "Big"); }

 private:
  Value value_;
};

// Memory order of a dense array: C (row-major) or F (column-major).
class ArrayOrder {
 public:
  enum class Value : uint8_t { C, F };
  using enum Value;

  constexpr ArrayOrder(Value v) : value_(v) {}         // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // "c" or "f"; anything else is InvalidValue("layout").
  static Result<ArrayOrder, TypedArrayError> parse(std::string_view text);
  std::string_view as_wire_str() const { return value_ == C ? "c" : "f"; }
  void fmt_debug(Formatter& f) const { f.write(value_ == C ? "C" : "F"); }

 private:
  Value value_;
};

// Payload codec of a dense array: the bare element bytes, or an NPY file.
class ArrayCodec {
 public:
  enum class Value : uint8_t { Raw, Npy };
  using enum Value;

  constexpr ArrayCodec(Value v) : value_(v) {}         // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // "raw" or "npy"; anything else is InvalidValue("codec").
  static Result<ArrayCodec, TypedArrayError> parse(std::string_view text);
  std::string_view as_wire_str() const { return value_ == Raw ? "raw" : "npy"; }
  void fmt_debug(Formatter& f) const { f.write(value_ == Raw ? "Raw" : "Npy"); }

 private:
  Value value_;
};

// The declaration of a dense array. Debug name: DenseArrayType.
struct DenseArrayDescriptor {
  Dtype dtype = Dtype::F32;
  // May be empty: a 0-d array of one element.
  std::vector<uint64_t> shape;
  ByteOrder endianness = ByteOrder::Little;
  ArrayOrder layout = ArrayOrder::C;
  ArrayCodec codec = ArrayCodec::Raw;
  // Free texts, stored and compared as given.
  std::string semantic_type;
  std::string units;
  std::string frame;
  std::string axis_order;

  // Product of the shape times the item size; ShapeOverflow past 2^64 - 1.
  Result<uint64_t, TypedArrayError> byte_length() const;
  // The dense map form; fails only with ShapeOverflow.
  Result<CborValue, TypedArrayError> to_value() const;
  // Multihash of the canonical bytes of the map form.
  Result<Multihash, TypedArrayError> address() const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const DenseArrayDescriptor&, const DenseArrayDescriptor&) = default;
};

// The name the diagnostics vocabulary gives the dense descriptor.
using DenseArrayType = DenseArrayDescriptor;

// Element semantics of the ragged and sparse families.
struct ArraySemantics {
  Dtype dtype = Dtype::F32;
  ByteOrder endianness = ByteOrder::Little;
  std::string semantic_type;
  std::string units;
  std::string frame;
  std::string axis_order;

  KELVORA_DEBUG_STRUCT(ArraySemantics, dtype, endianness, semantic_type, units, frame, axis_order);
};

// A typed-array declaration: Dense, Ragged or SparseCsr. Debug name of the
// union: ArrayLayout.
class TypedArrayDeclaration {
 public:
  enum class Kind : uint8_t { Dense, Ragged, SparseCsr };

  struct Ragged {
    // Shape of one element; empty for scalar elements.
    std::vector<uint64_t> inner_shape;
    ArraySemantics semantics;
    friend bool operator==(const Ragged&, const Ragged&) = default;
  };
  struct SparseCsr {
    // Rows, columns.
    std::array<uint64_t, 2> shape{};
    ArraySemantics semantics;
    friend bool operator==(const SparseCsr&, const SparseCsr&) = default;
  };

  TypedArrayDeclaration(DenseArrayDescriptor d) : v_(std::move(d)) {}  // NOLINT(google-explicit-constructor)
  TypedArrayDeclaration(Ragged r) : v_(std::move(r)) {}                // NOLINT(google-explicit-constructor)
  TypedArrayDeclaration(SparseCsr s) : v_(std::move(s)) {}             // NOLINT(google-explicit-constructor)

  // Validates a map and builds the declaration; the first failure in the
  // order of the checks is the result.
  static Result<TypedArrayDeclaration, TypedArrayError> from_value(const CborValue& value);
  // The declaration of a typed-array modality, read from its registry entry's
  // `item_type`.
  static Result<TypedArrayDeclaration, TypedArrayError> from_registry(RegistryView entries, std::string_view modality);
  static Result<TypedArrayDeclaration, TypedArrayError> from_registry(const ResolvedRegistry& registry,
                                                                      std::string_view modality);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // "dense-array", "ragged-array" or "sparse-csr".
  std::string_view family() const;
  Dtype dtype() const;
  ByteOrder endianness() const;

  const DenseArrayDescriptor* dense() const { return std::get_if<DenseArrayDescriptor>(&v_); }
  const Ragged* ragged() const { return std::get_if<Ragged>(&v_); }
  const SparseCsr* sparse_csr() const { return std::get_if<SparseCsr>(&v_); }

  // The map form of the family; fails only with ShapeOverflow (dense shape,
  // ragged inner shape).
  Result<CborValue, TypedArrayError> to_value() const;
  // Multihash of the canonical bytes of the map form.
  Result<Multihash, TypedArrayError> item_identity() const;
  // The `shape` word of the modality tag: "3x4", "0d", "r", "rx2x4".
  std::string shape_word() const;
  // "array.{dtype}.kind={}.storage={}.shape={}.item={}" for one of the three
  // legal (Track kind, Object kind) pairs, parsed.
  Result<ModalityTag, TypedArrayError> modality_tag(TrackKind track_kind, ObjectKind object_kind) const;
  // Holds a Track's modality against this declaration: class, parameters,
  // projection, item identity, then the kind pair.
  Result<void, TypedArrayError> check_modality(std::string_view modality) const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TypedArrayDeclaration&, const TypedArrayDeclaration&) = default;

 private:
  std::variant<DenseArrayDescriptor, Ragged, SparseCsr> v_;
};

// The name the diagnostics vocabulary gives the declaration.
using ArrayLayout = TypedArrayDeclaration;

namespace typed_array {

// The dimensions joined by "x" ("3x224x224"); "0d" for none.
std::string shape_text(std::span<const uint64_t> dims);
// Product of dims times the item size; ShapeOverflow past 2^64 - 1.
Result<uint64_t, TypedArrayError> byte_length(std::span<const uint64_t> dims, Dtype dtype);
// The storage word of a legal (Track kind, Object kind) pair: "time_batch",
// "unbucketed" or "constant"; none for any other pair.
std::optional<std::string_view> storage_word(TrackKind track_kind, ObjectKind object_kind);

}  // namespace typed_array
}  // namespace kelvora
