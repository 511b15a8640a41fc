/*
 * Checks how a vector becomes a bit key from the signs of its projections onto hyperplanes, and in
 * which order neighbouring keys are probed. Seeded tables are compared with fixed floats and keys,
 * while explicit planes give margins that can be followed by hand. For longer probe lists,
 * brute_force_probes builds and sorts every candidate from the assigner's own projections and
 * serves as the expected order. Keys are compared as base-2 text, in which character p belongs to
 * plane p.
 */
#include "protocol/vector/lsh_cosine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/vector/spatial_index.h"

namespace kelvora {
namespace lsh_cosine_test {

using Err = CosineError;
using K = Err::Kind;

// Bytes 0 to 31 are all different, so reading the seed in another byte order would give the
// generator a different key.
std::array<uint8_t, 32> counting_seed() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// The empty optional for the planes makes create draw the table from the seed.
LshCosineAssigner seeded(uint32_t dim, uint32_t bits, const std::array<uint8_t, 32>& seed = {}) {
  return LshCosineAssigner::create(dim, bits, LshCosineParams{1, seed, std::nullopt}).value();
}

// The bit count follows from the table length: 9 floats at dim 3 give 3 planes. The length must be
// a multiple of dim, since the division drops a remainder and the table would no longer hold dim ×
// bits floats. It is computed before planes is moved from.
LshCosineAssigner explicit_planes(uint32_t dim, std::vector<float> planes) {
  const auto bits = static_cast<uint32_t>(planes.size() / dim);
  return LshCosineAssigner::create(dim, bits, LshCosineParams{1, {}, std::move(planes)}).value();
}

std::vector<std::string> texts(const std::vector<SpatialKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.to_base2());
  return out;
}

// Tables drawn from the zero seed start with the RFC 8439 keystream
// 76 b8 e0 ad …: these rows and keys were computed independently of this
// code from that stream.
TEST(LshCosine, SeededTablesAndKeysAreFixed) {
  const auto a = seeded(3, 8);
  const auto rows = a.hyperplanes();
  const std::vector<float> first = {-0x1.29c196p-1f, -0x1.95358p-1f, -0x1.818eb2p-3f};
  const std::vector<float> second = {0x1.dffb7ap-2f, -0x1.a78a3ap-1f, 0x1.3d406cp-2f};
  // The table is flat with one plane after another, so plane p starts at p * dim: floats 0 to 2
  // are plane 0 and floats 3 to 5 are plane 1.
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 3), first);
  EXPECT_EQ(std::vector<float>(rows.begin() + 3, rows.begin() + 6), second);

  struct Case {
    uint32_t dim, bits;
    std::array<uint8_t, 32> seed;
    std::vector<float> v;
    std::string key;
  };
  // The first key can be traced from the rows above. Plane 0 gives about -0.58 - 1.58 - 0.56 =
  // -2.73 for {1, 2, 3}, and plane 1 about 0.47 - 1.65 + 0.93 = -0.26, so the key starts with 00.
  // Normalising the vector does not change these signs.
  const Case cases[] = {
      {3, 8, {}, {1, 2, 3}, "00111101"},
      {3, 8, {}, {-1, 0.5f, 0.25f}, "10111100"},
      {3, 8, {}, {0, 0, 1}, "01111100"},
      {5, 12, counting_seed(), {1, 2, 3, 4, 5}, "100111011100"},
      {5, 12, counting_seed(), {-3, 0.5f, 0.25f, 7, -1e-3f}, "101111011001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seeded(c.dim, c.bits, c.seed).assign(c.v).value().to_base2(), c.key);
    // The same through the index record and the dispatcher, singly and in bulk.
    const auto assigner = SpatialKeyAssigner::from_index(lsh_cosine::default_index(c.dim, c.bits, c.seed)).value();
    EXPECT_EQ(assigner.assign(c.v).value().to_base2(), c.key);
    const std::span<const float> one[] = {c.v, c.v};
    EXPECT_EQ(texts(assigner.assign_many(one).value()), (std::vector<std::string>{c.key, c.key}));
  }
}

TEST(LshCosine, TablesDependOnlyOnSeedDimAndBits) {
  const auto seed = counting_seed();
  const auto a = seeded(7, 20, seed), b = seeded(7, 20, seed), longer = seeded(7, 24, seed);
  EXPECT_EQ(a.hyperplanes(), b.hyperplanes());
  // The table is held in a named variable because both iterators of the range below must come from
  // the same vector.
  const auto rows = longer.hyperplanes();
  // The first 20 * 7 = 140 floats must agree: asking for more bits appends planes and leaves the
  // earlier ones as they were, so a shorter key is a prefix of a longer one.
  EXPECT_EQ(a.hyperplanes(), std::vector<float>(rows.begin(), rows.begin() + 20 * 7));
  EXPECT_NE(a.hyperplanes(), seeded(7, 20, {}).hyperplanes());
}

