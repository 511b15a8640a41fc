/*
 * Converts typed-array declarations between C++ values and CBOR maps, derives their item identity,
 * and builds or checks the modality tags that name them. Decoding runs from a registry match
 * through the item_type value to a per-family decoder, which checks the entries in a fixed order
 * and returns the first failure. In the other direction, to_value writes the map, its canonical
 * bytes are hashed, and the hash becomes the last word of the tag. Writers, decoders and key
 * tables must change together, since a decoder refuses keys its table doesn't list.
 */
#include "protocol/registry/typed_array/declaration.h"

#include <algorithm>
#include <charconv>

#include "core/error_fields.h"
#include "protocol/cbor_util.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Errors

namespace {

// Indexed by the numeric value of StructuredPayloadError, so the names must stay in the order of
// the enumerators. The lookup below has no bounds check, and a new enumerator needs its entry here
// at the same position.
constexpr std::array<std::string_view, 7> kStructuredNames = {
    "PayloadHeader", "PayloadLength", "ShapeMismatch", "OffsetTerminal", "OffsetOrder", "ColumnBounds", "ColumnOrder",
};

}  // namespace

std::string_view structured_payload_error_name(StructuredPayloadError e) {
  return kStructuredNames[static_cast<size_t>(e)];
}

void fmt_debug(Formatter& f, StructuredPayloadError e) { f.write(structured_payload_error_name(e)); }

