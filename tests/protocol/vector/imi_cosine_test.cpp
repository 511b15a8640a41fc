/*
 * Tests the cosine assigner that splits a vector into two halves and scores each half against its
 * own centroid table. A cell is a pair of rows, numbered high row × k_sub + low row, and its key
 * is that number in a fixed count of bits. Building, splitting and scoring are checked on small
 * literal tables; then the probe order and bulk assignment are compared with plain recomputation
 * on random data.
 */
#include "protocol/vector/imi_cosine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/vector/spatial_index.h"

namespace kelvora {
namespace imi_cosine_test {

using Err = CosineError;

// Each table is flat, with k_sub rows of dim / 2 floats. value() is taken at once, so this suits
// only parameters that create accepts; refusals go through make below.
ImiCosineAssigner imi(uint32_t dim, uint32_t bits, uint32_t k_sub, std::vector<float> high, std::vector<float> low) {
  return ImiCosineAssigner::create(dim, bits, ImiCosineParams{1, k_sub, std::move(high), std::move(low)}).value();
}

std::vector<std::string> texts(const std::vector<SpatialKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.to_base2());
  return out;
}

// The generator is passed by reference, so successive calls continue one sequence. The values of
// normal_distribution differ between standard libraries, so tests compare with recomputed results,
// not literals.
std::vector<float> random_values(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> g;
  std::vector<float> out(n);
  for (auto& x : out) x = g(rng);
  return out;
}

TEST(ImiCosine, BuildRefusals) {
  auto make = [](uint32_t dim, uint32_t bits, uint32_t k_sub, std::vector<float> high, std::vector<float> low) {
    return ImiCosineAssigner::create(dim, bits, ImiCosineParams{1, k_sub, std::move(high), std::move(low)});
  };
  // With dim 4 a half is 2 wide, so these are complete tables for k_sub 2 and 3.
  const std::vector<float> two = {1, 0, 0, 1}, three = {1, 0, 0, 1, 1, 1};
  struct Case {
    Result<ImiCosineAssigner, Err> built;
    std::string text;
  };
  // Three rows per half make 9 cells, and 3 bits hold just 8, so 4 are needed. The case with k_sub
  // 2^20 has 2^40 cells, which 64 bits could hold, yet it is refused for exceeding 32-bit ids. Its
  // tables are empty, so this error also has to come before the length check. Of the three index
  // cases, the last two have names that differ from the full algorithm name, and their errors are
  // about the metric and the params shape.
  const Case cases[] = {
      {make(0, 4, 2, two, two), "dim must be ≥ 1"},
      {make(7, 4, 2, two, two), "dim must be even (IMI half-split convention)"},
      {make(4, 4, 0, {}, {}), "k_sub (per-half centroid count) must be ≥ 1"},
      {make(4, 0, 2, two, two), "bits must be ≥ 1"},
      {make(4, 3, 3, three, three), "bits=3 too narrow to encode k_sub²=9 cells (need ≥ 4)"},
      {make(4, 33, 2, two, two), "bits=33 exceeds the 32-bit cell ids it encodes"},
      {make(2, 64, 1u << 20, {}, {}), "bits=64 exceeds the 32-bit cell ids it encodes"},
      {make(4, 4, 2, two, {1, 0, 0}), "low-half centroid length mismatch: expected 4, got 3"},
      {make(4, 4, 2, {1, 0}, two), "high-half centroid length mismatch: expected 4, got 2"},
      {make(4, 4, 3, {1, 0, 0, 1, 0, 0}, three), "high-half centroid 2 has zero norm"},
      {make(4, 4, 3, three, {1, 0, std::numeric_limits<float>::infinity(), 1, 1, 1}),
       "low-half centroid 1 contains NaN or infinity"},
      {imi_cosine::from_index(SpatialIndex{"kelvora.ivf-cosine", "cosine", 4, 4, ImiCosineParams{}, {}, {}}),
       "expected algorithm `kelvora.imi-cosine`, got `kelvora.ivf-cosine`"},
      {imi_cosine::from_index(SpatialIndex{"imi-cosine", "l2", 4, 4, ImiCosineParams{}, {}, {}}),
       "expected metric `cosine`, got `l2`"},
      {imi_cosine::from_index(SpatialIndex{"tessal.imi-cosine", "cosine", 4, 4, IvfCosineParams{}, {}, {}}),
       "SpatialIndex params shape doesn't match `kelvora.imi-cosine`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built.has_value()) << c.text;
    EXPECT_EQ(c.built.error().display(), c.text);
  }
  // The accepted edges: 4 bits for 9 cells, and the full 32 bits.
  EXPECT_TRUE(make(4, 4, 3, three, three).has_value());
  EXPECT_TRUE(make(4, 32, 2, two, two).has_value());
  EXPECT_EQ(Err::centroid_zero_norm(imi_cosine::Half::High, 2).debug(), "CentroidZeroNorm { half: \"high\", row: 2 }");
}

TEST(ImiCosine, OneCentroidPerHalfPutsEveryVectorInCellZero) {
  const auto a = imi(4, 1, 1, {1, 1}, {-1, 2});
  EXPECT_EQ(a.assign(std::vector<float>{-3, 1, 2, 9}).value().to_base2(), "0");
  // Asking for 5 probes when there is one cell returns one key, not an error or repeats.
  EXPECT_EQ(texts(a.probe_keys(std::vector<float>{1, 2, 3, 4}, 5).value()), (std::vector<std::string>{"0"}));
}

TEST(ImiCosine, CellsAndProbeOrder) {
  // Query halves (0.707, 0) and (0.707, 0). High scores: row 0 0.707,
  // row 1 0.424; low scores: row 0 0.424, row 1 0.707. Best cell: high 0,
  // low 1 = 1. The two runners-up tie (0.707 + 0.424): the smaller high
  // position comes first.
  const auto a = imi(4, 2, 2, {1, 0, 0.6f, 0.8f}, {0.6f, 0.8f, 1, 0});
  const std::vector<float> q = {1, 0, 1, 0};
  // High row 0 and low row 1 give 0 × 2 + 1 = 1.
  EXPECT_EQ(a.cell(q).value(), 1u);
  EXPECT_EQ(a.assign(q).value().to_base2(), "01");
  // The combined scores are about 1.41 for cell 1, 1.13 for cells 0 and 3, and 0.85 for cell 2.
  // The request for 10 is cut to the 4 cells.
  EXPECT_EQ(texts(a.probe_keys(q, 10).value()), (std::vector<std::string>{"01", "00", "11", "10"}));
  EXPECT_EQ(texts(a.probe_keys(q, 2).value()), (std::vector<std::string>{"01", "00"}));
  EXPECT_EQ(a.probe_keys(q, 0).error().display(), "probe_count must be ≥ 1");

  // A query whose high half is zero still has a cell: high row 0.
  EXPECT_EQ(a.cell(std::vector<float>{0, 0, 0, 1}).value(), 0u);
  // The refusal looks at the norm of the whole vector, so it takes both halves being zero.
  EXPECT_EQ(a.assign(std::vector<float>{0, 0, 0, 0}).error().display(), "vector norm is zero (cannot normalize)");
}

TEST(ImiCosine, SplitAndHalfScores) {
  // The whole vector is normalised before the split: its norm is 5, giving 3/5 and 4/5.
  // Normalising each half alone would give 1 and 1 and lose their relative weight.
  const auto [high, low] = imi_cosine::split_query(std::vector<float>{3, 0, 0, 4}, 4).value();
  EXPECT_EQ(high, (std::vector<float>{0.6f, 0.0f}));
  EXPECT_EQ(low, (std::vector<float>{0.0f, 0.8f}));
  // Rows are used as given: row 2 scores 0.6 × 0.5 = 0.3, with no scaling to unit length.
  EXPECT_EQ(imi_cosine::half_scores(high, std::vector<float>{1, 0, 0, 1, 0.5f, 0.5f}, 3),
            (std::vector<float>{0.6f, 0.0f, 0.3f}));
  EXPECT_EQ(imi_cosine::split_query(std::vector<float>{1, 2, 3}, 4).error().display(),
            "input vector has wrong dimensionality: expected 4, got 3");
  EXPECT_EQ(imi_cosine::cell_key(6, 4).to_base2(), "0110");
}

// The walk lists cells in descending combined score; with distinct random
// scores that is the full sort of all k_sub² cells.
TEST(ImiCosine, WalkMatchesTheSortedCells) {
  std::mt19937 rng(9);
  const uint32_t dim = 6, k_sub = 9, width = dim / 2;
  const auto a = imi(dim, 8, k_sub, random_values(rng, k_sub * width), random_values(rng, k_sub * width));
  // half_scores does not normalise rows, so the expected scores must use the assigner's own tables
  // and not the raw random ones.
  const auto units_high = a.centroids_high(), units_low = a.centroids_low();
  for (int trial = 0; trial < 10; ++trial) {
    const auto q = random_values(rng, dim);
    const auto [h, l] = imi_cosine::split_query(q, dim).value();
    const auto hs = imi_cosine::half_scores(h, units_high, k_sub);
    const auto ls = imi_cosine::half_scores(l, units_low, k_sub);
    std::vector<std::tuple<float, uint32_t>> cells;
    for (uint32_t i = 0; i < k_sub; ++i) {
      for (uint32_t j = 0; j < k_sub; ++j) cells.emplace_back(hs[i] + ls[j], i * k_sub + j);
    }
    // Cells were added in ascending id, and the stable sort would keep that order for equal
    // scores.
    std::stable_sort(cells.begin(), cells.end(), [](auto& x, auto& y) { return std::get<0>(x) > std::get<0>(y); });
    std::vector<std::string> expected;
    for (const auto& c : cells) expected.push_back(imi_cosine::cell_key(std::get<1>(c), 8).to_base2());
    // 1000 is more than the 81 cells, so the whole walk is compared.
    const auto probes = texts(a.probe_keys(q, 1000).value());
    EXPECT_EQ(probes, expected);
    EXPECT_EQ(a.assign(q).value().to_base2(), expected[0]);
    // A short walk must be a prefix of the full one; 17 of 81 stops it partway.
    EXPECT_EQ(texts(a.probe_keys(q, 17).value()), std::vector<std::string>(expected.begin(), expected.begin() + 17));
  }
}

TEST(ImiCosine, BulkAssignmentEqualsOneByOne) {
  std::mt19937 rng(4);
  const uint32_t dim = 10, k_sub = 20;
  // 20 × 20 = 400 cells fit in 10 bits, and 5 is the width of a half.
  const auto a = imi(dim, 10, k_sub, random_values(rng, k_sub * 5), random_values(rng, k_sub * 5));
  const auto flat = random_values(rng, size_t{600} * dim);
  std::vector<std::span<const float>> vs;
  // The spans point into flat, which must stay alive and unresized while they are used.
  for (size_t j = 0; j < 600; ++j) vs.emplace_back(flat.data() + j * dim, dim);
  const auto keys = a.assign_many(vs).value();
  for (size_t j = 0; j < vs.size(); ++j) ASSERT_EQ(keys[j], a.assign(vs[j]).value()) << j;
}

}  // namespace imi_cosine_test
}  // namespace kelvora
