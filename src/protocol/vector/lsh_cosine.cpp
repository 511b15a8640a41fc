#include "protocol/vector/lsh_cosine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <queue>
#include <string_view>

#include "core/chacha.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

void LshCosineParams::fmt_debug(Formatter& f) const {
  f.debug_struct("LshCosineParams")
      .field("version", version)
      .field("seed", seed)
      .field("explicit_hyperplanes", explicit_hyperplanes)
      .finish();
}

namespace lsh_cosine {

using Kind = SpatialIndexError::Kind;

namespace {

constexpr std::array<std::string_view, 15> kKindNames = {
    "AlgorithmMismatch", "MetricMismatch",     "ParamsShape", "DimZero",         "BitsZero", "TableTooLarge",
    "RetryBudget",       "WrongDim",           "NonFinite",   "NumericOverflow", "ZeroNorm", "ProbeCountZero",
    "HammingZero",       "HammingUnsupported", "TableBudget",
};

}  // namespace

SpatialIndexError::SpatialIndexError(Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::AlgorithmMismatch:
    case Kind::MetricMismatch:
    case Kind::RetryBudget:
    case Kind::WrongDim:
    case Kind::HammingUnsupported:
    case Kind::TableBudget: panic("lsh_cosine::SpatialIndexError: kind needs its fields");
    default: break;
  }
}

SpatialIndexError SpatialIndexError::algorithm_mismatch(std::string algorithm) {
  return SpatialIndexError(Kind::AlgorithmMismatch, AlgorithmMismatch{std::move(algorithm)});
}
SpatialIndexError SpatialIndexError::metric_mismatch(std::string metric) {
  return SpatialIndexError(Kind::MetricMismatch, MetricMismatch{std::move(metric)});
}
SpatialIndexError SpatialIndexError::retry_budget(uint32_t plane) {
  return SpatialIndexError(Kind::RetryBudget, RetryBudget{plane});
}
SpatialIndexError SpatialIndexError::wrong_dim(uint64_t expected, uint64_t actual) {
  return SpatialIndexError(Kind::WrongDim, WrongDim{expected, actual});
}
SpatialIndexError SpatialIndexError::table_budget(uint32_t dim, uint32_t bits, bool allocation_failed) {
  return SpatialIndexError(Kind::TableBudget, TableBudget{dim, bits, allocation_failed});
}
SpatialIndexError SpatialIndexError::hamming_unsupported(uint32_t max_hamming_distance) {
  return SpatialIndexError(Kind::HammingUnsupported, HammingUnsupported{max_hamming_distance});
}

void SpatialIndexError::RetryBudget::fmt_debug(Formatter& f) const {
  f.debug_tuple("RetryBudget").field(plane).finish();
}
void SpatialIndexError::HammingUnsupported::fmt_debug(Formatter& f) const {
  f.debug_tuple("HammingUnsupported").field(max_hamming_distance).finish();
}

