/*
 * Turns compressor records into canonical CBOR and back, and refuses objects whose parameters
 * contradict their stated code size. Decoding reads the outer map first, picks a parameter parser
 * by algorithm name, then derives the code length from the parsed parameters and compares it with
 * the stored one. Parameters of an unrecognised algorithm are carried through as a raw CBOR value
 * without that comparison. Encoding writes the fields as they stand and does not repeat the
 * decoder's checks. Failures travel as one error type, whose display text is built here too.
 */
#include "protocol/vector/vector_compressor.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "core/endian.h"
#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/cbor_record.h"
#include "protocol/variant_debug.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

void RawF32Params::fmt_debug(Formatter& f) const { f.debug_struct("RawF32Params").field("version", version).finish(); }

void PqParams::fmt_debug(Formatter& f) const {
  f.debug_struct("PqParams")
      .field("version", version)
      .field("m", m)
      .field("k", k)
      .field("codebooks", codebooks)
      .field("training_seed", training_seed)
      .finish();
}

void VectorCompressorParams::fmt_debug(Formatter& f) const {
  // The labels are matched to the variant by position, so they must stay in the order of the
  // alternatives in v_. Form depends on the same order, because form() casts the variant index.
  fmt_alternative(f, {"RawF32", "Pq", "Rabitq", "Opaque"}, v_);
}

// ---------------------------------------------------------------------------
// VectorCompressorError

using Kind = VectorCompressorError::Kind;

// Each case dereferences get<T>() without a null test. That holds because the kind just switched
// on is the one that carries T, so a case must ask for the payload of its own kind.
std::string VectorCompressorError::display() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "VectorCompressor CBOR must be a map";
    case Kind::NonStringKey: return "VectorCompressor map contains a non-string key";
    case Kind::MissingField: return "VectorCompressor missing required field: " + get<MissingField>()->field;
    case Kind::FieldType: return "VectorCompressor field type error: " + get<FieldType>()->description;
    case Kind::IntegerOutOfRange: return "VectorCompressor integer field out of u32 range";
    case Kind::DimensionMismatch: {
      const auto& e = *get<DimensionMismatch>();
      return "vector dimension mismatch: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::CodeLengthMismatch: {
      const auto& e = *get<CodeLengthMismatch>();
      return "code bytes length mismatch: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::CodeBytesMismatch: {
      const auto& e = *get<CodeBytesMismatch>();
      return "code_bytes mismatch for algorithm `" + e.algorithm + "`: expected " + n(e.expected) + ", got " +
             n(e.actual);
    }
    case Kind::Unsupported: return "VectorCompressor algorithm not supported by this SDK: " + get<Unsupported>()->text;
    case Kind::UnsupportedRawVersion:
      return "unsupported kelvora.raw-f32 params version: " + n(get<UnsupportedRawVersion>()->version);
    case Kind::UnsupportedPqVersion:
      return "unsupported kelvora.pq-cosine params version: " + n(get<UnsupportedPqVersion>()->version);
    case Kind::UnsupportedRabitqVersion:
      return "unsupported kelvora.rabitq-cosine params version: " + n(get<UnsupportedRabitqVersion>()->version);
    case Kind::InvalidPqShape: return "invalid kelvora.pq-cosine shape: " + get<InvalidPqShape>()->text;
    case Kind::PqCodeOutOfRange: {
      // The subtraction runs in 64-bit signed arithmetic, so k=0 would print a maximum of -1
      // instead of wrapping to 4294967295. With k=4 the text ends in "(max valid 3)".
      const auto& e = *get<PqCodeOutOfRange>();
      return "PQ code byte for sub-quantizer " + n(e.subspace) + " is " + n(e.byte) + " but k=" + n(e.k) +
             " (max valid " + std::to_string(int64_t{e.k} - 1) + ")";
    }
    case Kind::MultihashDecode: return "VectorCompressor multihash decode: " + get<MultihashDecode>()->error.display();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Codec

