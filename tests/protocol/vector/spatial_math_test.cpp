/*
 * Checks the dot-product, argmax, normalising, score-ordering and probe-key functions against slow
 * scalar references or hand-worked answers. Kernel results are compared as bit patterns, so a
 * reference fixes the order of additions as well as the value. The KernelIsas tests run once per
 * instruction set by switching a shared selection that each test saves and puts back. Random
 * inputs come from generators with fixed seeds, so they are drawn in the same sequence on every
 * run.
 */
#include "protocol/vector/spatial_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/float_values.h"

namespace kelvora::spatial_math {
namespace spatial_math_test {

// The plain loops the vectorised kernels must equal bit for bit.
float sequential_dot(const float* x, const float* row, size_t dim) {
  // Float addition rounds at each step, so adding in ascending index order is part of the expected
  // result.
  float s = 0.0f;
  for (size_t t = 0; t < dim; ++t) s += x[t] * row[t];
  return s;
}

float eight_lane_dot(const float* x, const float* row, size_t dim) {
  // Lane l sums elements l, l + 8, l + 16 and so on. With dim 23 there are two blocks covering
  // elements 0 to 15, and elements 16 to 22 form the tail.
  float lane[8] = {};
  const size_t blocks = dim / 8;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t l = 0; l < 8; ++l) lane[l] += x[8 * b + l] * row[8 * b + l];
  }
  // The fold runs from lane 0 to lane 7 and only then takes the tail. Folding in pairs or adding
  // the tail first could round differently.
  float total = lane[0];
  for (size_t l = 1; l < 8; ++l) total += lane[l];
  for (size_t t = 8 * blocks; t < dim; ++t) total += x[t] * row[t];
  return total;
}

std::vector<float> random_values(std::mt19937& rng, size_t n) { return test::mixed_magnitude_values(rng, n); }

// Comparing bits tells -0 from +0, which == treats as equal, and lets identical NaNs match.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

class KernelIsas : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    // Saved before the switch because GoogleTest still calls TearDown after a skip, and it must
    // have the real earlier setting to restore.
    previous_ = kernel_isa();
    if (set_kernel_isa(GetParam()) != GetParam()) GTEST_SKIP() << "CPU lacks this instruction set";
  }
  void TearDown() override { set_kernel_isa(previous_); }
  KernelIsa previous_ = KernelIsa::Generic;
};

TEST_P(KernelIsas, DotsEqualThePlainLoops) {
  std::mt19937 rng(7);
  for (size_t count : {1, 5, 16, 17, 40}) {
    // 7, 8 and 9 sit around the eight-lane width: no full block, exactly one, and one with a
    // single tail element.
    for (size_t dim : {1, 7, 8, 9, 23, 64, 77}) {
      const auto rows = random_values(rng, count * dim);
      const DotTable table(rows, count, dim);
      // Whatever layout the table keeps, rows() must give back the row-major input.
      ASSERT_EQ(table.rows(), rows);
      const size_t n = 13;  // two full tiles and a partial one
      const auto xs_flat = random_values(rng, n * dim);
      std::vector<const float*> xs(n);
      for (size_t j = 0; j < n; ++j) xs[j] = xs_flat.data() + j * dim;

      // Results are grouped by query: query j against row r is at j * count + r, so with count 17,
      // query 2 and row 3 land at 37.
      std::vector<float> many(n * count), one(count), eight(count);
      std::vector<uint32_t> best(n);
      table.dots_many(xs.data(), n, many.data());
      table.argmax_many(xs.data(), n, best.data());
      for (size_t j = 0; j < n; ++j) {
        table.dots(xs[j], one.data());
        table.dots_eight_lane(xs[j], eight.data());
        float top = -std::numeric_limits<float>::infinity();
        uint32_t at = 0;
        for (size_t r = 0; r < count; ++r) {
          const float seq = sequential_dot(xs[j], rows.data() + r * dim, dim);
          ASSERT_EQ(bits_of(many[j * count + r]), bits_of(seq)) << count << "x" << dim << " row " << r;
          ASSERT_EQ(bits_of(one[r]), bits_of(seq));
          ASSERT_EQ(bits_of(eight[r]), bits_of(eight_lane_dot(xs[j], rows.data() + r * dim, dim)));
          // Strict comparison keeps the lowest row among equal scores, which argmax_many must
          // match.
          if (seq > top) top = seq, at = static_cast<uint32_t>(r);
        }
        ASSERT_EQ(best[j], at);
      }
    }
  }
}

