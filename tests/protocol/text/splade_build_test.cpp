/*
 * Checks how SPLADE indexes are built from weighted term vectors and how they are encoded. Each
 * document is an anchor with a view of its entries, so the vectors have to outlive the build, and
 * the fixtures hold both together. The tests then compare the grouped result: terms by ascending
 * id, postings by anchor, and equal anchors in the order of the input. Zero weights leave no
 * posting, while other values are kept bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "protocol/text/splade_index.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace splade_build_test {

using test::to_hex;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// (anchor, [(term, weight), ...]) lists, kept alive for the spans.
struct Docs {
  std::vector<std::vector<SpladeEntry>> vectors;
  std::vector<SpladeDocument> docs;

  // Fill a Docs in place and keep it: a copy would have vectors of its own, but its spans would
  // still view those of the original.
  Docs(std::initializer_list<std::pair<uint64_t, std::vector<SpladeEntry>>> in) {
    vectors.reserve(in.size());
    for (const auto& [anchor, v] : in) {
      // The entries are copied first and the span taken from the copy, because the initializer
      // list's array does not outlive the declaration that uses it.
      vectors.push_back(v);
      docs.push_back({anchor, vectors.back()});
    }
  }
};

TEST(SpladeBuild, WorkedExample) {
  const Docs d = {{5, {{3, 0.5f}, {1, 1.0f}}},
                  {2, {{3, 2.0f}, {9, 0.0f}, {1, -0.0f}}},
                  {5, {{3, 0.25f}, {3, 0.75f}}}};
  const SpladeIndex ix = SpladeIndex::build(d.docs, 256, std::nullopt);
  EXPECT_EQ(ix.algorithm, "kelvora.splade-cosine");
  EXPECT_EQ(ix.doc_count, 3u);
  EXPECT_EQ(ix.max_active_dims, 256u);
  EXPECT_FALSE(ix.encoder_hash.has_value());
  // Term 9 and anchor 2's entry for term 1 are gone, as 0.0 and -0.0 both count as zero. Anchor 5
  // keeps three postings for term 3: 0.5 from the first document, then 0.25 and 0.75 from the
  // third. Nothing is summed, unlike the merged tf of a text index.
  const std::vector<SpladeTerm> expected = {{1, {{5, 1.0f}}}, {3, {{2, 2.0f}, {5, 0.5f}, {5, 0.25f}, {5, 0.75f}}}};
  EXPECT_EQ(ix.terms, expected) << debug_string(ix);

  // Its bytes and address.
  const auto bytes = ix.to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  // The map has four entries (a4), so a missing encoder hash leaves out its key instead of writing
  // null. Weights are little-endian floats in byte strings: 1.0 is 44 0000803f.
  EXPECT_EQ(to_hex(*bytes),
            "a469616c676f726974686d756b656c766f72612e73706c6164652d636f73696e6569646f635f636f756e74036f6d61785f616374"
            "6976655f64696d73190100657465726d73828201818205440000803f820384820244000000408205440000003f8205440000803e"
            "8205440000403f");
  EXPECT_EQ(Multihash::hash_bytes(*bytes).to_base32(), "d2o2qd2ci5gfdieuzbdrj7dij3d674gf4pjepc3y5okzy4f3ggxhq");
  EXPECT_EQ(*SpladeIndex::decode(*bytes), ix);

  // With an encoder hash, which comes last.
  std::vector<uint8_t> raw(Multihash::kLength, 0x11);
  raw[0] = Multihash::kBlake3Tag;
  const SpladeIndex with_hash = SpladeIndex::build(d.docs, 256, *Multihash::from_bytes(raw));
  const auto hashed = *with_hash.to_canonical_cbor();
  EXPECT_EQ(Multihash::hash_bytes(hashed).to_base32(), "dzmd5hrdjpwjalng4imjqmwhkp5nlcod4kyvcn4tgrcrg4qqalf4w");
  EXPECT_EQ(*SpladeIndex::decode(hashed), with_hash);
}

TEST(SpladeBuild, HeaderFieldsAndCounts) {
  std::vector<uint8_t> raw(Multihash::kLength, 0x44);
  raw[0] = Multihash::kBlake3Tag;
  const Multihash enc = *Multihash::from_bytes(raw);
  // doc_count counts documents, not anchors or postings: anchor 1 twice and anchor 7 once make 3,
  // although no entry has a weight that is kept.
  const Docs empty_vectors = {{1, {}}, {1, {{4, 0.0f}, {5, -0.0f}}}, {7, {}}};
  struct Case {
    const char* what;
    std::span<const SpladeDocument> docs;
    uint32_t max_active_dims;
    std::optional<Multihash> enc;
    uint32_t doc_count;
  };
  const Case cases[] = {
      {"no documents", {}, 7, enc, 0},
      {"no documents, no encoder", {}, 0, std::nullopt, 0},
      {"empty and all-zero vectors, repeated anchor", empty_vectors.docs, 4294967295u, enc, 3},
  };
  for (const Case& c : cases) {
    const SpladeIndex ix = SpladeIndex::build(c.docs, c.max_active_dims, c.enc);
    EXPECT_EQ(ix.doc_count, c.doc_count) << c.what;
    EXPECT_EQ(ix.max_active_dims, c.max_active_dims) << c.what;
    EXPECT_EQ(ix.encoder_hash, c.enc) << c.what;
    EXPECT_TRUE(ix.terms.empty()) << c.what;
  }
}

TEST(SpladeBuild, WeightsKeptAsGiven) {
  const float nan = std::bit_cast<float>(0x7fc0beefu);
  const float inf = std::numeric_limits<float>::infinity();
  // Both ends of the 32-bit id range are used. Anchor 3 names term 0 twice, but its -0.0 is
  // dropped, so only the NaN remains beside anchor 1's infinity.
  const Docs d = {{3, {{0, nan}, {4294967295u, -inf}, {0, -0.0f}}}, {1, {{0, inf}, {4294967295u, -1.5f}}}};
  const SpladeIndex ix = SpladeIndex::build(d.docs, 8, std::nullopt);
  ASSERT_EQ(ix.terms.size(), 2u);
  EXPECT_EQ(ix.terms[0].term_id, 0u);
  EXPECT_EQ(ix.terms[1].term_id, 4294967295u);
  ASSERT_EQ(ix.terms[0].postings.size(), 2u);
  EXPECT_EQ(ix.terms[0].postings[0].doc_anchor, 1u);
  EXPECT_EQ(bits(ix.terms[0].postings[0].weight), bits(inf));
  EXPECT_EQ(ix.terms[0].postings[1].doc_anchor, 3u);
  // NaN is unequal to itself, so only the bits can show that it was kept, payload included.
  EXPECT_EQ(bits(ix.terms[0].postings[1].weight), 0x7fc0beefu);
  const std::vector<SpladePosting> last = {{1, -1.5f}, {3, -inf}};
  EXPECT_EQ(ix.terms[1].postings, last);
}

TEST(SpladeBuild, EqualAnchorsKeepDocumentThenEntryOrder) {
  // Sixty documents over ten anchors (descending, interleaved), one term;
  // document i names the term with weight i + 1, the last one twice.
  std::vector<std::vector<SpladeEntry>> vectors;
  std::vector<SpladeDocument> docs;
  vectors.reserve(60);
  for (uint32_t i = 0; i < 60; ++i) {
    vectors.push_back({{42, static_cast<float>(i + 1)}});
    if (i == 59) vectors.back().push_back({42, 100.0f});
    // Bit 40 puts the anchors beyond 32 bits, so an anchor cut to that width would show up. The
    // low part is 9 - i % 10, so document 59 falls on the smallest anchor.
    docs.push_back({uint64_t{1} << 40 | (9 - i % 10), vectors.back()});
  }
  const SpladeIndex ix = SpladeIndex::build(docs, 256, std::nullopt);
  EXPECT_EQ(ix.doc_count, 60u);
  ASSERT_EQ(ix.terms.size(), 1u);
  const auto& p = ix.terms[0].postings;
  ASSERT_EQ(p.size(), 61u);
  std::vector<SpladePosting> expected;
  // Each anchor collects six documents by rising i. For a = 0 those are i = 9, 19, up to 59, with
  // weights 10 to 60, and then the extra 100, making 61 postings in all.
  for (uint64_t a = 0; a < 10; ++a) {
    for (uint32_t i = 0; i < 60; ++i) {
      if (9 - i % 10 != a) continue;
      expected.push_back({uint64_t{1} << 40 | a, static_cast<float>(i + 1)});
      if (i == 59) expected.push_back({uint64_t{1} << 40 | a, 100.0f});
    }
  }
  EXPECT_EQ(p, expected);
}

TEST(SpladeBuild, SparseTermIdsGiveTheSameIndex) {
  // Ids far apart (a hash map) and close together (a table) order alike.
  const Docs far = {{2, {{4000000000u, 1.0f}, {7, 2.0f}}}, {1, {{4000000000u, 3.0f}, {3000000000u, 4.0f}}}};
  // The limit is 1 and both documents have two entries, yet all four postings are expected:
  // max_active_dims is recorded in the index and does not cut the vectors.
  const SpladeIndex ix = SpladeIndex::build(far.docs, 1, std::nullopt);
  const std::vector<SpladeTerm> expected = {
      {7, {{2, 2.0f}}}, {3000000000u, {{1, 4.0f}}}, {4000000000u, {{1, 3.0f}, {2, 1.0f}}}};
  EXPECT_EQ(ix.terms, expected);
}

}  // namespace splade_build_test
}  // namespace kelvora
