#include "protocol/vector/ivf_cosine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <string_view>

#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

void IvfCosineParams::fmt_debug(Formatter& f) const {
  f.debug_struct("IvfCosineParams").field("version", version).field("k", k).field("centroids", centroids).finish();
}

namespace ivf_cosine {

using Kind = SpatialIndexError::Kind;

namespace {

constexpr std::array<std::string_view, 18> kKindNames = {
    "AlgorithmMismatch", "MetricMismatch", "ParamsShape",   "DimZero",         "KZero",
    "BitsZero",          "BitsTooNarrow",  "TableTooLarge", "CentroidLength",  "CentroidNonFinite",
    "CentroidZeroNorm",  "WrongDim",       "NonFinite",     "NumericOverflow", "ZeroNorm",
    "ProbeCountZero",    "BitsTooWide",    "TableBudget",
};

SpatialIndexError norm_error(spatial_math::NormFailure failure) {
  return SpatialIndexError(failure == spatial_math::NormFailure::ZeroNorm ? Kind::ZeroNorm : Kind::NumericOverflow);
}

}  // namespace

SpatialIndexError::SpatialIndexError(Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::AlgorithmMismatch:
    case Kind::MetricMismatch:
    case Kind::BitsTooNarrow:
    case Kind::CentroidLength:
    case Kind::CentroidNonFinite:
    case Kind::CentroidZeroNorm:
    case Kind::WrongDim:
    case Kind::BitsTooWide:
    case Kind::TableBudget: panic("ivf_cosine::SpatialIndexError: kind needs its fields");
    default: break;
  }
}

SpatialIndexError SpatialIndexError::algorithm_mismatch(std::string algorithm) {
  return SpatialIndexError(Kind::AlgorithmMismatch, AlgorithmMismatch{std::move(algorithm)});
}
SpatialIndexError SpatialIndexError::metric_mismatch(std::string metric) {
  return SpatialIndexError(Kind::MetricMismatch, MetricMismatch{std::move(metric)});
}
SpatialIndexError SpatialIndexError::bits_too_narrow(uint32_t bits, uint32_t k) {
  return SpatialIndexError(Kind::BitsTooNarrow, BitsTooNarrow{bits, k});
}
SpatialIndexError SpatialIndexError::centroid_length(uint64_t expected, uint64_t actual) {
  return SpatialIndexError(Kind::CentroidLength, CentroidLength{expected, actual});
}
SpatialIndexError SpatialIndexError::centroid_non_finite(uint32_t centroid) {
  return SpatialIndexError(Kind::CentroidNonFinite, CentroidNonFinite{centroid});
}
SpatialIndexError SpatialIndexError::centroid_zero_norm(uint32_t centroid) {
  return SpatialIndexError(Kind::CentroidZeroNorm, CentroidZeroNorm{centroid});
}
SpatialIndexError SpatialIndexError::wrong_dim(uint64_t expected, uint64_t actual) {
  return SpatialIndexError(Kind::WrongDim, WrongDim{expected, actual});
}
SpatialIndexError SpatialIndexError::table_budget(uint32_t dim, uint32_t bits, bool allocation_failed) {
  return SpatialIndexError(Kind::TableBudget, TableBudget{dim, bits, allocation_failed});
}
SpatialIndexError SpatialIndexError::bits_too_wide(uint32_t bits) {
  return SpatialIndexError(Kind::BitsTooWide, BitsTooWide{bits});
}

void SpatialIndexError::BitsTooNarrow::fmt_debug(Formatter& f) const {
  f.debug_struct("BitsTooNarrow").field("bits", bits).field("k", k).finish();
}
void SpatialIndexError::CentroidLength::fmt_debug(Formatter& f) const {
  f.debug_struct("CentroidLength").field("expected", expected).field("actual", actual).finish();
}
void SpatialIndexError::CentroidNonFinite::fmt_debug(Formatter& f) const {
  f.debug_tuple("CentroidNonFinite").field(centroid).finish();
}
void SpatialIndexError::CentroidZeroNorm::fmt_debug(Formatter& f) const {
  f.debug_tuple("CentroidZeroNorm").field(centroid).finish();
}

