// Arithmetic shared by the spatial key assigners: f32 normalisation, dot
// products against a fixed table summed in a fixed order, the probe-list
// cap and a NaN-safe ordering of scores.
//
// Stored keys depend on every rounding step, so each sum here runs in one
// documented order with no fused multiply-add; the vectorised paths keep that
// order per result and equal the plain loops bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/spatial_key.h"
#include "protocol/vector/kernel_isa.h"

namespace kelvora {

// A probe count comes from the caller of a query, so it never sizes memory
// by itself: one probe list holds at most kMaxProbeKeys keys and at most
// kMaxProbeKeyBits key bits in all (always at least one key). The
// assigners' own bounds (centroid and cell counts, flip candidates, the ends
// of the L2 bin range) stop a list earlier where they are smaller.
inline constexpr size_t kMaxProbeKeys = size_t{1} << 20;
inline constexpr size_t kMaxProbeKeyBits = size_t{1} << 26;

// The most memory the tables of one assigner may take, build copies
// included. A SpatialIndex is outside input, and a few stored bytes can name
// a dim or bit count whose tables would take gigabytes.
inline constexpr uint64_t kMaxAssignerTableBytes = uint64_t{256} << 20;

namespace spatial_math {

// Bytes of a DotTable of `count` rows of `dim` values (rows padded to whole
// panels); saturates at UINT64_MAX.
uint64_t dot_table_bytes(uint64_t count, uint64_t dim);
// Bytes of `count` × `dim` values of `width` bytes each; saturates.
uint64_t table_bytes(uint64_t count, uint64_t dim, uint64_t width);
// Saturating sum.
uint64_t add_bytes(uint64_t a, uint64_t b);

// min(probe_count, kMaxProbeKeys, kMaxProbeKeyBits / key_bits), at least 1
// (for probe_count >= 1).
size_t probe_limit(size_t probe_count, uint32_t key_bits);

// The first index of the highest value: a scan from -inf that replaces only
// on a strictly greater value (0 when there is none, or only NaN and -inf).
uint32_t first_max(std::span<const float> values);

enum class NormFailure { ZeroNorm, NumericOverflow };

// out = v / sqrt(Σ v_i²), the sum accumulated in f32 from the first
// component to the last. An empty vector or a zero sum is ZeroNorm, an
// infinite or NaN sum NumericOverflow (out is then left unspecified).
// `out` may alias `v`.
bool normalize_into(std::span<const float> v, float* out, NormFailure* failure);

// The key of width `bits` whose bit j (first bit first) is bit bits - 1 - j
// of `value`: the value most significant bit first, zero-padded on the left.
SpatialKey key_from_value(uint64_t value, uint32_t bits);

// Orders scores with NaN after every number; -0.0 and +0.0 are equal. Used
// with an index tie-break this is a strict weak (in fact total) order.
inline bool score_less(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  return a < b;
}
// Higher scores first, NaN still last.
inline bool score_greater(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  return a > b;
}

// A table of `count` rows of `dim` f32 values, held transposed in panels of
// kPanel rows (row r's element t at panel r / kPanel, offset t * kPanel +
// r % kPanel; the last panel is zero-padded).
class DotTable {
 public:
  static constexpr size_t kPanel = 16;

  DotTable() = default;
  // `rows`: count × dim values, row-major.
  DotTable(std::span<const float> rows, size_t count, size_t dim);

  size_t count() const { return count_; }
  size_t dim() const { return dim_; }
  // Row r as given.
  std::vector<float> row(size_t r) const;
  std::vector<float> rows() const;

  // out[r] = x[0]·row_r[0] + x[1]·row_r[1] + … for every row, each product
  // rounded to f32 and added to the running f32 sum in order of t.
  void dots(const float* x, float* out) const;
  // The eight-lane rule: partial sums L0…L7 over the complete blocks of
  // eight (element 8b + l into L_l), then L0 + L1 + … + L7 left to right,
  // then the remaining elements added one by one in order.
  void dots_eight_lane(const float* x, float* out) const;
  // dots() for n vectors: out[j * count() + r].
  void dots_many(const float* const* xs, size_t n, float* out) const;
  // For n vectors, the first row of the highest dots() score (scan from -inf,
  // replacing only on a strictly greater score).
  void argmax_many(const float* const* xs, size_t n, uint32_t* best) const;

  friend bool operator==(const DotTable&, const DotTable&) = default;

 private:
  size_t count_ = 0;
  size_t dim_ = 0;
  size_t panels_ = 0;
  std::vector<float> data_;
};

}  // namespace spatial_math
}  // namespace kelvora