// Each get<X>() is dereferenced without a null check, which relies on the case label having just
// established that kind. A new kind that carries fields must read its own struct here, and a kind
// without a case ends up with the empty string at the bottom.
std::string TypedArrayError::display() const {
  switch (kind()) {
    case Kind::Structured:
      return std::string("structured array: ").append(structured_payload_error_name(get<Structured>()->error));
    case Kind::Cbor: return std::string("typed-array CBOR: ").append(get<Cbor>()->error.display());
    case Kind::NotAMap: return "typed-array declaration must be a map";
    case Kind::NonStringKey: return "typed-array declaration keys must be text";
    case Kind::UnknownField: return "unknown typed-array declaration field `" + get<UnknownField>()->key + "`";
    case Kind::DuplicateField: return "duplicate typed-array declaration field `" + get<DuplicateField>()->key + "`";
    case Kind::MissingField: return "missing typed-array declaration field `" + get<MissingField>()->key + "`";
    case Kind::FieldType: return "typed-array declaration field `" + get<FieldType>()->key + "` has the wrong type";
    case Kind::InvalidValue: return "invalid typed-array declaration value for `" + get<InvalidValue>()->key + "`";
    case Kind::UnsupportedDtype: return "unsupported typed-array dtype `" + get<UnsupportedDtype>()->dtype + "`";
    case Kind::ShapeOverflow: return "typed-array shape byte length overflows u64";
    case Kind::InvalidKindStorage: return "illegal typed-array track/storage combination";
    case Kind::InvalidModality: return "invalid typed-array modality";
    case Kind::InvalidParameters:
      return "typed-array modality must contain kind, storage, shape, item exactly once in order";
    case Kind::ProjectionMismatch: return "typed-array modality projection disagrees with its declaration";
    case Kind::IdentityMismatch: return "typed-array modality item identity does not name its declaration";
    case Kind::Multihash: return std::string("typed-array item identity: ").append(get<Multihash>()->error.display());
    case Kind::CodecIsNotRaw: return "typed-array declaration does not use the raw codec";
    case Kind::CodecIsNotNpy: return "typed-array declaration does not use the npy codec";
    case Kind::InvalidNpyHeader: return "invalid typed-array NPY header: " + get<InvalidNpyHeader>()->message;
    case Kind::CodecHeaderMismatch:
      return "typed-array NPY header disagrees with declaration field `" + get<CodecHeaderMismatch>()->field + "`";
    case Kind::PayloadLength: {
      const auto& e = *get<PayloadLength>();
      std::string out = "typed-array payload length mismatch: expected ";
      out.append(std::to_string(e.expected)).append(", got ").append(std::to_string(e.actual));
      return out;
    }
    case Kind::RegistryEntryMissing:
      return "typed-array modality `" + get<RegistryEntryMissing>()->modality + "` has no registry entry";
    case Kind::RegistryEntryAmbiguous: {
      const auto& e = *get<RegistryEntryAmbiguous>();
      std::string out = "typed-array modality `";
      out.append(e.modality).append("` has ").append(std::to_string(e.distinct)).append(" differing registry entries");
      return out;
    }
    case Kind::RegistryEntryNotMap:
      return "typed-array registry entry for `" + get<RegistryEntryNotMap>()->modality + "` is not a map";
    case Kind::RegistryItemTypeMissing:
      return "typed-array registry entry for `" + get<RegistryItemTypeMissing>()->modality + "` is missing `item_type`";
    case Kind::RegistryItemTypeDuplicate:
      return "typed-array registry entry for `" + get<RegistryItemTypeDuplicate>()->modality + "` repeats `item_type`";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Element types and codecs

namespace {

// The three tables below run parallel to Dtype::Value: position i describes the enumerator with
// value i. Code 3, for example, is I16, with wire name "i16", debug name "I16" and size 2. The
// array length is fixed by kCount, so leaving out a trailing initializer still compiles and yields
// an empty name or a size of 0.
constexpr std::array<std::string_view, Dtype::kCount> kDtypeNames = {"f32", "f64", "i8",  "i16", "i32",
                                                                     "i64", "u8",  "u16", "u32", "u64"};
constexpr std::array<std::string_view, Dtype::kCount> kDtypeDebug = {"F32", "F64", "I8",  "I16", "I32",
                                                                     "I64", "U8",  "U16", "U32", "U64"};
constexpr std::array<uint8_t, Dtype::kCount> kDtypeSizes = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};

}  // namespace

// The position of the matching name is itself the enumerator value, so "u8" found at index 6
// becomes U8. Reordering kDtypeNames alone would silently change what a wire name means.
Result<Dtype, TypedArrayError> Dtype::parse(std::string_view text) {
  for (size_t i = 0; i < kDtypeNames.size(); ++i) {
    if (kDtypeNames[i] == text) return Dtype(static_cast<Value>(i));
  }
  return std::unexpected(TypedArrayError::unsupported_dtype(std::string(text)));
}

std::string_view Dtype::name() const { return kDtypeNames[code()]; }
uint64_t Dtype::item_size() const { return kDtypeSizes[code()]; }
void Dtype::fmt_debug(Formatter& f) const { f.write(kDtypeDebug[code()]); }

// Unlike Dtype::parse, this and the two parsers below report the name of the declaration field and
// not the text that was refused. The literal must therefore equal the map key that decode_dense
// reads.
Result<ByteOrder, TypedArrayError> ByteOrder::parse(std::string_view text) {
  if (text == "little") return ByteOrder(Little);
  if (text == "big") return ByteOrder(Big);
  return std::unexpected(TypedArrayError::invalid_value("endianness"));
}

Result<ArrayOrder, TypedArrayError> ArrayOrder::parse(std::string_view text) {
  if (text == "c") return ArrayOrder(C);
  if (text == "f") return ArrayOrder(F);
  return std::unexpected(TypedArrayError::invalid_value("layout"));
}

Result<ArrayCodec, TypedArrayError> ArrayCodec::parse(std::string_view text) {
  if (text == "raw") return ArrayCodec(Raw);
  if (text == "npy") return ArrayCodec(Npy);
  return std::unexpected(TypedArrayError::invalid_value("codec"));
}

// ---------------------------------------------------------------------------
// Shapes

namespace typed_array {

// The "0d" word keeps a shape without dimensions apart from a shape with one dimension of zero: {}
// gives "0d", {0} gives "0" and {3, 4} gives "3x4". check_modality compares this text exactly, so
// the format is part of the tag.
std::string shape_text(std::span<const uint64_t> dims) {
  if (dims.empty()) return "0d";
  std::string out;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out.push_back('x');
    out.append(std::to_string(dims[i]));
  }
  return out;
}

// The product starts at 1, so an empty shape counts as one element: {} with f64 is 8 bytes, and
// {3, 4} with f32 is 12 * 4 = 48. Once a zero dimension is multiplied in, the result stays 0.
Result<uint64_t, TypedArrayError> byte_length(std::span<const uint64_t> dims, Dtype dtype) {
  uint64_t n = 1;
  for (const uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::unexpected(TypedArrayError::shape_overflow());
  }
  // The item size needs its own check because the element count can fit when the byte count
  // doesn't: 2^62 elements fit in a uint64_t, but as f32 they need 2^64 bytes and overflow.
  if (__builtin_mul_overflow(n, dtype.item_size(), &n)) return std::unexpected(TypedArrayError::shape_overflow());
  return n;
}

// Both modality_tag and check_modality use this as the test for a legal pair, so a pair added here
// becomes valid in building and in checking at once.
std::optional<std::string_view> storage_word(TrackKind track_kind, ObjectKind object_kind) {
  if (track_kind == TrackKind::Continuous && object_kind == ObjectKind::TimeBucketedBatch) return "time_batch";
  if (track_kind == TrackKind::Event && object_kind == ObjectKind::Unbucketed) return "unbucketed";
  if (track_kind == TrackKind::Constant && object_kind == ObjectKind::Constant) return "constant";
  return std::nullopt;
}

}  // namespace typed_array