std::string SpatialIndexError::display() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::AlgorithmMismatch:
      return cosine_error::display(std::get<AlgorithmMismatch>(fields_), kIvfCosineAlgorithm);
    case Kind::MetricMismatch: return cosine_error::display(std::get<MetricMismatch>(fields_));
    case Kind::ParamsShape: return cosine_error::params_shape_display(kIvfCosineAlgorithm);
    case Kind::DimZero: return std::string(cosine_error::kDimZero);
    case Kind::KZero: return "k (centroid count) must be ≥ 1";
    case Kind::BitsZero: return std::string(cosine_error::kBitsZero);
    case Kind::BitsTooNarrow: {
      const auto& e = std::get<BitsTooNarrow>(fields_);
      return "bits=" + n(e.bits) + " too narrow to encode k=" + n(e.k) + " centroid ids";
    }
    case Kind::TableTooLarge: return "centroid table size would exceed cap (k × dim × 4 > 4 GiB)";
    case Kind::CentroidLength: {
      const auto& e = std::get<CentroidLength>(fields_);
      return "centroid array length mismatch: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::CentroidNonFinite:
      return "centroid " + n(std::get<CentroidNonFinite>(fields_).centroid) + " contains NaN or infinity";
    case Kind::CentroidZeroNorm:
      return "centroid " + n(std::get<CentroidZeroNorm>(fields_).centroid) + " has zero norm";
    case Kind::WrongDim: return cosine_error::display(std::get<WrongDim>(fields_));
    case Kind::NonFinite: return std::string(cosine_error::kNonFinite);
    case Kind::NumericOverflow: return "intermediate f32 computation produced NaN/inf";
    case Kind::ZeroNorm: return std::string(cosine_error::kZeroNorm);
    case Kind::ProbeCountZero: return "probe_count must be ≥ 1";
    case Kind::BitsTooWide: return cosine_error::display(std::get<BitsTooWide>(fields_), "centroid");
    case Kind::TableBudget: return cosine_error::display(std::get<TableBudget>(fields_));
  }
  return {};
}

void SpatialIndexError::fmt_debug(Formatter& f) const {
  fmt_kind_fields(f, kKindNames[static_cast<size_t>(kind_)], fields_);
}

Result<std::vector<float>, SpatialIndexError> normalize(std::span<const float> v) {
  std::vector<float> out(v.size());
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, out.data(), &failure)) return std::unexpected(norm_error(failure));
  return out;
}

SpatialKey centroid_key(uint32_t index, uint32_t bits) { return spatial_math::key_from_value(index, bits); }

Result<IvfCosineAssigner, SpatialIndexError> from_index(const SpatialIndex& index) {
  if (!algorithm_name_eq(index.algorithm, kIvfCosineAlgorithm)) {
    return std::unexpected(SpatialIndexError::algorithm_mismatch(index.algorithm));
  }
  if (index.metric != "cosine") return std::unexpected(SpatialIndexError::metric_mismatch(index.metric));
  const IvfCosineParams* params = index.params.ivf_cosine();
  if (params == nullptr) return std::unexpected(SpatialIndexError(Kind::ParamsShape));
  return IvfCosineAssigner::create(index.dim, index.bits, *params);
}

}  // namespace ivf_cosine

using ivf_cosine::SpatialIndexError;
using Kind = SpatialIndexError::Kind;

Result<IvfCosineAssigner, SpatialIndexError> IvfCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                       const IvfCosineParams& params) {
  const uint32_t k = params.k;
  if (dim == 0) return std::unexpected(SpatialIndexError(Kind::DimZero));
  if (k == 0) return std::unexpected(SpatialIndexError(Kind::KZero));
  if (bits == 0) return std::unexpected(SpatialIndexError(Kind::BitsZero));
  if (bits <= 31 && k > (uint32_t{1} << bits)) return std::unexpected(SpatialIndexError::bits_too_narrow(bits, k));
  if (bits > 32) return std::unexpected(SpatialIndexError::bits_too_wide(bits));
  const uint64_t values = uint64_t{k} * dim;
  if (values > kMaxTableValues) return std::unexpected(SpatialIndexError(Kind::TableTooLarge));
  if (params.centroids.size() != values) {
    return std::unexpected(SpatialIndexError::centroid_length(values, params.centroids.size()));
  }
  // The normalised rows and the panelled table.
  const uint64_t bytes =
      spatial_math::add_bytes(spatial_math::table_bytes(k, dim, sizeof(float)), spatial_math::dot_table_bytes(k, dim));
  if (bytes > kMaxAssignerTableBytes) return std::unexpected(SpatialIndexError::table_budget(dim, bits, false));
  try {
    return build(dim, k, bits, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpatialIndexError::table_budget(dim, bits, true));
  }
}

