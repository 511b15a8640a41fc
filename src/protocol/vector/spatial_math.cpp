/*
 * Turns vectors and tables of f32 rows into normalised values, dot products, best-row indexes and
 * bit keys, and sizes the memory such tables need. A DotTable is built once by transposing its
 * rows into panels; its scoring methods then wrap the data in a TableView and pick a kernel for
 * the CPU. The kernels share one body per operation, which scores sixteen rows at a time into a
 * local buffer and copies or scans only the real rows. The byte counts saturate instead of
 * wrapping, so an oversized table still compares as too large.
 */
#include "protocol/vector/spatial_math.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/panic.h"
#include "protocol/vector/kernels.h"
#include "protocol/vector/lanes16.h"

namespace kelvora::spatial_math {

size_t probe_limit(size_t probe_count, uint32_t key_bits) {
  // The inner max avoids division by zero, the outer one keeps one key for very wide keys. With
  // 256-bit keys this gives 2^26 / 256 = 262144, which is below the 2^20 key cap and so decides.
  const size_t by_bits = std::max<size_t>(1, kMaxProbeKeyBits / std::max<uint32_t>(key_bits, 1));
  return std::min({probe_count, kMaxProbeKeys, by_bits});
}

uint32_t first_max(std::span<const float> values) {
  // The greatest value over eight independent running maxima (no branch on
  // the data; a NaN never wins, and +0 and -0 compare equal), then the first
  // index holding a value equal to it.
  constexpr size_t kLanes = 8;
  float lane[kLanes];
  std::fill(lane, lane + kLanes, -std::numeric_limits<float>::infinity());
  size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) lane[k] = values[i + k] > lane[k] ? values[i + k] : lane[k];
  }
  // The leftover values, at most seven, join lane 0; which lane sees a value does not matter,
  // since only the overall maximum is used.
  for (; i < values.size(); ++i) lane[0] = values[i] > lane[0] ? values[i] : lane[0];
  float best = lane[0];
  for (size_t k = 1; k < kLanes; ++k) best = lane[k] > best ? lane[k] : best;
  // Needed before the equality scan: {NaN, -inf} would otherwise return 1, where the answer for no
  // value above -inf is 0. Empty input also ends here.
  if (best == -std::numeric_limits<float>::infinity()) return 0;
  for (size_t j = 0; j < values.size(); ++j) {
    if (values[j] == best) return static_cast<uint32_t>(j);
  }
  return 0;
}

bool normalize_into(std::span<const float> v, float* out, NormFailure* failure) {
  if (v.empty()) {
    *failure = NormFailure::ZeroNorm;
    return false;
  }
  float s = 0.0f;
  for (float x : v) s += x * x;
  // Finite components can end here too, because their squares may exceed the f32 range.
  if (!std::isfinite(s)) {
    *failure = NormFailure::NumericOverflow;
    return false;
  }
  // Tiny nonzero components also reach this: 1e-30 squared underflows to 0, and dividing by that
  // norm would give infinities.
  if (s == 0.0f) {
    *failure = NormFailure::ZeroNorm;
    return false;
  }
  const float norm = std::sqrt(s);
  // The norm is final before the first write and each element is read before its own slot is
  // written, which is what lets out alias v.
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return true;
}

// For value 5 and bits 4 the shifts run 3, 2, 1, 0 and the key is 0, 1, 0, 1. Bits of value above
// the width are dropped.
SpatialKey key_from_value(uint64_t value, uint32_t bits) {
  std::vector<uint8_t> out(bits, 0);
  for (uint32_t j = 0; j < bits; ++j) {
    const uint32_t shift = bits - 1 - j;
    // Shifting a 64-bit value by 64 or more is undefined, so keys wider than 64 bits get explicit
    // zeros in the leading positions.
    out[j] = shift < 64 ? static_cast<uint8_t>((value >> shift) & 1) : 0;
  }
  return SpatialKey::from_bits(out);
}