// ---------------------------------------------------------------------------
// Map form

namespace {

constexpr std::string_view kDense = "dense-array";
constexpr std::string_view kRagged = "ragged-array";
constexpr std::string_view kSparse = "sparse-csr";
// Goes into InvalidValue in place of a field name, so the message points at the group of fixed
// entries shared by the ragged and sparse families.
constexpr std::string_view kStructuredRule = "structured family version/layout/codec";

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }

CborValue dims_value(std::span<const uint64_t> dims) {
  CborValue::Array out;
  out.reserve(dims.size());
  for (const uint64_t d : dims) out.push_back(CborValue::integer(d));
  return CborValue::array(std::move(out));
}

// Appends without looking for an existing key. The callers must pass distinct keys, because
// from_value reports a repeated key as DuplicateField.
void add(CborValue::Map& m, std::string_view key, CborValue value) { m.emplace_back(text(key), std::move(value)); }

// The entries every family writes, in the order of the map form: family,
// version, dtype, the shape entry, endianness, layout, codec, codec_version
// and the four free texts.
CborValue::Map family_map(std::string_view family, Dtype dtype, std::string_view shape_key,
                          std::span<const uint64_t> dims, ByteOrder endianness, std::string_view layout,
                          std::string_view codec, const std::string& semantic_type, const std::string& units,
                          const std::string& frame, const std::string& axis_order) {
  CborValue::Map m;
  // Room for the twelve entries written here plus the index_dtype entry that the sparse family
  // adds afterwards.
  m.reserve(13);
  add(m, "family", text(family));
  add(m, "version", CborValue::integer(1));
  add(m, "dtype", text(dtype.name()));
  // The one entry whose key varies: dense and sparse declarations call it "shape", ragged ones
  // "inner_shape", because there it describes a single element and not the whole array.
  add(m, shape_key, dims_value(dims));
  add(m, "endianness", text(endianness.as_wire_str()));
  add(m, "layout", text(layout));
  add(m, "codec", text(codec));
  add(m, "codec_version", CborValue::integer(1));
  add(m, "semantic_type", text(semantic_type));
  add(m, "units", text(units));
  add(m, "frame", text(frame));
  add(m, "axis_order", text(axis_order));
  return m;
}

// The hash covers every entry of the map, including the free texts and the fixed version numbers.
// Changing a key, a literal or the set of entries in the map form therefore gives existing
// declarations a new identity, and tags that carry the old one stop matching.
Result<Multihash, TypedArrayError> identity_of(const CborValue& value) {
  const std::vector<uint8_t> bytes = KV_TRY(cbor::to_canonical_vec(value));
  return Multihash::hash_bytes(bytes);
}

}  // namespace

Result<uint64_t, TypedArrayError> DenseArrayDescriptor::byte_length() const {
  return typed_array::byte_length(shape, dtype);
}

Result<CborValue, TypedArrayError> DenseArrayDescriptor::to_value() const {
  // Called only for its failure; the length itself is dropped. The fields are public and can be
  // set without going through decode_dense, so the check is repeated here to keep an overflowing
  // shape from being encoded or hashed.
  KV_TRY(byte_length());
  return CborValue::map(family_map(kDense, dtype, "shape", shape, endianness, layout.as_wire_str(), codec.as_wire_str(),
                                   semantic_type, units, frame, axis_order));
}

Result<Multihash, TypedArrayError> DenseArrayDescriptor::address() const { return identity_of(KV_TRY(to_value())); }

