// VectorCompressor objects (stored under vector-compressor/<hash>): how the
// vectors of an embedding field become fixed-size codes and back. The record,
// its canonical CBOR codec and validation, and the four coding operations
// (encode, decode, query preparation, asymmetric scoring). The PQ and RaBitQ
// arithmetic lives in pq.h and rabitq.h, the k-means that trains PQ
// codebooks in kmeans.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

inline constexpr std::string_view kRawF32Algorithm = "kelvora.raw-f32";
inline constexpr std::string_view kPqCosineAlgorithm = "kelvora.pq-cosine";
inline constexpr std::string_view kRabitqCosineAlgorithm = "kelvora.rabitq-cosine";

struct RawF32Params {
  uint32_t version = 1;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RawF32Params&, const RawF32Params&) = default;
};

struct PqParams {
  uint32_t version = 1;
  // Subspaces; one code byte each.
  uint32_t m = 0;
  // Centroids per subspace, 1 to 256.
  uint32_t k = 0;
  // m × k × (dim / m) values: subspace, then centroid, then component.
  std::vector<float> codebooks;
  std::array<uint8_t, 32> training_seed{};

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const PqParams&, const PqParams&) = default;
};

struct RabitqParams {
  uint32_t version = 1;
  std::array<uint8_t, 32> rotation_seed{};
  // 1, 2, 4 or 8.
  uint32_t bits_per_dim = 1;
  // A per-vector binary32 after the levels; only with bits_per_dim 1.
  bool with_correction_factors = false;

  KELVORA_DEBUG_STRUCT(RabitqParams, version, rotation_seed, bits_per_dim, with_correction_factors);
};

// Per-algorithm parameters. The params of an algorithm this codec does not
// know are kept as read (Opaque) and written back unchanged.
class VectorCompressorParams {
 public:
  enum class Form { RawF32, Pq, Rabitq, Opaque };

  // Opaque null.
  VectorCompressorParams() : v_(std::in_place_index<3>) {}
  VectorCompressorParams(RawF32Params p) : v_(p) {}             // NOLINT(google-explicit-constructor)
  VectorCompressorParams(PqParams p) : v_(std::move(p)) {}      // NOLINT(google-explicit-constructor)
  VectorCompressorParams(RabitqParams p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  static VectorCompressorParams opaque(CborValue value) {
    VectorCompressorParams p;
    p.v_.emplace<3>(std::move(value));
    return p;
  }

  Form form() const { return static_cast<Form>(v_.index()); }
  const RawF32Params* raw_f32() const { return std::get_if<0>(&v_); }
  const PqParams* pq() const { return std::get_if<1>(&v_); }
  const RabitqParams* rabitq() const { return std::get_if<2>(&v_); }
  const CborValue* opaque() const { return std::get_if<3>(&v_); }

  // RawF32(RawF32Params { version: 1 }), Pq(…), Rabitq(…), Opaque(Map([…])).
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VectorCompressorParams&, const VectorCompressorParams&) = default;

 private:
  std::variant<RawF32Params, PqParams, RabitqParams, CborValue> v_;
};

struct VectorCompressorErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, FieldType, IntegerOutOfRange, DimensionMismatch,
                      CodeLengthMismatch, CodeBytesMismatch, Unsupported, UnsupportedRawVersion, UnsupportedPqVersion,
                      UnsupportedRabitqVersion, InvalidPqShape, PqCodeOutOfRange, MultihashDecode);

  // Cbor(DecodeError("…"))
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // MissingField("dim")
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // FieldType("params (pq-cosine)")
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, description));
  // DimensionMismatch { expected: 4, actual: 3 }
  KELVORA_ERROR_KIND_STRUCT(DimensionMismatch, (uint32_t, expected, 0), (uint64_t, actual, 0));
  // CodeLengthMismatch { expected: 8, actual: 7 }. Wider than a code size
  // so that a PQ table length (m × k) is never cut.
  KELVORA_ERROR_KIND_STRUCT(CodeLengthMismatch, (uint64_t, expected, 0), (uint64_t, actual, 0));
  // CodeBytesMismatch { algorithm: "kelvora.raw-f32", expected: 2048, actual: 2044 }
  KELVORA_ERROR_KIND_STRUCT(CodeBytesMismatch, (std::string, algorithm), (uint32_t, expected, 0), (uint32_t, actual, 0));
  // Unsupported("…"): an unknown algorithm's tag or a refusal text.
  KELVORA_ERROR_KIND_TUPLE(Unsupported, (std::string, text));
  // UnsupportedRawVersion(2), UnsupportedPqVersion(2), UnsupportedRabitqVersion(2)
  KELVORA_ERROR_KIND_TUPLE(UnsupportedRawVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedPqVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedRabitqVersion, (uint32_t, version, 0));
  // InvalidPqShape("k=0 out of range (1..=256)")
  KELVORA_ERROR_KIND_TUPLE(InvalidPqShape, (std::string, text));
  // PqCodeOutOfRange { subspace: 1, byte: 4, k: 4 }
  KELVORA_ERROR_KIND_STRUCT(PqCodeOutOfRange, (uint32_t, subspace, 0), (uint8_t, byte, 0), (uint32_t, k, 0));
  // MultihashDecode(WrongLength { … })
  KELVORA_ERROR_KIND_TUPLE(MultihashDecode, (MultihashError, error));
  // The fields of the kinds that carry any; std::monostate for the others.
  using Fields = std::variant<std::monostate, Cbor, MissingField, FieldType, DimensionMismatch, CodeLengthMismatch,
                              CodeBytesMismatch, Unsupported, UnsupportedRawVersion, UnsupportedPqVersion,
                              UnsupportedRabitqVersion, InvalidPqShape, PqCodeOutOfRange, MultihashDecode>;
};