namespace {

using Err = VectorCompressorError;

// std::unexpected converts to a Result of whatever value type the caller returns, so one helper
// serves every function here that fails with Err.
std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

CborValue::Map::value_type entry(std::string key, CborValue value) {
  return {CborValue::text(std::move(key)), std::move(value)};
}

CborValue uint(uint64_t v) { return CborValue::integer(v); }

// Packs the floats as little-endian binary32 by bit pattern, not by value conversion, so the bytes
// do not depend on the host's byte order and -0.0 stays distinct from 0.0. For example 1.0f is
// 0x3F800000 and is written as 00 00 80 3F.
CborValue f32_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) store_le(out.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
  return CborValue::bytes(std::move(out));
}

// Inverse of f32_bytes. The division drops a tail shorter than four bytes, so the caller must have
// checked the length first; parse_pq does so through check_pq_shape.
std::vector<float> f32_values(ByteView bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le<uint32_t>(bytes.data() + 4 * i));
  return out;
}

// An integer read into a u32 field: IntegerOutOfRange outside 0 … 2^32 - 1.
Result<uint32_t, Err> read_u32(const CborValue& v) {
  // The optional is dereferenced unchecked: u32_field calls this only for values that passed
  // is_integer.
  const auto i = v.as_integer();
  // The comparison is made at 128 bits because CBOR integers reach from -2^64 to 2^64 - 1, more
  // than int64_t holds. 4294967295 is accepted, 4294967296 and -1 are refused, and the cast below
  // therefore loses nothing.
  if (*i < 0 || *i > static_cast<__int128>(kU32Max)) return fail(Err(Kind::IntegerOutOfRange));
  return static_cast<uint32_t>(*i);
}

// A 32-byte seed; `what` names it in FieldType when it has another length.
Result<std::array<uint8_t, 32>, Err> read_seed(const std::vector<uint8_t>& bytes, std::string_view what) {
  // The length test must come before the memcpy, which reads 32 bytes whatever the vector holds.
  if (bytes.size() != 32) return fail(Err::field_type(std::string(what)));
  std::array<uint8_t, 32> seed;
  std::memcpy(seed.data(), bytes.data(), 32);
  return seed;
}

// Needs a value already known to be a bool; both fields that use it are guarded by is_bool.
bool boolean(const CborValue& v) { return *v.as_bool(); }

// The map of a params value; `what` names it in FieldType.
Result<const CborValue::Map*, Err> params_map(const CborValue& value, std::string_view what) {
  // The returned pointer borrows from the value passed in, so it is usable only while that CBOR
  // tree lives.
  const auto* map = value.as_map();
  if (map == nullptr) return fail(Err::field_type(std::string(what)));
  return map;
}

// Compressor maps: every key is text, checked before any value; unknown keys,
// and known ones of another type, are passed over; a repeated key's last
// value stands.
constexpr cbor::RecordRules<Err> kRecord{
    .non_string_key = [] { return Err(Kind::NonStringKey); },
    .missing = [](const std::string& key) { return Err::missing_field(key); },
    .keys_first = true,
};

// These are named arrays because a string literal cannot be a template argument. They end up as
// the prefix in MissingField, for example "raw-f32: version", and differ from the full algorithm
// names matched in decode.
constexpr char kRawName[] = "raw-f32";
constexpr char kPqName[] = "pq-cosine";
constexpr char kRabitqName[] = "rabitq";

// The algorithm name comes in as a template argument since the lambdas capture nothing. Each
// algorithm thus gets its own constant rule set, differing only in the text of the missing-field
// error.
template <const char* kAlgorithm>
constexpr cbor::RecordRules<Err> kParamsRecord{
    .non_string_key = [] { return Err(Kind::NonStringKey); },
    .missing = [](const std::string& key) { return Err::missing_field(std::string(kAlgorithm) + ": " + key); },
    .keys_first = true,
};

// The two ways a number can be wrong give different errors. A value of another CBOR type fails the
// guard, is passed over and is reported as MissingField, while an integer that does not fit 32
// bits fails with IntegerOutOfRange.
auto u32_field(std::string_view name, std::optional<uint32_t>& slot) {
  return cbor::field(name, slot, read_u32).when(&CborValue::is_integer).required();
}

// A 32-byte seed field; `what` names it in FieldType.
template <const char* kWhat>
auto seed_field(std::string_view name, std::optional<std::array<uint8_t, 32>>& slot) {
  const auto take = [](const CborValue& v) { return read_seed(*v.as_bytes(), kWhat); };
  return cbor::field(name, slot, take).when(&CborValue::is_bytes).required();
}

