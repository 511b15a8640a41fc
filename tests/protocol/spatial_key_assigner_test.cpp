/*
 * Checks how vectors are turned into spatial keys, and which keys a query probes, for the L2, LSH,
 * IVF and IMI algorithms. The L2 tests work on LshL2Assigner directly: they fix its projection and
 * offset for a given seed, then place queries at chosen bin positions to test probe order and the
 * ends of the 64-bit range. The later tests go through SpatialKeyAssigner, which picks the
 * algorithm from the index's tag, and compare its errors with those of
 * spatial_index::build_assigner.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "protocol/spatial_index.h"

namespace kelvora {
namespace {

using AK = SpatialKeyAssigner::Kind;

// Keys are compared as bit strings so that a failure prints readable bits.
std::vector<std::string> texts(const std::vector<SpatialKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.to_base2());
  return out;
}

// Expected keys come from the library's own bin_key, so they prove the bin number only; the
// literal strings checked for bins 0 and -1 pin the encoding itself.
std::string bin_text(int64_t bin) { return lsh_l2::bin_key(bin).to_base2(); }

// A seed whose offset draw u has its low 12 bits zero, so with width 1 the
// offset u / 2^32 has 20 fraction bits and a float query can place the bin
// position b exactly.
std::array<uint8_t, 32> exact_offset_seed() {
  // The remaining 30 bytes are zero. Another seed would generally give an offset with up to 32
  // fraction bits, which a float query could not cancel exactly.
  std::array<uint8_t, 32> s{};
  s[0] = 0xb7;
  s[1] = 0x0d;
  return s;
}

// Starts from the default index and replaces only the params, so the algorithm, metric and key
// width stay valid.
SpatialIndex l2_index(uint32_t dim, const std::array<uint8_t, 32>& seed, double width = 1.0) {
  auto index = lsh_l2::default_index(dim, seed);
  index.params = LshL2Params{1, seed, width};
  return index;
}

// A dim-1 L2 assigner's projection is ±1: the float giving b = position.
float query_at(const LshL2Assigner& a, double position) {
  // Solves b = (x * projection + offset) / width for x; multiplying by the projection equals
  // dividing by it because it is 1 or -1. With width 1, 10.75 minus the offset needs 4 integer and
  // 20 fraction bits, which just fits the 24 bits of a float.
  return static_cast<float>((position * a.bucket_width() - a.offset()) * a.projection()[0]);
}

TEST(LshL2, ZeroSeedProjectionOffsetAndKeysAreFixed) {
  // Computed independently from the RFC 8439 zero-key keystream.
  const auto a = LshL2Assigner::from_index(lsh_l2::default_index(3, {})).value();
  // Hex literals state the doubles exactly and EXPECT_EQ allows no tolerance, so a change in the
  // last bit of the projection fails here.
  EXPECT_EQ(a.projection(), (std::vector<double>{-0x1.29c1972384a2dp-1, -0x1.953580c28d0a4p-1,
                                                  -0x1.818eb2c65584cp-3}));
  EXPECT_EQ(a.offset(), 0x1.45ec3298p-3);
  // bin() returns the position before rounding, about -2.57 here; assign() takes its floor, -3,
  // where truncation would give -2.
  EXPECT_EQ(a.bin(std::vector<float>{1, 2, 3}).value(), -0x1.48f72485d7b6bp+1);
  struct Case {
    std::vector<float> v;
    int64_t bin;
  };
  // The zero vector projects to 0, so its position is the offset alone, about 0.159, and its bin
  // is 0.
  const Case cases[] = {{{1, 2, 3}, -3}, {{-10.5f, 4, 0.25f}, 3}, {{0, 0, 0}, 0}};
  const auto via_dispatch = SpatialKeyAssigner::from_index(lsh_l2::default_index(3, {})).value();
  for (const auto& c : cases) {
    EXPECT_EQ(a.assign(c.v).value().to_base2(), bin_text(c.bin));
    EXPECT_EQ(via_dispatch.assign(c.v).value().to_base2(), bin_text(c.bin));
  }
  // Keys sort as their bins: bin 0 is 1 then 63 zeros, bin -1 is 0 then 63 ones.
  EXPECT_EQ(bin_text(0), "1" + std::string(63, '0'));
  EXPECT_EQ(bin_text(-1), "0" + std::string(63, '1'));
  EXPECT_LT(bin_text(-3), bin_text(0));

  // Building again from the same index must give the same table, or keys written earlier would not
  // match later queries.
  const auto again = LshL2Assigner::from_index(lsh_l2::default_index(3, {})).value();
  EXPECT_EQ(again.projection(), a.projection());
  EXPECT_EQ(again.offset(), a.offset());
}

TEST(LshL2, ProbesWalkOutwardByDistance) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  struct Case {
    double position;
    size_t probes;
    std::vector<int64_t> bins;
  };
  // The first probe is the query's own bin. The others are ordered by the distance from the
  // position to the nearest edge of the bin: from 10.75, bin 11 starts 0.25 away and bin 9 ends
  // 0.75 away.
  const Case cases[] = {
      {10.5, 0, {}},
      {10.5, 1, {10}},
      {10.5, 3, {10, 9, 11}},              // equal distances: the lower bin first
      {10.75, 4, {10, 11, 9, 12}},         // distances 0.25, 0.75, 1.25
      {-2.25, 5, {-3, -2, -4, -1, -5}},    // distances 0.25, 0.75, 1.25, 1.75
  };
  for (const auto& c : cases) {
    const std::vector<float> q = {query_at(a, c.position)};
    // The position must be exact. A tiny rounding error at 10.5 would break the tie between bins 9
    // and 11 and could change their order.
    ASSERT_EQ(a.bin(q).value(), c.position);
    std::vector<std::string> expected;
    for (int64_t b : c.bins) expected.push_back(bin_text(b));
    EXPECT_EQ(texts(a.probe_keys(q, c.probes).value()), expected) << c.position;
  }
  // probe_count 0 is the empty list even for a query that cannot be binned.
  EXPECT_TRUE(a.probe_keys(std::vector<float>{1, 2}, 0).value().empty());
}

TEST(LshL2, BinRangeEndsAreCheckedNeverWrapped) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  // Multiplying a query by the projection's sign cancels it, so positive values always move
  // towards higher bins.
  const float sign = static_cast<float>(a.projection()[0]);

  // b = 2^63 is outside; b = -2^63 is the lowest bin, with no lower neighbour.
  EXPECT_EQ(a.assign(std::vector<float>{sign * 0x1p63f}).error(), "projected bin outside signed 64-bit range");
  const std::vector<float> lowest = {-sign * 0x1p63f};
  EXPECT_EQ(a.assign(lowest).value().to_base2(), std::string(64, '0'));
  // With nothing below the lowest bin, the walk goes upward only: -2^63, then the next two bins.
  EXPECT_EQ(texts(a.probe_keys(lowest, 3).value()),
            (std::vector<std::string>{std::string(64, '0'), std::string(63, '0') + "1", std::string(62, '0') + "10"}));

  // b = 2^63 - 2048: 2047 bins above, the last of them 2^63 - 1 (all ones).
  const auto top = LshL2Assigner::from_index(l2_index(1, exact_offset_seed(), std::nextafter(0.5, 1.0))).value();
  const std::vector<float> high = {static_cast<float>(top.projection()[0]) * 0x1p62f};
  ASSERT_EQ(top.bin(high).value(), 0x1p63 - 2048);
  const auto probes = texts(top.probe_keys(high, 5000).value());
  // The query's bin and the 2047 above it give 2048 keys, so the other 2952 must come from below.
  // The walk has to go on downward once the top is reached.
  ASSERT_EQ(probes.size(), 5000u);
  EXPECT_EQ(std::count(probes.begin(), probes.end(), std::string(64, '1')), 1);
  // An overflow past the top would wrap to the lowest bin, whose key is all zeros, and the set
  // below would shrink if a bin were repeated.
  EXPECT_EQ(std::count(probes.begin(), probes.end(), std::string(64, '0')), 0);
  EXPECT_EQ(std::set<std::string>(probes.begin(), probes.end()).size(), probes.size());
}

TEST(LshL2, ProbeCountNeverSizesMemory) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  const auto probes = a.probe_keys(std::vector<float>{0.0f}, std::numeric_limits<size_t>::max()).value();
  // The total key bits are capped and an L2 key takes 64, so even the largest possible count
  // returns this many keys and no more.
  EXPECT_EQ(probes.size(), kMaxProbeKeyBits / 64);
}

TEST(LshL2, QueryRefusals) {
  // The same text covers a wrong dimension and a NaN component. assign() returns it as a plain
  // string, probe_keys() as a typed error with display and debug forms.
  const auto a = SpatialKeyAssigner::from_index(lsh_l2::default_index(2, {})).value();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(a.assign(std::vector<float>{1}).error(), "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.assign(std::vector<float>{1, nan}).error(), "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.probe_keys(std::vector<float>{1, 2, 3}, 2, 1).error().display(),
            "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.probe_keys(std::vector<float>{1, 2, 3}, 2, 1).error().debug(),
            "L2(\"vector dimension or nonfinite component\")");
}

TEST(SpatialKeyAssigner, DispatchesByTag) {
  // Two centroids for each half of a 4-component vector: 2 centroids of 2 components make 4 floats
  // per list.
  const ImiCosineParams imi_params{1, 2, {1, 0, 0, 1}, {1, 0, 0, 1}};
  struct Case {
    SpatialIndex index;
    AK kind;
  };
  // Several tags can lead to one algorithm: a bare "ivf-cosine" and the "tessal." spellings are
  // accepted here beside the default ones.
  const Case cases[] = {
      {lsh_l2::default_index(4, {}), AK::L2},
      {lsh_cosine::default_index(4, 20, {}), AK::Lsh},
      {SpatialIndex{"tessal.lsh-cosine", "cosine", 4, 20, LshCosineParams{}, {}, {}}, AK::Lsh},
      {SpatialIndex{"ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}}, AK::Ivf},
      {SpatialIndex{"tessal.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}}, AK::Ivf},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, imi_params, {}, {}}, AK::Imi},
  };
  for (const auto& c : cases) {
    const auto a = SpatialKeyAssigner::from_index(c.index).value();
    EXPECT_EQ(a.kind(), c.kind) << c.index.algorithm;
    EXPECT_EQ(a.dim(), c.index.dim);
    EXPECT_EQ(spatial_index::build_assigner(c.index).value().kind(), c.kind);
  }
  EXPECT_EQ(SpatialKeyAssigner::from_index(lsh_l2::default_index(4, {})).value().key_bits(), 64u);
}

TEST(SpatialKeyAssigner, BuildFailuresOnBothSides) {
  // Applies one edit to a valid L2 index, so each case has a single fault and the expected error
  // cannot come from another check.
  auto l2_with = [](auto edit) {
    auto index = lsh_l2::default_index(3, {});
    edit(index);
    return index;
  };
  // The query side and the writer side word some failures differently. L2 texts are the same on
  // both, while the writer adds "lsh: ", "ivf: " or "imi: " to the other algorithms' texts.
  struct Case {
    SpatialIndex index;
    std::string query_text;   // SpatialKeyAssigner::from_index
    std::string writer_text;  // spatial_index::build_assigner
  };
  // The "tessal." prefix is accepted for lsh-cosine and ivf-cosine in the dispatch test, but not
  // for lsh-l2.
  const Case cases[] = {
      {SpatialIndex{"tessal.lsh-l2", "l2", 3, 64, SpatialIndexParams::opaque(CborValue::map({})), {}, {}},
       "unsupported spatial-key algorithm: tessal.lsh-l2", "unsupported SpatialIndex algorithm: tessal.lsh-l2"},
      {SpatialIndex{"kelvora.hnsw", "cosine", 3, 8, SpatialIndexParams{}, {}, {}},
       "unsupported spatial-key algorithm: kelvora.hnsw", "unsupported SpatialIndex algorithm: kelvora.hnsw"},
      {l2_with([](SpatialIndex& i) { i.params = LshCosineParams{}; }), "L2 index: wrong params",
       "L2 index: wrong params"},
      {l2_with([](SpatialIndex& i) { i.bits = 32; }), "L2 index: algorithm/metric/dimension/key width mismatch",
       "L2 index: algorithm/metric/dimension/key width mismatch"},
      {l2_with([](SpatialIndex& i) { i.metric = "cosine"; }),
       "L2 index: algorithm/metric/dimension/key width mismatch",
       "L2 index: algorithm/metric/dimension/key width mismatch"},
      // A stored dim never sizes the projection table unchecked.
      {l2_with([](SpatialIndex& i) { i.dim = (1u << 29) + 1; }),
       "L2 index: algorithm/metric/dimension/key width mismatch",
       "L2 index: algorithm/metric/dimension/key width mismatch"},
      {l2_with([](SpatialIndex& i) { i.params = LshL2Params{2, {}, 1.0}; }),
       "L2 index: SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it",
       "L2 index: SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      {l2_with([](SpatialIndex& i) { i.params = LshL2Params{1, {}, 0.0}; }),
       "L2 index: SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type",
       "L2 index: SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {lsh_cosine::default_index(0, 20, {}), "dim must be ≥ 1", "lsh: dim must be ≥ 1"},
      {SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 40, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}},
       "bits=40 exceeds the 32-bit centroid ids it encodes", "ivf: bits=40 exceeds the 32-bit centroid ids it encodes"},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, ImiCosineParams{1, 2, {1, 0, 0, 1}, {1, 0}}, {}, {}},
       "low-half centroid length mismatch: expected 4, got 2",
       "imi: low-half centroid length mismatch: expected 4, got 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpatialKeyAssigner::from_index(c.index).error().display(), c.query_text);
    EXPECT_EQ(spatial_index::build_assigner(c.index).error(), c.writer_text);
  }
  // The display text does not name the algorithm on the query side; the debug form does.
  EXPECT_EQ(SpatialKeyAssigner::from_index(lsh_cosine::default_index(0, 20, {})).error().debug(), "Lsh(DimZero)");
}

TEST(SpatialKeyAssigner, AssignAndProbeErrorsCarryTheAlgorithm) {
  const auto lsh = SpatialKeyAssigner::from_index(lsh_cosine::default_index(3, 8, {})).value();
  const auto ivf = SpatialKeyAssigner::from_index(
                       SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}})
                       .value();
  const ImiCosineParams imi_params{1, 2, {1, 0, 0, 1}, {1, 0, 0, 1}};
  const auto imi =
      SpatialKeyAssigner::from_index(SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, imi_params, {}, {}}).value();
  // A zero vector has the right dimension but no direction, so it passes the length check and
  // fails at normalization.
  const std::vector<float> zero3(3, 0.0f), zero2(2, 0.0f), zero4(4, 0.0f);
  EXPECT_EQ(lsh.assign(zero3).error(), "lsh: vector norm is zero (cannot normalize)");
  EXPECT_EQ(ivf.assign(zero2).error(), "ivf: vector norm is zero (cannot normalize)");
  EXPECT_EQ(imi.assign(zero4).error(), "imi: vector norm is zero (cannot normalize)");
  // One bad vector makes the whole batch fail, with the same text as a single assign.
  const std::span<const float> many[] = {zero4};
  EXPECT_EQ(imi.assign_many(many).error(), "imi: vector norm is zero (cannot normalize)");

  EXPECT_EQ(lsh.probe_keys(zero3, 0, 1).error().kind(), SpatialKeyAssignerError::Kind::Lsh);
  // The count is checked before the vector: this query also has zero norm, yet ProbeCountZero is
  // reported. L2 differs, since there a count of 0 gives an empty list.
  EXPECT_EQ(ivf.probe_keys(zero2, 0, 0).error().debug(), "Ivf(ProbeCountZero)");
  // Errors from probe_keys() print without the "imi: " prefix that assign() adds; the algorithm is
  // found in kind() and debug().
  EXPECT_EQ(imi.probe_keys(zero4, 1, 0).error().display(), "vector norm is zero (cannot normalize)");
  // max_hamming_distance is read by Lsh only.
  EXPECT_EQ(ivf.probe_keys(std::vector<float>{1, 0}, 5, 9).value().size(), 2u);
}

}  // namespace
}  // namespace kelvora
