/*
 * Computes dot products and cosine scores of many float rows, using loop bodies written once as
 * templates over a vector type and stamped out per instruction set. The public functions at the
 * end choose a copy through isa() on each call. Most kernels transpose the rows so that one lane
 * follows one row, which adds each row's terms in the order of the plain loop. The estimates
 * instead sum along a record in several lanes, and cosine_estimate_bound() gives the allowance for
 * the different rounding.
 */
#include "protocol/vector/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/endian.h"
#include "protocol/vector/kernel_isa.h"

namespace kelvora::kernels {
namespace {

// Every helper taking a vector is always inlined into one instruction set's
// kernel and takes it by reference, so no call crosses the vector ABIs.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V4 __attribute__((vector_size(4 * sizeof(float))));
typedef float V8 __attribute__((vector_size(8 * sizeof(float))));
typedef float V16 __attribute__((vector_size(16 * sizeof(float))));

// The number of float lanes in V: 4, 8 or 16. The transpose stages need it to be a power of two.
template <class V>
constexpr size_t kL = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V load(const void* p) {
  // Copying through memcpy lets `p` have any alignment; dereferencing a V pointer would require a
  // vector-aligned address.
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

float le_f32(const uint8_t* p) { return std::bit_cast<float>(load_le<uint32_t>(p)); }

// The transpose of L rows held in L vectors: one stage per bit of the lane
// index, each swapping the off-diagonal blocks of size B within blocks of
// 2B between rows i and i + B.
constexpr int shuffle_index(size_t l, size_t b, bool hi, size_t p) {
  // Indices of l and above pick from the second vector. For l = 4 and b = 1 the low result takes
  // lanes 0, 4, 2, 6 and the high one 1, 5, 3, 7.
  if (!hi) return static_cast<int>((p & b) == 0 ? p : l + p - b);
  return static_cast<int>((p & b) == 0 ? p + b : l + p);
}

// Lanes of `a` then `b` picked by shuffle_index: constant indices, which
// both GCC and clang take.
template <size_t B, bool Hi, class V, size_t... P>
[[gnu::always_inline]] inline V shuffle(const V& a, const V& b, std::index_sequence<P...>) {
  return __builtin_shufflevector(a, b, shuffle_index(kL<V>, B, Hi, P)...);
}

template <class V, size_t B>
[[gnu::always_inline]] inline void transpose_stage(V* r) {
  constexpr size_t L = kL<V>;
  constexpr auto lanes = std::make_index_sequence<L>();
#pragma GCC unroll 16
  for (size_t i = 0; i < L; ++i) {
    // A row with bit B set was already handled as the partner of row i - B. For four lanes and B =
    // 2 the pairs are (0, 2) and (1, 3).
    if ((i & B) != 0) continue;
    // Both rows are copied first, because r[i] is overwritten before the new r[i + B] is computed
    // from the old pair.
    const V a = r[i];
    const V b = r[i + B];
    r[i] = shuffle<B, false>(a, b, lanes);
    r[i + B] = shuffle<B, true>(a, b, lanes);
  }
}

// r[j] holds row j; afterwards r[e] holds element e of every row (lane j
// from row j).
template <class V>
[[gnu::always_inline]] inline void transpose(V* r) {
  constexpr size_t L = kL<V>;
  if constexpr (L >= 16) transpose_stage<V, 8>(r);
  if constexpr (L >= 8) transpose_stage<V, 4>(r);
  transpose_stage<V, 2>(r);
  transpose_stage<V, 1>(r);
}

// Loads element block [i, i + L) of L rows and transposes it.
template <class V>
[[gnu::always_inline]] inline void load_tile(const float* const* r, size_t i, V* t) {
#pragma GCC unroll 16
  for (size_t j = 0; j < kL<V>; ++j) t[j] = load<V>(r[j] + i);
  transpose(t);
}

template <class V>
[[gnu::always_inline]] inline void load_tile_bytes(const uint8_t* const* r, size_t i, V* t) {
#pragma GCC unroll 16
  // The offset is in bytes, four per value. The bytes are taken in native order, so this holds on
  // little-endian machines only; isa() sends others to the plain loops.
  for (size_t j = 0; j < kL<V>; ++j) t[j] = load<V>(r[j] + 4 * i);
  transpose(t);
}

// out[j] = dot(r[j], q, n) for L rows.
template <class V>
[[gnu::always_inline]] inline void dot_group(const float* q, size_t n, const float* const* r, float* out) {
  constexpr size_t L = kL<V>;
  // Lane j is the running sum of row j, so no sum is ever split across lanes.
  V acc{};
  size_t i = 0;
  for (; i + L <= n; i += L) {
    V t[L];
    load_tile<V>(r, i, t);
#pragma GCC unroll 16
    // After the transpose t[e] holds element i + e of every row. Adding e in ascending order gives
    // each lane the same sequence of additions as dot().
    for (size_t e = 0; e < L; ++e) acc = acc + t[e] * q[i + e];
  }
  alignas(64) float lanes[L];
  store(lanes, acc);
  // The tail continues the same running sums rather than starting new ones. With n = 10 and eight
  // lanes, the tile covers elements 0 to 7 and this loop adds 8 and 9.
  for (; i < n; ++i) {
    for (size_t j = 0; j < L; ++j) lanes[j] += r[j][i] * q[i];
  }
  std::memcpy(out, lanes, sizeof lanes);
}

template <class V>
[[gnu::always_inline]] inline void dot_rows_body(const float* q, size_t n, const float* const* rows, size_t count,
                                                 float* out) {
  constexpr size_t L = kL<V>;
  size_t j = 0;
  for (; j + L <= count; j += L) {
    // Rows sit anywhere in memory: the next group's are fetched meanwhile.
    for (size_t k = j + L; k < std::min(count, j + 2 * L); ++k) {
      // `b` counts bytes in steps of 64, one cache line on x86-64, and b / 4 converts it to a
      // float offset.
      for (size_t b = 0; b < 4 * n; b += 64) __builtin_prefetch(rows[k] + b / 4);
    }
    dot_group<V>(q, n, rows + j, out + j);
  }
  // A short last group is filled by repeating the last row, so all L pointers are readable. With
  // 10 rows and eight lanes the group is rows 8, 9, 9 and so on, and just the first two results
  // are copied out.
  if (j < count) {
    const float* r[L];
    float o[L];
    for (size_t k = 0; k < L; ++k) r[k] = rows[j + std::min(k, count - j - 1)];
    dot_group<V>(q, n, r, o);
    std::copy(o, o + (count - j), out + j);
  }
}

// Writes element i of row k to block[i * kBlockLanes + k], so values that share an element index
// lie side by side for dot_block.
template <class V>
[[gnu::always_inline]] inline void transpose_block_body(const float* const* rows, size_t count, size_t n,
                                                        float* block) {
  constexpr size_t L = kL<V>;
  const float* r[kBlockLanes];
  // Unused lanes repeat row 0, which therefore has to exist; transpose_block() returns early when
  // count is 0.
  for (size_t k = 0; k < kBlockLanes; ++k) r[k] = rows[k < count ? k : 0];
  // Each pass fills L of the block's lanes. kBlockLanes has to be a multiple of L, or the last
  // pass would read past the end of `r`.
  for (size_t c = 0; c < kBlockLanes; c += L) {
    const float* const* rc = r + c;
    size_t i = 0;
    for (; i + L <= n; i += L) {
      V t[L];
      load_tile<V>(rc, i, t);
#pragma GCC unroll 16
      for (size_t e = 0; e < L; ++e) store(block + (i + e) * kBlockLanes + c, t[e]);
    }
    for (; i < n; ++i) {
      for (size_t j = 0; j < L; ++j) block[i * kBlockLanes + c + j] = rc[j][i];
    }
  }
}

// Scores G queries against all the block's rows in one pass over the block. G and C are
// compile-time constants, so the inner loops unroll fully and each block element is loaded once
// for all the queries.
template <class V, size_t G>
[[gnu::always_inline]] inline void dot_block_g(const float* t, size_t n, const float* const* q, float* out) {
  constexpr size_t L = kL<V>;
  constexpr size_t C = kBlockLanes / L;
  V acc[G][C];
#pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) acc[g][c] = V{};
  }
  for (size_t i = 0; i < n; ++i) {
    V a[C];
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) a[c] = load<V>(t + i * kBlockLanes + c * L);
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      // One query value multiplies element i of every row. The product and the sum stay separate
      // steps, since a fused multiply-add would round once instead of twice.
      const float s = q[g][i];
#pragma GCC unroll 16
      for (size_t c = 0; c < C; ++c) acc[g][c] = acc[g][c] + a[c] * s;
    }
  }
  // Results are grouped by query: the score of query g with lane k lands in out[g * kBlockLanes +
  // k].
  for (size_t g = 0; g < G; ++g) {
    for (size_t c = 0; c < C; ++c) store(out + g * kBlockLanes + c * L, acc[g][c]);
  }
}