TEST(LshCosine, BuildRefusals) {
  struct Case {
    Result<LshCosineAssigner, Err> built;
    std::string text;
  };
  // 2^15 × (2^15 + 1) × 4 is 2^32 + 2^17 bytes, just over the cap; in 32-bit arithmetic it would
  // wrap to 131072 and pass. A table of 5 floats where 2 × 3 are needed gets the same text. The
  // names `tessal.lsh-cosine` and `lsh-cosine` both get past the algorithm check, as their
  // refusals concern the metric and the params.
  const Case cases[] = {
      {LshCosineAssigner::create(0, 4, {}), "dim must be ≥ 1"},
      {LshCosineAssigner::create(4, 0, {}), "bits must be ≥ 1"},
      {LshCosineAssigner::create(1u << 15, (1u << 15) + 1, {}),
       "hyperplane table size would exceed cap (dim × bits × 4 > 4 GiB)"},
      {LshCosineAssigner::create(2, 3, LshCosineParams{1, {}, std::vector<float>(5, 1.0f)}),
       "hyperplane table size would exceed cap (dim × bits × 4 > 4 GiB)"},
      {lsh_cosine::from_index(SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 2, LshCosineParams{}, {}, {}}),
       "expected algorithm `kelvora.lsh-cosine`, got `kelvora.ivf-cosine`"},
      {lsh_cosine::from_index(SpatialIndex{"tessal.lsh-cosine", "l2", 2, 2, LshCosineParams{}, {}, {}}),
       "expected metric `cosine`, got `l2`"},
      {lsh_cosine::from_index(SpatialIndex{"lsh-cosine", "cosine", 2, 2, IvfCosineParams{}, {}, {}}),
       "SpatialIndex params shape doesn't match `kelvora.lsh-cosine`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built.has_value()) << c.text;
    EXPECT_EQ(c.built.error().display(), c.text);
  }
  // These two errors are built directly, so only their wording is checked here, not the paths that
  // raise them.
  EXPECT_EQ(Err::retry_budget(3).display(), "ChaCha20 hyperplane draw exceeded retry budget at plane 3");
  EXPECT_EQ(Err::wrong_dim(CosineAlgorithm::Lsh, 4, 5).debug(), "WrongDim { expected: 4, actual: 5 }");
}