// Layout and codec are literals for the ragged and sparse families because ArraySemantics has no
// fields for them. decode_structured demands the same literals, so a change on one side breaks the
// round trip.
Result<CborValue, TypedArrayError> TypedArrayDeclaration::to_value() const {
  switch (kind()) {
    case Kind::Dense: return dense()->to_value();
    case Kind::Ragged: {
      const Ragged& r = *ragged();
      // Bounds the size of one element only, since the number of rows isn't part of the
      // declaration. With an inner shape of {2, 4} and f32 the checked value is 32 bytes.
      KV_TRY(typed_array::byte_length(r.inner_shape, r.semantics.dtype));
      const ArraySemantics& s = r.semantics;
      return CborValue::map(family_map(kRagged, s.dtype, "inner_shape", r.inner_shape, s.endianness, "c",
                                       "offsets-values", s.semantic_type, s.units, s.frame, s.axis_order));
    }
    case Kind::SparseCsr: {
      // The sparse shape is written without an overflow check, so a matrix of 2^40 by 2^40 encodes
      // normally although its dense size would not fit in 64 bits.
      const SparseCsr& c = *sparse_csr();
      const ArraySemantics& s = c.semantics;
      CborValue::Map m = family_map(kSparse, s.dtype, "shape", c.shape, s.endianness, "c", "raw", s.semantic_type,
                                    s.units, s.frame, s.axis_order);
      add(m, "index_dtype", text("u64"));
      return CborValue::map(std::move(m));
    }
  }
  // Not reached for the three kinds above. A new Kind without a case would be encoded as null, and
  // item_identity would hash that null.
  return CborValue::null();
}

Result<Multihash, TypedArrayError> TypedArrayDeclaration::item_identity() const {
  return identity_of(KV_TRY(to_value()));
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// The entries of a declaration map, looked up by key.
class Fields {
 public:
  explicit Fields(std::vector<cbor::TextMapEntry> entries) : entries_(std::move(entries)) {}

  // Returns the first match, which is also the only one, because from_value refuses maps with
  // duplicate keys before a Fields is built.
  const CborValue* get(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e.key == key) return e.value;
    }
    return nullptr;
  }

  // The smallest key outside `allowed` (bytewise order), if any.
  std::optional<std::string_view> first_unknown(std::span<const std::string_view> allowed,
                                                std::string_view skip = {}) const {
    // Scans all entries and keeps the smallest unlisted key, so the reported field doesn't depend
    // on the order of the map: with "zeta" and "alpha" both unknown, the answer is "alpha" either
    // way. The view isn't an owning copy, which is why the callers turn it into a std::string for
    // the error.
    std::optional<std::string_view> first;
    for (const auto& e : entries_) {
      if (!skip.empty() && e.key == skip) continue;
      if (std::find(allowed.begin(), allowed.end(), e.key) != allowed.end()) continue;
      if (!first || e.key < *first) first = e.key;
    }
    return first;
  }

  // Keeps absence apart from a wrong type: the typed readers below go through here first, so a
  // missing key gives MissingField and a present but unsuitable value gives FieldType.
  Result<const CborValue*, TypedArrayError> require(std::string_view key) const {
    const CborValue* v = get(key);
    if (v == nullptr) return std::unexpected(TypedArrayError::missing_field(std::string(key)));
    return v;
  }

  Result<uint64_t, TypedArrayError> unsigned_field(std::string_view key) const {
    const CborValue* v = KV_TRY(require(key));
    const auto n = v->as_u64();
    if (!n) return std::unexpected(TypedArrayError::field_type(std::string(key)));
    return *n;
  }

  Result<std::string, TypedArrayError> text_field(std::string_view key) const {
    const CborValue* v = KV_TRY(require(key));
    const std::string* s = v->as_text();
    if (s == nullptr) return std::unexpected(TypedArrayError::field_type(std::string(key)));
    return *s;
  }

  // An empty CBOR array is accepted and gives an empty shape. One element that isn't an unsigned
  // 64-bit integer fails the whole field, and the error names the key, not the position of the
  // element.
  Result<std::vector<uint64_t>, TypedArrayError> dims_field(std::string_view key) const {
    const CborValue* v = KV_TRY(require(key));
    const CborValue::Array* array = v->as_array();
    if (array == nullptr) return std::unexpected(TypedArrayError::field_type(std::string(key)));
    std::vector<uint64_t> out;
    out.reserve(array->size());
    for (const CborValue& e : *array) {
      const auto n = e.as_u64();
      if (!n) return std::unexpected(TypedArrayError::field_type(std::string(key)));
      out.push_back(*n);
    }
    return out;
  }

 private:
  std::vector<cbor::TextMapEntry> entries_;
};

// These tables must list the keys that to_value writes for their family, or a declaration's own
// map form would be refused as having an unknown field. The dense table includes "family"; the
// other two leave it out and rely on the skip argument of first_unknown.
constexpr std::array<std::string_view, 12> kDenseKeys = {
    "family", "version",       "dtype",         "shape", "endianness", "layout",
    "codec",  "codec_version", "semantic_type", "units", "frame",      "axis_order",
};
constexpr std::array<std::string_view, 11> kRaggedKeys = {
    "version",       "dtype", "endianness", "layout",     "codec",       "codec_version",
    "semantic_type", "units", "frame",      "axis_order", "inner_shape",
};
constexpr std::array<std::string_view, 12> kSparseKeys = {
    "version",       "dtype", "endianness", "layout",     "codec", "codec_version",
    "semantic_type", "units", "frame",      "axis_order", "shape", "index_dtype",
};