Result<IvfCosineAssigner, SpatialIndexError> IvfCosineAssigner::build(uint32_t dim, uint32_t k, uint32_t bits,
                                                                      const IvfCosineParams& params) {
  std::vector<float> rows(size_t{k} * dim);
  for (uint32_t i = 0; i < k; ++i) {
    std::span<const float> row(params.centroids.data() + size_t{i} * dim, dim);
    if (!std::all_of(row.begin(), row.end(), [](float x) { return std::isfinite(x); })) {
      return std::unexpected(SpatialIndexError::centroid_non_finite(i));
    }
    spatial_math::NormFailure failure;
    if (!spatial_math::normalize_into(row, rows.data() + size_t{i} * dim, &failure)) {
      if (failure == spatial_math::NormFailure::ZeroNorm) {
        return std::unexpected(SpatialIndexError::centroid_zero_norm(i));
      }
      return std::unexpected(SpatialIndexError(Kind::NumericOverflow));
    }
  }
  return IvfCosineAssigner(dim, k, bits, spatial_math::DotTable(rows, k, dim));
}

Result<void, SpatialIndexError> IvfCosineAssigner::unit_vector(std::span<const float> v, float* unit) const {
  if (v.size() != dim_) return std::unexpected(SpatialIndexError::wrong_dim(dim_, v.size()));
  for (float x : v) {
    if (!std::isfinite(x)) return std::unexpected(SpatialIndexError(Kind::NonFinite));
  }
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, unit, &failure)) {
    return std::unexpected(
        SpatialIndexError(failure == spatial_math::NormFailure::ZeroNorm ? Kind::ZeroNorm : Kind::NumericOverflow));
  }
  return {};
}

// Scores run on the calling thread whatever dim × k is: the per-centroid
// sums are independent, so a data-parallel split would give the same bits.
Result<std::vector<float>, SpatialIndexError> IvfCosineAssigner::scores(std::span<const float> v,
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

Result<uint32_t, SpatialIndexError> IvfCosineAssigner::best_centroid(std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(unit_vector(v, unit.data()));
  const float* row = unit.data();
  uint32_t best = 0;
  table_.argmax_many(&row, 1, &best);
  return best;
}

Result<std::vector<uint32_t>, SpatialIndexError> IvfCosineAssigner::best_centroids(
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

Result<SpatialKey, SpatialIndexError> IvfCosineAssigner::assign(std::span<const float> v) const {
  return ivf_cosine::centroid_key(KV_TRY(best_centroid(v)), bits_);
}

Result<std::vector<SpatialKey>, SpatialIndexError> IvfCosineAssigner::assign_many(
    std::span<const std::span<const float>> vs) const {
  const auto best = KV_TRY(best_centroids(vs));
  std::vector<SpatialKey> keys;
  keys.reserve(best.size());
  for (uint32_t b : best) keys.push_back(ivf_cosine::centroid_key(b, bits_));
  return keys;
}

Result<std::vector<SpatialKey>, SpatialIndexError> IvfCosineAssigner::probe_keys(std::span<const float> query,
                                                                                 size_t probe_count) const {
  if (probe_count == 0) return std::unexpected(SpatialIndexError(Kind::ProbeCountZero));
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

namespace ivf_cosine {

SpatialIndexError::SpatialIndexError(const SpatialIndexError&) = default;
SpatialIndexError::SpatialIndexError(SpatialIndexError&&) noexcept = default;
SpatialIndexError& SpatialIndexError::operator=(const SpatialIndexError&) = default;
SpatialIndexError& SpatialIndexError::operator=(SpatialIndexError&&) noexcept = default;
SpatialIndexError::~SpatialIndexError() = default;
bool operator==(const SpatialIndexError&, const SpatialIndexError&) = default;
SpatialIndexError::SpatialIndexError(Kind kind, Fields fields) : kind_(kind), fields_(std::move(fields)) {}

}  // namespace ivf_cosine

}  // namespace kelvora