template <class V>
[[gnu::always_inline]] inline void dot_block_body(const float* t, size_t n, const float* const* q, size_t count,
                                                  float* out) {
  // `count` has to be 1 to 4. The default case runs exactly four queries, so a larger count would
  // leave the later results unwritten.
  switch (count) {
    case 1: return dot_block_g<V, 1>(t, n, q, out);
    case 2: return dot_block_g<V, 2>(t, n, q, out);
    case 3: return dot_block_g<V, 3>(t, n, q, out);
    default: return dot_block_g<V, 4>(t, n, q, out);
  }
}

float cosine_record_plain(std::span<const float> query, const uint8_t* base, size_t len) {
  float sum = 0.0f;
  for (size_t i = 0; i < len; ++i) {
    const float v = le_f32(base + 4 * i);
    sum += v * v;
  }
  // The norm above covers all `len` values of the record, while the dot product stops at the
  // shorter of the two lengths.
  const size_t n = std::min(query.size(), len);
  float dot = 0.0f;
  // The sum is zero for an all-zero record and also when tiny squares underflow; the values are
  // then used undivided, which avoids dividing by zero.
  if (sum != 0.0f) {
    const float norm = std::sqrt(sum);
    // Each value is divided before it is multiplied, and cosine_group repeats that order because
    // dividing the finished sum would round differently. Record (3, 4) with query (1, 0) has norm
    // 5 and scores 0.6. The query itself is not scaled here.
    for (size_t i = 0; i < n; ++i) dot += query[i] * (le_f32(base + 4 * i) / norm);
  } else {
    for (size_t i = 0; i < n; ++i) dot += query[i] * le_f32(base + 4 * i);
  }
  return dot;
}

