#include "protocol/vector/ivf_cosine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <string_view>

#include "core/panic.h"

namespace kelvora {

namespace {

using Kind = CosineError::Kind;
constexpr CosineAlgorithm kAlgorithm = CosineAlgorithm::Ivf;

// This assigner's error of a kind without fields.
CosineError error(Kind kind) { return CosineError(kAlgorithm, kind); }

}  // namespace

void IvfCosineParams::fmt_debug(Formatter& f) const {
  f.debug_struct("IvfCosineParams").field("version", version).field("k", k).field("centroids", centroids).finish();
}

namespace ivf_cosine {

Result<std::vector<float>, CosineError> normalize(std::span<const float> v) {
  std::vector<float> out(v.size());
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, out.data(), &failure))
    return std::unexpected(CosineError::norm(kAlgorithm, failure));
  return out;
}

SpatialKey centroid_key(uint32_t index, uint32_t bits) { return spatial_math::key_from_value(index, bits); }

}  // namespace ivf_cosine

Result<IvfCosineAssigner, CosineError> IvfCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                 const IvfCosineParams& params) {
  const uint32_t k = params.k;
  if (dim == 0) return std::unexpected(error(Kind::DimZero));
  if (k == 0) return std::unexpected(error(Kind::KZero));
  if (bits == 0) return std::unexpected(error(Kind::BitsZero));
  if (bits <= 31 && k > (uint32_t{1} << bits))
    return std::unexpected(CosineError::bits_too_narrow(kAlgorithm, bits, k));
  if (bits > 32) return std::unexpected(CosineError::bits_too_wide(kAlgorithm, bits));
  const uint64_t values = uint64_t{k} * dim;
  if (values > kMaxTableValues) return std::unexpected(error(Kind::TableTooLarge));
  if (params.centroids.size() != values) {
    return std::unexpected(CosineError::centroid_length(values, params.centroids.size()));
  }
  // The normalised rows and the panelled table.
  const uint64_t bytes =
      spatial_math::add_bytes(spatial_math::table_bytes(k, dim, sizeof(float)), spatial_math::dot_table_bytes(k, dim));
  if (bytes > kMaxAssignerTableBytes) return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, false));
  try {
    return build(dim, k, bits, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, true));
  }
}

Result<IvfCosineAssigner, CosineError> IvfCosineAssigner::build(uint32_t dim, uint32_t k, uint32_t bits,
                                                                const IvfCosineParams& params) {
  std::vector<float> rows(size_t{k} * dim);
  for (uint32_t i = 0; i < k; ++i) {
    std::span<const float> row(params.centroids.data() + size_t{i} * dim, dim);
    if (!std::all_of(row.begin(), row.end(), [](float x) { return std::isfinite(x); })) {
      return std::unexpected(CosineError::centroid_non_finite(i));
    }
    spatial_math::NormFailure failure;
    if (!spatial_math::normalize_into(row, rows.data() + size_t{i} * dim, &failure)) {
      if (failure == spatial_math::NormFailure::ZeroNorm) {
        return std::unexpected(CosineError::centroid_zero_norm(i));
      }
      return std::unexpected(error(Kind::NumericOverflow));
    }
  }
  return IvfCosineAssigner(dim, k, bits, spatial_math::DotTable(rows, k, dim));
}

Result<void, CosineError> IvfCosineAssigner::unit_vector(std::span<const float> v, float* unit) const {
  if (v.size() != dim_) return std::unexpected(CosineError::wrong_dim(kAlgorithm, dim_, v.size()));
  for (float x : v) {
    if (!std::isfinite(x)) return std::unexpected(error(Kind::NonFinite));
  }
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, unit, &failure)) {
    return std::unexpected(CosineError::norm(kAlgorithm, failure));
  }
  return {};
}

// Scores run on the calling thread whatever dim × k is: the per-centroid
// sums are independent, so a data-parallel split would give the same bits.
Result<std::vector<float>, CosineError> IvfCosineAssigner::scores(std::span<const float> v,
                                                                  ivf_cosine::DotRule rule) const {
  std::vector<float> unit(dim_);
  KV_TRY(unit_vector(v, unit.data()));
  std::vector<float> out(k_);
  if (rule == ivf_cosine::DotRule::Sequential) {
    table_.dots(unit.data(), out.data());
  } else {
    table_.dots_eight_lane(unit.data(), out.data());
  }
  return out;
}

Result<uint32_t, CosineError> IvfCosineAssigner::best_centroid(std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(unit_vector(v, unit.data()));
  const float* row = unit.data();
  uint32_t best = 0;
  table_.argmax_many(&row, 1, &best);
  return best;
}

Result<std::vector<uint32_t>, CosineError> IvfCosineAssigner::best_centroids(
    std::span<const std::span<const float>> vs) const {
  constexpr size_t kChunk = 480;
  std::vector<uint32_t> best(vs.size());
  std::vector<float> units(std::min(vs.size(), kChunk) * dim_);
  std::vector<const float*> rows(std::min(vs.size(), kChunk));
  for (size_t j0 = 0; j0 < vs.size(); j0 += kChunk) {
    const size_t n = std::min(kChunk, vs.size() - j0);
    for (size_t j = 0; j < n; ++j) {
      float* unit = units.data() + j * dim_;
      KV_TRY(unit_vector(vs[j0 + j], unit));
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
  const size_t limit = std::min(size_t{k_}, spatial_math::probe_limit(probe_count, bits_));
  std::vector<uint32_t> order(k_);
  std::iota(order.begin(), order.end(), 0u);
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
