/*
 * Maps a vector to a grid cell by scoring the two halves of its unit form against separate
 * codebooks of k_sub rows; the best row of each half gives the cell high × k_sub + low. create
 * validates the parameters and builds both dot-product tables, on which the other methods depend.
 * assign and assign_many turn the best cell into a key, the latter in batches, while probe_keys
 * lists several cells in falling order of their summed half scores.
 */
#include "protocol/vector/imi_cosine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <queue>
#include <string_view>
#include <unordered_set>

#include "core/panic.h"
#include "protocol/vector/cosine_unit.h"

namespace kelvora {

namespace {

using Kind = CosineError::Kind;
constexpr CosineAlgorithm kAlgorithm = CosineAlgorithm::Imi;

// This assigner's error of a kind without fields.
CosineError error(Kind kind) { return CosineError(kAlgorithm, kind); }

}  // namespace

namespace imi_cosine {

// The vector is normalised as a whole and then cut, so a half on its own generally has a norm
// below 1.
Result<std::pair<std::vector<float>, std::vector<float>>, CosineError> split_query(std::span<const float> v,
                                                                                   uint32_t dim) {
  std::vector<float> unit(v.size());
  KV_TRY(cosine_unit::unit_vector(kAlgorithm, v, dim, unit.data()));
  const size_t half = dim / 2;
  return std::pair(std::vector<float>(unit.begin(), unit.begin() + static_cast<ptrdiff_t>(half)),
                   std::vector<float>(unit.begin() + static_cast<ptrdiff_t>(half), unit.end()));
}

// The size check keeps the row reads inside the codebook. Rows are used as passed, without being
// normalised here.
std::vector<float> half_scores(std::span<const float> half, std::span<const float> codebook, uint32_t k_sub) {
  const size_t width = half.size();
  if (codebook.size() != size_t{k_sub} * width) panic("imi_cosine::half_scores: codebook is not k_sub rows");
  std::vector<float> out(k_sub);
  for (uint32_t i = 0; i < k_sub; ++i) {
    const float* row = codebook.data() + size_t{i} * width;
    float s = 0.0f;
    for (size_t t = 0; t < width; ++t) s += half[t] * row[t];
    out[i] = s;
  }
  return out;
}

// assign, assign_many and probe_keys all build keys here, so equal cells give equal keys.
SpatialKey cell_key(uint32_t cell, uint32_t bits) { return spatial_math::key_from_value(cell, bits); }

}  // namespace imi_cosine

using imi_cosine::Half;

namespace {

// Checks and normalises every row of one codebook, in row order.
Result<spatial_math::DotTable, CosineError> unit_codebook(Half half, const std::vector<float>& rows, uint32_t k_sub,
                                                          uint32_t width) {
  // The normalised rows are still alive while the table is built from them, so both take memory at
  // once; create's budget counts both.
  const auto unit = KV_TRY(cosine_unit::unit_rows(half, rows, k_sub, width));
  return spatial_math::DotTable(unit, k_sub, width);
}

}  // namespace

Result<ImiCosineAssigner, CosineError> ImiCosineAssigner::create(uint32_t dim, uint32_t bits,
                                                                 const ImiCosineParams& params) {
  const uint32_t k_sub = params.k_sub;
  if (dim == 0) return std::unexpected(error(Kind::DimZero));
  if (dim % 2 != 0) return std::unexpected(error(Kind::DimOdd));
  if (k_sub == 0) return std::unexpected(error(Kind::KSubZero));
  if (bits == 0) return std::unexpected(error(Kind::BitsZero));
  // A single row per half leaves one cell, id 0, which fits any non-zero width. With k_sub 256 the
  // largest id is 255 × 256 + 255 = 65535, which takes 16 bits.
  if (k_sub > 1 && bits < imi_cosine::bits_needed(k_sub)) {
    return std::unexpected(CosineError::bits_too_narrow(kAlgorithm, bits, k_sub));
  }
  // With bits <= 32 the check above keeps k_sub <= 65536, so every cell id
  // high × k_sub + low fits 32 bits.
  if (bits > 32) return std::unexpected(CosineError::bits_too_wide(kAlgorithm, bits));
  const uint32_t width = dim / 2;
  // The product is taken in 64 bits so that a large k_sub cannot wrap it and slip under the limit.
  const uint64_t values = uint64_t{k_sub} * width;
  if (values > kMaxTableValues) return std::unexpected(error(Kind::TableTooLarge));
  if (params.centroids_high.size() != values) {
    return std::unexpected(CosineError::centroid_length(Half::High, values, params.centroids_high.size()));
  }
  if (params.centroids_low.size() != values) {
    return std::unexpected(CosineError::centroid_length(Half::Low, values, params.centroids_low.size()));
  }
  // Per half: the normalised rows and the panelled table.
  const uint64_t half_bytes = spatial_math::add_bytes(spatial_math::table_bytes(k_sub, width, sizeof(float)),
                                                      spatial_math::dot_table_bytes(k_sub, width));
  if (spatial_math::add_bytes(half_bytes, half_bytes) > kMaxAssignerTableBytes) {
    return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, false));
  }
  try {
    auto high = KV_TRY(unit_codebook(Half::High, params.centroids_high, k_sub, width));
    auto low = KV_TRY(unit_codebook(Half::Low, params.centroids_low, k_sub, width));
    return ImiCosineAssigner(dim, k_sub, bits, std::move(high), std::move(low));
  } catch (const std::bad_alloc&) {
    // The last argument tells the two cases apart: true for a failed allocation, false for tables
    // refused by the budget before anything is built.
    return std::unexpected(CosineError::table_budget(kAlgorithm, dim, bits, true));
  }
}

