/*
 * Trains k centroids on a sample of vectors: seeds them by weighted draws, then alternates
 * nearest-centroid assignment with averaging. The sample is first transposed into Panels, so that
 * one vector instruction advances sixteen distances at once. Seeding and assignment read the
 * panels from parallel tasks, while the averaging step walks the original rows serially. A
 * training run builds the panels once, after its length checks, and hands the same read-only copy
 * to every round. The three public phase functions can also be called alone; the two that need
 * panels then build their own.
 */
#include "protocol/vector/kmeans.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/panic.h"
#include "protocol/vector/kernels.h"
#include "protocol/vector/lanes16.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora::vector_compressor {

// Each of the three shift-and-XOR steps can be undone, so distinct states stay distinct and a
// nonzero state never reaches 0. For example, 1 becomes 8193, then 8257, then 1082269761.
uint64_t xorshift64(uint64_t state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The conversion to float is the only rounding; scaling by a power of two is exact here. A state
// of 2^63 gives 0.5.
float state_fraction(uint64_t state) { return static_cast<float>(state) * 0x1p-64f; }

namespace {

// One sample per lane.
using lanes16::kLanes;
using lanes16::load16;
using lanes16::store16;
using lanes16::V16;
// Has the lane count and width of V16, as the result of comparing two V16 values does: -1 in lanes
// where the comparison holds, 0 elsewhere. It also carries the centroid indices, so one mask
// selects both distance and index.
typedef int32_t V16i __attribute__((vector_size(kLanes * sizeof(int32_t))));

// The sample transposed into panels of 16 vectors: vector i's component t
// at panel i / 16, offset t × 16 + i % 16; the last panel is zero-padded.
struct Panels {
  size_t n = 0;
  size_t dim = 0;
  size_t count = 0;
  std::vector<float> data;

  const float* panel(size_t p) const { return data.data() + p * dim * kLanes; }
  size_t lanes(size_t p) const { return std::min(kLanes, n - p * kLanes); }
};

// Reads dim values from every row without checking, so callers must have verified the lengths
// first. A sample of 35 vectors gives 3 panels, the last with 3 vectors and 13 lanes of zeros.
Panels make_panels(KmeansSample sample, size_t dim) {
  Panels out{sample.size(), dim, (sample.size() + kLanes - 1) / kLanes, {}};
  out.data.assign(out.count * dim * kLanes, 0.0f);
  // The loops here step by kLanes while the kernels write the layout, so a change to one lane
  // count alone has to stop the build.
  static_assert(kLanes == kernels::kBlockLanes);
  std::vector<const float*> rows(sample.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = sample[i].data();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.count, 64), [&](const tbb::blocked_range<size_t>& r) {
    const size_t first = r.begin() * kLanes;
    const size_t last = std::min(out.n, r.end() * kLanes);
    // Vector `first` opens a panel, so its panel starts at first × dim floats. Only the final
    // range can pass a count that is not a multiple of 16, which keeps the padding in the last
    // panel and the tasks' outputs disjoint.
    kernels::transpose_panels(rows.data() + first, last - first, dim, out.data.data() + first * dim);
  });
  return out;
}

// dist[(p − p0) × 16 + l] = Σ_t (x_t − c_t)² for the vectors of panels
// [p0, p1), t ascending from +0. Four panels at a time keep four sums in
// flight.
[[gnu::always_inline]] inline void distances_body(const Panels& s, size_t p0, size_t p1, const float* c,
                                                  float* dist) {
  const size_t dim = s.dim;
  size_t p = p0;
  for (; p + 4 <= p1; p += 4) {
    const float* a = s.panel(p);
    const size_t stride = dim * kLanes;
    V16 acc0{}, acc1{}, acc2{}, acc3{};
    for (size_t t = 0; t < dim; ++t) {
      const float ct = c[t];
      const V16 d0 = load16(a + t * kLanes) - ct;
      const V16 d1 = load16(a + stride + t * kLanes) - ct;
      const V16 d2 = load16(a + 2 * stride + t * kLanes) - ct;
      const V16 d3 = load16(a + 3 * stride + t * kLanes) - ct;
      acc0 = acc0 + d0 * d0;
      acc1 = acc1 + d1 * d1;
      acc2 = acc2 + d2 * d2;
      acc3 = acc3 + d3 * d3;
    }
    float* out = dist + (p - p0) * kLanes;
    store16(out, acc0);
    store16(out + kLanes, acc1);
    store16(out + 2 * kLanes, acc2);
    store16(out + 3 * kLanes, acc3);
  }
  // The one to three panels left over go singly, with the same operations in the same order per
  // lane, so a vector's distance does not depend on how a task's range was cut. Six panels run as
  // four, then one and one.
  for (; p < p1; ++p) {
    const float* a = s.panel(p);
    V16 acc{};
    for (size_t t = 0; t < dim; ++t) {
      const V16 d = load16(a + t * kLanes) - c[t];
      acc = acc + d * d;
    }
    store16(dist + (p - p0) * kLanes, acc);
  }
}

constexpr size_t kBlock = 8;  // centroids per pass over a panel

// best[(p − p0) × 16 + l] for the vectors of panels [p0, p1): the first of
// the k centroids (rows of `c`) at the smallest distance, scanning from +inf
// and replacing only on a strictly smaller one; lanes past n are written
// too. Two panels against eight centroids at a time.
template <size_t P>
[[gnu::always_inline]] inline void nearest_tile(const Panels& s, size_t p, const float* c, size_t k,
                                                uint32_t* best) {
  const size_t dim = s.dim;
  const float* a[P];
  V16 best_d[P];
  V16i best_i[P];
  for (size_t q = 0; q < P; ++q) {
    a[q] = s.panel(p + q);
    // Adding a scalar to a zero vector spreads it over all lanes. Starting at infinity with index
    // 0 means a vector with no finite distance keeps centroid 0.
    best_d[q] = V16{} + std::numeric_limits<float>::infinity();
    best_i[q] = V16i{};
  }
  for (size_t c0 = 0; c0 < k; c0 += kBlock) {
    const size_t rows = std::min(kBlock, k - c0);
    const float* cr[kBlock];
    // A short last block repeats its last row so that the inner loops always run eight times. With
    // k = 10 the second block has rows = 2 and points at centroids 8, 9, 9, 9 and so on; the
    // repeats are summed but never compared, and no read goes past row k − 1.
    for (size_t r = 0; r < kBlock; ++r) cr[r] = c + (c0 + std::min(r, rows - 1)) * dim;
    V16 acc[P][kBlock];
    for (size_t q = 0; q < P; ++q) {
      for (size_t r = 0; r < kBlock; ++r) acc[q][r] = V16{};
    }
    // Components form the outer loop so that each sample load serves all eight centroids, while
    // every sum still grows in ascending t.
    for (size_t t = 0; t < dim; ++t) {
      V16 x[P];
      for (size_t q = 0; q < P; ++q) x[q] = load16(a[q] + t * kLanes);
#pragma GCC unroll 8
      for (size_t r = 0; r < kBlock; ++r) {
        const float ct = cr[r][t];
        for (size_t q = 0; q < P; ++q) {
          const V16 d = x[q] - ct;
          acc[q][r] = acc[q][r] + d * d;
        }
      }
    }
    for (size_t r = 0; r < rows; ++r) {
      const int32_t index = static_cast<int32_t>(c0 + r);
      for (size_t q = 0; q < P; ++q) {
        // Strictly less, with centroids visited in ascending order, keeps the lowest index on a
        // tie. A NaN distance compares false and so never wins.
        const V16i closer = acc[q][r] < best_d[q];
        best_d[q] = closer ? acc[q][r] : best_d[q];
        best_i[q] = closer ? (V16i{} + index) : best_i[q];
      }
    }
  }
  // The indices are never negative, so the signed lanes have the same bytes as the unsigned
  // output. All 16 lanes of each panel are written, and the caller must leave room for them.
  for (size_t q = 0; q < P; ++q) std::memcpy(best + q * kLanes, &best_i[q], kLanes * sizeof(uint32_t));
}

[[gnu::always_inline]] inline void nearest_body(const Panels& s, size_t p0, size_t p1, const float* c, size_t k,
                                                uint32_t* best) {
  size_t p = p0;
  for (; p + 2 <= p1; p += 2) nearest_tile<2>(s, p, c, k, best + (p - p0) * kLanes);
  for (; p < p1; ++p) nearest_tile<1>(s, p, c, k, best + (p - p0) * kLanes);
}

// One copy of each loop per instruction set; the one spatial_math selects
// runs (all give the same bits).
#if defined(__x86_64__)
#define KV_TARGET(isa) __attribute__((target(isa)))
// The bodies are always inlined, so they are compiled under the target attribute of the wrapper
// that contains them. That gives each instruction set its own code from a single source loop.
#define KV_KERNELS(suffix, isa)                                                                                  \
  KV_TARGET(isa) void distances_##suffix(const Panels& s, size_t p0, size_t p1, const float* c, float* dist) {   \
    distances_body(s, p0, p1, c, dist);                                                                          \
  }                                                                                                              \
  KV_TARGET(isa) void nearest_##suffix(const Panels& s, size_t p0, size_t p1, const float* c, size_t k,          \
                                       uint32_t* best) {                                                         \
    nearest_body(s, p0, p1, c, k, best);                                                                         \
  }