// The order of the statements decides which error is reported when several apply. A map with an
// extra key and no dtype gives UnknownField, because the key check comes first; a bad dtype
// together with a bad codec gives UnsupportedDtype.
Result<DenseArrayDescriptor, TypedArrayError> decode_dense(const Fields& f) {
  if (auto unknown = f.first_unknown(kDenseKeys)) {
    return std::unexpected(TypedArrayError::unknown_field(std::string(*unknown)));
  }
  if (KV_TRY(f.unsigned_field("version")) != 1) return std::unexpected(TypedArrayError::invalid_value("version"));
  DenseArrayDescriptor d;
  d.dtype = KV_TRY(Dtype::parse(KV_TRY(f.text_field("dtype"))));
  d.shape = KV_TRY(f.dims_field("shape"));
  d.endianness = KV_TRY(ByteOrder::parse(KV_TRY(f.text_field("endianness"))));
  d.layout = KV_TRY(ArrayOrder::parse(KV_TRY(f.text_field("layout"))));
  d.codec = KV_TRY(ArrayCodec::parse(KV_TRY(f.text_field("codec"))));
  if (KV_TRY(f.unsigned_field("codec_version")) != 1) {
    return std::unexpected(TypedArrayError::invalid_value("codec_version"));
  }
  d.semantic_type = KV_TRY(f.text_field("semantic_type"));
  d.units = KV_TRY(f.text_field("units"));
  d.frame = KV_TRY(f.text_field("frame"));
  d.axis_order = KV_TRY(f.text_field("axis_order"));
  // Runs last, once both shape and dtype are known. It ensures that a decoded dense declaration
  // can be turned back into its map form without ShapeOverflow.
  KV_TRY(d.byte_length());
  return d;
}

Result<TypedArrayDeclaration, TypedArrayError> decode_structured(const Fields& f, bool sparse) {
  // The two tables have different lengths and so different array types; the explicit spans give
  // both branches of the conditional a common type.
  const std::span<const std::string_view> allowed =
      sparse ? std::span<const std::string_view>(kSparseKeys) : std::span<const std::string_view>(kRaggedKeys);
  if (auto unknown = f.first_unknown(allowed, "family")) {
    return std::unexpected(TypedArrayError::unknown_field(std::string(*unknown)));
  }
  // A wrong number or word in any of the next four entries gives this one shared error. A missing
  // entry or one of the wrong type still gives MissingField or FieldType under its own key,
  // because KV_TRY returns before the comparison.
  const auto rule = [] { return std::unexpected(TypedArrayError::invalid_value(std::string(kStructuredRule))); };
  if (KV_TRY(f.unsigned_field("version")) != 1) return rule();
  if (KV_TRY(f.unsigned_field("codec_version")) != 1) return rule();
  if (KV_TRY(f.text_field("layout")) != "c") return rule();
  if (KV_TRY(f.text_field("codec")) != (sparse ? "raw" : "offsets-values")) return rule();
  if (sparse && KV_TRY(f.text_field("index_dtype")) != "u64") {
    return std::unexpected(TypedArrayError::invalid_value("index_dtype"));
  }
  std::vector<uint64_t> dims = KV_TRY(f.dims_field(sparse ? "shape" : "inner_shape"));
  ArraySemantics s;
  s.dtype = KV_TRY(Dtype::parse(KV_TRY(f.text_field("dtype"))));
  s.endianness = KV_TRY(ByteOrder::parse(KV_TRY(f.text_field("endianness"))));
  s.semantic_type = KV_TRY(f.text_field("semantic_type"));
  s.units = KV_TRY(f.text_field("units"));
  s.frame = KV_TRY(f.text_field("frame"));
  s.axis_order = KV_TRY(f.text_field("axis_order"));
  if (sparse) {
    // Tested only after all other entries have been read, so a bad dtype is reported ahead of a
    // wrong rank. It also guards the indexing on the next line: {5} and {2, 3, 4} are both
    // refused, and only rows and columns remain.
    if (dims.size() != 2) return std::unexpected(TypedArrayError::invalid_value("shape"));
    return TypedArrayDeclaration(TypedArrayDeclaration::SparseCsr{{dims[0], dims[1]}, std::move(s)});
  }
  TypedArrayDeclaration out(TypedArrayDeclaration::Ragged{std::move(dims), std::move(s)});
  // The map is thrown away; the call is made for the overflow check on the inner shape. The sparse
  // branch above returns without it because to_value doesn't bound the sparse shape.
  KV_TRY(out.to_value());
  return out;
}

}  // namespace