std::string SpatialIndexError::display() const {
  switch (kind_) {
    case Kind::AlgorithmMismatch:
      return cosine_error::display(std::get<AlgorithmMismatch>(fields_), kLshCosineAlgorithm);
    case Kind::MetricMismatch: return cosine_error::display(std::get<MetricMismatch>(fields_));
    case Kind::ParamsShape: return cosine_error::params_shape_display(kLshCosineAlgorithm);
    case Kind::DimZero: return std::string(cosine_error::kDimZero);
    case Kind::BitsZero: return std::string(cosine_error::kBitsZero);
    case Kind::TableTooLarge: return "hyperplane table size would exceed cap (dim × bits × 4 > 4 GiB)";
    case Kind::RetryBudget:
      return "ChaCha20 hyperplane draw exceeded retry budget at plane " +
             std::to_string(std::get<RetryBudget>(fields_).plane);
    case Kind::WrongDim: return cosine_error::display(std::get<WrongDim>(fields_));
    case Kind::NonFinite: return std::string(cosine_error::kNonFinite);
    case Kind::NumericOverflow: return "intermediate f32 computation produced NaN/inf (overflow on huge magnitudes)";
    case Kind::ZeroNorm: return std::string(cosine_error::kZeroNorm);
    case Kind::ProbeCountZero: return "probe_count must be ≥ 1 (use 1 for exact-key match)";
    case Kind::HammingZero: return "max_hamming_distance must be ≥ 1";
    case Kind::HammingUnsupported:
      return "max_hamming_distance " + std::to_string(std::get<HammingUnsupported>(fields_).max_hamming_distance) +
             " not supported (v0 supports 1 or 2)";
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
  if (!spatial_math::normalize_into(v, out.data(), &failure)) {
    return std::unexpected(
        SpatialIndexError(failure == spatial_math::NormFailure::ZeroNorm ? Kind::ZeroNorm : Kind::NumericOverflow));
  }
  return out;
}

Result<LshCosineAssigner, SpatialIndexError> from_index(const SpatialIndex& index) {
  if (!algorithm_name_eq(index.algorithm, kLshCosineAlgorithm)) {
    return std::unexpected(SpatialIndexError::algorithm_mismatch(index.algorithm));
  }
  if (index.metric != "cosine") return std::unexpected(SpatialIndexError::metric_mismatch(index.metric));
  const LshCosineParams* params = index.params.lsh_cosine();
  if (params == nullptr) return std::unexpected(SpatialIndexError(Kind::ParamsShape));
  return LshCosineAssigner::create(index.dim, index.bits, *params);
}

SpatialIndex default_index(uint32_t dim, uint32_t bits, const std::array<uint8_t, 32>& seed) {
  return SpatialIndex{
      .algorithm = std::string(kLshCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .bits = bits,
      .params = LshCosineParams{.version = 1, .seed = seed, .explicit_hyperplanes = std::nullopt},
      .embedding_spec_id = std::nullopt,
      .parents = {},
  };
}

}  // namespace lsh_cosine

using lsh_cosine::SpatialIndexError;
using Kind = SpatialIndexError::Kind;

Result<LshCosineAssigner, SpatialIndexError> LshCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                       const LshCosineParams& params) {
  if (dim == 0) return std::unexpected(SpatialIndexError(Kind::DimZero));
  if (bits == 0) return std::unexpected(SpatialIndexError(Kind::BitsZero));
  const uint64_t values = uint64_t{dim} * bits;
  if (values > kMaxTableValues) return std::unexpected(SpatialIndexError(Kind::TableTooLarge));

  if (params.explicit_hyperplanes) {
    // Used as stored: neither normalised nor checked for finiteness.
    if (params.explicit_hyperplanes->size() != values) {
      return std::unexpected(SpatialIndexError(Kind::TableTooLarge));
    }
  }
  // The panelled table, plus the drawn rows and one candidate when seeded.
  uint64_t bytes = spatial_math::dot_table_bytes(bits, dim);
  if (!params.explicit_hyperplanes) {
    bytes = spatial_math::add_bytes(bytes, spatial_math::table_bytes(uint64_t{bits} + 2, dim, sizeof(float)));
  }
  if (bytes > kMaxAssignerTableBytes) return std::unexpected(SpatialIndexError::table_budget(dim, bits, false));
  try {
    return build(dim, bits, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpatialIndexError::table_budget(dim, bits, true));
  }
}