// The version is judged only after finish() has confirmed the field was present, which is what
// makes dereferencing the optional valid. The other two parsers follow the same order.
Result<RawF32Params, Err> parse_raw(const CborValue& value) {
  const auto* map = KV_TRY(params_map(value, "params (raw-f32)"));
  std::optional<uint32_t> version;
  auto rec = cbor::record(kParamsRecord<kRawName>, u32_field("version", version));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1) return fail(Err::unsupported_raw_version(*version));
  return RawF32Params{*version};
}

// Takes dim from the outer map because the codebook size depends on it. A version other than 1 is
// reported before any shape error, since the shape rules belong to version 1.
Result<PqParams, Err> parse_pq(const CborValue& value, uint32_t dim) {
  const auto* map = KV_TRY(params_map(value, "params (pq-cosine)"));
  std::optional<uint32_t> version, m, k;
  // Points into the CBOR tree instead of copying, so a large codebook is converted once, and only
  // after its length is accepted.
  const std::vector<uint8_t>* codebooks = nullptr;
  std::optional<std::array<uint8_t, 32>> seed;
  static constexpr char kSeedText[] = "pq-cosine: training_seed (32 bytes)";
  auto rec = cbor::record(kParamsRecord<kPqName>, u32_field("version", version), u32_field("m", m), u32_field("k", k),
                          cbor::field("codebooks", codebooks, [](const CborValue& v) { return v.as_bytes(); })
                              .when(&CborValue::is_bytes)
                              .required(),
                          seed_field<kSeedText>("training_seed", seed));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1) return fail(Err::unsupported_pq_version(*version));
  PqParams out{.version = *version, .m = *m, .k = *k, .codebooks = {}, .training_seed = *seed};
  // Must run before f32_values: it proves the byte length is an exact multiple of four. For dim=8,
  // m=2, k=4 it demands 2 × 4 × 4 × 4 = 128 bytes, which become 32 floats.
  KV_TRY(vector_compressor::check_pq_shape(dim, out.m, out.k, codebooks->size()));
  out.codebooks = f32_values(*codebooks);
  return out;
}

Result<RabitqParams, Err> parse_rabitq(const CborValue& value) {
  const auto* map = KV_TRY(params_map(value, "params (rabitq-cosine)"));
  std::optional<uint32_t> version, bits;
  std::optional<std::array<uint8_t, 32>> seed;
  // A plain bool rather than an optional, because this field is not required: when the key is
  // absent the value stays false.
  bool correction = false;
  static constexpr char kSeedText[] = "rabitq: rotation_seed (32 bytes)";
  auto rec = cbor::record(kParamsRecord<kRabitqName>, u32_field("version", version),
                          seed_field<kSeedText>("rotation_seed", seed), u32_field("bits_per_dim", bits),
                          cbor::field("with_correction_factors", correction, boolean).when(&CborValue::is_bool));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1) return fail(Err::unsupported_rabitq_version(*version));
  // Each accepted width divides 8, so a dimension's level never has to straddle two bytes.
  if (*bits != 1 && *bits != 2 && *bits != 4 && *bits != 8) {
    return fail(Err::unsupported("kelvora.rabitq-cosine: bits_per_dim=" + std::to_string(*bits) +
                                 " not supported (use 1, 2, 4, 8)"));
  }
  // Checked after bits_per_dim itself, so a width such as 3 is reported as unsupported whether or
  // not the correction flag is set.
  if (correction && *bits != 1) {
    return fail(Err::unsupported("kelvora.rabitq-cosine: with_correction_factors only valid for bits_per_dim=1"));
  }
  return RabitqParams{*version, *seed, *bits, correction};
}