namespace {

constexpr size_t kPanel = DotTable::kPanel;

// One lane per row of a panel.
static_assert(kPanel == lanes16::kLanes);
using lanes16::load16;
using lanes16::store16;
using lanes16::V16;

// R vectors against one panel: out[r * kPanel + c] = Σ_t x_r[t] · panel_c[t],
// t ascending, each product rounded before it is added.
template <int R>
[[gnu::always_inline]] inline void tile(const float* panel, const float* const* x, size_t dim, float* out) {
  V16 acc[R];
  const float* xr[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    acc[r] = V16{};
    xr[r] = x[r];
  }
  for (size_t t = 0; t < dim; ++t) {
    // Element t of all sixteen rows lies contiguously in the panel, so one load feeds every
    // accumulator.
    const V16 c = load16(panel + t * kPanel);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + c * xr[r][t];
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) store16(out + r * kPanel, acc[r]);
}

constexpr size_t kMicroRows = 6;   // vectors per tile: 6 accumulators
constexpr size_t kBlockRows = 48;  // vectors kept hot while the panels stream by

// Maps a run-time row count to a compile-time R so the accumulator loops can unroll fully. Callers
// pass 1 to 6; the default case stands for 1, and 0 would read a vector that is not there.
[[gnu::always_inline]] inline void tile_rows(size_t rows, const float* panel, const float* const* x, size_t dim,
                                             float* out) {
  switch (rows) {
    case 6: tile<6>(panel, x, dim, out); break;
    case 5: tile<5>(panel, x, dim, out); break;
    case 4: tile<4>(panel, x, dim, out); break;
    case 3: tile<3>(panel, x, dim, out); break;
    case 2: tile<2>(panel, x, dim, out); break;
    default: tile<1>(panel, x, dim, out); break;
  }
}

// A non-owning view passed by value to the kernels; the DotTable must outlive the call.
struct TableView {
  const float* data;
  size_t count;
  size_t dim;
  size_t panels;
  const float* panel(size_t p) const { return data + p * dim * kPanel; }
  // Real rows in panel p: with count 20, panel 0 has 16 and panel 1 has 4, the other 12 being
  // padding.
  size_t cols(size_t p) const { return std::min(kPanel, count - p * kPanel); }
};

[[gnu::always_inline]] inline void dots_many_body(TableView t, const float* const* xs, size_t n, float* out) {
  alignas(64) float buf[kMicroRows * kPanel];
  for (size_t j0 = 0; j0 < n; j0 += kBlockRows) {
    const size_t j1 = std::min(n, j0 + kBlockRows);
    for (size_t p = 0; p < t.panels; ++p) {
      const size_t cols = t.cols(p);
      for (size_t j = j0; j < j1; j += kMicroRows) {
        const size_t rows = std::min(kMicroRows, j1 - j);
        tile_rows(rows, t.panel(p), xs + j, t.dim, buf);
        for (size_t r = 0; r < rows; ++r) {
          // A tile always writes sixteen columns, so it goes through buf. For count 20, vector 1
          // and panel 1 this copies four floats to out + 36; copying all sixteen would run into
          // the next vector's scores or past the end.
          std::memcpy(out + (j + r) * t.count + p * kPanel, buf + r * kPanel, cols * sizeof(float));
        }
      }
    }
  }
}

[[gnu::always_inline]] inline void argmax_many_body(TableView t, const float* const* xs, size_t n, uint32_t* best) {
  alignas(64) float buf[kMicroRows * kPanel];
  float best_score[kBlockRows];
  uint32_t best_row[kBlockRows];
  for (size_t j0 = 0; j0 < n; j0 += kBlockRows) {
    const size_t j1 = std::min(n, j0 + kBlockRows);
    // The running bests belong to one block of vectors and carry over from panel to panel, so they
    // restart per block and not per panel.
    std::fill_n(best_score, kBlockRows, -std::numeric_limits<float>::infinity());
    std::fill_n(best_row, kBlockRows, 0u);
    for (size_t p = 0; p < t.panels; ++p) {
      const size_t cols = t.cols(p);
      for (size_t j = j0; j < j1; j += kMicroRows) {
        const size_t rows = std::min(kMicroRows, j1 - j);
        tile_rows(rows, t.panel(p), xs + j, t.dim, buf);
        for (size_t r = 0; r < rows; ++r) {
          float& bs = best_score[j - j0 + r];
          uint32_t& br = best_row[j - j0 + r];
          // Stopping at cols matters: padding rows score 0 and would beat real rows with negative
          // scores.
          for (size_t c = 0; c < cols; ++c) {
            const float s = buf[r * kPanel + c];
            // Rows are met in ascending order, so the strict comparison leaves ties with the
            // lowest row. A NaN score compares false and never wins.
            if (s > bs) {
              bs = s;
              br = static_cast<uint32_t>(p * kPanel + c);
            }
          }
        }
      }
    }
    std::copy(best_row, best_row + (j1 - j0), best + j0);
  }
}

// With dim 19, elements 0 to 15 fill the eight lanes twice and 16 to 18 are added after the lanes
// are summed. The grouping rounds differently from dots(), so the two are not interchangeable.
[[gnu::always_inline]] inline void eight_lane_body(TableView t, const float* x, float* out) {
  const size_t blocks = t.dim / 8;
  for (size_t p = 0; p < t.panels; ++p) {
    const float* panel = t.panel(p);
    V16 lane[8];
#pragma GCC unroll 8
    for (auto& l : lane) l = V16{};
    for (size_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 8
      for (size_t l = 0; l < 8; ++l) {
        const size_t i = 8 * b + l;
        lane[l] = lane[l] + load16(panel + i * kPanel) * x[i];
      }
    }
    V16 total = lane[0];
    for (size_t l = 1; l < 8; ++l) total = total + lane[l];
    for (size_t i = 8 * blocks; i < t.dim; ++i) total = total + load16(panel + i * kPanel) * x[i];
    alignas(64) float buf[kPanel];
    store16(buf, total);
    std::memcpy(out + p * kPanel, buf, t.cols(p) * sizeof(float));
  }
}

// One copy of each loop per instruction set; the widest the CPU offers runs.
#if defined(__x86_64__)
#define KV_TARGET(isa) __attribute__((target(isa)))
// The shared bodies are force-inlined into these wrappers, so each copy is compiled for the
// wrapper's instruction set. A wrapper may run only on a CPU that has it, which is why calls go
// through the isa() switch.
#define KV_KERNELS(suffix, isa)                                                                          \
  KV_TARGET(isa) void dots_many_##suffix(TableView t, const float* const* xs, size_t n, float* out) {    \
    dots_many_body(t, xs, n, out);                                                                       \
  }                                                                                                      \
  KV_TARGET(isa) void argmax_many_##suffix(TableView t, const float* const* xs, size_t n, uint32_t* b) { \
    argmax_many_body(t, xs, n, b);                                                                       \
  }                                                                                                      \
  KV_TARGET(isa) void eight_lane_##suffix(TableView t, const float* x, float* out) { eight_lane_body(t, x, out); }