// L records of query.size() values, one per lane, each running
// cosine_record_plain's operations in its order; `panel` holds L × dim
// values. A record whose sum is zero takes the plain function.
template <class V>
[[gnu::always_inline]] inline void cosine_group(std::span<const float> query, const uint8_t* const* rec, float* panel,
                                                float* out) {
  constexpr size_t L = kL<V>;
  const size_t n = query.size();
  size_t i = 0;
  for (; i + L <= n; i += L) {
    V t[L];
    load_tile_bytes<V>(rec, i, t);
#pragma GCC unroll 16
    // The transposed values are kept in the panel because they are read twice, first for the norm
    // and then for the dot product.
    for (size_t e = 0; e < L; ++e) store(panel + (i + e) * L, t[e]);
  }
  for (; i < n; ++i) {
    for (size_t j = 0; j < L; ++j) panel[i * L + j] = le_f32(rec[j] + 4 * i);
  }
  V sum{};
  for (i = 0; i < n; ++i) {
    const V v = load<V>(panel + i * L);
    sum = sum + v * v;
  }
  V norm = sum;
  // A zero sum gets norm 1, so its lane divides harmlessly; the result of that lane is discarded
  // below.
  for (size_t j = 0; j < L; ++j) norm[j] = sum[j] != 0.0f ? std::sqrt(sum[j]) : 1.0f;
  V dot{};
  for (i = 0; i < n; ++i) dot = dot + query[i] * (load<V>(panel + i * L) / norm);
  // Zero-sum lanes are scored again by the plain function. A NaN sum compares unequal to zero, so
  // it keeps its lane's result.
  for (size_t j = 0; j < L; ++j) out[j] = sum[j] != 0.0f ? dot[j] : cosine_record_plain(query, rec[j], n);
}

