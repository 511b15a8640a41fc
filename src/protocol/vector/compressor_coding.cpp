// The coding operations of VectorCompressor, each run by its form's own code.
#include <bit>
#include <span>
#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/vector/pq.h"
#include "protocol/vector/rabitq.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {

namespace {

using Err = VectorCompressorError;

std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

// Passed to Err::unsupported in place of the algorithm name, so a raw-f32 caller is told what to
// do instead.
constexpr std::string_view kRawNoAdc = "kelvora.raw-f32 has no ADC; use exact dot product after decode";

}  // namespace

// The length check comes before the dispatch, so each form's encoder receives exactly dim floats.
// Opaque parameters have no coder here: they break out of the switch and end in unsupported,
// naming the algorithm.
Result<std::vector<uint8_t>, VectorCompressorError> VectorCompressor::encode_vector(
    std::span<const float> vector) const {
  if (vector.size() != dim) return fail(Err::dimension_mismatch(dim, vector.size()));
  switch (params.form()) {
    case VectorCompressorParams::Form::RawF32: {
      std::vector<uint8_t> out(vector.size() * 4);
      // Each float's bit pattern is written in little-endian order, so the code doesn't depend on
      // the host's byte order, and -0.0 and NaN bits are kept. For example, 1.0f (0x3F800000)
      // becomes the bytes 00 00 80 3F.
      for (size_t i = 0; i < vector.size(); ++i) store_le(out.data() + 4 * i, std::bit_cast<uint32_t>(vector[i]));
      return out;
    }
    case VectorCompressorParams::Form::Pq: return pq::encode(dim, *params.pq(), vector);
    case VectorCompressorParams::Form::Rabitq: return rabitq::encode(dim, *params.rabitq(), vector);
    case VectorCompressorParams::Form::Opaque: break;
  }
  return fail(Err::unsupported(algorithm));
}

Result<std::vector<float>, VectorCompressorError> VectorCompressor::decode_code(ByteView code) const {
  if (code.size() != code_bytes) return fail(Err::code_length_mismatch(code_bytes, code.size()));
  switch (params.form()) {
    case VectorCompressorParams::Form::RawF32: {
      // The float count comes from the code's length, already checked against code_bytes: 12 bytes
      // give 3 floats.
      std::vector<float> out(code.size() / 4);
      for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le<uint32_t>(code.data() + 4 * i));
      return out;
    }
    case VectorCompressorParams::Form::Pq: return pq::decode(dim, *params.pq(), code);
    case VectorCompressorParams::Form::Rabitq: return rabitq::decode(dim, *params.rabitq(), code);
    case VectorCompressorParams::Form::Opaque: break;
  }
  return fail(Err::unsupported(algorithm));
}

Result<PreparedQuery, VectorCompressorError> VectorCompressor::prepare_query(std::span<const float> query) const {
  if (query.size() != dim) return fail(Err::dimension_mismatch(dim, query.size()));
  switch (params.form()) {
    // Preparing a raw-f32 query succeeds with an empty PreparedQuery once its length is right; the
    // refusal comes later, from adc_score_many.
    case VectorCompressorParams::Form::RawF32: return PreparedQuery{};
    case VectorCompressorParams::Form::Pq: return pq::prepare_query(dim, *params.pq(), query);
    case VectorCompressorParams::Form::Rabitq: return rabitq::prepare_query(dim, *params.rabitq(), query);
    case VectorCompressorParams::Form::Opaque: break;
  }
  return fail(Err::unsupported(algorithm));
}

Result<float, VectorCompressorError> VectorCompressor::adc_score(const PreparedQuery& query, ByteView code) const {
  float score = 0.0f;
  // Scores a run of one, with the local float as a one-element output span, so single and batch
  // scoring share the same checks and code.
  KV_TRY(adc_score_many(query, code, std::span<float>(&score, 1)));
  return score;
}

Result<void, VectorCompressorError> VectorCompressor::adc_score_many(const PreparedQuery& query, ByteView codes,
                                                                     std::span<float> out) const {
  // One code: its own length against code_bytes; a run: the run's length
  // against code_bytes × count.
  uint64_t total;
  // The output span sets how many codes are expected: with code_bytes 16 and 3 scores, codes must
  // hold 48 bytes. An overflowing product is refused outright, since a wrapped total could match a
  // short buffer. An empty output requires empty codes. This check precedes the dispatch, so a
  // wrong length is reported even for forms that can't score.
  if (__builtin_mul_overflow(uint64_t{code_bytes}, uint64_t{out.size()}, &total) || codes.size() != total) {
    return fail(Err::code_length_mismatch(out.size() == 1 ? uint64_t{code_bytes} : total, codes.size()));
  }
  switch (params.form()) {
    case VectorCompressorParams::Form::RawF32: return fail(Err::unsupported(std::string(kRawNoAdc)));
    case VectorCompressorParams::Form::Pq: return pq::score_many(dim, *params.pq(), query, codes, out);
    case VectorCompressorParams::Form::Rabitq: return rabitq::score_many(dim, *params.rabitq(), query, codes, out);
    case VectorCompressorParams::Form::Opaque: break;
  }
  return fail(Err::unsupported(algorithm));
}

}  // namespace kelvora