KV_KERNELS(avx512, "avx512f")
KV_KERNELS(avx2, "avx2")
#undef KV_KERNELS
#undef KV_TARGET
#endif

void distances_generic(const Panels& s, size_t p0, size_t p1, const float* c, float* dist) {
  distances_body(s, p0, p1, c, dist);
}
void nearest_generic(const Panels& s, size_t p0, size_t p1, const float* c, size_t k, uint32_t* best) {
  nearest_body(s, p0, p1, c, k, best);
}

using Isa = spatial_math::KernelIsa;

void distances(const Panels& s, size_t p0, size_t p1, const float* c, float* dist) {
  // The choice is made at run time, because a wrapper built for an instruction set the CPU lacks
  // would fault. Every other value takes the generic loop.
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return distances_avx512(s, p0, p1, c, dist);
    case Isa::Avx2: return distances_avx2(s, p0, p1, c, dist);
#endif
    default: return distances_generic(s, p0, p1, c, dist);
  }
}

void nearest(const Panels& s, size_t p0, size_t p1, const float* c, size_t k, uint32_t* best) {
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: return nearest_avx512(s, p0, p1, c, k, best);
    case Isa::Avx2: return nearest_avx2(s, p0, p1, c, k, best);
#endif
    default: return nearest_generic(s, p0, p1, c, k, best);
  }
}