template <class V>
[[gnu::always_inline]] inline void cosine_records_body(std::span<const float> query, const uint8_t* const* records,
                                                       size_t count, float* out) {
  constexpr size_t L = kL<V>;
  // One panel serves every group, so a call allocates once however many records it scores.
  std::vector<float> panel(query.size() * L);
  size_t j = 0;
  for (; j + L <= count; j += L) cosine_group<V>(query, records + j, panel.data(), out + j);
  // The last record is repeated to fill the lanes, and the results of the repeats are dropped.
  if (j < count) {
    const uint8_t* r[L];
    float o[L];
    for (size_t k = 0; k < L; ++k) r[k] = records[j + std::min(k, count - j - 1)];
    cosine_group<V>(query, r, panel.data(), o);
    std::copy(o, o + (count - j), out + j);
  }
}

// Sums of squares outside [2^-100, 2^100] leave the estimate unbounded.
constexpr float kMinEstimateSum = 0x1p-100f;
constexpr float kMaxEstimateSum = 0x1p100f;

// The lanes' sum, halving the vector each step.
template <class V>
[[gnu::always_inline]] inline float hsum(const V& v) {
  alignas(64) float a[kL<V>];
  store(a, v);
#pragma GCC unroll 4
  // Lanes 1, 2, 3, 4 become 4, 6 and then 10. This pairwise order depends on the vector width, one
  // reason estimates may differ between instruction sets. The loop ends when w = 1 halves to 0.
  for (size_t w = kL<V> / 2; w >= 1; w /= 2) {
#pragma GCC unroll 8
    for (size_t j = 0; j < w; ++j) a[j] += a[j + w];
  }
  return a[0];
}

template <class V>
[[gnu::always_inline]] inline void estimates_body(const float* q, size_t n, const uint8_t* const* records,
                                                  size_t count, float* out) {
  constexpr size_t L = kL<V>;
  // Records of a scan come from memory rather than cache: each is fetched
  // a few records ahead.
  constexpr size_t kAhead = 4;
  const size_t bytes = 4 * n;
  // Fetches the first kAhead records up front; the main loop then asks for record j + kAhead while
  // it works on record j.
  for (size_t j = 0; j < count && j < kAhead; ++j) {
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(records[j] + b);
  }
  for (size_t j = 0; j < count; ++j) {
    if (j + kAhead < count) {
      for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(records[j + kAhead] + b);
    }
    const uint8_t* p = records[j];
    // Two accumulators for each sum form independent chains, so an addition need not wait for the
    // one just before it.
    V d0{}, d1{}, s0{}, s1{};
    size_t i = 0;
    // With eight lanes and n = 29, this loop takes elements 0 to 15, the next one 16 to 23, and
    // the scalar tail 24 to 28.
    for (; i + 2 * L <= n; i += 2 * L) {
      const V a = load<V>(p + 4 * i);
      const V b = load<V>(p + 4 * (i + L));
      d0 = d0 + a * load<V>(q + i);
      s0 = s0 + a * a;
      d1 = d1 + b * load<V>(q + i + L);
      s1 = s1 + b * b;
    }
    for (; i + L <= n; i += L) {
      const V a = load<V>(p + 4 * i);
      d0 = d0 + a * load<V>(q + i);
      s0 = s0 + a * a;
    }
    float dot = hsum<V>(d0 + d1);
    float ss = hsum<V>(s0 + s1);
    for (; i < n; ++i) {
      const float v = le_f32(p + 4 * i);
      dot += v * q[i];
      ss += v * v;
    }
    // NaN tells the caller that the record has no usable estimate. That covers zero, very small,
    // very large and NaN sums of squares, as a NaN fails the range comparisons.
    out[j] = ss >= kMinEstimateSum && ss <= kMaxEstimateSum && std::isfinite(dot)
                 ? dot / std::sqrt(ss)
                 : std::numeric_limits<float>::quiet_NaN();
  }
}