Result<LshCosineAssigner, SpatialIndexError> LshCosineAssigner::build(uint32_t dim, uint32_t bits,
                                                                      const LshCosineParams& params) {
  if (params.explicit_hyperplanes) {
    return LshCosineAssigner(dim, bits, spatial_math::DotTable(*params.explicit_hyperplanes, bits, dim));
  }

  // One keystream for the whole table: rows are drawn in order, a zero row
  // is redrawn from the bytes that follow.
  auto stream = ChaCha20Stream::from_seed(params.seed);
  std::vector<float> rows(size_t{bits} * dim);
  std::vector<uint8_t> raw(size_t{4} * dim);
  std::vector<float> candidate(dim);
  for (uint32_t p = 0; p < bits; ++p) {
    for (uint32_t zero_draws = 0;;) {
      stream.fill(raw);
      for (uint32_t i = 0; i < dim; ++i) {
        const auto w = static_cast<int32_t>(load_le<uint32_t>(raw.data() + 4 * size_t{i}));
        candidate[i] = static_cast<float>(w) * 0x1p-31f;
      }
      spatial_math::NormFailure failure;
      if (spatial_math::normalize_into(candidate, rows.data() + size_t{p} * dim, &failure)) break;
      if (failure != spatial_math::NormFailure::ZeroNorm) {
        return std::unexpected(SpatialIndexError(Kind::NumericOverflow));
      }
      if (++zero_draws == kRetryBudget) return std::unexpected(SpatialIndexError::retry_budget(p));
    }
  }
  return LshCosineAssigner(dim, bits, spatial_math::DotTable(rows, bits, dim));
}