// The code length the params imply; nullopt for an algorithm without a rule.
// A length beyond 32 bits is IntegerOutOfRange.
Result<std::optional<uint32_t>, Err> expected_code_bytes(uint32_t dim, const VectorCompressorParams& params) {
  switch (params.form()) {
    case VectorCompressorParams::Form::RawF32: {
      uint32_t bytes;
      // The product fits up to dim = 2^30 - 1. At 2^30 it would wrap to 0 and match an object
      // claiming empty codes, hence the checked multiplication. An ordinary dim of 512 gives 2048
      // bytes.
      if (__builtin_mul_overflow(dim, uint32_t{4}, &bytes)) return fail(Err(Kind::IntegerOutOfRange));
      return std::optional<uint32_t>(bytes);
    }
    case VectorCompressorParams::Form::Pq: return std::optional<uint32_t>(params.pq()->m);
    case VectorCompressorParams::Form::Rabitq: {
      const auto len = vector_compressor::rabitq_code_length(dim, *params.rabitq());
      if (!len) return fail(Err(Kind::IntegerOutOfRange));
      return std::optional<uint32_t>(*len);
    }
    // An empty optional is a success, not a failure: it tells decode there is no length to
    // compare.
    case VectorCompressorParams::Form::Opaque: return std::optional<uint32_t>();
  }
  // The switch has no default, so a form added to the enum needs its own case here and in
  // encode_params, or it ends in the panic.
  panic("VectorCompressorParams: unknown form");
}

Result<CborValue, Err> encode_params(const VectorCompressorParams& params) {
  switch (params.form()) {
    case VectorCompressorParams::Form::RawF32:
      return CborValue::map({entry("version", uint(params.raw_f32()->version))});
    case VectorCompressorParams::Form::Pq: {
      const auto& p = *params.pq();
      // The keys here and in the other maps are listed in canonical CBOR order: shorter keys
      // first, equal lengths by byte value. Keep to it when adding a field.
      return CborValue::map({entry("k", uint(p.k)), entry("m", uint(p.m)), entry("version", uint(p.version)),
                             entry("codebooks", f32_bytes(p.codebooks)),
                             entry("training_seed", CborValue::bytes(ByteView(p.training_seed)))});
    }
    case VectorCompressorParams::Form::Rabitq: {
      const auto& p = *params.rabitq();
      CborValue::Map m{entry("version", uint(p.version)), entry("bits_per_dim", uint(p.bits_per_dim)),
                       entry("rotation_seed", CborValue::bytes(ByteView(p.rotation_seed)))};
      // Written only when true, since an absent key reads back as false. Being the longest key, it
      // can be appended last without breaking the key order.
      if (p.with_correction_factors) m.push_back(entry("with_correction_factors", CborValue::boolean(true)));
      return CborValue::map(std::move(m));
    }
    // Returns the value as it was read, so an object of an unknown algorithm keeps its parameters
    // through a decode and encode.
    case VectorCompressorParams::Form::Opaque: return *params.opaque();
  }
  panic("VectorCompressorParams: unknown form");
}

}  // namespace

namespace vector_compressor {

Result<void, VectorCompressorError> check_pq_shape(uint32_t dim, uint32_t m, uint32_t k, uint64_t codebook_bytes) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  // A zero m divides nothing; a zero dim with m >= 1 leaves every subspace
  // empty and lets m (up to 2^32 - 1) size a score table of m × k values
  // that no codebook byte bounds.
  if (m == 0) return fail(Err::invalid_pq_shape("m=0: at least one subspace is needed"));
  // Reached only with m >= 1, since a zero divisor would be undefined behaviour. It also rejects m
  // greater than a non-zero dim: 2 % 4 is 2.
  if (dim % m != 0) return fail(Err::invalid_pq_shape("dim=" + n(dim) + " not divisible by m=" + n(m)));
  if (dim == 0) return fail(Err::invalid_pq_shape("dim=0: every subspace would be empty"));
  // The upper limit comes from the code format: one byte per subspace can name at most 256
  // centroids.
  if (k < 1 || k > 256) return fail(Err::invalid_pq_shape("k=" + n(k) + " out of range (1..=256)"));
  const uint64_t dsub = dim / m;
  // m × dsub = dim, so the product stays below 2^32 × 256 × 4.
  const uint64_t expected = uint64_t{m} * k * dsub * 4;
  if (codebook_bytes != expected) {
    return fail(Err::invalid_pq_shape("codebook byte length " + n(codebook_bytes) + " != m(" + n(m) + ") × k(" + n(k) +
                                      ") × dsub(" + n(dsub) + ") × 4 = " + n(expected)));
  }
  return {};
}