// One copy of each kernel per instruction set.
#define KV_KERNELS(suffix, attr, V)                                                                                 \
  attr void dot_rows_##suffix(const float* q, size_t n, const float* const* rows, size_t count, float* out) {       \
    dot_rows_body<V>(q, n, rows, count, out);                                                                       \
  }                                                                                                                 \
  attr void transpose_block_##suffix(const float* const* rows, size_t count, size_t n, float* block) {              \
    transpose_block_body<V>(rows, count, n, block);                                                                 \
  }                                                                                                                 \
  attr void dot_block_##suffix(const float* t, size_t n, const float* const* q, size_t count, float* out) {         \
    dot_block_body<V>(t, n, q, count, out);                                                                         \
  }                                                                                                                 \
  attr void cosine_records_##suffix(std::span<const float> query, const uint8_t* const* records, size_t count,     \
                                    float* out) {                                                                   \
    cosine_records_body<V>(query, records, count, out);                                                             \
  }                                                                                                                 \
  attr void estimates_##suffix(const float* q, size_t n, const uint8_t* const* records, size_t count, float* out) { \
    estimates_body<V>(q, n, records, count, out);                                                                   \
  }

#if defined(__x86_64__)
// The target attribute lets the compiler use these instructions in this copy alone, so the rest of
// the program still runs on CPUs without them. isa() must not select a copy the CPU lacks.
KV_KERNELS(avx512, __attribute__((target("avx512f"))), V16)
KV_KERNELS(avx2, __attribute__((target("avx2"))), V8)
#endif
KV_KERNELS(generic, , V4)
#undef KV_KERNELS

using Isa = spatial_math::KernelIsa;

// The instruction set of this call: the plain loops where the vector
// kernels' byte loads would not read little-endian values.
Isa isa() {
  // On a big-endian machine this overrides even an explicit set_kernel_isa() choice.
  if constexpr (std::endian::native != std::endian::little) return Isa::Scalar;
  return spatial_math::kernel_isa();
}

}  // namespace

float dot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  // This left-to-right order is the one the vector kernels reproduce in each lane.
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void dot_rows(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return dot_rows_avx512(q, n, rows, count, out);
    case Isa::Avx2: return dot_rows_avx2(q, n, rows, count, out);
#endif
    case Isa::Scalar:
      for (size_t j = 0; j < count; ++j) out[j] = dot(rows[j], q, n);
      return;
    default: return dot_rows_generic(q, n, rows, count, out);
  }
}

void transpose_block(const float* const* rows, size_t count, size_t n, float* block) {
  // Nothing is written to `block` in this case; going on would read rows[0] for the filler lanes.
  if (count == 0) return;
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return transpose_block_avx512(rows, count, n, block);
    case Isa::Avx2: return transpose_block_avx2(rows, count, n, block);
#endif
    case Isa::Scalar:
      for (size_t k = 0; k < kBlockLanes; ++k) {
        const float* r = rows[k < count ? k : 0];
        for (size_t i = 0; i < n; ++i) block[i * kBlockLanes + k] = r[i];
      }
      return;
    default: return transpose_block_generic(rows, count, n, block);
  }
}

void dot_block(const float* block, size_t n, const float* const* qs, size_t count, float* out) {
  // Zero has to stop here, since the vector bodies would treat it as four queries and read
  // pointers that were not passed.
  if (count == 0) return;
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return dot_block_avx512(block, n, qs, count, out);
    case Isa::Avx2: return dot_block_avx2(block, n, qs, count, out);
#endif
    case Isa::Scalar:
      for (size_t g = 0; g < count; ++g) {
        for (size_t k = 0; k < kBlockLanes; ++k) {
          float s = 0.0f;
          for (size_t i = 0; i < n; ++i) s += block[i * kBlockLanes + k] * qs[g][i];
          out[g * kBlockLanes + k] = s;
        }
      }
      return;
    default: return dot_block_generic(block, n, qs, count, out);
  }
}

