#include "protocol/vector/kmeans.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "protocol/vector/spatial_math.h"

namespace kelvora::vector_compressor {
namespace kmeans_test {

using K = VectorCompressorError::Kind;

struct Sample {
  std::vector<std::vector<float>> rows;
  std::vector<std::span<const float>> spans;

  explicit Sample(std::vector<std::vector<float>> r) : rows(std::move(r)) {
    for (const auto& v : rows) spans.emplace_back(v);
  }
  KmeansSample view() const { return spans; }
};

Sample random_sample(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (auto& v : rows) {
    for (auto& x : v) x = g(rng);
  }
  return Sample(std::move(rows));
}

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

// The algorithm as plainly as it reads: the oracle for the panel kernels.
float sq_dist(std::span<const float> a, std::span<const float> b) {
  float s = 0.0f;
  for (size_t t = 0; t < a.size(); ++t) {
    const float d = a[t] - b[t];
    s = s + d * d;
  }
  return s;
}

std::vector<std::vector<float>> plain_init(const Sample& s, uint32_t k, uint64_t state) {
  std::vector<std::vector<float>> c = {s.rows[0]};
  std::vector<float> d;
  for (const auto& v : s.rows) d.push_back(sq_dist(v, c[0]));
  for (uint32_t t = 1; t < k; ++t) {
    float total = 0.0f;
    for (float x : d) total += x;
    float r = 0.0f;
    if (total > 0.0f) {
      r = static_cast<float>(static_cast<double>(state) / 18446744073709551616.0) * total;
      state = xorshift64(state);
    }
    size_t chosen = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      r -= d[i];
      if (!(r > 0.0f)) {
        chosen = i;
        break;
      }
    }
    c.push_back(s.rows[chosen]);
    for (size_t i = 0; i < d.size(); ++i) {
      const float x = sq_dist(s.rows[i], c.back());
      if (x < d[i] || std::isnan(d[i])) d[i] = x;
    }
  }
  return c;
}

std::vector<uint32_t> plain_assign(const Sample& s, const std::vector<std::vector<float>>& c) {
  std::vector<uint32_t> out;
  for (const auto& v : s.rows) {
    float best = std::numeric_limits<float>::infinity();
    uint32_t at = 0;
    for (uint32_t j = 0; j < c.size(); ++j) {
      const float x = sq_dist(v, c[j]);
      if (x < best) {
        best = x;
        at = j;
      }
    }
    out.push_back(at);
  }
  return out;
}

std::vector<float> flat(const std::vector<std::vector<float>>& c) {
  std::vector<float> out;
  for (const auto& v : c) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<std::vector<float>> rows_of(const std::vector<float>& flat_values, size_t dim) {
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < flat_values.size(); i += dim) out.emplace_back(flat_values.begin() + i, flat_values.begin() + i + dim);
  return out;
}

TEST(KmeansGenerator, XorshiftAndFractionFromFixedStates) {
  EXPECT_EQ(xorshift64(1), 0x40822041u);
  EXPECT_EQ(xorshift64(0x40822041), 0x100041060c011441u);
  EXPECT_EQ(xorshift64(0), 0u);
  struct Case {
    uint64_t state;
    float fraction;
  };
  const Case cases[] = {
      {0, 0.0f},
      {1, 0x1p-64f},
      {uint64_t{1} << 63, 0.5f},
      {0x40822041, 0x40822041p-64f},
      // Rounds up to 1.0 in binary32.
      {~uint64_t{0}, 1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(state_fraction(c.state), c.fraction) << c.state;
}

TEST(KmeansTraining, RefusesBadShapesBeforeAnyWork) {
  const Sample three = random_sample(3, 2, 1);
  const Sample ragged({{1, 2}, {3}, {4, 5, 6}});
  struct Case {
    const char* name;
    KmeansSample sample;
    uint32_t dim, k;
    K kind;
    std::string display;
  };
  const Case cases[] = {
      {"dim 0", three.view(), 0, 1, K::InvalidPqShape, "invalid kelvora.pq-cosine shape: dim=0 k=1 out of supported range"},
      {"k 0", three.view(), 2, 0, K::InvalidPqShape, "invalid kelvora.pq-cosine shape: dim=2 k=0 out of supported range"},
      {"k 2^24 + 1", three.view(), 2, 16777217, K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: dim=2 k=16777217 out of supported range"},
      {"no vectors", KmeansSample{}, 2, 1, K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: sample size 0 must be ≥ k = 1"},
      {"fewer vectors than k", three.view(), 2, 4, K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: sample size 3 must be ≥ k = 4"},
      {"first wrong length", ragged.view(), 2, 2, K::DimensionMismatch, "vector dimension mismatch: expected 2, got 1"},
  };
  for (const auto& c : cases) {
    auto r = train_kmeans(c.sample, c.dim, c.k, 3, 7);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

// A 1-D sample small enough to follow by hand.
TEST(KmeansTraining, InitialisationDrawsByDistanceWeight) {
  const Sample s({{0.0f}, {1.0f}, {3.0f}, {0.0f}});
  // D = 0, 1, 9, 0; total 10; r = 0.5 × 10 = 5; 5 − 0, − 1 stay above 0,
  // − 9 does not: vector 2. Then D = 0, 1, 0, 0 and r = fraction × 1 lands
  // on vector 1; the duplicate of vector 0 (weight 0) is never drawn.
  const uint64_t seed = uint64_t{1} << 63;
  EXPECT_EQ(kmeans_init(s.view(), 2, seed), (std::vector<float>{0.0f, 3.0f}));
  EXPECT_EQ(kmeans_init(s.view(), 3, seed), (std::vector<float>{0.0f, 3.0f, 1.0f}));
  // Seed 0 never advances: every draw is 0 and every centroid is vector 0.
  EXPECT_EQ(kmeans_init(s.view(), 4, 0), (std::vector<float>(4, 0.0f)));
  // Zero iterations return the initialisation, unnormalised.
  EXPECT_EQ(train_kmeans(s.view(), 1, 3, 0, seed).value(), (std::vector<float>{0.0f, 3.0f, 1.0f}));
}

TEST(KmeansTraining, StepNormalisesMeansAndFillsEmptyClusters) {
  const Sample s({{3.0f, 4.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {-2.0f, 5.0f}, {0.0f, 2.0f}});
  const auto out = kmeans_step(s.view(), std::vector<uint32_t>{0, 1, 2, 0, 2}, 6, 2);
  // Cluster 0: ({3,4} + {-2,5}) / 2 = {0.5, 4.5}, then divided by its norm.
  const float n0 = std::sqrt(0.5f * 0.5f + 4.5f * 4.5f);
  // Cluster 2: ({1,1} + {0,2}) / 2 = {0.5, 1.5}, likewise.
  const float n2 = std::sqrt(0.5f * 0.5f + 1.5f * 1.5f);
  const std::vector<float> expected = {
      0.5f / n0, 4.5f / n0,  // cluster 0
      0.0f,      0.0f,       // cluster 1: a zero mean stays as it is
      0.5f / n2, 1.5f / n2,  // cluster 2
      -2.0f,     5.0f,       // empty cluster 3: vector 3, unnormalised
      0.0f,      2.0f,       // empty cluster 4: vector 4
      3.0f,      4.0f,       // empty cluster 5: vector 5 mod 5 = 0
  };
  EXPECT_EQ(bits_of(out), bits_of(expected));
}

TEST(KmeansTraining, EqualVectorsCollapseIntoClusterZero) {
  const Sample s(std::vector<std::vector<float>>(6, std::vector<float>{2.0f, 0.0f, 0.0f}));
  const auto init = kmeans_init(s.view(), 3, 12345);
  EXPECT_EQ(init, flat({{2, 0, 0}, {2, 0, 0}, {2, 0, 0}}));
  const auto trained = train_kmeans(s.view(), 3, 3, 1, 12345).value();
  // Cluster 0 holds everything (ties go to the lowest index), normalised;
  // clusters 1 and 2 are empty and take copies of vectors 1 and 2.
  EXPECT_EQ(trained, flat({{1, 0, 0}, {2, 0, 0}, {2, 0, 0}}));
}

TEST(KmeansTraining, AssignmentTiesAndNanGoToTheLowestIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Sample s({{0.0f, 0.0f}, {nan, 0.0f}, {1.0f, 0.0f}, {inf, 0.0f}, {-1.0f, 0.0f}});
  const std::vector<float> centroids = {1.0f, 1.0f, 1.0f, -1.0f, 5.0f, 0.0f};
  // Vector 0 is at distance 2 from centroids 0 and 1: centroid 0. Vector 3
  // is infinitely far from all: centroid 0.
  EXPECT_EQ(kmeans_assign(s.view(), centroids, 3), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(kmeans_assign(s.view(), std::vector<float>{5.0f, 0.0f, 1.0f, -1.0f}, 2),
            (std::vector<uint32_t>{1, 0, 1, 0, 1}));
}

// The panel kernels against the plain loops, on shapes that leave partial
// panels and centroid blocks, with duplicates, on every instruction set.
TEST(KmeansTraining, MatchesThePlainAlgorithmBitForBit) {
  struct Case {
    size_t n, dim;
    uint32_t k, iterations;
    uint64_t seed;
  };
  const Case cases[] = {{203, 13, 11, 3, 99}, {64, 8, 16, 2, 1}, {40, 1, 40, 1, 0x9e3779b97f4a7c15u}, {17, 33, 1, 2, 5}};
  const auto restore = spatial_math::kernel_isa();
  for (const auto& c : cases) {
    Sample s = random_sample(c.n, c.dim, static_cast<uint32_t>(c.n));
    // Duplicates of earlier vectors carry weight 0 in the draw.
    for (size_t i = 5; i < c.n; i += 7) s.rows[i] = s.rows[i - 3];
    s = Sample(s.rows);
    auto centroids = plain_init(s, c.k, c.seed);
    for (uint32_t it = 0; it < c.iterations; ++it) {
      centroids = rows_of(kmeans_step(s.view(), plain_assign(s, centroids), c.k, static_cast<uint32_t>(c.dim)), c.dim);
    }
    const auto expected = bits_of(flat(centroids));
    for (auto isa : {spatial_math::KernelIsa::Generic, spatial_math::KernelIsa::Avx2, spatial_math::KernelIsa::Avx512}) {
      spatial_math::set_kernel_isa(isa);
      EXPECT_EQ(bits_of(train_kmeans(s.view(), static_cast<uint32_t>(c.dim), c.k, c.iterations, c.seed).value()),
                expected)
          << c.n << "x" << c.dim << " k=" << c.k << " isa=" << static_cast<int>(isa);
    }
  }
  spatial_math::set_kernel_isa(restore);
}

TEST(KmeansTraining, ResultDoesNotDependOnTheThreadCount) {
  // Large enough for the distance passes to split into several tasks.
  const Sample s = random_sample(20003, 8, 3);
  std::vector<float> one, four;
  tbb::task_arena(1).execute([&] { one = train_kmeans(s.view(), 8, 37, 4, 77).value(); });
  tbb::task_arena(4).execute([&] { four = train_kmeans(s.view(), 8, 37, 4, 77).value(); });
  EXPECT_EQ(bits_of(one), bits_of(four));
}

}  // namespace kmeans_test
}  // namespace kelvora::vector_compressor