Result<void, SpatialIndexError> LshCosineAssigner::unit_vector(std::span<const float> v, float* unit) const {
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

SpatialKey LshCosineAssigner::key_of(const float* projections) const {
  std::vector<uint8_t> bits(bits_);
  for (uint32_t p = 0; p < bits_; ++p) bits[p] = projections[p] >= 0.0f ? 1 : 0;
  return SpatialKey::from_bits(bits);
}

Result<std::vector<float>, SpatialIndexError> LshCosineAssigner::project(std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(unit_vector(v, unit.data()));
  std::vector<float> out(bits_);
  table_.dots(unit.data(), out.data());
  return out;
}

Result<SpatialKey, SpatialIndexError> LshCosineAssigner::assign(std::span<const float> v) const {
  auto projections = KV_TRY(project(v));
  return key_of(projections.data());
}

Result<std::vector<SpatialKey>, SpatialIndexError> LshCosineAssigner::assign_many(
    std::span<const std::span<const float>> vs) const {
  constexpr size_t kChunk = 256;
  std::vector<SpatialKey> keys;
  keys.reserve(vs.size());
  std::vector<float> units(std::min(vs.size(), kChunk) * dim_);
  std::vector<const float*> rows(std::min(vs.size(), kChunk));
  std::vector<float> projections(rows.size() * bits_);
  for (size_t j0 = 0; j0 < vs.size(); j0 += kChunk) {
    const size_t n = std::min(kChunk, vs.size() - j0);
    for (size_t j = 0; j < n; ++j) {
      float* unit = units.data() + j * dim_;
      KV_TRY(unit_vector(vs[j0 + j], unit));
      rows[j] = unit;
    }
    table_.dots_many(rows.data(), n, projections.data());
    for (size_t j = 0; j < n; ++j) keys.push_back(key_of(projections.data() + j * bits_));
  }
  return keys;
}

namespace {

// A flip candidate: hyperplane a alone (second == 0) or the pair a < second - 1.
struct Flip {
  float score;
  uint32_t a;
  uint32_t second;  // 0 for a single flip, else the second hyperplane + 1
};

// Score ascending (NaN last), then the flip lists element by element, a list
// that is a prefix of the other first.
bool flip_less(const Flip& x, const Flip& y) {
  if (spatial_math::score_less(x.score, y.score)) return true;
  if (spatial_math::score_less(y.score, x.score)) return false;
  if (x.a != y.a) return x.a < y.a;
  return x.second < y.second;
}

}  // namespace

Result<std::vector<SpatialKey>, SpatialIndexError> LshCosineAssigner::probe_keys(std::span<const float> query,
                                                                                 size_t probe_count,
                                                                                 uint32_t max_hamming_distance) const {
  if (probe_count == 0) return std::unexpected(SpatialIndexError(Kind::ProbeCountZero));
  if (max_hamming_distance == 0) return std::unexpected(SpatialIndexError(Kind::HammingZero));
  if (max_hamming_distance > 2) return std::unexpected(SpatialIndexError::hamming_unsupported(max_hamming_distance));

  const auto projections = KV_TRY(project(query));
  std::vector<uint8_t> home(bits_);
  for (uint32_t p = 0; p < bits_; ++p) home[p] = projections[p] >= 0.0f ? 1 : 0;
  std::vector<SpatialKey> out;
  out.push_back(SpatialKey::from_bits(home));
  if (probe_count == 1) return out;

  std::vector<float> margin(bits_);
  for (uint32_t p = 0; p < bits_; ++p) margin[p] = std::fabs(projections[p]);
  const size_t want = spatial_math::probe_limit(probe_count, bits_) - 1;
  if (want == 0) return out;

  // Only hyperplanes up to the margin of the (want + 1)-th closest can be in
  // the first `want` candidates: any flip of a farther one scores above the
  // want + 1 single flips before it. This keeps a pair list of bits² entries
  // from ever being built for a short probe list.
  std::vector<uint32_t> planes(bits_);
  for (uint32_t p = 0; p < bits_; ++p) planes[p] = p;
  if (bits_ > want + 1) {
    auto by_margin = [&](uint32_t x, uint32_t y) { return flip_less(Flip{margin[x], x, 0}, Flip{margin[y], y, 0}); };
    std::nth_element(planes.begin(), planes.begin() + static_cast<ptrdiff_t>(want), planes.end(), by_margin);
    const float bound = margin[planes[want]];
    if (!std::isnan(bound)) {
      std::erase_if(planes, [&](uint32_t p) { return !(margin[p] <= bound); });
    }
    std::sort(planes.begin(), planes.end());
  }

  // The best `want` candidates, kept in a max-heap.
  std::priority_queue<Flip, std::vector<Flip>, decltype(&flip_less)> best(&flip_less);
  auto offer = [&](const Flip& c) {
    if (best.size() < want) {
      best.push(c);
    } else if (flip_less(c, best.top())) {
      best.pop();
      best.push(c);
    }
  };
  for (size_t x = 0; x < planes.size(); ++x) {
    const uint32_t p = planes[x];
    offer(Flip{margin[p], p, 0});
    if (max_hamming_distance == 2) {
      for (size_t y = x + 1; y < planes.size(); ++y) {
        const uint32_t q = planes[y];
        offer(Flip{margin[p] + margin[q], p, q + 1});
      }
    }
  }

  std::vector<Flip> chosen;
  chosen.reserve(best.size());
  while (!best.empty()) {
    chosen.push_back(best.top());
    best.pop();
  }
  std::reverse(chosen.begin(), chosen.end());
  for (const Flip& c : chosen) {
    std::vector<uint8_t> bits = home;
    bits[c.a] ^= 1;
    if (c.second != 0) bits[c.second - 1] ^= 1;
    out.push_back(SpatialKey::from_bits(bits));
  }
  return out;
}

namespace lsh_cosine {

SpatialIndexError::SpatialIndexError(const SpatialIndexError&) = default;
SpatialIndexError::SpatialIndexError(SpatialIndexError&&) noexcept = default;
SpatialIndexError& SpatialIndexError::operator=(const SpatialIndexError&) = default;
SpatialIndexError& SpatialIndexError::operator=(SpatialIndexError&&) noexcept = default;
SpatialIndexError::~SpatialIndexError() = default;
bool operator==(const SpatialIndexError&, const SpatialIndexError&) = default;
SpatialIndexError::SpatialIndexError(Kind kind, Fields fields) : kind_(kind), fields_(std::move(fields)) {}

}  // namespace lsh_cosine

}  // namespace kelvora