Result<std::pair<std::vector<float>, std::vector<float>>, CosineError> ImiCosineAssigner::half_score_lists(
    std::span<const float> v) const {
  std::vector<float> unit(dim_);
  KV_TRY(cosine_unit::unit_vector(kAlgorithm, v, dim_, unit.data()));
  std::vector<float> high(k_sub_), low(k_sub_);
  high_.dots(unit.data(), high.data());
  // The low table reads from the middle of the same buffer. The sum of a high and a low score is
  // thus the dot product with the two rows joined end to end.
  low_.dots(unit.data() + dim_ / 2, low.data());
  return std::pair(std::move(high), std::move(low));
}

Result<uint32_t, CosineError> ImiCosineAssigner::cell(std::span<const float> v) const {
  const auto [high, low] = KV_TRY(half_score_lists(v));
  // With k_sub 16, high row 3 and low row 5 give cell 3 × 16 + 5 = 53.
  return spatial_math::first_max(high) * k_sub_ + spatial_math::first_max(low);
}

Result<SpatialKey, CosineError> ImiCosineAssigner::assign(std::span<const float> v) const {
  return imi_cosine::cell_key(KV_TRY(cell(v)), bits_);
}

Result<std::vector<SpatialKey>, CosineError> ImiCosineAssigner::assign_many(
    std::span<const std::span<const float>> vs) const {
  constexpr size_t kChunk = 480;
  const size_t width = dim_ / 2;
  std::vector<SpatialKey> keys;
  keys.reserve(vs.size());
  // The buffers are sized for the largest batch and reused: 1000 vectors run as 480, 480 and 40.
  // units is not resized afterwards, so the pointers kept in highs and lows stay valid.
  std::vector<float> units(std::min(vs.size(), kChunk) * dim_);
  std::vector<const float*> highs(std::min(vs.size(), kChunk)), lows(highs.size());
  std::vector<uint32_t> best_high(highs.size()), best_low(highs.size());
  for (size_t j0 = 0; j0 < vs.size(); j0 += kChunk) {
    const size_t n = std::min(kChunk, vs.size() - j0);
    for (size_t j = 0; j < n; ++j) {
      float* unit = units.data() + j * dim_;
      // The first vector that fails ends the whole call with its error, and keys already made are
      // dropped.
      KV_TRY(cosine_unit::unit_vector(kAlgorithm, vs[j0 + j], dim_, unit));
      highs[j] = unit;
      lows[j] = unit + width;
    }
    high_.argmax_many(highs.data(), n, best_high.data());
    low_.argmax_many(lows.data(), n, best_low.data());
    for (size_t j = 0; j < n; ++j) keys.push_back(imi_cosine::cell_key(best_high[j] * k_sub_ + best_low[j], bits_));
  }
  return keys;
}