Result<TypedArrayDeclaration, TypedArrayError> TypedArrayDeclaration::from_value(const CborValue& value) {
  auto entries = cbor::into_text_map(value);
  if (!entries) {
    // Every failure has to return from inside this switch, since the code after it dereferences
    // entries. A further TextMapError kind would need its own case.
    switch (entries.error().kind()) {
      case TextMapError::Kind::NotAMap: return std::unexpected(TypedArrayError::not_a_map());
      case TextMapError::Kind::NonTextKey: return std::unexpected(TypedArrayError::non_string_key());
      case TextMapError::Kind::DuplicateKey:
        return std::unexpected(
            TypedArrayError::duplicate_field(entries.error().get<TextMapError::DuplicateKey>()->key));
    }
  }
  const Fields f(std::move(*entries));
  // The family is read before the key check because it selects the table of allowed keys. A map
  // without it gives MissingField for "family" even when it also holds unknown keys.
  const std::string family = KV_TRY(f.text_field("family"));
  if (family == kDense) return TypedArrayDeclaration(KV_TRY(decode_dense(f)));
  if (family == kRagged) return decode_structured(f, false);
  if (family == kSparse) return decode_structured(f, true);
  return std::unexpected(TypedArrayError::invalid_value("family"));
}

// ---------------------------------------------------------------------------
// Accessors and debug texts

std::string_view TypedArrayDeclaration::family() const {
  switch (kind()) {
    case Kind::Dense: return kDense;
    case Kind::Ragged: return kRagged;
    case Kind::SparseCsr: return kSparse;
  }
  return {};
}

Dtype TypedArrayDeclaration::dtype() const {
  switch (kind()) {
    case Kind::Dense: return dense()->dtype;
    case Kind::Ragged: return ragged()->semantics.dtype;
    case Kind::SparseCsr: return sparse_csr()->semantics.dtype;
  }
  // Only there to complete the function; the three kinds return above. A new Kind must get its own
  // case or it would pass for f32.
  return Dtype::F32;
}

ByteOrder TypedArrayDeclaration::endianness() const {
  switch (kind()) {
    case Kind::Dense: return dense()->endianness;
    case Kind::Ragged: return ragged()->semantics.endianness;
    case Kind::SparseCsr: return sparse_csr()->semantics.endianness;
  }
  return ByteOrder::Little;
}

// version and codec_version don't appear because the descriptor doesn't store them: they are fixed
// at 1 when written and checked against 1 when read.
void DenseArrayDescriptor::fmt_debug(Formatter& f) const {
  f.debug_struct("DenseArrayType")
      .field("dtype", dtype)
      .field("shape", shape)
      .field("endianness", endianness)
      .field("layout", layout)
      .field("codec", codec)
      .field("semantic_type", semantic_type)
      .field("units", units)
      .field("frame", frame)
      .field("axis_order", axis_order)
      .finish();
}

void TypedArrayDeclaration::fmt_debug(Formatter& f) const {
  switch (kind()) {
    case Kind::Dense: f.debug_tuple("Dense").field(*dense()).finish(); break;
    case Kind::Ragged:
      f.debug_struct("Ragged")
          .field("inner_shape", ragged()->inner_shape)
          .field("semantics", ragged()->semantics)
          .finish();
      break;
    case Kind::SparseCsr:
      f.debug_struct("SparseCsr")
          .field("shape", sparse_csr()->shape)
          .field("semantics", sparse_csr()->semantics)
          .finish();
      break;
  }
}

// ---------------------------------------------------------------------------
// Modality tags

std::string TypedArrayDeclaration::shape_word() const {
  switch (kind()) {
    case Kind::Dense: return typed_array::shape_text(dense()->shape);
    case Kind::Ragged: {
      const auto& inner = ragged()->inner_shape;
      if (inner.empty()) return "r";
      return std::string("rx").append(typed_array::shape_text(inner));
    }
    case Kind::SparseCsr: return typed_array::shape_text(sparse_csr()->shape);
  }
  return {};
}

