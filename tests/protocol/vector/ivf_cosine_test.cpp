/*
 * Tests the cosine assigner that gives a vector the id of its best-scoring centroid, written as a
 * key of fixed bit width. Small literal tables pin down refusals, key text and the order of ties.
 * Random tables then check that both dot product rules match a plain recomputation bit for bit,
 * and that bulk assignment agrees with single assignment in keys and in the error it reports.
 */
#include "protocol/vector/ivf_cosine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/vector/cosine_unit.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {
namespace ivf_cosine_test {

using Err = CosineError;

// The table is flat, k rows of dim floats. value() is taken at once, so refused parameters must go
// through make in BuildRefusals instead.
IvfCosineAssigner ivf(uint32_t dim, uint32_t bits, uint32_t k, std::vector<float> centroids) {
  return IvfCosineAssigner::create(dim, bits, IvfCosineParams{1, k, std::move(centroids)}).value();
}

std::vector<std::string> texts(const std::vector<SpatialKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.to_base2());
  return out;
}

std::vector<float> random_values(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> g;
  std::vector<float> out(n);
  for (auto& x : out) x = g(rng);
  return out;
}

TEST(IvfCosine, BuildRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto make = [](uint32_t dim, uint32_t bits, uint32_t k, std::vector<float> c) {
    return IvfCosineAssigner::create(dim, bits, IvfCosineParams{1, k, std::move(c)});
  };
  struct Case {
    Result<IvfCosineAssigner, Err> built;
    std::string text;
  };
  // The size cap case needs 32769 × 32768 × 4 = 4295098368 bytes, just over 4294967296. Its table
  // is empty, so the cap must be checked before the length, and the test allocates nothing large.
  // The 1e30 components are finite and pass the NaN check, but their squares overflow a float, so
  // the failure appears while computing the norm.
  const Case cases[] = {
      {make(0, 4, 1, {}), "dim must be ≥ 1"},
      {make(2, 4, 0, {}), "k (centroid count) must be ≥ 1"},
      {make(2, 0, 1, {1, 0}), "bits must be ≥ 1"},
      {make(1, 2, 5, {1, 1, 1, 1, 1}), "bits=2 too narrow to encode k=5 centroid ids"},
      // Centroid ids are 32-bit: a wider key is refused, never wrapped.
      {make(1, 33, 1, {1}), "bits=33 exceeds the 32-bit centroid ids it encodes"},
      {make(1u << 15, 32, (1u << 15) + 1, {}), "centroid table size would exceed cap (k × dim × 4 > 4 GiB)"},
      {make(2, 4, 3, {1, 0, 0, 1, 1}), "centroid array length mismatch: expected 6, got 5"},
      {make(2, 4, 3, {1, 0, nan, 1, 1, 1}), "centroid 1 contains NaN or infinity"},
      {make(2, 4, 3, {1, 0, 1, 1, 0, 0}), "centroid 2 has zero norm"},
      {make(2, 4, 2, {1, 0, 1e30f, 1e30f}), "intermediate f32 computation produced NaN/inf"},
      {ivf_cosine::from_index(SpatialIndex{"kelvora.imi-cosine", "cosine", 1, 1, IvfCosineParams{1, 1, {1}}, {}, {}}),
       "expected algorithm `kelvora.ivf-cosine`, got `kelvora.imi-cosine`"},
      {ivf_cosine::from_index(SpatialIndex{"ivf-cosine", "dot", 1, 1, IvfCosineParams{1, 1, {1}}, {}, {}}),
       "expected metric `cosine`, got `dot`"},
      {ivf_cosine::from_index(SpatialIndex{"tessal.ivf-cosine", "cosine", 1, 1, LshCosineParams{}, {}, {}}),
       "SpatialIndex params shape doesn't match `kelvora.ivf-cosine`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built.has_value()) << c.text;
    EXPECT_EQ(c.built.error().display(), c.text);
  }
  // The accepted edges: ids 0 to 3 fill 2 bits exactly, and 32 bits is the widest key.
  EXPECT_TRUE(make(1, 2, 4, {1, 1, 1, 1}).has_value());
  EXPECT_TRUE(make(1, 32, 9, std::vector<float>(9, 1.0f)).has_value());
  // The algorithm passed in does not show in the debug text.
  EXPECT_EQ(Err::bits_too_narrow(CosineAlgorithm::Ivf, 2, 5).debug(), "BitsTooNarrow { bits: 2, k: 5 }");
}

TEST(IvfCosine, KeysAreCentroidIdsInKeyWidth) {
  EXPECT_EQ(ivf_cosine::centroid_key(5, 4).to_base2(), "0101");
  EXPECT_EQ(ivf_cosine::centroid_key(0, 1).to_base2(), "0");
  EXPECT_EQ(ivf_cosine::centroid_key(0xffffffffu, 32).to_base2(), std::string(32, '1'));

  // Centroid 5 of 6 (unnormalised: scaling a centroid changes no key).
  std::vector<float> c(6 * 2, 0.0f);
  // Centroids 0 to 4 all point along the first axis, so a query near the second axis has just
  // centroid 5 as its best match.
  for (uint32_t i = 0; i < 6; ++i) c[2 * i] = 1.0f;
  c[2 * 5] = 0.0f, c[2 * 5 + 1] = 7.5f;
  const auto a = ivf(2, 4, 6, c);
  EXPECT_EQ(a.assign(std::vector<float>{0.1f, 1.0f}).value().to_base2(), "0101");
  // The stored table is normalised: (0, 7.5) has become (0, 1).
  EXPECT_EQ(a.centroids()[2 * 5 + 1], 1.0f);
}

TEST(IvfCosine, TiesGoToTheLowerCentroid) {
  // Centroids 1 and 3 are the same direction at different lengths.
  const auto a = ivf(2, 2, 4, {1, 0, 0, 2, -1, 0, 0, 5});
  const std::vector<float> q = {0.0f, 1.0f};
  // Both normalise to exactly (0, 1), so their scores are equal and the lower id has to decide.
  EXPECT_EQ(a.best_centroid(q).value(), 1u);
  // Centroids 0 and 2 tie as well, at zero, so 00 takes the third place ahead of 10.
  EXPECT_EQ(texts(a.probe_keys(q, 3).value()), (std::vector<std::string>{"01", "11", "00"}));
  // k 4 and probe_count 10: four keys.
  EXPECT_EQ(a.probe_keys(q, 10).value().size(), 4u);
  EXPECT_EQ(a.probe_keys(q, 0).error().display(), "probe_count must be ≥ 1");
  EXPECT_EQ(a.probe_keys(std::vector<float>{0, 0}, 1).error().display(), "vector norm is zero (cannot normalize)");
  EXPECT_EQ(a.assign(std::vector<float>{1}).error().display(),
            "input vector has wrong dimensionality: expected 2, got 1");
}

// Assignment sums each dot product in component order; probing uses eight
// lanes. Both are checked against the rules written out plainly.
TEST(IvfCosine, ScoresFollowTheirSummationRules) {
  std::mt19937 rng(3);
  // The sizes cover the lane edges: 1 and 7 have no full block of eight, 8 is one block, 19 is two
  // blocks and a tail of 3, and 64 has no tail.
  for (uint32_t dim : {1u, 7u, 8u, 19u, 64u}) {
    const uint32_t k = 37;
    const auto raw = random_values(rng, size_t{k} * dim);
    const auto a = ivf(dim, 6, k, raw);
    const auto unit_centroids = a.centroids();
    const auto v = random_values(rng, dim);
    // The centroids are already unit length, so the query must be normalised by the same routine
    // before the sums can match.
    const auto unit = cosine_unit::normalize(CosineAlgorithm::Ivf, v).value();
    const auto seq = a.scores(v, ivf_cosine::DotRule::Sequential).value();
    const auto eight = a.scores(v, ivf_cosine::DotRule::EightLane).value();
    for (uint32_t i = 0; i < k; ++i) {
      const float* c = unit_centroids.data() + size_t{i} * dim;
      float s = 0.0f;
      for (uint32_t t = 0; t < dim; ++t) s += unit[t] * c[t];
      float lane[8] = {};
      for (uint32_t t = 0; t + 8 <= dim; t += 8) {
        for (int l = 0; l < 8; ++l) lane[l] += unit[t + l] * c[t + l];
      }
      // Float addition depends on order, so the lanes are added left to right and the tail after
      // them; any other grouping may round differently.
      float total = lane[0] + lane[1] + lane[2] + lane[3] + lane[4] + lane[5] + lane[6] + lane[7];
      // dim / 8 * 8 is the first index after the full blocks: 16 for dim 19.
      for (uint32_t t = dim / 8 * 8; t < dim; ++t) total += unit[t] * c[t];
      // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal. Fusing the
      // multiply and add on just one side could also change the last bit and fail here.
      EXPECT_EQ(std::bit_cast<uint32_t>(seq[i]), std::bit_cast<uint32_t>(s)) << dim;
      EXPECT_EQ(std::bit_cast<uint32_t>(eight[i]), std::bit_cast<uint32_t>(total)) << dim;
    }
  }
}

TEST(IvfCosine, BulkAssignmentEqualsOneByOne) {
  std::mt19937 rng(5);
  const uint32_t dim = 24, k = 100;
  // 100 centroids fit in 7 bits, which hold 128 ids.
  const auto a = ivf(dim, 7, k, random_values(rng, size_t{k} * dim));
  const auto flat = random_values(rng, size_t{1000} * dim);
  std::vector<std::span<const float>> vs;
  for (size_t j = 0; j < 1000; ++j) vs.emplace_back(flat.data() + j * dim, dim);
  const auto keys = a.assign_many(vs).value();
  for (size_t j = 0; j < vs.size(); ++j) ASSERT_EQ(keys[j], a.assign(vs[j]).value()) << j;

  // The first failing vector's error, as one by one.
  std::vector<float> zero(dim, 0.0f), short_v(dim - 1, 1.0f);
  // The two bad vectors fail in different ways, so the text shows which one was reported. A length
  // check over the whole batch before any assignment would report vector 800 first and fail the
  // test.
  vs[700] = zero;
  vs[800] = short_v;
  EXPECT_EQ(a.assign_many(vs).error().display(), "vector norm is zero (cannot normalize)");
}

}  // namespace ivf_cosine_test
}  // namespace kelvora