// Packs rows into consecutive blocks of kBlockLanes × n values. `out` needs room for count rounded
// up to a multiple of kBlockLanes, times n.
void transpose_panels(const float* const* rows, size_t count, size_t n, float* out) {
  std::vector<float> zeros;
  const float* r[kBlockLanes];
  for (size_t p = 0; p * kBlockLanes < count; ++p) {
    const size_t first = p * kBlockLanes;
    const size_t here = std::min(kBlockLanes, count - first);
    if (here < kBlockLanes && zeros.empty()) zeros.assign(n, 0.0f);
    // Missing rows of the last panel are zeros, unlike transpose_block()'s repeats of row 0. Such
    // a lane scores 0 against a finite query, which beats a negative score, so readers must not
    // take these lanes for rows.
    for (size_t k = 0; k < kBlockLanes; ++k) r[k] = k < here ? rows[first + k] : zeros.data();
    transpose_block(r, kBlockLanes, n, out + first * n);
  }
}

float cosine_record(std::span<const float> query, const uint8_t* record, size_t values) {
  return cosine_record_plain(query, record, values);
}

void cosine_records(std::span<const float> query, const uint8_t* const* records, size_t count, float* out) {
  if (count == 0) return;
  // With no query values there is nothing to load, and each score is 0 without reading a record.
  if (query.empty()) {
    for (size_t j = 0; j < count; ++j) out[j] = cosine_record_plain(query, records[j], 0);
    return;
  }
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return cosine_records_avx512(query, records, count, out);
    case Isa::Avx2: return cosine_records_avx2(query, records, count, out);
#endif
    case Isa::Scalar:
      for (size_t j = 0; j < count; ++j) out[j] = cosine_record_plain(query, records[j], query.size());
      return;
    default: return cosine_records_generic(query, records, count, out);
  }
}

// Each record must hold at least query.size() values. Unlike cosine_records(), this divides the
// finished dot product by the norm once, which is cheaper but rounds differently.
void cosine_estimates(std::span<const float> query, const uint8_t* const* records, size_t count, float* out) {
  const float* q = query.data();
  const size_t n = query.size();
  switch (isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return estimates_avx512(q, n, records, count, out);
    case Isa::Avx2: return estimates_avx2(q, n, records, count, out);
#endif
    case Isa::Scalar:
      for (size_t j = 0; j < count; ++j) {
        const uint8_t* p = records[j];
        float dot = 0.0f;
        float ss = 0.0f;
        for (size_t i = 0; i < n; ++i) {
          const float v = le_f32(p + 4 * i);
          dot += v * q[i];
          ss += v * v;
        }
        out[j] = ss >= kMinEstimateSum && ss <= kMaxEstimateSum && std::isfinite(dot)
                     ? dot / std::sqrt(ss)
                     : std::numeric_limits<float>::quiet_NaN();
      }
      return;
    default: return estimates_generic(q, n, records, count, out);
  }
}

// Both the estimate and the exact score are within (1.5n + 3) units in the
// last place (u = 2^-24) of the true cosine, times |q|, whatever the order
// of their sums; the bound doubles that with room to spare.
float cosine_estimate_bound(std::span<const float> query) {
  double qq = 0.0;
  // Summed in double, where squares of finite floats cannot overflow, so a non-finite total means
  // the query itself holds an infinity or NaN.
  for (const float x : query) qq += static_cast<double>(x) * static_cast<double>(x);
  const double n = static_cast<double>(query.size());
  const double u = 0x1p-24;
  const double spread = (2.0 * n + 8.0) * u;
  // An infinite bound says that the estimate excludes nothing. The spread reaches 0.5 at n =
  // 4194300, well before the division below could meet zero.
  if (!std::isfinite(qq) || spread >= 0.5) return std::numeric_limits<float>::infinity();
  // A unit query of 768 values gives 3088 × 2^-24, about 0.000184, and about 0.000188 after both
  // factors of 1.01. The added 2^-100 keeps the bound above zero for an all-zero query.
  const double bound = (4.0 * n + 16.0) * u / (1.0 - spread) * std::sqrt(qq) * 1.01 + 0x1p-100;
  // The second margin outweighs the rounding of the conversion to float, which could otherwise
  // lower the bound.
  return static_cast<float>(bound * 1.01);
}

}  // namespace kelvora::kernels