// Rounds the bit count up to whole bytes. For dim=10 at 1 bit per dimension, 10 / 8 gives 1 and
// the remainder adds 1, so the code takes 2 bytes, or 6 with correction factors.
std::optional<uint32_t> rabitq_code_length(uint32_t dim, const RabitqParams& params) {
  uint32_t bits;
  if (__builtin_mul_overflow(dim, params.bits_per_dim, &bits)) return std::nullopt;
  // Dividing first avoids the usual bits + 7, which could wrap near 2^32. The result is at most
  // 2^29, so adding 4 below cannot overflow.
  const uint32_t levels = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  return params.with_correction_factors ? levels + 4 : levels;
}

}  // namespace vector_compressor

Result<std::vector<uint8_t>, VectorCompressorError> VectorCompressor::to_canonical_cbor() const {
  CborValue params_value = KV_TRY(encode_params(params));
  CborValue::Map top{
      entry("dim", uint(dim)),
      entry("metric", CborValue::text(metric)),
      entry("params", std::move(params_value)),
      entry("algorithm", CborValue::text(algorithm)),
      entry("code_bytes", uint(code_bytes)),
      entry("supports_decode", CborValue::boolean(supports_decode)),
  };
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(top)));
  if (!bytes) return fail(Err::cbor(std::move(bytes).error()));
  return std::move(*bytes);
}

// Errors surface in a fixed order: malformed CBOR, a top level that is not a map, the outer
// fields, the parameters, and last the code length.
Result<VectorCompressor, VectorCompressorError> VectorCompressor::decode(ByteView bytes) {
  auto tree = cbor::from_canonical_slice(bytes);
  if (!tree) return fail(Err::cbor(std::move(tree).error()));
  const auto* map = tree->as_map();
  if (map == nullptr) return fail(Err(Kind::NotAMap));

  std::optional<std::string> algorithm, metric;
  std::optional<uint32_t> dim, code_bytes;
  std::optional<bool> supports_decode;
  // Borrows from tree, which must therefore outlive the parsing below. The field has no type
  // guard, so a value of any CBOR type is accepted here; the three known parsers then insist on a
  // map, while an opaque one keeps it.
  const CborValue* params = nullptr;
  const auto text = [](const CborValue& v) { return *v.as_text(); };
  auto rec = cbor::record(kRecord, cbor::field("algorithm", algorithm, text).when(&CborValue::is_text).required(),
                          u32_field("dim", dim), u32_field("code_bytes", code_bytes),
                          cbor::field("metric", metric, text).when(&CborValue::is_text).required(),
                          cbor::field("supports_decode", supports_decode, boolean).when(&CborValue::is_bool).required(),
                          cbor::field("params", params).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());

  VectorCompressorParams parsed;
  if (algorithm_name_eq(*algorithm, kRawF32Algorithm)) {
    parsed = KV_TRY(parse_raw(*params));
  } else if (algorithm_name_eq(*algorithm, kPqCosineAlgorithm)) {
    parsed = KV_TRY(parse_pq(*params, *dim));
  } else if (algorithm_name_eq(*algorithm, kRabitqCosineAlgorithm)) {
    parsed = KV_TRY(parse_rabitq(*params));
  } else {
    parsed = VectorCompressorParams::opaque(*params);
  }

  // For raw-f32 with dim 512 the expected length is 2048, so a stored 2044 is refused. This also
  // bounds dim for raw-f32 and RaBitQ, whose parsers do not receive it.
  const auto expected = KV_TRY(expected_code_bytes(*dim, parsed));
  if (expected && *expected != *code_bytes) return fail(Err::code_bytes_mismatch(*algorithm, *expected, *code_bytes));

  return VectorCompressor{
      .algorithm = std::move(*algorithm),
      .metric = std::move(*metric),
      .dim = *dim,
      .code_bytes = *code_bytes,
      .supports_decode = *supports_decode,
      .params = std::move(parsed),
  };
}

// ---------------------------------------------------------------------------
KELVORA_ERROR_FAMILY_DEFAULTS(VectorCompressorError)

}  // namespace kelvora
