/*
 * Exercises the Vamana graph index from build through insertion and consolidation to storage
 * pages. Results are checked in three ways: against pinned lists or digests, against step-by-step
 * versions written with greedy_search and robust_prune, and by structural checks on list length,
 * repeats, self-links and reachability. The input generators draw integers from fixed seeds, so a
 * pinned value belongs to one generator and seed, and changing either invalidates it. insert and
 * consolidate change a graph in place, so tests that compare before and after copy it first. The
 * spatial_math kernel choice outlives a single build, so the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/vector/spatial_math.h"
#include "protocol/vector/vamana.h"

namespace kelvora {
namespace vamana_test {

TEST(VamanaParamsError, Texts) {
  using E = VamanaParamsError;
  // U+2265 is three bytes in UTF-8.
  EXPECT_EQ(E::invalid_r().display(), "Vamana params.r must be \xe2\x89\xa5 1");
  // The text is the shortest decimal that reads back as the same float, written without an
  // exponent. 1.2f is really about 1.20000005 yet prints as 1.2, and 1e20f pads its single digit
  // with zeros instead of showing 100000002004087734272. A whole number loses its fraction, and
  // negative zero keeps its sign.
  const std::pair<float, std::string> alphas[] = {
      {0.5f, "0.5"},        {1.2f, "1.2"},         {1.0f, "1"},
      {0.99f, "0.99"},      {-0.0f, "-0"},         {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"}, {123.456f, "123.456"}, {-2.5e-3f, "-0.0025"},
  };
  for (const auto& [alpha, text] : alphas) {
    EXPECT_EQ(E::invalid_alpha(alpha).display(), "Vamana params.alpha must be \xe2\x89\xa5 1.0; got " + text);
  }
  EXPECT_EQ(E::invalid_inputs("no vectors").display(), "invalid Vamana inputs: no vectors");

  // The debug form differs from display for whole numbers: 1.0f gives "1.0" here and "1" above. It
  // also puts quotes around the string payload.
  EXPECT_EQ(E::invalid_alpha(0.5f).debug(), "InvalidAlpha(0.5)");
  EXPECT_EQ(E::invalid_alpha(1.0f).debug(), "InvalidAlpha(1.0)");
  EXPECT_EQ(E::invalid_r().debug(), "InvalidR");
  EXPECT_EQ(E::invalid_inputs("x").debug(), "InvalidInputs(\"x\")");
}

}  // namespace vamana_test
}  // namespace kelvora

namespace kelvora {
namespace vamana_test {

using Vectors = std::vector<std::vector<float>>;
using Adjacency = std::vector<std::vector<uint32_t>>;

// build_seed is not set here and keeps the struct's default. The pinned graphs depend on that
// default, so changing it would invalidate them even though no test body changed.
VamanaBuildParams params(uint32_t r, uint32_t passes, float alpha = 1.2f, uint32_t l_build = 32) {
  VamanaBuildParams p;
  p.r = r;
  p.build_passes = passes;
  p.alpha = alpha;
  p.l_build = l_build;
  return p;
}

// Unit vectors from a fixed generator (test data only).
Vectors random_unit_vectors(size_t n, size_t dim, uint32_t seed) {
  // The C++ standard fixes the output of mt19937 but not that of the library's distributions, so
  // the components are derived from raw draws with integer arithmetic.
  std::mt19937 gen(seed);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    double norm = 0;
    for (auto& x : v) {
      // gen() % 2001 lies in 0..2000. The cast to a signed type must come before the subtraction,
      // or a draw below 1000 would wrap around: 250 becomes -750 and then -0.75.
      x = static_cast<float>(static_cast<int32_t>(gen() % 2001) - 1000) / 1000.0f;
      norm += double{x} * x;
    }
    // If every draw came out zero the norm would be 0. Dividing by 1 instead leaves a zero vector
    // rather than filling it with NaN.
    const float inv = static_cast<float>(1.0 / std::sqrt(norm == 0 ? 1.0 : norm));
    for (auto& x : v) x *= inv;
  }
  return out;
}

// deleted holds one flag per node, and an empty vector means that no node is deleted. The ASSERT
// lines return from this helper alone; the calling test carries on after a failure.
void expect_graph_invariants(const VamanaGraph& g, const std::vector<uint8_t>& deleted = {}) {
  const size_t n = g.vectors.size();
  ASSERT_EQ(g.adjacency.size(), n);
  // This also fails for a graph without nodes, since no entry point is below 0.
  ASSERT_LT(g.entry_point, n);
  for (size_t u = 0; u < n; ++u) {
    const auto& list = g.adjacency[u];
    EXPECT_LE(list.size(), g.params.r) << "node " << u;
    std::set<uint32_t> seen;
    for (const uint32_t x : list) {
      EXPECT_LT(x, n) << "node " << u;
      EXPECT_NE(x, u) << "node " << u;
      // insert().second is false when the id is already in the set, which is how a repeated
      // neighbour is noticed.
      EXPECT_TRUE(seen.insert(x).second) << "node " << u << " repeats " << x;
      if (!deleted.empty()) {
        EXPECT_FALSE(deleted[x]) << "node " << u << " links deleted " << x;
      }
    }
  }
}

// Nodes not reachable from the entry point (deleted ones excepted).
std::vector<uint32_t> unreachable(const VamanaGraph& g, const std::vector<uint8_t>& deleted = {}) {
  std::vector<uint8_t> seen(g.vectors.size(), 0);
  std::vector<uint32_t> stack{g.entry_point};
  // A node is marked when it is pushed, not when it is popped, so it enters the stack at most once
  // and the walk ends even though the graph has cycles.
  seen[g.entry_point] = 1;
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    // The walk also passes through deleted nodes, should a list still name one. They are left out
    // of the result but not out of the paths.
    for (const uint32_t x : g.adjacency[u]) {
      if (!seen[x]) {
        seen[x] = 1;
        stack.push_back(x);
      }
    }
  }
  std::vector<uint32_t> out;
  for (uint32_t u = 0; u < g.vectors.size(); ++u) {
    if (!seen[u] && (deleted.empty() || !deleted[u])) out.push_back(u);
  }
  return out;
}

TEST(VamanaBuild, GoldenInitialGraphsFromTheZeroSeed) {
  struct Case {
    Vectors vectors;
    uint32_t r;
    Adjacency adjacency;
    uint32_t entry_point;
  };
  // Components exact in binary so the entry point is unambiguous; the
  // six-node sum ties nodes 2 and 3, and the lower id wins.
  const Case cases[] = {
      {{{1, 0}, {0, 1}, {0.5f, 0.75f}, {0.75f, 0.5f}, {-1, 0}}, 2, {{3, 2}, {0, 2}, {1, 0}, {1, 4}, {3, 1}}, 2},
      {{{1, 0}, {0, 1}, {0.5f, 0.75f}, {0.75f, 0.5f}, {-1, 0}, {0, -1}},
       3,
       {{2, 5, 4}, {4, 5, 2}, {3, 0, 5}, {2, 4, 5}, {0, 1, 3}, {1, 3, 2}},
       2},
  };
  // Zero passes stop the build at its initial graph. In the five-node case the vectors add up to
  // (1.25, 2.25); the dot products of that sum with nodes 1, 2 and 3 are 2.25, 2.3125 and 2.0625,
  // and the expected entry point is the highest, node 2.
  for (const Case& c : cases) {
    const auto g = vamana::build(c.vectors, params(c.r, 0)).value();
    EXPECT_EQ(g.adjacency, c.adjacency);
    EXPECT_EQ(g.entry_point, c.entry_point);
    EXPECT_EQ(g.vectors, c.vectors);
  }
}

// 24 vectors of 3 components, exact in binary (vamana_reference.py).
Vectors reference_vectors() {
  // Components are multiples of 1/128, so products are multiples of 1/16384. A sum of three such
  // products stays below 3 in size and fits in 16 bits, well within a float's 24. Dot products are
  // therefore exact in whatever order the terms are added, and the pinned lists do not depend on
  // rounding.
  return {{-0.7421875f, -0.609375f, 0.0625f},    {0.109375f, -0.3203125f, 0.6015625f},
          {0.1328125f, -0.8515625f, -0.546875f}, {-0.59375f, 0.03125f, -0.2890625f},
          {-0.4375f, -0.703125f, 0.515625f},     {0.7265625f, -0.8359375f, 0.8046875f},
          {-0.734375f, -0.2578125f, 0.2265625f}, {0.5703125f, -0.328125f, 0.8671875f},
          {0.703125f, 0.6640625f, -0.421875f},   {0.09375f, -0.28125f, 0.6640625f},
          {-0.3359375f, 0.8671875f, -0.953125f}, {-0.1796875f, 0.9765625f, 0.5078125f},
          {0.3046875f, 0.109375f, 0.1796875f},   {0.1328125f, 0.0390625f, 0.140625f},
          {-0.703125f, -0.953125f, -0.6953125f}, {-0.03125f, 0.296875f, 0.0078125f},
          {-0.15625f, 0.71875f, -0.75f},         {0.34375f, 0.3359375f, 0.9609375f},
          {0.7265625f, 0.4921875f, 0.96875f},    {0.9296875f, -0.21875f, 0.734375f},
          {-0.1171875f, -0.5859375f, 0.390625f}, {0.8203125f, 0.484375f, 0.3828125f},
          {-0.1953125f, 0.2890625f, 0.328125f},  {-0.7890625f, -0.6640625f, -0.03125f}};
}

TEST(VamanaBuild, ReferenceGraphsWithRefinement) {
  // 24 vectors of 3 components, exact in binary; graphs printed by
  // vamana_reference.py (l_build 6, alpha 1.2, zero seed).
  const Vectors v = reference_vectors();
  struct Case {
    uint32_t r;
    uint32_t passes;
    Adjacency adjacency;
  };
  // The two cases also differ in their alpha schedule. A single pass prunes with 1.2 straight
  // away, while two passes prune with 1.0 first and 1.2 second, as the step-by-step refinement
  // test spells out.
  const Case cases[] = {
      {3, 1, {{14, 4, 6},   {5, 0, 13},  {14, 5, 8},   {14, 10, 12}, {23, 5, 20}, {19, 7, 9},  {23, 3, 9}, {5, 18, 17},
              {10, 21, 15}, {5, 6, 22},  {16, 8, 3},   {18, 22, 10}, {21, 9, 13}, {19, 8, 6},  {23, 2, 0}, {11, 8, 3},
              {10, 11, 15}, {18, 7, 11}, {17, 19, 21}, {5, 18, 13},  {5, 4, 2},   {18, 8, 12}, {11, 6, 9}, {14, 4, 6}}},
      {4, 2, {{14, 4, 6, 22},   {5, 0, 13, 22},   {14, 5, 8, 23},  {14, 10, 22, 13}, {23, 5, 20, 22},  {19, 7, 9, 1},
              {23, 3, 9, 22},   {5, 18, 13, 6},   {10, 21, 15, 2}, {5, 6, 22, 13},   {16, 8, 3, 11},   {18, 22, 10, 15},
              {18, 6, 19, 21},  {18, 20, 15, 19}, {23, 2, 0, 3},   {11, 8, 3, 13},   {10, 11, 15, 14}, {18, 9, 1, 22},
              {17, 19, 21, 11}, {5, 18, 12, 13},  {5, 4, 13, 22},  {18, 8, 12, 13},  {11, 6, 9, 13},   {14, 4, 6, 13}}},
  };
  for (const Case& c : cases) {
    const auto g = vamana::build(v, params(c.r, c.passes, 1.2f, 6)).value();
    EXPECT_EQ(g.adjacency, c.adjacency) << "r " << c.r << ", passes " << c.passes;
    // The entry point is the same for both cases because it follows from the vectors, not from r
    // or the number of passes.
    EXPECT_EQ(g.entry_point, 5u);
  }
}

// vamana_reference.py's test data: exact binary fractions from an LCG.
Vectors reference_data(size_t n, size_t dim, uint64_t seed) {
  Vectors out(n, std::vector<float>(dim));
  uint64_t x = seed;
  for (auto& v : out) {
    for (float& c : v) {
      // x stays below 2^31 and so does the multiplier, so the product is below 2^62 and cannot
      // overflow 64 bits.
      x = (x * 1103515245 + 12345) % (uint64_t{1} << 31);
      // The shift drops the low bits, which repeat with short periods in a generator modulo a
      // power of two. The rest is mapped to -128..128 and divided by 128. With seed 11 the first x
      // is 1401261800, shifted 5473678, modulo 257 it is 92, and the component is -36/128 =
      // -0.28125.
      c = static_cast<float>((static_cast<int>((x >> 8) % 257) - 128) / 128.0);
    }
  }
  return out;
}

// FNV-1a 64 over every list: its length, then its ids, each as 4
// little-endian bytes.
uint64_t adjacency_digest(const Adjacency& adjacency) {
  uint64_t h = 0xcbf29ce484222325u;
  const auto add = [&h](uint32_t x) {
    // Bytes are taken out by shifting, so the digest does not depend on the byte order of the
    // host.
    for (int k = 0; k < 4; ++k) h = (h ^ ((x >> (8 * k)) & 0xff)) * 0x100000001b3u;
  };
  for (const auto& list : adjacency) {
    // Hashing the length first separates lists that would otherwise run together: {{1}, {2}} and
    // {{1, 2}, {}} hold the same ids in the same order and would share a digest without it.
    add(static_cast<uint32_t>(list.size()));
    for (const uint32_t x : list) add(x);
  }
  return h;
}

TEST(VamanaBuild, LargerReferenceGraphOnEveryKernelWidth) {
  // Candidate lists long enough to be ordered in parts and to fill whole
  // blocks, rows longer than a tile: the digest and entry point printed by
  // vamana_reference.py ("large"), whatever the kernels' width.
  const Vectors v = reference_data(300, 20, 11);
  // The kernel choice stays in force after this test, so the old one is kept and restored after
  // the loop.
  const auto previous = spatial_math::kernel_isa();
  for (const auto isa : {spatial_math::KernelIsa::Scalar, spatial_math::KernelIsa::Generic,
                         spatial_math::KernelIsa::Avx2, spatial_math::KernelIsa::Avx512}) {
    // set_kernel_isa returns the choice now in force. If that is not the one asked for, the width
    // cannot be used here and is skipped, so it is not tested a second time under another width's
    // name.
    if (spatial_math::set_kernel_isa(isa) != isa) continue;
    const auto g = vamana::build(v, params(8, 2, 1.2f, 24)).value();
    EXPECT_EQ(g.entry_point, 22u) << static_cast<int>(isa);
    EXPECT_EQ(adjacency_digest(g.adjacency), 0xbc0f17e73fb47c5du) << static_cast<int>(isa);
    expect_graph_invariants(g);
  }
  spatial_math::set_kernel_isa(previous);
}

TEST(VamanaBuild, SmallGraphs) {
  const auto one = vamana::build({{0.6f, 0.8f}}, params(4, 2)).value();
  // One node gives one list, and that list is empty; the adjacency itself must not be empty, since
  // lists are indexed by node id.
  EXPECT_EQ(one.adjacency, Adjacency{{}});
  EXPECT_EQ(one.entry_point, 0u);
  const auto two = vamana::build({{1, 0}, {0, 1}}, params(1, 2)).value();
  EXPECT_EQ(two.adjacency, (Adjacency{{1}, {0}}));

  // build_passes 0 with n ≥ r + 1: exactly r distinct neighbours each.
  const auto initial = vamana::build(random_unit_vectors(40, 4, 1), params(5, 0)).value();
  for (const auto& list : initial.adjacency) EXPECT_EQ(list.size(), 5u);
  expect_graph_invariants(initial);
}

TEST(VamanaBuild, RefusalsInOrder) {
  // Comparisons with NaN are false, so a check written as alpha < 1 would let NaN through. The
  // "alpha NaN" case needs a check that fails unless alpha is known to be at least 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Vectors vectors;
    VamanaBuildParams params;
    std::string text;
  };
  const std::string ge = "\xe2\x89\xa5";
  // Several cases carry more than one fault, and the text shows which check runs first: emptiness,
  // r, alpha, lengths, then finite components. In "length before finiteness" vector 1 holds a NaN,
  // yet vector 2 is reported, so the lengths of the whole input are checked before any component
  // is looked at.
  const Case cases[] = {
      {"empty", {}, params(0, 2, 0.5f), "invalid Vamana inputs: vectors slice is empty"},
      {"r 0 before lengths", {{1, 0}, {1}}, params(0, 2, 0.5f), "Vamana params.r must be " + ge + " 1"},
      {"alpha 0.5", {{1, 0}, {1}}, params(2, 2, 0.5f), "Vamana params.alpha must be " + ge + " 1.0; got 0.5"},
      {"alpha NaN", {{1, 0}}, params(2, 2, nan), "Vamana params.alpha must be " + ge + " 1.0; got NaN"},
      {"lengths 4 4 3",
       {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1}},
       params(2, 2),
       "invalid Vamana inputs: vector 2 dim 3 != first-vector dim 4"},
      {"length before finiteness",
       {{1, 0}, {nan, 0}, {1}},
       params(2, 2),
       "invalid Vamana inputs: vector 2 dim 1 != first-vector dim 2"},
      {"NaN component",
       {{1, 0}, {0, 1}, {0, nan}},
       params(2, 2),
       "invalid Vamana inputs: vector 2 has a NaN or infinite component"},
      {"infinite component",
       {{-inf, 0}, {0, 1}},
       params(2, 2),
       "invalid Vamana inputs: vector 0 has a NaN or infinite component"},
  };
  for (const Case& c : cases) {
    const auto got = vamana::build(c.vectors, c.params);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().display(), c.text) << c.name;
  }
}

TEST(VamanaBuild, DeterministicAndSearchable) {
  const Vectors data = random_unit_vectors(400, 8, 7);
  const auto a = vamana::build(data, params(12, 2, 1.2f, 40)).value();
  const auto b = vamana::build(data, params(12, 2, 1.2f, 40)).value();
  EXPECT_EQ(a, b);
  expect_graph_invariants(a);
  EXPECT_EQ(unreachable(a), std::vector<uint32_t>{});

  // With zero passes the two builds differ in nothing but the seed, so the comparison shows that
  // even its last byte reaches the initial graph. Refinement might otherwise hide or cause a
  // difference.
  VamanaBuildParams other = params(12, 0);
  other.build_seed[31] = 1;
  EXPECT_NE(vamana::build(data, other)->adjacency, vamana::build(data, params(12, 0))->adjacency);

  // The graph finds the true nearest neighbours of fresh queries.
  const Vectors queries = random_unit_vectors(40, 8, 8);
  size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, uint32_t>> exact;
    // The similarity is negated so that an ascending sort puts the most similar node first. The id
    // in the pair makes the lower id win a tie.
    for (uint32_t i = 0; i < data.size(); ++i) exact.emplace_back(-vamana::similarity(data[i], q), i);
    std::sort(exact.begin(), exact.end());
    const auto visited = vamana::greedy_search(a.vectors, a.adjacency, a.entry_point, q, 40);
    const std::set<uint32_t> seen(visited.begin(), visited.end());
    // A query adds at most 10, one for each of its ten true nearest nodes that the search scored.
    for (size_t k = 0; k < 10; ++k) found += seen.count(exact[k].second);
  }
  // 40 queries with 10 neighbours make 400 possible hits, and the threshold is 40 * 10 * 95 / 100
  // = 380. The division must stay last, as 95 / 100 alone is 0 in integers.
  EXPECT_GE(found, queries.size() * 10 * 95 / 100);
}

TEST(VamanaBuild, HugeComponentsGiveNaNDistancesYetAFixedGraph) {
  // Finite inputs whose products overflow: inf + -inf makes NaN similarities.
  Vectors data = random_unit_vectors(60, 2, 3);
  // 3e38 is below the largest float, about 3.4e38, so the inputs pass the finiteness check. Its
  // square overflows: nodes 5 and 9 give inf + -inf, which is NaN.
  data[5] = {3e38f, 3e38f};
  data[9] = {3e38f, -3e38f};
  data[11] = {-3e38f, 3e38f};
  const auto a = vamana::build(data, params(4, 2, 1.2f, 16));
  ASSERT_TRUE(a.has_value());
  expect_graph_invariants(*a);
  // Sorting on plain float comparison has no defined result once NaN is present, so equal graphs
  // need an order that ranks NaN too. The comparison of the graphs can succeed because the stored
  // vectors are finite and hold no NaN themselves.
  EXPECT_EQ(*a, vamana::build(data, params(4, 2, 1.2f, 16)).value());
}

TEST(VamanaPrimitives, RobustPrune) {
  // p on the x axis, every candidate clustered around the y axis: the alpha
  // rule keeps the closest one, the fill completes the list in distance order.
  Vectors v = {{1, 0}};
  // Node i has similarity 0.01 * i with p, so node 10 is the closest and node 1 the farthest.
  for (int i = 1; i <= 10; ++i) {
    const float y = 1.0f, x = 0.01f * static_cast<float>(i);
    v.push_back({x, y});
  }
  // The ids are shuffled, so the expected {10, 9, 8, 7} appears only if the prune orders the
  // candidates itself. In the next check two candidates for four places both come back, still
  // closest first.
  const std::vector<uint32_t> all = {3, 1, 4, 10, 5, 9, 2, 6, 8, 7};
  EXPECT_EQ(vamana::robust_prune(v, 0, all, 4, 1.2f), (std::vector<uint32_t>{10, 9, 8, 7}));
  EXPECT_EQ(vamana::robust_prune(v, 0, {2, 6}, 4, 1.2f), (std::vector<uint32_t>{6, 2}));
  EXPECT_EQ(vamana::robust_prune(v, 0, {}, 4, 1.2f), std::vector<uint32_t>{});

  // Equal distances: ascending ids, in the selection and in the fill.
  const Vectors same = {{1, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
  EXPECT_EQ(vamana::robust_prune(same, 0, {4, 3, 2, 1}, 3, 1.0f), (std::vector<uint32_t>{1, 2, 3}));

  // NaN distances sort after every number whatever the input order.
  const Vectors huge = {{3e38f, 3e38f}, {3e38f, -3e38f}, {1, 0}, {0, 1}};
  // Nodes 2 and 3 both have similarity 3e38 with node 0, so their ids decide. Node 1 gives inf -
  // inf, which is NaN, and goes last.
  const std::vector<uint32_t> want = {2, 3, 1};
  EXPECT_EQ(vamana::robust_prune(huge, 0, {1, 2, 3}, 3, 1.0f), want);
  EXPECT_EQ(vamana::robust_prune(huge, 0, {3, 1, 2}, 3, 1.0f), want);
  EXPECT_EQ(vamana::robust_prune(huge, 0, {2, 3, 1}, 3, 1.0f), want);
}

TEST(VamanaPrimitives, GreedySearchVisitsWhatItScored) {
  const Vectors v = {{1, 0}, {0, 1}, {0.5f, 0.75f}, {0.75f, 0.5f}};
  // The links form a one-way chain 0, 1, 2, 3, so node 3 is found only after the three before it
  // have been expanded. The result lists scored nodes, not just expanded ones: with L 0, node 1 is
  // returned although its own list is not followed.
  const Adjacency adj = {{1}, {2}, {3}, {}};
  // L 0: only the start is expanded.
  EXPECT_EQ(vamana::greedy_search(v, adj, 0, v[3], 0), (std::vector<uint32_t>{0, 1}));
  const auto all = vamana::greedy_search(v, adj, 0, v[3], 4);
  // Compared as sets, because the order of the visited ids is not what is being checked here.
  EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()), (std::set<uint32_t>{0, 1, 2, 3}));
}

TEST(VamanaInsert, ReferenceGrowthAndConsolidation) {
  // A graph of the first 16 reference vectors, the other 8 inserted in
  // order, then consolidation around {2, 5, 11} of every node listing one
  // of them; lists printed by vamana_reference.py.
  const Vectors v = reference_vectors();
  auto g = vamana::build(Vectors(v.begin(), v.begin() + 16), params(4, 2, 1.2f, 6)).value();
  // insert returns the new node's id, which is the node count before the call, so ids continue
  // without gaps.
  for (size_t i = 16; i < v.size(); ++i) ASSERT_EQ(vamana::insert(g, v[i]).value(), i);
  const Adjacency inserted = {{14, 4, 6, 8},  {5, 0, 13, 11},   {14, 5, 8, 0},    {14, 10, 22, 0},  {23, 5, 20, 11},
                              {19, 7, 9, 1},  {23, 3, 9, 11},   {5, 18, 13, 17},  {10, 21, 15, 11}, {5, 6, 13, 11},
                              {16, 8, 3, 11}, {18, 22, 10, 15}, {18, 15, 19, 21}, {19, 22, 23, 17}, {23, 2, 0, 3},
                              {11, 8, 3, 13}, {15, 10, 11, 14}, {18, 13, 7, 11},  {17, 19, 21, 12}, {4, 5, 7, 8},
                              {6, 5, 4, 13},  {12, 13, 17, 18}, {6, 9, 17, 11},   {0, 4, 7, 14}};
  EXPECT_EQ(g.adjacency, inserted);
  // A build over all 24 vectors picks node 5, as the reference test above shows. The grown graph
  // has a different entry point, so growing and rebuilding are not interchangeable.
  EXPECT_EQ(g.entry_point, 4u);

  const std::vector<uint32_t> deleted = {2, 5, 11};
  // Node 2 is in both lists. Being deleted wins: its list below ends up empty instead of being
  // repaired.
  const std::vector<uint32_t> ids = {1, 2, 4, 6, 7, 8, 9, 10, 14, 15, 16, 17, 19, 20, 22};
  ASSERT_TRUE(vamana::consolidate(g, ids, deleted).has_value());
  // A repaired list is pruned afresh, not just patched. Node 1 goes from {5, 0, 13, 11} to {7, 4,
  // 13, 22} and loses 0, which was not deleted. Nodes outside ids that list no deleted node, such
  // as 0, 3 and 12, keep their lists unchanged.
  const Adjacency consolidated = {{14, 4, 6, 8},    {7, 4, 13, 22},   {},
                                  {14, 10, 22, 0},  {23, 20, 9, 1},   {},
                                  {23, 3, 9, 22},   {19, 9, 1, 20},   {10, 21, 15, 13},
                                  {7, 4, 22, 13},   {16, 8, 3, 15},   {},
                                  {18, 15, 19, 21}, {19, 22, 23, 17}, {23, 0, 3, 20},
                                  {10, 18, 20, 16}, {10, 15, 22, 14}, {18, 22, 13, 20},
                                  {17, 19, 21, 12}, {18, 7, 12, 13},  {4, 7, 23, 0},
                                  {12, 13, 17, 18}, {17, 6, 15, 18},  {0, 4, 7, 14}};
  EXPECT_EQ(g.adjacency, consolidated);
  // Node 4 is not among the deleted, so it stays the entry point.
  EXPECT_EQ(g.entry_point, 4u);
}

TEST(VamanaInsert, OneNodeGraph) {
  auto g = vamana::build({{1, 0}}, params(3, 2)).value();
  EXPECT_EQ(vamana::insert(g, {0, 1}).value(), 1u);
  EXPECT_EQ(g.adjacency, (Adjacency{{1}, {0}}));
  EXPECT_EQ(g.entry_point, 0u);
}

TEST(VamanaInsert, Refusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto base = vamana::build({{1, 0}, {0, 1}}, params(2, 2)).value();
  // This graph has valid parameters but no vectors, so there is neither a dimension to match nor
  // an entry point to search from.
  VamanaGraph empty;
  empty.params = params(2, 2);
  struct Case {
    const char* name;
    VamanaGraph graph;
    std::vector<float> v;
  };
  const Case cases[] = {
      {"NaN", base, {nan, 1}},
      {"infinite", base, {std::numeric_limits<float>::infinity(), 1}},
      {"wrong length", base, {1, 0, 0}},
      {"empty graph", empty, {1, 0}},
  };
  for (const Case& c : cases) {
    VamanaGraph g = c.graph;
    const auto got = vamana::insert(g, c.v);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().display(), "invalid Vamana inputs: invalid incremental vector") << c.name;
    // A refused insertion must leave the graph exactly as it was, so the checks have to come
    // before the vector or a list is added.
    EXPECT_EQ(g, c.graph) << c.name;
  }
  VamanaGraph g = base;
  // A zero vector is finite and has the right length, so it is accepted; insertion does not ask
  // for unit length.
  EXPECT_EQ(vamana::insert(g, {0, 0}).value(), 2u);
}

TEST(VamanaInsert, KeepsEveryNodeReachableAndRepeats) {
  const Vectors data = random_unit_vectors(260, 6, 11);
  const Vectors first(data.begin(), data.begin() + 60);
  auto a = vamana::build(first, params(8, 2, 1.2f, 24)).value();
  // The copy is taken before any insertion, so both graphs start equal and go through the same 200
  // insertions.
  auto b = a;
  for (size_t i = 60; i < data.size(); ++i) {
    ASSERT_EQ(vamana::insert(a, data[i]).value(), i);
    ASSERT_EQ(vamana::insert(b, data[i]).value(), i);
  }
  EXPECT_EQ(a, b);
  expect_graph_invariants(a);
  EXPECT_EQ(unreachable(a), std::vector<uint32_t>{});
}

TEST(VamanaInsert, GrowsALargerGraphToItsPinnedLists) {
  // 150 nodes inserted into a 600-node graph, wide enough for searches of
  // many candidates and prunes that reject: the lists, as an FNV-1a digest,
  // are those the plain formulation gives (search, then prune the visited
  // ids sorted, each neighbour's list re-pruned with the new id).
  const Vectors data = random_unit_vectors(750, 12, 29);
  auto g = vamana::build(Vectors(data.begin(), data.begin() + 600), params(12, 2, 1.2f, 40)).value();
  for (size_t i = 600; i < data.size(); ++i) ASSERT_EQ(vamana::insert(g, data[i]).value(), i);
  uint64_t digest = 0xcbf29ce484222325ull;
  // Values are mixed in as 8 bytes, where adjacency_digest uses 4, and the entry point is added at
  // the end. The two digests differ for the same graph, so a pinned value from one cannot be
  // checked with the other.
  const auto mix = [&digest](uint64_t x) {
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((x >> (8 * b)) & 0xff)) * 0x100000001b3ull;
  };
  for (const auto& list : g.adjacency) {
    mix(list.size());
    for (const uint32_t x : list) mix(x);
  }
  mix(g.entry_point);
  EXPECT_EQ(digest, 0x2db4a18ce167c4fdull) << std::hex << digest;
  expect_graph_invariants(g);
}

TEST(VamanaInsert, UnlinkedNewNodeHangsOffTheEntryPoint) {
  // Node 3's only neighbour keeps its list, so no list takes node 3: it
  // replaces the last id of the entry point's full list, and that id moves
  // to node 3's list in place of its last one.
  VamanaGraph g;
  g.params = params(1, 2, 1.0f, 4);
  g.vectors = {{1, 0}, {0, 1}, {0, 1}};
  g.adjacency = {{2}, {2}, {1}};
  g.entry_point = 0;
  // The search visits 0, 2 and 1. Nodes 1 and 2 tie at similarity 0, so node 3 picks node 1, whose
  // list keeps node 2 at similarity 1. Node 3's list is then {1}. With r 1 the entry point's list
  // {2} is full, so 3 replaces 2 there and 2 replaces 1 in node 3's list. The path becomes 0, 3,
  // 2, 1.
  EXPECT_EQ(vamana::insert(g, {-1, 0}).value(), 3u);
  EXPECT_EQ(g.adjacency[0], std::vector<uint32_t>{3});
  EXPECT_EQ(g.adjacency[3], std::vector<uint32_t>{2});
  EXPECT_EQ(unreachable(g), std::vector<uint32_t>{});
}

// One insertion spelled out with the two public primitives, step by step:
// search, prune the visited ids, re-prune each new neighbour's list with the
// new id, hand the dropped edges to the new node, link it from the entry
// point when nothing else does.
uint32_t insert_step_by_step(VamanaGraph& g, const std::vector<float>& v) {
  const uint32_t n = static_cast<uint32_t>(g.vectors.size());
  const uint32_t r = g.params.r;
  const float alpha = g.params.alpha;
  // The search runs before the new node is added, so n cannot turn up among its own candidates.
  // The vector must then be stored before the prune, which reads it by id.
  std::vector<uint32_t> visited = vamana::greedy_search(g.vectors, g.adjacency, g.entry_point, v, g.params.l_build);
  g.vectors.push_back(v);
  g.adjacency.emplace_back();
  std::sort(visited.begin(), visited.end());
  const std::vector<uint32_t> pruned = vamana::robust_prune(g.vectors, n, visited, r, alpha);
  const auto has = [](const std::vector<uint32_t>& list, uint32_t x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  };
  std::vector<uint32_t> dropped;
  for (const uint32_t w : pruned) {
    // A copy, because the list is overwritten a few lines below and the old ids are still needed
    // to see which were dropped.
    const std::vector<uint32_t> old = g.adjacency[w];
    std::vector<uint32_t> candidates = old;
    candidates.push_back(n);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    g.adjacency[w] = vamana::robust_prune(g.vectors, w, candidates, r, alpha);
    // A full list of r ids plus n makes r + 1 candidates for r places, so it gives up at most one
    // old id. If r was lowered in between, a longer list can give up several, and the dropped ids
    // may then outnumber r.
    for (const uint32_t x : old) {
      if (!has(g.adjacency[w], x)) dropped.push_back(x);
    }
  }
  // Two neighbours can drop the same id. Sorting and removing repeats leaves it once and fixes the
  // order, which matters because lists are compared id by id.
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  // Places left over go to the new node's own pruned neighbours in prune order, skipping those
  // already taken.
  for (const uint32_t x : pruned) {
    if (dropped.size() < r && !has(dropped, x)) dropped.push_back(x);
  }
  g.adjacency[n] = dropped;
  bool linked = false;
  for (uint32_t k = 0; k < n; ++k) linked = linked || has(g.adjacency[k], n);
  if (!linked) {
    auto& entry = g.adjacency[g.entry_point];
    if (entry.size() < r) {
      entry.push_back(n);
    } else {
      // r is at least 1, so a list that is not shorter than r has a last id to read.
      const uint32_t c = entry.back();
      entry.back() = n;
      // The entry point no longer links c, so node n takes it over and c stays one step further
      // along the same path. If n already lists c, nothing has to move. Otherwise a full list
      // first gives up its last id to stay within r.
      if (!has(g.adjacency[n], c)) {
        if (g.adjacency[n].size() >= r) g.adjacency[n].pop_back();
        g.adjacency[n].push_back(c);
      }
    }
  }
  return n;
}

// Vectors whose components are -1, 0 or 1: many candidates lie at exactly
// the same distance, so ties are broken by id throughout.
Vectors tied_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    // With six components of -1, 0 or 1, a dot product is a whole number from -6 to 6. That leaves
    // 13 possible values for hundreds of nodes, so ties are certain.
    for (auto& x : v) x = static_cast<float>(static_cast<int>(gen() % 3) - 1);
    // An all-zero vector would have similarity 0 with every node, so its first component is set to
    // 1.
    if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) v[0] = 1.0f;
  }
  return out;
}

TEST(VamanaBuild, RefinementEqualsItsStepByStepForm) {
  // The build re-prunes an overfull list from what its last prune found;
  // every graph must equal the refinement spelled out with the public
  // primitives from the same initial graph, list for list.
  struct Case {
    const char* name;
    Vectors data;
    uint32_t r;
    uint32_t passes;
    float alpha;
    uint32_t l_build;
  };
  const Case cases[] = {
      {"two passes", random_unit_vectors(400, 10, 73), 10, 2, 1.2f, 30},
      {"one pass", random_unit_vectors(300, 8, 79), 8, 1, 1.3f, 20},
      {"three passes, alpha 1", random_unit_vectors(300, 8, 83), 6, 3, 1.0f, 16},
      {"ties", tied_vectors(400, 6, 89), 8, 2, 1.2f, 24},
      {"large alpha, short lists", random_unit_vectors(300, 6, 97), 3, 2, 2.0f, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VamanaGraph expected = vamana::build(c.data, params(c.r, 0, c.alpha, c.l_build)).value();
    // One factor per pass. With several passes the first uses 1.0 and the rest alpha, so two
    // passes at 1.2 give {1.0, 1.2}; a single pass at 1.3 keeps {1.3}.
    std::vector<float> factors(c.passes, c.alpha);
    if (c.passes > 1) factors[0] = 1.0f;
    for (const float alpha : factors) {
      // Nodes are refined in id order, and each search sees the links changed by the nodes before
      // it. Another order, or working from a snapshot, would give different lists.
      for (uint32_t u = 0; u < expected.vectors.size(); ++u) {
        std::vector<uint32_t> candidates = vamana::greedy_search(expected.vectors, expected.adjacency,
                                                                 expected.entry_point, expected.vectors[u], c.l_build);
        // The search may not have scored some current neighbours. They are added so that they
        // compete in the prune instead of vanishing unseen.
        for (const uint32_t x : expected.adjacency[u]) {
          if (std::find(candidates.begin(), candidates.end(), x) == candidates.end()) candidates.push_back(x);
        }
        // The query is node u's own vector, so the search can visit u itself. Left in, it could
        // become a link from u to u.
        std::erase(candidates, u);
        expected.adjacency[u] = vamana::robust_prune(expected.vectors, u, candidates, c.r, alpha);
        for (const uint32_t w : expected.adjacency[u]) {
          auto& back = expected.adjacency[w];
          if (std::find(back.begin(), back.end(), u) == back.end()) back.push_back(u);
          // A back link may take the list to r + 1 ids, and only then is it pruned back to r.
          // Shorter lists keep the order in which ids were appended.
          if (back.size() > c.r) back = vamana::robust_prune(expected.vectors, w, back, c.r, alpha);
        }
      }
    }
    const VamanaGraph built = vamana::build(c.data, params(c.r, c.passes, c.alpha, c.l_build)).value();
    EXPECT_EQ(built.entry_point, expected.entry_point);
    EXPECT_EQ(built.adjacency, expected.adjacency);
  }
}

TEST(VamanaInsert, AnInserterGivesTheListsOfOneInsertionAtATime) {
  // An inserter carries what each re-pruned list's prune found over to the
  // next re-prune of that list; every graph it grows must equal the one the
  // step-by-step insertions grow, list for list, also when other code
  // rewrites lists between insertions or the parameters change.
  enum class Meddle { None, Consolidate, EditLists, ChangeR };
  struct Case {
    const char* name;
    Vectors data;
    size_t base;
    uint32_t r;
    float alpha;
    uint32_t l_build;
    Meddle meddle;
  };
  // "tiny base" starts from two nodes with r 6, so lists grow for a while before one is full and
  // has to drop an id.
  const Case cases[] = {
      {"wide lists", random_unit_vectors(700, 12, 41), 300, 12, 1.2f, 40, Meddle::None},
      {"alpha 1", random_unit_vectors(400, 8, 43), 150, 8, 1.0f, 24, Meddle::None},
      {"large alpha, short lists", random_unit_vectors(400, 6, 47), 100, 4, 2.0f, 16, Meddle::None},
      {"ties", tied_vectors(500, 6, 53), 150, 10, 1.2f, 30, Meddle::None},
      {"tiny base", random_unit_vectors(200, 5, 59), 2, 6, 1.2f, 12, Meddle::None},
      {"consolidations between", random_unit_vectors(500, 8, 61), 200, 8, 1.2f, 24, Meddle::Consolidate},
      {"lists edited between", random_unit_vectors(500, 8, 67), 200, 8, 1.2f, 24, Meddle::EditLists},
      {"r changed between", random_unit_vectors(500, 8, 71), 200, 8, 1.2f, 24, Meddle::ChangeR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VamanaGraph grown = vamana::build(Vectors(c.data.begin(), c.data.begin() + c.base),
                                      params(c.r, 2, c.alpha, c.l_build))
                            .value();
    VamanaGraph expected = grown;
    // The inserter works on grown itself, not on a copy. The changes made to grown further down
    // therefore happen behind its back, and anything it remembers about a list must not be used
    // once that list has changed.
    vamana::Inserter inserter(grown);
    for (size_t i = c.base; i < c.data.size(); ++i) {
      EXPECT_EQ(inserter.insert(c.data[i]).value(), i);
      EXPECT_EQ(insert_step_by_step(expected, c.data[i]), i);
      if (grown.adjacency != expected.adjacency) {
        ADD_FAILURE() << "the lists differ after node " << i;
        // Later insertions build on the lists that already differ, so going on would only repeat
        // the same failure.
        break;
      }
      // With a base of 200 the first change comes after node 221, since 222 is 6 * 37.
      if ((i + 1) % 37 != 0) continue;
      // Every 37th node, the same change to both graphs.
      for (VamanaGraph* g : {&grown, &expected}) {
        switch (c.meddle) {
          case Meddle::None: break;
          case Meddle::Consolidate: {
            // At node 221 this repairs the lists of nodes 218 and 110 around deleted node 214. The
            // offsets keep the three ids different and inside the graph.
            const std::vector<uint32_t> ids = {static_cast<uint32_t>(i - 3), static_cast<uint32_t>(i / 2)};
            const std::vector<uint32_t> deleted = {static_cast<uint32_t>(i - 7)};
            EXPECT_TRUE(vamana::consolidate(*g, ids, deleted).has_value());
            break;
          }
          case Meddle::EditLists:
            // Reversed lists hold the same ids in another order; a dropped
            // last id leaves a list that no prune made.
            for (size_t k = 0; k < g->adjacency.size(); k += 3) {
              auto& list = g->adjacency[k];
              if (k % 2 == 0) {
                std::reverse(list.begin(), list.end());
              } else if (!list.empty()) {
                list.pop_back();
              }
            }
            break;
          // r switches between 8 and 5, so lists made with 8 places are later pruned to 5, and
          // short ones may grow again.
          case Meddle::ChangeR: g->params.r = g->params.r == c.r ? c.r - 3 : c.r; break;
        }
      }
    }
    EXPECT_EQ(grown, expected);
    // Lists made under the larger r may hold more ids than the last r.
    if (c.meddle != Meddle::ChangeR) expect_graph_invariants(grown);
  }
}

TEST(VamanaConsolidate, RemovesDeletedNodesAndKeepsSurvivorsReachable) {
  const auto built = vamana::build(random_unit_vectors(300, 6, 5), params(8, 2, 1.2f, 24)).value();
  std::vector<uint32_t> deleted;
  // Gives 0, 7, up to 294, which is 43 nodes. The entry point is added as well, so that
  // consolidation has to choose a new one; it may appear twice if it is a multiple of 7.
  for (uint32_t u = 0; u < 300; u += 7) deleted.push_back(u);
  deleted.push_back(built.entry_point);
  std::vector<uint8_t> is_deleted(300, 0);
  for (const uint32_t u : deleted) is_deleted[u] = 1;
  std::vector<uint32_t> ids;
  for (uint32_t u = 0; u < 300; ++u) {
    for (const uint32_t x : built.adjacency[u]) {
      // The break keeps a node with several deleted neighbours from being listed more than once.
      // Deleted nodes can be in ids too, as in the reference test.
      if (is_deleted[x]) {
        ids.push_back(u);
        break;
      }
    }
  }
  auto g = built;
  ASSERT_TRUE(vamana::consolidate(g, ids, deleted).has_value());
  expect_graph_invariants(g, is_deleted);
  for (const uint32_t u : deleted) EXPECT_TRUE(g.adjacency[u].empty());
  // Once the entry point is deleted, the lowest surviving id takes its place. Node 0 is deleted
  // here, so the answer is at least 1.
  uint32_t smallest = 0;
  while (is_deleted[smallest]) ++smallest;
  EXPECT_EQ(g.entry_point, smallest);
  EXPECT_EQ(unreachable(g, is_deleted), std::vector<uint32_t>{});
  // Deleted nodes keep their vectors and their places, so the ids of the survivors do not shift.
  EXPECT_EQ(g.vectors, built.vectors);

  auto again = built;
  ASSERT_TRUE(vamana::consolidate(again, ids, deleted).has_value());
  EXPECT_EQ(again, g);
}

TEST(VamanaConsolidate, RefusalsAndTheRemovalOnlyForm) {
  const auto built = vamana::build(random_unit_vectors(30, 4, 2), params(4, 2, 1.2f, 8)).value();
  const uint32_t n = 30;
  // n is one past the last valid id. It sits once in ids and once in deleted, because both must be
  // checked. A valid id comes before it, so work begun before the check was complete could show up
  // as a changed graph.
  const std::pair<std::vector<uint32_t>, std::vector<uint32_t>> bad[] = {{{1, n}, {}}, {{1}, {2, n}}};
  for (const auto& [ids, deleted] : bad) {
    auto g = built;
    EXPECT_EQ(vamana::consolidate(g, ids, deleted).error().display(),
              "invalid Vamana inputs: consolidation node outside graph");
    EXPECT_EQ(g, built);
  }
  // No ids: lists only lose the deleted ids, in their order.
  auto g = built;
  ASSERT_TRUE(vamana::consolidate(g, {}, std::vector<uint32_t>{3}).has_value());
  for (uint32_t u = 0; u < n; ++u) {
    auto want = built.adjacency[u];
    if (u == 3) {
      want.clear();
    } else {
      // Without ids no list is refilled, so a list may end up shorter than before, with the order
      // of the rest intact.
      std::erase(want, 3u);
    }
    EXPECT_EQ(g.adjacency[u], want);
  }
}

TEST(VamanaStorage, CutsPagesAndNamesTheIndex) {
  const auto graph = vamana::build(random_unit_vectors(600, 4, 9), params(6, 1, 1.2f, 16)).value();
  std::vector<uint64_t> ids(600);
  // Starting at 1000 keeps the stored ids apart from node positions, so mixing up the two would be
  // noticed.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
  struct Case {
    uint32_t page_node_count;
    std::vector<size_t> sizes;
  };
  // 600 nodes at 256 a page make 256 + 256 + 88. A page size above the node count gives one page
  // of 600, without padding.
  const Case cases[] = {{256, {256, 256, 88}}, {600, {600}}, {1, std::vector<size_t>(600, 1)}, {1000, {600}}};
  for (const Case& c : cases) {
    const auto objects =
        vamana::to_storage_objects(graph, "embedding.f32.dim=4", c.page_node_count, ids, std::nullopt, 50, 65536)
            .value();
    // Pages carry the hash of the index object, so the index must be final before its pages are
    // made; a later change to it would leave them pointing to another hash.
    const Multihash address = objects.index.object_hash().value();
    ASSERT_EQ(objects.pages.size(), c.sizes.size());
    uint64_t first = 0;
    for (size_t p = 0; p < objects.pages.size(); ++p) {
      const GraphPage& page = objects.pages[p];
      EXPECT_EQ(page.page_index, p);
      EXPECT_EQ(page.first_node_id, first);
      EXPECT_EQ(page.nodes.size(), c.sizes[p]);
      EXPECT_EQ(page.graph_index_hash, address);
      EXPECT_EQ(page.r, 6u);
      // Four components of 4 bytes each.
      EXPECT_EQ(page.vector_record_bytes, 16u);
      const auto bytes = page.to_bytes().value();
      const GraphPage back = GraphPage::decode_in_graph(bytes, objects.index.graph_layout).value();
      EXPECT_EQ(back, page);
      for (size_t k = 0; k < page.nodes.size(); ++k) {
        const size_t node = first + k;
        // first + k is the node's position in the graph. On page 1 with 256 nodes a page, k 0 is
        // node 256 and its stored id is 1256.
        EXPECT_EQ(page.nodes[k].id, 1000 + node);
        EXPECT_EQ(page.nodes[k].neighbors.size(), graph.adjacency[node].size());
        std::vector<float> v(4);
        // The record is plain bytes, so it is copied into floats rather than read through a cast
        // pointer, which could break alignment and aliasing rules.
        std::memcpy(v.data(), page.nodes[k].vector_record.data(), 16);
        EXPECT_EQ(v, graph.vectors[node]);
      }
      first += page.nodes.size();
    }
  }

  const auto objects = vamana::to_storage_objects(graph, "m", 256, std::nullopt, std::nullopt, 50, 65536).value();
  const GraphIndex& index = objects.index;
  EXPECT_EQ(index.algorithm, "kelvora.vamana-cosine");
  EXPECT_EQ(index.metric, "cosine");
  EXPECT_EQ(index.dim, 4u);
  EXPECT_FALSE(index.embedding_spec_id.has_value());
  const VamanaParams& p = *index.params.vamana();
  EXPECT_EQ(p.version, 1u);
  // The search width comes from the call's argument, while l_build and build_passes come from the
  // parameters stored in the graph.
  EXPECT_EQ(p.l_search, 50u);
  EXPECT_EQ(p.l_build, 16u);
  EXPECT_EQ(p.build_passes, 1u);
  EXPECT_EQ(index.graph_layout.entry_point, graph.entry_point);
  EXPECT_EQ(index.graph_layout.node_count, 600u);
  for (const auto& page : objects.pages) {
    // When no ids are given, nodes are written with id 0, not with their position.
    for (const auto& node : page.nodes) EXPECT_EQ(node.id, 0u);
  }
  // Repeatable to the byte.
  const auto again = vamana::to_storage_objects(graph, "m", 256, std::nullopt, std::nullopt, 50, 65536).value();
  EXPECT_EQ(again.index.to_cbor().value(), index.to_cbor().value());
  for (size_t i = 0; i < again.pages.size(); ++i) {
    EXPECT_EQ(again.pages[i].to_bytes().value(), objects.pages[i].to_bytes().value());
  }
}

TEST(VamanaStorage, Refusals) {
  const auto graph = vamana::build({{1, 0}, {0, 1}}, params(1, 2)).value();
  // Zero nodes a page could never hold the graph, so it is refused rather than divided by or
  // looped on.
  EXPECT_EQ(vamana::to_storage_objects(graph, "m", 0, std::nullopt, std::nullopt, 50, 0).error().display(),
            "invalid Vamana inputs: page_node_count must be at least 1");
  VamanaGraph empty;
  // Both the graph and the page size are invalid here, and the text shows that the empty graph is
  // reported first.
  EXPECT_EQ(vamana::to_storage_objects(empty, "m", 0, std::nullopt, std::nullopt, 50, 0).error().display(),
            "invalid Vamana inputs: empty graph");
}

}  // namespace vamana_test
}  // namespace kelvora