namespace {

struct WalkEntry {
  float score;
  uint32_t i;  // position in the high order
  uint32_t j;  // position in the low order
};

// Priority of the walk: higher score first, then smaller i, then smaller j.
// std::priority_queue puts the greatest on top, so "less" means "later".
struct WalkLater {
  bool operator()(const WalkEntry& x, const WalkEntry& y) const {
    if (spatial_math::score_greater(y.score, x.score)) return true;
    if (spatial_math::score_greater(x.score, y.score)) return false;
    if (x.i != y.i) return x.i > y.i;
    return x.j > y.j;
  }
};

std::vector<uint32_t> descending_order(const std::vector<float>& scores) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  // std::sort is not stable, so ties need the index test to give a fixed order: scores 0.2, 0.9,
  // 0.9 give 1, 2, 0.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (spatial_math::score_greater(scores[a], scores[b])) return true;
    if (spatial_math::score_greater(scores[b], scores[a])) return false;
    return a < b;
  });
  return order;
}

}  // namespace

Result<std::vector<SpatialKey>, CosineError> ImiCosineAssigner::probe_keys(std::span<const float> query,
                                                                           size_t probe_count) const {
  // The walk tests its limit after adding a key, so a limit of 0 would never be matched.
  if (probe_count == 0) return std::unexpected(error(Kind::ProbeCountZero));
  const auto [high, low] = KV_TRY(half_score_lists(query));
  const std::vector<uint32_t> order_high = descending_order(high);
  const std::vector<uint32_t> order_low = descending_order(low);
  const uint64_t cells = uint64_t{k_sub_} * k_sub_;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(cells, spatial_math::probe_limit(probe_count, bits_)));

  auto entry = [&](uint32_t i, uint32_t j) { return WalkEntry{high[order_high[i]] + low[order_low[j]], i, j}; };
  auto pair_id = [](uint32_t i, uint32_t j) { return (uint64_t{i} << 32) | j; };
  std::priority_queue<WalkEntry, std::vector<WalkEntry>, WalkLater> queue;
  // Cell (1, 1) can be reached from both (0, 1) and (1, 0); this set keeps it from being queued
  // and returned twice.
  std::unordered_set<uint64_t> queued;
  queue.push(entry(0, 0));
  queued.insert(pair_id(0, 0));

  std::vector<SpatialKey> out;
  out.reserve(limit);
  // Both lists fall, so a step in i or j cannot raise the score, and the top of the queue is the
  // best cell left. With high 0.6, 0.1 and low 0.5, 0.3 the walk yields (0, 0) at 1.1, (0, 1) at
  // 0.9, (1, 0) at 0.6 and (1, 1) at 0.4.
  while (!queue.empty()) {
    const WalkEntry top = queue.top();
    queue.pop();
    // i and j are ranks, so they go through the order lists to recover the codebook rows that form
    // the cell id.
    out.push_back(imi_cosine::cell_key(order_high[top.i] * k_sub_ + order_low[top.j], bits_));
    if (out.size() == limit) break;
    if (top.i + 1 < k_sub_ && queued.insert(pair_id(top.i + 1, top.j)).second) queue.push(entry(top.i + 1, top.j));
    if (top.j + 1 < k_sub_ && queued.insert(pair_id(top.i, top.j + 1)).second) queue.push(entry(top.i, top.j + 1));
  }
  return out;
}

}  // namespace kelvora