// The pair is tested first, so an illegal combination fails before anything is encoded or hashed.
// The parameters are written as kind, storage, shape, item, the order check_modality insists on.
Result<ModalityTag, TypedArrayError> TypedArrayDeclaration::modality_tag(TrackKind track_kind,
                                                                         ObjectKind object_kind) const {
  const auto storage = typed_array::storage_word(track_kind, object_kind);
  if (!storage) return std::unexpected(TypedArrayError::invalid_kind_storage());
  const Multihash item = KV_TRY(item_identity());
  std::string tag = "array.";
  tag.append(dtype().name())
      .append(".kind=")
      .append(track_kind.as_wire_str())
      .append(".storage=")
      .append(*storage)
      .append(".shape=")
      .append(shape_word())
      .append(".item=")
      .append(item.to_base32());
  // Parsing the assembled text holds it to the same grammar as a tag received from elsewhere. A
  // refusal is reported as InvalidModality, without the parser's own error.
  auto parsed = ModalityTag::parse(tag);
  if (!parsed) return std::unexpected(TypedArrayError::invalid_modality());
  return std::move(*parsed);
}

Result<void, TypedArrayError> TypedArrayDeclaration::check_modality(std::string_view modality) const {
  auto tag = ModalityTag::parse(modality);
  if (!tag || tag->is_user_defined() || tag->class_name() != "array") {
    return std::unexpected(TypedArrayError::invalid_modality());
  }
  static constexpr std::array<std::string_view, 4> kParams = {"kind", "storage", "shape", "item"};
  const auto params = tag->parameters();
  // The count is compared first and in_order is part of the loop condition, so params is never
  // indexed when its size is wrong. The fixed positions used below, 2 for shape and 3 for item,
  // depend on this check.
  bool in_order = params.size() == kParams.size();
  for (size_t i = 0; in_order && i < kParams.size(); ++i) in_order = params[i].key() == kParams[i];
  if (!in_order) return std::unexpected(TypedArrayError::invalid_parameters());

  // The readable words are compared before the identity, so a tag for another dtype or shape gives
  // ProjectionMismatch without any hashing. For a dense f32 array of {3, 4} they must be "f32" and
  // "3x4".
  if (tag->encoding() != dtype().name() || params[2].value() != shape_word()) {
    return std::unexpected(TypedArrayError::projection_mismatch());
  }
  // An item word that can't be parsed comes back as a Multihash error; IdentityMismatch is kept
  // for a well-formed hash that names a different declaration.
  const Multihash named = KV_TRY(Multihash::parse_base32(params[3].value()));
  if (named != KV_TRY(item_identity())) return std::unexpected(TypedArrayError::identity_mismatch());

  const auto track_kind = tag->track_kind();
  const auto object_kind = tag->object_kind();
  // The optionals are tested before they are dereferenced. Since this comes last, a tag with both
  // a foreign identity and an illegal pair reports IdentityMismatch.
  if (!track_kind || !object_kind || !typed_array::storage_word(*track_kind, *object_kind)) {
    return std::unexpected(TypedArrayError::invalid_kind_storage());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Registry resolution

namespace {

// The modality serves only as text for the errors here. Whether the declaration found agrees with
// the tag is a separate question, answered by check_modality on the result.
Result<TypedArrayDeclaration, TypedArrayError> declaration_from_match(const RegistryMatch& match,
                                                                      std::string_view modality) {
  if (match.is_absent()) return std::unexpected(TypedArrayError::registry_entry_missing(std::string(modality)));
  if (match.is_ambiguous()) {
    return std::unexpected(TypedArrayError::registry_entry_ambiguous(std::string(modality), match.distinct()));
  }
  const CborValue::Map* map = match.value().as_map();
  if (map == nullptr) return std::unexpected(TypedArrayError::registry_entry_not_map(std::string(modality)));
  const CborValue* item_type = nullptr;
  // Doesn't stop at the first item_type, because a second one must be reported as a duplicate and
  // not ignored. Other keys, including those that aren't text, are passed over.
  for (const auto& [key, value] : *map) {
    const std::string* k = key.as_text();
    if (k == nullptr || *k != "item_type") continue;
    if (item_type != nullptr) {
      return std::unexpected(TypedArrayError::registry_item_type_duplicate(std::string(modality)));
    }
    item_type = &value;
  }
  if (item_type == nullptr) return std::unexpected(TypedArrayError::registry_item_type_missing(std::string(modality)));
  return TypedArrayDeclaration::from_value(*item_type);
}

}  // namespace

// This overload and the next differ only in where the lookup happens; both hand the match to the
// same function, so they report absent, ambiguous and malformed entries alike.
Result<TypedArrayDeclaration, TypedArrayError> TypedArrayDeclaration::from_registry(RegistryView entries,
                                                                                    std::string_view modality) {
  return declaration_from_match(Registry::find(entries, modality), modality);
}

Result<TypedArrayDeclaration, TypedArrayError> TypedArrayDeclaration::from_registry(const ResolvedRegistry& registry,
                                                                                    std::string_view modality) {
  return declaration_from_match(registry.find(modality), modality);
}

KELVORA_ERROR_FAMILY_DEFAULTS(TypedArrayError)
TypedArrayError TypedArrayError::structured(StructuredPayloadError e) { return TypedArrayError(Structured{e}); }
// Kinds without fields are built from the Kind value, and kinds with fields from their struct, the
// one display() later reads back through get.
TypedArrayError TypedArrayError::not_a_map() { return TypedArrayError(Kind::NotAMap); }
TypedArrayError TypedArrayError::non_string_key() { return TypedArrayError(Kind::NonStringKey); }
TypedArrayError TypedArrayError::unknown_field(std::string key) {
  return TypedArrayError(UnknownField{std::move(key)});
}
TypedArrayError TypedArrayError::duplicate_field(std::string key) {
  return TypedArrayError(DuplicateField{std::move(key)});
}
TypedArrayError TypedArrayError::missing_field(std::string key) {
  return TypedArrayError(MissingField{std::move(key)});
}
TypedArrayError TypedArrayError::field_type(std::string key) { return TypedArrayError(FieldType{std::move(key)}); }
TypedArrayError TypedArrayError::invalid_value(std::string key) {
  return TypedArrayError(InvalidValue{std::move(key)});
}
TypedArrayError TypedArrayError::unsupported_dtype(std::string text) {
  return TypedArrayError(UnsupportedDtype{std::move(text)});
}
TypedArrayError TypedArrayError::shape_overflow() { return TypedArrayError(Kind::ShapeOverflow); }
TypedArrayError TypedArrayError::invalid_kind_storage() { return TypedArrayError(Kind::InvalidKindStorage); }
TypedArrayError TypedArrayError::invalid_modality() { return TypedArrayError(Kind::InvalidModality); }
TypedArrayError TypedArrayError::invalid_parameters() { return TypedArrayError(Kind::InvalidParameters); }
TypedArrayError TypedArrayError::projection_mismatch() { return TypedArrayError(Kind::ProjectionMismatch); }
TypedArrayError TypedArrayError::identity_mismatch() { return TypedArrayError(Kind::IdentityMismatch); }
TypedArrayError TypedArrayError::codec_is_not_raw() { return TypedArrayError(Kind::CodecIsNotRaw); }
TypedArrayError TypedArrayError::codec_is_not_npy() { return TypedArrayError(Kind::CodecIsNotNpy); }
TypedArrayError TypedArrayError::invalid_npy_header(std::string message) {
  return TypedArrayError(InvalidNpyHeader{std::move(message)});
}
TypedArrayError TypedArrayError::codec_header_mismatch(std::string field) {
  return TypedArrayError(CodecHeaderMismatch{std::move(field)});
}
// Both arguments are uint64_t, so swapping them compiles; the expected length comes first, as in
// the text "expected 8, got 4".
TypedArrayError TypedArrayError::payload_length(uint64_t expected, uint64_t actual) {
  return TypedArrayError(PayloadLength{expected, actual});
}
TypedArrayError TypedArrayError::registry_entry_missing(std::string modality) {
  return TypedArrayError(RegistryEntryMissing{std::move(modality)});
}
TypedArrayError TypedArrayError::registry_entry_ambiguous(std::string modality, uint64_t distinct) {
  return TypedArrayError(RegistryEntryAmbiguous{std::move(modality), distinct});
}
TypedArrayError TypedArrayError::registry_entry_not_map(std::string modality) {
  return TypedArrayError(RegistryEntryNotMap{std::move(modality)});
}
TypedArrayError TypedArrayError::registry_item_type_missing(std::string modality) {
  return TypedArrayError(RegistryItemTypeMissing{std::move(modality)});
}
TypedArrayError TypedArrayError::registry_item_type_duplicate(std::string modality) {
  return TypedArrayError(RegistryItemTypeDuplicate{std::move(modality)});
}

// These two constructors are implicit so that CBOR and multihash failures can become a
// TypedArrayError on their way out of functions such as identity_of and check_modality, with the
// original error kept inside.
TypedArrayError::TypedArrayError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
TypedArrayError::TypedArrayError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}

}  // namespace kelvora