class VectorCompressorError : public ErrorFamily<VectorCompressorError, VectorCompressorErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static VectorCompressorError cbor(CanonicalCborError error) { return VectorCompressorError(Cbor{std::move(error)}); }
  static VectorCompressorError missing_field(std::string field) {
    return VectorCompressorError(MissingField{std::move(field)});
  }
  static VectorCompressorError field_type(std::string description) {
    return VectorCompressorError(FieldType{std::move(description)});
  }
  static VectorCompressorError dimension_mismatch(uint32_t expected, uint64_t actual) {
    return VectorCompressorError(DimensionMismatch{expected, actual});
  }
  static VectorCompressorError code_length_mismatch(uint64_t expected, uint64_t actual) {
    return VectorCompressorError(CodeLengthMismatch{expected, actual});
  }
  static VectorCompressorError code_bytes_mismatch(std::string algorithm, uint32_t expected, uint32_t actual) {
    return VectorCompressorError(CodeBytesMismatch{std::move(algorithm), expected, actual});
  }
  static VectorCompressorError unsupported(std::string text) {
    return VectorCompressorError(Unsupported{std::move(text)});
  }
  static VectorCompressorError unsupported_raw_version(uint32_t v) {
    return VectorCompressorError(UnsupportedRawVersion{v});
  }
  static VectorCompressorError unsupported_pq_version(uint32_t v) {
    return VectorCompressorError(UnsupportedPqVersion{v});
  }
  static VectorCompressorError unsupported_rabitq_version(uint32_t v) {
    return VectorCompressorError(UnsupportedRabitqVersion{v});
  }
  static VectorCompressorError invalid_pq_shape(std::string text) {
    return VectorCompressorError(InvalidPqShape{std::move(text)});
  }
  static VectorCompressorError pq_code_out_of_range(uint32_t subspace, uint8_t byte, uint32_t k) {
    return VectorCompressorError(PqCodeOutOfRange{subspace, byte, k});
  }
  static VectorCompressorError multihash_decode(MultihashError error) {
    return VectorCompressorError(MultihashDecode{std::move(error)});
  }

  std::string display() const;

  KELVORA_ERROR_FAMILY(VectorCompressorError);
};

// A query prepared once for scoring many codes: empty for raw-f32, the m × k
// score table for pq-cosine, the rotated query (dim values) for
// rabitq-cosine.
struct PreparedQuery {
  std::vector<float> values;
  friend bool operator==(const PreparedQuery&, const PreparedQuery&) = default;
};

struct VectorCompressor {
  // Kept exactly as written; forms are chosen by algorithm_name_eq.
  std::string algorithm;
  // Kept and written back ("cosine" in every compressor the system builds).
  std::string metric;
  uint32_t dim = 0;
  // Exact length of every code.
  uint32_t code_bytes = 0;
  // Kept and written back; the coding operations do not consult it.
  bool supports_decode = true;
  VectorCompressorParams params;

  // The canonical bytes the object is stored (and addressed) as.
  Result<std::vector<uint8_t>, VectorCompressorError> to_canonical_cbor() const;
  static Result<VectorCompressor, VectorCompressorError> decode(ByteView bytes);

  // The code of a vector of dim values: code_bytes bytes.
  Result<std::vector<uint8_t>, VectorCompressorError> encode_vector(std::span<const float> vector) const;
  // The approximate vector a code stands for.
  Result<std::vector<float>, VectorCompressorError> decode_code(ByteView code) const;
  Result<PreparedQuery, VectorCompressorError> prepare_query(std::span<const float> query) const;
  // Approximate similarity of a prepared query and a code; larger is closer.
  Result<float, VectorCompressorError> adc_score(const PreparedQuery& query, ByteView code) const;
  // adc_score for out.size() codes stored back to back in `codes`, each
  // score equal to adc_score's. A run of another length than code_bytes ×
  // out.size() is CodeLengthMismatch with that product as expected. On
  // failure `out` is left unspecified.
  Result<void, VectorCompressorError> adc_score_many(const PreparedQuery& query, ByteView codes,
                                                     std::span<float> out) const;

  KELVORA_DEBUG_STRUCT(VectorCompressor, algorithm, metric, dim, code_bytes, supports_decode, params);
};

namespace vector_compressor {

// The PQ shape rules of a decoded object, in the decoder's order: m ≥ 1,
// dim divisible by m, dim ≥ 1, k in 1 … 256, and m × k × (dim / m) × 4
// codebook bytes. InvalidPqShape otherwise.
Result<void, VectorCompressorError> check_pq_shape(uint32_t dim, uint32_t m, uint32_t k, uint64_t codebook_bytes);

// ⌈dim × bits_per_dim / 8⌉, plus 4 with correction factors; nullopt when
// dim × bits_per_dim does not fit 32 bits.
std::optional<uint32_t> rabitq_code_length(uint32_t dim, const RabitqParams& params);

}  // namespace vector_compressor
}  // namespace kelvora
