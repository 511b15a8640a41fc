#include "protocol/vector/lsh_cosine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <queue>
#include <string_view>

#include "core/chacha.h"
#include "core/endian.h"
#include "core/panic.h"
#include "protocol/vector/cosine_unit.h"

namespace kelvora {

namespace {

using Kind = CosineError::Kind;
constexpr CosineAlgorithm kAlgorithm = CosineAlgorithm::Lsh;

// This assigner's error of a kind without fields.
CosineError error(Kind kind) { return CosineError(kAlgorithm, kind); }

}  // namespace

Result<LshCosineAssigner, CosineError> LshCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                 const LshCosineParams& params) {
  if (dim == 0) return std::unexpected(error(Kind::DimZero));
  if (bits == 0) return std::unexpected(error(Kind::BitsZero));
  const uint64_t values = uint64_t{dim} * bits;
  if (values > kMaxTableValues) return std::unexpected(error(Kind::TableTooLarge));

  if (params.explicit_hyperplanes) {
    // Used as stored: neither normalised nor checked for finiteness.
    if (params.explicit_hyperplanes->size() != values) {
      return std::unexpected(error(Kind::TableTooLarge));
    }
  }
  // The panelled table, plus the drawn rows and one candidate when seeded.
  uint64_t bytes = spatial_math::dot_table_bytes(bits, dim);
  if (!params.explicit_hyperplanes) {
    bytes = spatial_math::add_bytes(bytes, spatial_math::table_bytes(uint64_t{bits} + 2, dim, sizeof(float)));
  }
  if (bytes > kMaxAssignerTableBytes) return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, false));
  try {
    return build(dim, bits, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, true));
  }
}

Result<LshCosineAssigner, CosineError> LshCosineAssigner::build(uint32_t dim, uint32_t bits,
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
        return std::unexpected(error(Kind::NumericOverflow));
      }
      if (++zero_draws == kRetryBudget) return std::unexpected(CosineError::retry_budget(p));
    }
  }
  return LshCosineAssigner(dim, bits, spatial_math::DotTable(rows, bits, dim));
}

SpatialKey LshCosineAssigner::key_of(const float* projections) const {
  std::vector<uint8_t> bits(bits_);
  for (uint32_t p = 0; p < bits_; ++p) bits[p] = projections[p] >= 0.0f ? 1 : 0;
  return SpatialKey::from_bits(bits);
}

Result<std::vector<float>, CosineError> LshCosineAssigner::project(std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(cosine_unit::unit_vector(kAlgorithm, v, dim_, unit.data()));
  std::vector<float> out(bits_);
  table_.dots(unit.data(), out.data());
  return out;
}

Result<SpatialKey, CosineError> LshCosineAssigner::assign(std::span<const float> v) const {
  auto projections = KV_TRY(project(v));
  return key_of(projections.data());
}

Result<std::vector<SpatialKey>, CosineError> LshCosineAssigner::assign_many(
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
      KV_TRY(cosine_unit::unit_vector(kAlgorithm, vs[j0 + j], dim_, unit));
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

Result<std::vector<SpatialKey>, CosineError> LshCosineAssigner::probe_keys(std::span<const float> query,
                                                                           size_t probe_count,
                                                                           uint32_t max_hamming_distance) const {
  if (probe_count == 0) return std::unexpected(error(Kind::ProbeCountZero));
  if (max_hamming_distance == 0) return std::unexpected(error(Kind::HammingZero));
  if (max_hamming_distance > 2) return std::unexpected(CosineError::hamming_unsupported(max_hamming_distance));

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

}  // namespace kelvora