// The panels' grains: enough work per task to outweigh scheduling.
size_t distance_grain(size_t dim) { return std::max<size_t>(1, 8192 / std::max<size_t>(dim, 1)); }
// The work grows with k as well: dim = 128 and k = 256 give 2 panels per task.
size_t nearest_grain(size_t dim, size_t k) { return std::max<size_t>(1, 65536 / std::max<size_t>(dim * k, 1)); }

// D[i] = squared distance of vector i to c (first == true), else
// min(D[i], that distance), a NaN distance never replacing a number.
void update_distances(const Panels& s, const float* c, std::vector<float>& d, bool first) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, s.count, distance_grain(s.dim)),
                    [&](const tbb::blocked_range<size_t>& r) {
                      constexpr size_t kChunk = 64;  // panels per buffer fill
                      float buf[kChunk * kLanes];
                      for (size_t p0 = r.begin(); p0 < r.end(); p0 += kChunk) {
                        const size_t p1 = std::min(r.end(), p0 + kChunk);
                        distances(s, p0, p1, c, buf);
                        const size_t i0 = p0 * kLanes;
                        // The kernel fills whole panels, so the padding lanes must be cut off
                        // here. With n = 35, three panels yield 48 distances and only the first 35
                        // are stored.
                        const size_t i1 = std::min(s.n, p1 * kLanes);
                        for (size_t i = i0; i < i1; ++i) {
                          const float dist = buf[i - i0];
                          d[i] = first ? dist : std::fmin(d[i], dist);
                        }
                      }
                    });
}