TEST(LshCosine, QueryRefusals) {
  const auto a = seeded(3, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    size_t probes;
    uint32_t hamming;
    std::string text;
  };
  // 1e30 is finite, but its square exceeds the float range of about 3.4e38, so this overflow is
  // reported apart from NaN or infinity in the input. The case with 0 probes and distance 3 breaks
  // two rules and shows that the probe count is reported first.
  const Case cases[] = {
      {{1, 2, 3, 4}, 1, 1, "input vector has wrong dimensionality: expected 3, got 4"},
      {{0, 0, 0}, 1, 1, "vector norm is zero (cannot normalize)"},
      {{1, nan, 0}, 1, 1, "input vector contains NaN or infinity"},
      {{1e30f, 1e30f, 0}, 1, 1, "intermediate f32 computation produced NaN/inf (overflow on huge magnitudes)"},
      {{1, 2, 3}, 0, 3, "probe_count must be ≥ 1 (use 1 for exact-key match)"},
      {{1, 2, 3}, 1, 0, "max_hamming_distance must be ≥ 1"},
      {{1, 2, 3}, 1, 3, "max_hamming_distance 3 not supported (v0 supports 1 or 2)"},
  };
  for (const auto& c : cases) {
    const auto r = a.probe_keys(c.v, c.probes, c.hamming);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(a.assign(std::vector<float>{1, 2}).error().kind(), K::WrongDim);
}

TEST(LshCosine, ExplicitHyperplanesAreUsedAsStored) {
  // Scaling a row scales its margin, not its key bit; a zero projection sets
  // the bit.
  const auto unit = explicit_planes(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const auto scaled = explicit_planes(3, {4, 0, 0, 0, 1, 0, 0, 0, 1});
  // The three projections are positive, negative and zero, which gives 1, 0 and 1.
  const std::vector<float> q = {0.1f, -0.5f, 0.0f};
  EXPECT_EQ(unit.assign(q).value().to_base2(), "101");
  EXPECT_EQ(scaled.assign(q).value().to_base2(), "101");
  const auto p = unit.project(q).value();
  const auto ps = scaled.project(q).value();
  // Exact equality is fair here because multiplying by 4 changes only the exponent of a binary
  // float, so no rounding comes in.
  EXPECT_EQ(ps[0], 4 * p[0]);
  EXPECT_EQ(ps[1], p[1]);
}

TEST(LshCosine, ProbeOrder) {
  const auto identity = explicit_planes(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  struct Case {
    std::vector<float> q;
    size_t probes;
    uint32_t hamming;
    std::vector<std::string> keys;
  };
  // The home key comes first and counts towards the number of probes. Three bits allow 1 + 3 = 4
  // keys at distance 1 and 1 + 3 + 3 = 7 at distance 2, so asking for 5 or 10 returns the shorter
  // full list.
  const Case cases[] = {
      // Margins 0.1 < 0.3 < 0.5: the closest hyperplane is flipped first.
      {{0.1f, -0.5f, 0.3f}, 5, 1, {"101", "001", "100", "111"}},
      {{0.1f, -0.5f, 0.3f}, 2, 1, {"101", "001"}},
      {{0.1f, -0.5f, 0.3f}, 1, 2, {"101"}},
      // Margins 0.6, 0, 0.8. Scores: {1} 0; {0} and {0,1} 0.6 (single first,
      // a prefix); {1,2} and {2} 0.8 ([1,2] before [2]); {0,2} 1.4.
      {{0.6f, 0.0f, 0.8f}, 10, 2, {"111", "101", "011", "001", "100", "110", "010"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(identity.probe_keys(c.q, c.probes, c.hamming).value()), c.keys);
  }
}

// The candidate list as written out: every flip, sorted by score (NaN last)
// and flip list.
std::vector<std::string> brute_force_probes(const LshCosineAssigner& a, const std::vector<float>& q, size_t n,
                                            uint32_t hamming) {
  const auto proj = a.project(q).value();
  std::string home;
  // A NaN projection fails the comparison and gives a 0 bit, and a zero projection gives a 1.
  for (float p : proj) home += p >= 0.0f ? '1' : '0';
  struct C {
    float score;
    std::vector<uint32_t> flips;
  };
  std::vector<C> all;
  for (uint32_t p = 0; p < proj.size(); ++p) {
    all.push_back({std::fabs(proj[p]), {p}});
    if (hamming == 2) {
      // A pair scores the sum of its two margins, and r starts at p + 1 so that each pair appears
      // once with its flips in ascending order.
      for (uint32_t r = p + 1; r < proj.size(); ++r) all.push_back({std::fabs(proj[p]) + std::fabs(proj[r]), {p, r}});
    }
  }
  // NaN needs its own branch because plain comparisons with it would break the strict weak
  // ordering that the sort requires. Equal scores, and two NaNs, fall through to the flip lists,
  // where a prefix sorts first: {1} comes before {1, 2}.
  std::stable_sort(all.begin(), all.end(), [](const C& x, const C& y) {
    const bool nx = std::isnan(x.score), ny = std::isnan(y.score);
    if (nx != ny) return ny;
    if (!nx && x.score != y.score) return x.score < y.score;
    return x.flips < y.flips;
  });
  std::vector<std::string> out = {home};
  for (size_t i = 0; i < all.size() && out.size() < n; ++i) {
    std::string key = home;
    for (uint32_t p : all[i].flips) key[p] = key[p] == '1' ? '0' : '1';
    out.push_back(key);
  }
  return out;
}

// Explicit hyperplanes are not checked for finiteness, so margins may be NaN
// or infinite, and repeated rows give equal margins: the probe order stays
// the total order above for every list length.
TEST(LshCosine, ProbesFollowATotalOrderWithNanAndTies) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  const uint32_t dim = 4, bits = 30;
  std::vector<float> planes(dim * bits);
  for (auto& x : planes) x = g(rng);
  // One NaN component makes the whole projection NaN for any query, so these planes always sort
  // last. The infinite components below give infinite margins, which tie with each other.
  for (uint32_t p : {3u, 9u, 17u, 25u}) planes[p * dim + 1] = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t p : {5u, 21u}) planes[p * dim] = std::numeric_limits<float>::infinity();
  // Planes 12, 13 and 14 become copies of plane 2, so their margins are exactly equal and only the
  // flip list decides their order.
  for (uint32_t p : {12u, 13u, 14u}) std::copy_n(planes.begin() + 2 * dim, dim, planes.begin() + p * dim);
  const auto a = explicit_planes(dim, planes);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<float> q(dim);
    for (auto& x : q) x = g(rng);
    for (uint32_t hamming : {1u, 2u}) {
      // With 30 bits there are 1 + 30 = 31 keys at distance 1 and 1 + 30 + 435 = 466 at distance
      // 2. The lengths therefore include both full lists, shorter cuts and requests beyond the
      // end.
      for (size_t n : {2, 3, 7, 31, 40, 200, 466, 1000}) {
        EXPECT_EQ(texts(a.probe_keys(q, n, hamming).value()), brute_force_probes(a, q, n, hamming))
            << "n=" << n << " h=" << hamming;
      }
    }
  }
}

TEST(LshCosine, ProbeListsStayWithinTheKeyBudget) {
  // 2048-bit keys with pair flips: two million candidates, but a list of at
  // most kMaxProbeKeyBits / 2048 keys, each a prefix of any longer request.
  const uint32_t bits = 2048;
  const auto a = seeded(1, bits);
  const std::vector<float> q = {1.0f};
  // The largest size_t checks that the requested count is clamped to the key budget without
  // overflowing on the way.
  const auto all = a.probe_keys(q, std::numeric_limits<size_t>::max(), 2).value();
  EXPECT_EQ(all.size(), kMaxProbeKeyBits / bits);
  const auto few = a.probe_keys(q, 50, 2).value();
  // The range over `all` has no end of its own, so the budget must allow at least as many keys as
  // `few` holds.
  EXPECT_TRUE(std::equal(few.begin(), few.end(), all.begin()));
}

}  // namespace lsh_cosine_test
}  // namespace kelvora
