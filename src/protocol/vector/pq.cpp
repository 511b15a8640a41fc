/*
 * Product quantisation of float vectors: a vector is cut into m runs of dim / m floats, and each
 * run is stored as one byte, the index of its best centroid by dot product. encode and decode
 * handle one vector; prepare_query tabulates the query's dot products with the centroids, so that
 * score_many needs only table lookups and additions per code. Encoder builds its per-subspace
 * tables once in create and then encodes batches in parallel. Codebooks are laid out by subspace,
 * then centroid, then coordinate, and the code that indexes them relies on check_shape having
 * passed.
 */
#include "protocol/vector/pq.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

namespace kelvora::pq {

namespace {

using Err = VectorCompressorError;

Result<void, Err> check_shape(uint32_t dim, const PqParams& p) {
  // The codebook size goes in as bytes, 4 per float, widened to 64 bits before the multiplication.
  return vector_compressor::check_pq_shape(dim, p.m, p.k, uint64_t{p.codebooks.size()} * 4);
}

// Σ_t a[t] × b[t] from +0, t ascending; eight centroids at a time so their
// independent sums overlap.
void dots(const float* x, const float* centroids, size_t count, size_t dsub, float* out) {
  size_t c = 0;
  for (; c + 8 <= count; c += 8) {
    const float* base = centroids + c * dsub;
    float s[8] = {};
    // Each of the eight sums adds its terms in ascending t, the same order as the scalar loop for
    // the tail, so a centroid is summed alike wherever it falls.
    for (size_t t = 0; t < dsub; ++t) {
      const float xt = x[t];
#pragma GCC unroll 8
      for (size_t q = 0; q < 8; ++q) s[q] = s[q] + base[q * dsub + t] * xt;
    }
    std::copy(s, s + 8, out + c);
  }
  for (; c < count; ++c) {
    const float* row = centroids + c * dsub;
    float s = 0.0f;
    for (size_t t = 0; t < dsub; ++t) s = s + row[t] * x[t];
    out[c] = s;
  }
}

// The first (code, subspace) whose byte is not below k, over codes of m
// bytes back to back. With k = 256 every byte is valid.
Result<void, Err> check_code_bytes(ByteView codes, uint32_t m, uint32_t k) {
  // k = 256 has to leave before the cast: 256 as a uint8_t is 0, and every byte would then count
  // as out of range.
  if (k >= 256) return {};
  const uint8_t limit = static_cast<uint8_t>(k);
  // A whole run at once (the common case: nothing out of range), then the
  // position of the first offender when there is one.
  uint8_t highest = 0;
  for (uint8_t b : codes) highest = std::max(highest, b);
  if (highest < limit) return {};
  for (size_t i = 0; i < codes.size(); ++i) {
    // Codes lie back to back, so the remainder is the subspace: with m = 8, byte 19 is subspace 3
    // of code 2.
    if (codes[i] >= limit) return std::unexpected(Err::pq_code_out_of_range(static_cast<uint32_t>(i % m), codes[i], k));
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>, VectorCompressorError> encode(uint32_t dim, const PqParams& params,
                                                           std::span<const float> vector) {
  KV_TRY(check_shape(dim, params));
  if (vector.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, vector.size()));
  // The shape check has to come before this division and the offsets built on it. With dim 768 and
  // m 96, dsub is 8.
  const size_t dsub = dim / params.m;
  std::vector<uint8_t> code(params.m);
  std::vector<float> scores(params.k);
  for (uint32_t j = 0; j < params.m; ++j) {
    // Subspace j owns k * dsub consecutive floats: with k 256 and dsub 8, subspace 3 starts at
    // float 6144. The cast makes the product 64 bits wide on 64-bit platforms.
    const float* centroids = params.codebooks.data() + size_t{j} * params.k * dsub;
    dots(vector.data() + j * dsub, centroids, params.k, dsub, scores.data());
    code[j] = static_cast<uint8_t>(spatial_math::first_max(std::span<const float>(scores.data(), params.k)));
  }
  return code;
}

Result<std::vector<float>, VectorCompressorError> decode(uint32_t dim, const PqParams& params, ByteView code) {
  KV_TRY(check_shape(dim, params));
  if (code.size() != params.m) return std::unexpected(Err::code_length_mismatch(params.m, code.size()));
  // A byte of k or more would otherwise pick a centroid of the next subspace, or read past the
  // codebooks in the last one.
  KV_TRY(check_code_bytes(code, params.m, params.k));
  const size_t dsub = dim / params.m;
  std::vector<float> out;
  out.reserve(dim);
  for (uint32_t j = 0; j < params.m; ++j) {
    const float* c = params.codebooks.data() + (size_t{j} * params.k + code[j]) * dsub;
    out.insert(out.end(), c, c + dsub);
  }
  return out;
}

Result<PreparedQuery, VectorCompressorError> prepare_query(uint32_t dim, const PqParams& params,
                                                           std::span<const float> query) {
  KV_TRY(check_shape(dim, params));
  if (query.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, query.size()));
  const size_t dsub = dim / params.m;
  PreparedQuery out;
  // Row j holds the k dot products of the query's run j, so centroid c of subspace j is at
  // values[j * k + c]. score_many walks the same layout.
  out.values.resize(size_t{params.m} * params.k);
  for (uint32_t j = 0; j < params.m; ++j) {
    dots(query.data() + j * dsub, params.codebooks.data() + size_t{j} * params.k * dsub, params.k, dsub,
         out.values.data() + size_t{j} * params.k);
  }
  return out;
}

Result<void, VectorCompressorError> score_many(uint32_t dim, const PqParams& params, const PreparedQuery& query,
                                               ByteView codes, std::span<float> out) {
  KV_TRY(check_shape(dim, params));
  const size_t m = params.m;
  const size_t k = params.k;
  size_t total;
  // The length of out says how many codes there are; codes must hold exactly m bytes for each.
  if (__builtin_mul_overflow(m, out.size(), &total) || codes.size() != total) {
    return std::unexpected(Err::code_length_mismatch(out.size() == 1 ? m : total, codes.size()));
  }
  // The lookups below do no bounds checks, so the table must have m rows of k.
  if (query.values.size() != m * k) return std::unexpected(Err::code_length_mismatch(m * k, query.values.size()));
  KV_TRY(check_code_bytes(codes, params.m, params.k));
  const float* table = query.values.data();
  const uint8_t* code = codes.data();
  // Four partial sums by subspace modulo 4, then (s0 + s1) + (s2 + s3). Two
  // codes at a time keep eight independent sums in flight.
  size_t i = 0;
  for (; i + 2 <= out.size(); i += 2, code += 2 * m) {
    const uint8_t* c1 = code + m;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    float u0 = 0.0f, u1 = 0.0f, u2 = 0.0f, u3 = 0.0f;
    const float* t = table;
    size_t j = 0;
    // t moves on by four rows at a time, which makes t[2 * k + code[j + 2]] the entry for subspace
    // j + 2.
    for (; j + 4 <= m; j += 4, t += 4 * k) {
      s0 += t[code[j]];
      u0 += t[c1[j]];
      s1 += t[k + code[j + 1]];
      u1 += t[k + c1[j + 1]];
      s2 += t[2 * k + code[j + 2]];
      u2 += t[2 * k + c1[j + 2]];
      s3 += t[3 * k + code[j + 3]];
      u3 += t[3 * k + c1[j + 3]];
    }
    // The last m % 4 subspaces all go into the first sum: with m = 6, s0 takes subspaces 0, 4 and
    // 5.
    for (; j < m; ++j, t += k) {
      s0 += t[code[j]];
      u0 += t[c1[j]];
    }
    out[i] = (s0 + s1) + (s2 + s3);
    out[i + 1] = (u0 + u1) + (u2 + u3);
  }
  // An odd count leaves one code. It must be grouped exactly as in the paired loop, leftovers
  // included: float addition is not associative, and a code's score would otherwise depend on its
  // place in the batch.
  for (; i < out.size(); ++i, code += m) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    const float* t = table;
    size_t j = 0;
    for (; j + 4 <= m; j += 4, t += 4 * k) {
      s0 += t[code[j]];
      s1 += t[k + code[j + 1]];
      s2 += t[2 * k + code[j + 2]];
      s3 += t[3 * k + code[j + 3]];
    }
    for (; j < m; ++j, t += k) s0 += t[code[j]];
    out[i] = (s0 + s1) + (s2 + s3);
  }
  return {};
}

Result<Encoder, VectorCompressorError> Encoder::create(const VectorCompressor& compressor) {
  const PqParams* params = compressor.params.pq();
  if (params == nullptr) {
    return std::unexpected(Err::invalid_pq_shape("`" + compressor.algorithm + "` is not a kelvora.pq-cosine compressor"));
  }
  KV_TRY(check_shape(compressor.dim, *params));
  Encoder e;
  e.dim_ = compressor.dim;
  e.dsub_ = compressor.dim / params->m;
  // Floats per subspace; table j is built from the block starting at j * block.
  const size_t block = size_t{params->k} * e.dsub_;
  e.tables_.reserve(params->m);
  for (uint32_t j = 0; j < params->m; ++j) {
    e.tables_.emplace_back(std::span<const float>(params->codebooks.data() + j * block, block), params->k, e.dsub_);
  }
  return e;
}

Result<std::vector<uint8_t>, VectorCompressorError> Encoder::encode_many(
    std::span<const std::span<const float>> vectors) const {
  // All lengths are checked before the parallel part, which reads through raw pointers and has no
  // way to report an error.
  for (const auto& v : vectors) {
    if (v.size() != dim_) return std::unexpected(Err::dimension_mismatch(dim_, v.size()));
  }
  const size_t m = tables_.size();
  std::vector<uint8_t> codes(vectors.size() * m);
  constexpr size_t kChunk = 256;
  // Tasks share codes without a lock because each writes only the rows of its own range. Inside a
  // chunk the outer loop runs over subspaces, so one table serves the whole chunk before the next
  // is touched.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, vectors.size(), kChunk), [&](const tbb::blocked_range<size_t>& r) {
    const size_t n = r.size();
    std::vector<const float*> rows(n);
    std::vector<uint32_t> best(n);
    for (size_t j = 0; j < m; ++j) {
      for (size_t i = 0; i < n; ++i) rows[i] = vectors[r.begin() + i].data() + j * dsub_;
      tables_[j].argmax_many(rows.data(), n, best.data());
      // Vector i's byte for subspace j goes to i * m + j, the back-to-back layout score_many
      // reads.
      for (size_t i = 0; i < n; ++i) codes[(r.begin() + i) * m + j] = static_cast<uint8_t>(best[i]);
    }
  });
  return codes;
}

}  // namespace kelvora::pq