std::vector<float> init_on(const Panels& s, KmeansSample sample, uint32_t k, uint64_t seed) {
  const size_t n = s.n;
  const size_t dim = s.dim;
  std::vector<float> centroids(size_t{k} * dim);
  std::copy(sample[0].begin(), sample[0].end(), centroids.begin());
  std::vector<float> d(n);
  update_distances(s, centroids.data(), d, true);

  // With a seed of 0 (the default seed of the IVF trainer, and of PQ
  // subspace 0) the state never leaves 0: every draw is 0, the walk stops at
  // vector 0 and all k initial centroids are copies of vector 0. The first
  // step then gathers every vector in cluster 0 and fills clusters 1 … k − 1
  // with copies of vectors 1 … k − 1.
  uint64_t state = seed;
  for (uint32_t t = 1; t < k; ++t) {
    // Summed serially in index order, because float addition depends on grouping and a parallel
    // sum could change which vector is drawn.
    float total = 0.0f;
    for (float x : d) total += x;
    float r = 0.0f;
    if (total > 0.0f) {
      // The draw uses the state before it is advanced, so the first one is the seed itself as a
      // fraction. Swapping these two lines would change every trained result.
      r = state_fraction(state) * total;
      state = xorshift64(state);
    }
    size_t chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      // A vector is hit in proportion to its distance. With D = 0, 4, 1, 4 and a fraction of 0.5,
      // r starts at 4.5 and goes 4.5, 0.5, −0.5, so vector 2 is chosen. The negated test also
      // stops on NaN, and when no draw was made r starts at 0 and the walk ends at vector 0.
      r = r - d[i];
      if (!(r > 0.0f)) {
        chosen = i;
        break;
      }
    }
    float* c = centroids.data() + size_t{t} * dim;
    std::copy(sample[chosen].begin(), sample[chosen].end(), c);
    update_distances(s, c, d, false);
  }
  return centroids;
}

std::vector<uint32_t> assign_on(const Panels& s, std::span<const float> centroids, uint32_t k) {
  std::vector<uint32_t> best(s.n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, s.count, nearest_grain(s.dim, k)),
                    [&](const tbb::blocked_range<size_t>& r) {
                      uint32_t* out = best.data() + r.begin() * kLanes;
                      // `best` has exactly n entries, so a range may write to it directly only if
                      // all its lanes are real vectors. Otherwise the kernel would write past the
                      // end.
                      if (r.end() * kLanes <= s.n) {
                        nearest(s, r.begin(), r.end(), centroids.data(), k, out);
                      } else {
                        // The last panel's lanes past n land in a buffer.
                        std::vector<uint32_t> buf((r.end() - r.begin()) * kLanes);
                        nearest(s, r.begin(), r.end(), centroids.data(), k, buf.data());
                        std::copy_n(buf.begin(), s.n - r.begin() * kLanes, out);
                      }
                    });
  return best;
}

// A mismatch here is a caller's mistake and panics, whereas train_kmeans reports the same
// condition as an error value before it gets this far.
void require_one_length(KmeansSample sample, size_t dim, const char* what) {
  for (const auto& v : sample) {
    if (v.size() != dim) panic(std::string(what) + ": sample vectors differ in length");
  }
}

std::unexpected<VectorCompressorError> shape_error(std::string text) {
  return std::unexpected(VectorCompressorError::invalid_pq_shape(std::move(text)));
}

}  // namespace

std::vector<float> kmeans_init(KmeansSample sample, uint32_t k, uint64_t seed) {
  // Together the two tests guarantee at least one vector, which the read of sample[0] below relies
  // on.
  if (k == 0 || sample.size() < k) panic("kmeans_init: needs 1 <= k <= sample size");
  const size_t dim = sample[0].size();
  require_one_length(sample, dim, "kmeans_init");
  return init_on(make_panels(sample, dim), sample, k, seed);
}

