/*
 * Turns vectors into bit keys naming their most similar centroid. create() checks every size
 * before build() allocates, then build() scales the centroids to unit length and packs them into
 * the dot table that the other methods share. Each input vector is scaled to unit length and
 * scored against that table. Assignment keeps the index of the highest score, while probing ranks
 * all the scores and emits keys for several centroids.
 */
#include "protocol/vector/ivf_cosine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <string_view>

#include "core/panic.h"
#include "protocol/vector/cosine_unit.h"

namespace kelvora {

namespace {

using Kind = CosineError::Kind;
constexpr CosineAlgorithm kAlgorithm = CosineAlgorithm::Ivf;

// This assigner's error of a kind without fields.
CosineError error(Kind kind) { return CosineError(kAlgorithm, kind); }

}  // namespace

namespace ivf_cosine {

SpatialKey centroid_key(uint32_t index, uint32_t bits) { return spatial_math::key_from_value(index, bits); }

}  // namespace ivf_cosine

Result<IvfCosineAssigner, CosineError> IvfCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                 const IvfCosineParams& params) {
  const uint32_t k = params.k;
  if (dim == 0) return std::unexpected(error(Kind::DimZero));
  if (k == 0) return std::unexpected(error(Kind::KZero));
  if (bits == 0) return std::unexpected(error(Kind::BitsZero));
  // With 3 bits, k may be at most 8. The test stops at 31 because shifting a 32-bit one by 32 is
  // undefined, and 32 bits can number any uint32_t k anyway.
  if (bits <= 31 && k > (uint32_t{1} << bits))
    return std::unexpected(CosineError::bits_too_narrow(kAlgorithm, bits, k));
  if (bits > 32) return std::unexpected(CosineError::bits_too_wide(kAlgorithm, bits));
  // Widened before multiplying: k = dim = 65536 gives 2^32, which would wrap to 0 in 32 bits and
  // slip past the limit below.
  const uint64_t values = uint64_t{k} * dim;
  if (values > kMaxTableValues) return std::unexpected(error(Kind::TableTooLarge));
  if (params.centroids.size() != values) {
    return std::unexpected(CosineError::centroid_length(values, params.centroids.size()));
  }
  // The normalised rows and the panelled table.
  const uint64_t bytes =
      spatial_math::add_bytes(spatial_math::table_bytes(k, dim, sizeof(float)), spatial_math::dot_table_bytes(k, dim));
  // The rows and the table exist together while build() runs, so their sizes are added. The last
  // argument separates a size refused up front (false) from an allocation that failed (true).
  if (bytes > kMaxAssignerTableBytes) return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, false));
  try {
    return build(dim, k, bits, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, true));
  }
}

Result<IvfCosineAssigner, CosineError> IvfCosineAssigner::build(uint32_t dim, uint32_t k, uint32_t bits,
                                                                const IvfCosineParams& params) {
  // A centroid that cannot be scaled ends the build with its error, so no assigner exists with a
  // partly filled table.
  const auto rows = KV_TRY(cosine_unit::unit_rows(std::nullopt, params.centroids, k, dim));
  return IvfCosineAssigner(dim, k, bits, spatial_math::DotTable(rows, k, dim));
}

// Scores run on the calling thread whatever dim × k is: the per-centroid
// sums are independent, so a data-parallel split would give the same bits.
Result<std::vector<float>, CosineError> IvfCosineAssigner::scores(std::span<const float> v,
                                                                  ivf_cosine::DotRule rule) const {
  std::vector<float> unit(dim_);
  KV_TRY(cosine_unit::unit_vector(kAlgorithm, v, dim_, unit.data()));
  std::vector<float> out(k_);
  // Both rules add the same products, but in a different order, so rounding may make the scores
  // differ in their last bits.
  if (rule == ivf_cosine::DotRule::Sequential) {
    table_.dots(unit.data(), out.data());
  } else {
    table_.dots_eight_lane(unit.data(), out.data());
  }
  return out;
}

Result<uint32_t, CosineError> IvfCosineAssigner::best_centroid(std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(cosine_unit::unit_vector(kAlgorithm, v, dim_, unit.data()));
  const float* row = unit.data();
  uint32_t best = 0;
  // A batch of one, so single and batched assignment share the same argmax code and tie rule.
  table_.argmax_many(&row, 1, &best);
  return best;
}

Result<std::vector<uint32_t>, CosineError> IvfCosineAssigner::best_centroids(
    std::span<const std::span<const float>> vs) const {
  constexpr size_t kChunk = 480;
  std::vector<uint32_t> best(vs.size());
  // Scratch for one chunk, reused by the later ones. It is sized once, so the pointers kept in
  // `rows` stay valid.
  std::vector<float> units(std::min(vs.size(), kChunk) * dim_);
  std::vector<const float*> rows(std::min(vs.size(), kChunk));
  // 1000 vectors run as chunks of 480, 480 and 40. The first vector that fails ends the whole call
  // and no partial result is returned.
  for (size_t j0 = 0; j0 < vs.size(); j0 += kChunk) {
    const size_t n = std::min(kChunk, vs.size() - j0);
    for (size_t j = 0; j < n; ++j) {
      float* unit = units.data() + j * dim_;
      KV_TRY(cosine_unit::unit_vector(kAlgorithm, vs[j0 + j], dim_, unit));
      rows[j] = unit;
    }
    table_.argmax_many(rows.data(), n, best.data() + j0);
  }
  return best;
}

Result<SpatialKey, CosineError> IvfCosineAssigner::assign(std::span<const float> v) const {
  return ivf_cosine::centroid_key(KV_TRY(best_centroid(v)), bits_);
}

Result<std::vector<SpatialKey>, CosineError> IvfCosineAssigner::assign_many(
    std::span<const std::span<const float>> vs) const {
  const auto best = KV_TRY(best_centroids(vs));
  std::vector<SpatialKey> keys;
  keys.reserve(best.size());
  for (uint32_t b : best) keys.push_back(ivf_cosine::centroid_key(b, bits_));
  return keys;
}

Result<std::vector<SpatialKey>, CosineError> IvfCosineAssigner::probe_keys(std::span<const float> query,
                                                                           size_t probe_count) const {
  if (probe_count == 0) return std::unexpected(error(Kind::ProbeCountZero));
  const auto s = KV_TRY(scores(query, ivf_cosine::DotRule::EightLane));
  // Capped at k, which keeps the middle iterator of the partial sort inside `order`.
  const size_t limit = std::min(size_t{k_}, spatial_math::probe_limit(probe_count, bits_));
  std::vector<uint32_t> order(k_);
  std::iota(order.begin(), order.end(), 0u);
  // Only the first `limit` places need sorting. partial_sort is not stable, so the index
  // comparison settles ties: scores 0.2, 0.9, 0.9 with limit 2 give centroids 1 then 2.
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(limit), order.end(),
                    [&](uint32_t a, uint32_t b) {
                      if (spatial_math::score_greater(s[a], s[b])) return true;
                      if (spatial_math::score_greater(s[b], s[a])) return false;
                      return a < b;
                    });
  std::vector<SpatialKey> out;
  out.reserve(limit);
  for (size_t i = 0; i < limit; ++i) out.push_back(ivf_cosine::centroid_key(order[i], bits_));
  return out;
}

}  // namespace kelvora