TEST_P(KernelIsas, ArgmaxTakesTheFirstOfEqualScores) {
  // Rows 3 and 20 are equal and best; rows in other panels score lower.
  const size_t count = 33, dim = 3;
  // The query reads only column 1, so the 0.1 in column 0 adds nothing: rows 3 and 20 score 1 and
  // the others 0.
  std::vector<float> rows(count * dim, 0.0f);
  for (size_t r = 0; r < count; ++r) rows[r * dim] = 0.1f;
  rows[3 * dim + 1] = rows[20 * dim + 1] = 1.0f;
  const DotTable table(rows, count, dim);
  const float x[] = {0.0f, 1.0f, 0.0f};
  const float* xs[] = {x};
  // 99 is no valid row of 33, so a result left unwritten cannot pass.
  uint32_t best = 99;
  table.argmax_many(xs, 1, &best);
  EXPECT_EQ(best, 3u);
}

INSTANTIATE_TEST_SUITE_P(SpatialMath, KernelIsas,
                         ::testing::Values(KernelIsa::Generic, KernelIsa::Avx2, KernelIsa::Avx512),
                         [](const auto& info) {
                           // GoogleTest needs unique names within a suite. A further instruction
                           // set needs its own case, or the default would name it Avx512 a second
                           // time.
                           switch (info.param) {
                             case KernelIsa::Generic: return "Generic";
                             case KernelIsa::Avx2: return "Avx2";
                             default: return "Avx512";
                           }
                         });