std::vector<uint32_t> kmeans_assign(KmeansSample sample, std::span<const float> centroids, uint32_t k) {
  // k is tested first, so the remainder never divides by zero.
  if (k == 0 || centroids.size() % k != 0) panic("kmeans_assign: centroids do not hold k rows");
  const size_t dim = centroids.size() / k;
  require_one_length(sample, dim, "kmeans_assign");
  return assign_on(make_panels(sample, dim), centroids, k);
}

std::vector<float> kmeans_step(KmeansSample sample, std::span<const uint32_t> assignment, uint32_t k,
                               uint32_t dim) {
  const size_t n = sample.size();
  // An empty sample is refused when k > 0 because an empty cluster needs some vector to copy.
  if (assignment.size() != n || (k > 0 && n == 0)) panic("kmeans_step: one assignment per vector is needed");
  require_one_length(sample, dim, "kmeans_step");
  std::vector<float> sums(size_t{k} * dim, 0.0f);
  std::vector<uint64_t> counts(k, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = assignment[i];
    // Must come before the sums and counts are indexed, since c is used as an offset into both.
    if (c >= k) panic("kmeans_step: assignment outside 0 … k − 1");
    float* sum = sums.data() + size_t{c} * dim;
    const float* x = sample[i].data();
    for (size_t t = 0; t < dim; ++t) sum[t] += x[t];
    ++counts[c];
  }
  std::vector<float> out(size_t{k} * dim);
  size_t next = 0;  // vector c mod n, for empty cluster c
  for (uint32_t c = 0; c < k; ++c) {
    float* centroid = out.data() + size_t{c} * dim;
    if (counts[c] > 0) {
      const float count = static_cast<float>(counts[c]);
      const float* sum = sums.data() + size_t{c} * dim;
      float sq = 0.0f;
      for (size_t t = 0; t < dim; ++t) {
        centroid[t] = sum[t] / count;
        sq += centroid[t] * centroid[t];
      }
      // A mean of zero length has no direction and stays as it is, for example that of (1, 0) and
      // (−1, 0). A mean of (3, 4) has sq = 25 and becomes (0.6, 0.8).
      if (sq > 0.0f) {
        const float norm = std::sqrt(sq);
        for (size_t t = 0; t < dim; ++t) centroid[t] /= norm;
      }
    } else {
      std::copy(sample[next].begin(), sample[next].end(), centroid);
    }
    // Advances for every cluster, not only the empty ones, so the replacement depends on c alone.
    // With n = 3, clusters 0 to 4 map to vectors 0, 1, 2, 0, 1.
    next = next + 1 == n ? 0 : next + 1;
  }
  return out;
}

Result<std::vector<float>, VectorCompressorError> train_kmeans(KmeansSample sample, uint32_t dim, uint32_t k,
                                                               uint32_t iterations, uint64_t seed) {
  if (dim == 0 || k == 0 || k > kMaxKmeansK) {
    return shape_error("dim=" + std::to_string(dim) + " k=" + std::to_string(k) + " out of supported range");
  }
  if (sample.empty() || sample.size() < k) {
    return shape_error("sample size " + std::to_string(sample.size()) + " must be ≥ k = " + std::to_string(k));
  }
  // Has to finish before the panels are built, because the transposition trusts every row to hold
  // dim values.
  for (const auto& v : sample) {
    if (v.size() != dim) return std::unexpected(VectorCompressorError::dimension_mismatch(dim, v.size()));
  }
  const Panels panels = make_panels(sample, dim);
  std::vector<float> centroids = init_on(panels, sample, k, seed);
  // Runs the full number of rounds, with no early stop on convergence. Zero iterations return the
  // initial centroids, which are unnormalised copies of sample vectors.
  for (uint32_t it = 0; it < iterations; ++it) {
    const auto assignment = assign_on(panels, centroids, k);
    centroids = kmeans_step(sample, assignment, k, dim);
  }
  return centroids;
}

}  // namespace kelvora::vector_compressor