KV_KERNELS(avx512, "avx512f")
KV_KERNELS(avx2, "avx2")
#undef KV_KERNELS
#undef KV_TARGET
#endif

void dots_many_generic(TableView t, const float* const* xs, size_t n, float* out) { dots_many_body(t, xs, n, out); }
void argmax_many_generic(TableView t, const float* const* xs, size_t n, uint32_t* b) { argmax_many_body(t, xs, n, b); }
void eight_lane_generic(TableView t, const float* x, float* out) { eight_lane_body(t, x, out); }

using Isa = KernelIsa;

Isa isa() { return kernel_isa(); }

}  // namespace

uint64_t table_bytes(uint64_t count, uint64_t dim, uint64_t width) {
  uint64_t values;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, dim, &values) || __builtin_mul_overflow(values, width, &bytes)) return UINT64_MAX;
  return bytes;
}

uint64_t dot_table_bytes(uint64_t count, uint64_t dim) {
  // Rounds up without computing count + 15, which could wrap near the top of the range. Twenty
  // rows give 2 panels, so with dim 3 the size is 32 * 3 * 4 = 384 bytes.
  const uint64_t panels = count / DotTable::kPanel + (count % DotTable::kPanel != 0 ? 1 : 0);
  uint64_t padded;
  if (__builtin_mul_overflow(panels, uint64_t{DotTable::kPanel}, &padded)) return UINT64_MAX;
  return table_bytes(padded, dim, sizeof(float));
}

uint64_t add_bytes(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

DotTable::DotTable(std::span<const float> rows, size_t count, size_t dim)
    : count_(count), dim_(dim), panels_((count + kPanel - 1) / kPanel) {
  // The division comes first because count * dim could wrap round to a matching size. With dim 0
  // it is skipped and rows must be empty.
  if ((dim != 0 && count > rows.size() / dim) || rows.size() != count * dim) {
    panic("DotTable: row data does not hold count x dim values");
  }
  // Sized in whole panels, since the kernels load sixteen floats even for a partly filled last
  // panel.
  data_.assign(panels_ * kPanel * dim_, 0.0f);
  static_assert(kPanel == kernels::kBlockLanes);
  std::vector<const float*> starts(count_);
  for (size_t r = 0; r < count_; ++r) starts[r] = rows.data() + r * dim_;
  kernels::transpose_panels(starts.data(), count_, dim_, data_.data());
}

std::vector<float> DotTable::row(size_t r) const {
  if (r >= count_) panic("DotTable: row out of range");
  std::vector<float> out(dim_);
  const float* panel = data_.data() + (r / kPanel) * dim_ * kPanel;
  // Undoes the transposition: row 18 with dim 3 is column 2 of panel 1, so its elements sit at 48
  // + 2, 48 + 18 and 48 + 34.
  for (size_t t = 0; t < dim_; ++t) out[t] = panel[t * kPanel + r % kPanel];
  return out;
}

std::vector<float> DotTable::rows() const {
  std::vector<float> out;
  out.reserve(count_ * dim_);
  for (size_t r = 0; r < count_; ++r) {
    auto one = row(r);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// A batch of one: the address of x serves as a one-entry array of vector pointers.
void DotTable::dots(const float* x, float* out) const { dots_many(&x, 1, out); }

void DotTable::dots_many(const float* const* xs, size_t n, float* out) const {
  const TableView t{data_.data(), count_, dim_, panels_};
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return dots_many_avx512(t, xs, n, out);
    case Isa::Avx2: return dots_many_avx2(t, xs, n, out);
#endif
    // Also the path on other architectures, where the cases above are not compiled.
    default: return dots_many_generic(t, xs, n, out);
  }
}

void DotTable::argmax_many(const float* const* xs, size_t n, uint32_t* best) const {
  const TableView t{data_.data(), count_, dim_, panels_};
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return argmax_many_avx512(t, xs, n, best);
    case Isa::Avx2: return argmax_many_avx2(t, xs, n, best);
#endif
    default: return argmax_many_generic(t, xs, n, best);
  }
}

void DotTable::dots_eight_lane(const float* x, float* out) const {
  const TableView t{data_.data(), count_, dim_, panels_};
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return eight_lane_avx512(t, x, out);
    case Isa::Avx2: return eight_lane_avx2(t, x, out);
#endif
    default: return eight_lane_generic(t, x, out);
  }
}

}  // namespace kelvora::spatial_math