TEST(SpatialMath, NormalizeSumsSquaresInOrderAndReportsFailures) {
  const std::vector<float> v = {3.0f, 4.0f, 1e-3f};
  std::vector<float> out(3);
  NormFailure failure;
  ASSERT_TRUE(normalize_into(v, out.data(), &failure));
  // The expected value uses one running sum of squares, one square root and a division per
  // element, each rounded to float.
  float s = 0.0f;
  for (float x : v) s += x * x;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bits_of(out[i]), bits_of(v[i] / std::sqrt(s)));

  struct Case {
    std::vector<float> v;
    NormFailure failure;
  };
  // An empty vector and signed zeros both sum to zero. Squaring 1e30 gives 1e60, past the float
  // maximum of about 3.4e38, so the sum becomes infinite; a NaN input is reported the same way.
  const Case cases[] = {
      {{}, NormFailure::ZeroNorm},
      {{0.0f, -0.0f}, NormFailure::ZeroNorm},
      {{1e30f, 1e30f}, NormFailure::NumericOverflow},
      {{1.0f, std::numeric_limits<float>::quiet_NaN()}, NormFailure::NumericOverflow},
  };
  for (const auto& c : cases) {
    std::vector<float> o(c.v.size());
    ASSERT_FALSE(normalize_into(c.v, o.data(), &failure));
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(SpatialMath, ScoreOrderIsTotalWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(score_less(1.0f, nan));
  EXPECT_FALSE(score_less(nan, 1.0f));
  EXPECT_FALSE(score_less(nan, nan));
  EXPECT_FALSE(score_less(-0.0f, 0.0f));
  // NaN goes last in descending order too, so score_greater is not simply score_less with its
  // arguments swapped.
  EXPECT_TRUE(score_greater(-5.0f, nan));
  EXPECT_FALSE(score_greater(nan, -5.0f));
  EXPECT_TRUE(score_greater(2.0f, 1.0f));
}

TEST(SpatialMath, FirstMaxIsTheFirstStrictlyGreaterOfAScan) {
  // The scan the function must equal: from -inf, replaced only by a
  // strictly greater value.
  const auto scan = [](const std::vector<float>& v) {
    // Comparisons with NaN are false and -inf does not beat itself, so empty, all-NaN and all -inf
    // inputs leave the index at 0.
    float best = -std::numeric_limits<float>::infinity();
    uint32_t at = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] > best) {
        best = v[i];
        at = static_cast<uint32_t>(i);
      }
    }
    return at;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> v;
    uint32_t want;
  };
  // In the signed-zero case, -0 at index 1 beats -1, and the later +0 is not strictly greater, so
  // 1 stands.
  const Case cases[] = {
      {"empty", {}, 0},
      {"only NaN and -inf", {nan, -inf, nan, -inf, nan, nan, nan, nan, -inf}, 0},
      {"tie keeps the first", {1, 3, 2, 3, 0, 0, 0, 0, 3}, 1},
      {"-0 before +0", {-1, -0.0f, -2, 0.0f, -3, -4, -5, -6, -7, 0.0f}, 1},
      {"NaN never wins", {nan, 1, nan, 2, nan, 2, 0, 0, nan}, 3},
      {"+inf", {1, 2, inf, 3, inf, 0, 0, 0, 0, 0}, 2},
      {"max in the tail", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5}, 10},
      {"-inf then a value", {-inf, -inf, -1e30f}, 2},
      {"max in a later lane of a block", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_max(c.v), c.want) << c.name;
    // The reference scan is held to the same hand-worked answers, since the random rounds below
    // rely on it.
    EXPECT_EQ(scan(c.v), c.want) << c.name;
  }
  std::mt19937 rng(7);
  for (size_t n : {1u, 7u, 8u, 9u, 31u, 256u, 1000u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> v = random_values(rng, n);
      // Repeated values, zeros of both signs and NaN at random places.
      for (float& x : v) {
        // About one element in four is replaced. The loop edits v in place, so pick 3 copies v[0]
        // as already rewritten, possibly a NaN or a zero.
        const uint32_t pick = rng() % 16;
        if (pick == 0) x = nan;
        if (pick == 1) x = 0.0f;
        if (pick == 2) x = -0.0f;
        if (pick == 3) x = v[0];
      }
      EXPECT_EQ(first_max(v), scan(v)) << "n " << n;
    }
  }
}

TEST(SpatialMath, ProbeListsAreBoundedByCountAndKeyBits) {
  EXPECT_EQ(probe_limit(5, 64), 5u);
  EXPECT_EQ(probe_limit(std::numeric_limits<size_t>::max(), 20), kMaxProbeKeys);
  EXPECT_EQ(probe_limit(std::numeric_limits<size_t>::max(), 64), kMaxProbeKeys);
  // For long keys the budget of total bits takes over from the cap on the number of keys.
  EXPECT_EQ(probe_limit(std::numeric_limits<size_t>::max(), 4096), kMaxProbeKeyBits / 4096);
  EXPECT_EQ(probe_limit(10, uint32_t{1} << 30), 1u);  // one key is always allowed
}

TEST(SpatialMath, KeysAreValuesMostSignificantBitFirst) {
  EXPECT_EQ(key_from_value(5, 4).to_base2(), "0101");
  EXPECT_EQ(key_from_value(1, 1).to_base2(), "1");
  // The width may exceed the 64 bits of the value; the extra leading positions must read as zero,
  // though shifting a uint64_t by 64 or more is undefined.
  EXPECT_EQ(key_from_value(3, 70).to_base2(), std::string(68, '0').append("11"));
  EXPECT_EQ(key_from_value(~uint64_t{0}, 64).to_base2(), std::string(64, '1'));
}

}  // namespace spatial_math_test
}  // namespace kelvora::spatial_math
