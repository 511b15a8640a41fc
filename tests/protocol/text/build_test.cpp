/*
 * Builds text indexes from small document sets and checks the terms, postings, lengths and
 * statistics, the encoded bytes with their address, and the split into pages. Whole indexes are
 * encoded and decoded again to show that nothing is lost. Paged ones go further: root and pages
 * are encoded apart, the page addresses are put into the root, and attach_pages joins the decoded
 * parts. Some expected values are exact bytes, so a change of key order or float layout fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/text/text_index.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace build_test {

using test::to_hex;

// Takes the documents by value, so the vector lives until the build call has returned. The fixed
// parameters are k1 1.2, b 0.75 and delta 1.0; delta is stored even when the algorithm is plain
// BM25.
TextIndex build(std::vector<TextDocument> docs, bool positions = false, std::string_view algorithm = "kelvora.bm25") {
  return TextIndex::build(docs, algorithm, positions, 1.2f, 0.75f, 1.0f);
}

TEST(TextIndexBuild, TwoDocumentIndexBytesAndAddress) {
  const TextIndex ix = build({{1, "a b"}, {2, "a"}});
  const auto bytes = ix.to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  // The leading a7 opens a map of seven entries, and an index without pages writes no
  // posting_pages key. Floats are byte strings of four little-endian bytes: three tokens over two
  // documents average 1.5, written as 44 0000c03f.
  EXPECT_EQ(to_hex(*bytes),
            "a769616c676f726974686d6c6b656c766f72612e626d32356c746f6b656e697a65725f6964726b656c766f72612e757466382d"
            "776f72647369706f736974696f6e73f4657374617473a369646f635f636f756e74026c746f74616c5f746f6b656e73036b6176"
            "675f646f635f6c656e440000c03f66706172616d73a46776657273696f6e01626b31449a99993f6162440000403f6564656c74"
            "61440000803f68646f635f6c656e7382820102820201657465726d73828261618282010182020182616281820101");
  EXPECT_EQ(Multihash::hash_bytes(*bytes).to_base32(), "d2sv37z76zbulpmh6iqjbeiu5wpmo7i7lp5qlop47d2mwwtwsiwg4");
}

TEST(TextIndexBuild, PostingsPositionsAndOrder) {
  // Documents out of anchor order, one anchor twice, repeated and
  // multi-byte terms.
  const TextIndex ix = build({{9, "b a b"}, {3, "\u00e9 a"}, {9, "A"}, {5, ""}}, true);
  // Lengths are kept per document, not per anchor: anchor 9 has 3 from "b a b" and then 1 from
  // "A", in the order given. Postings do merge by anchor, so "a" has tf 2 there.
  EXPECT_EQ(ix.doc_lens, (std::vector<DocLen>{{3, 2}, {5, 0}, {9, 3}, {9, 1}}));
  EXPECT_EQ(ix.stats, (TextIndexStats{4, 6, 1.5f}));
  ASSERT_EQ(ix.terms.size(), 3u);
  // Ascending by bytes: "a" < "b" < "é" (0xc3 0xa9).
  EXPECT_EQ(ix.terms[0], (TermEntry{"a", {{3, 1}, {9, 2}}, PositionBlock{{1, 1, 0}, {1, 3}}}));
  // The second list of a PositionBlock holds where each posting's range ends in the first. For "a"
  // above, the ends 1 and 3 give anchor 3 the position 1 and anchor 9 the positions 1 and 0, since
  // counting restarts with each document.
  EXPECT_EQ(ix.terms[1], (TermEntry{"b", {{9, 2}}, PositionBlock{{0, 2}, {2}}}));
  EXPECT_EQ(ix.terms[2], (TermEntry{"\u00e9", {{3, 1}}, PositionBlock{{0}, {1}}}));
  EXPECT_TRUE(ix.positions);
  EXPECT_TRUE(ix.posting_pages.empty());

  const TextIndex plain = build({{9, "b a b"}, {3, "\u00e9 a"}, {9, "A"}, {5, ""}}, false);
  EXPECT_EQ(plain.terms[0], (TermEntry{"a", {{3, 1}, {9, 2}}, std::nullopt}));
}

TEST(TextIndexBuild, RoundTripsThroughBytes) {
  for (const bool positions : {false, true}) {
    const TextIndex ix = build({{1, "the cat sat on the mat"}, {2, "The Dog"}, {3, "ΟΔΟΣ cat"}}, positions);
    const auto bytes = *ix.to_canonical_cbor();
    const auto back = TextIndex::decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, ix);
    EXPECT_EQ(*back->to_canonical_cbor(), bytes);
  }
}

TEST(TextIndexBuild, EmptyAndAlgorithmChoice) {
  const TextIndex empty = build({});
  // With no documents the average is stored as 0.0, not as the NaN that 0/0 would give.
  EXPECT_EQ(empty.stats, (TextIndexStats{0, 0, 0.0f}));
  EXPECT_TRUE(empty.doc_lens.empty());
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.tokenizer_id, "kelvora.utf8-words");
  EXPECT_EQ(empty.params, (TextIndexParams{1, 1.2f, 0.75f, 1.0f}));

  struct Case {
    const char* tag;
    const char* algorithm;
  };
  // The plus variant is chosen for "bm25-plus" alone or after a single namespace, and is stored
  // under the kelvora name. A second dot, other letter case or a missing hyphen gives plain BM25.
  const Case cases[] = {
      {"kelvora.bm25-plus", "kelvora.bm25-plus"}, {"tessal.bm25-plus", "kelvora.bm25-plus"},
      {"bm25-plus", "kelvora.bm25-plus"},         {"x.bm25-plus", "kelvora.bm25-plus"},
      {"bm25plus", "kelvora.bm25"},               {"kelvora.BM25-plus", "kelvora.bm25"},
      {"kelvora.bm25", "kelvora.bm25"},           {"a.b.bm25-plus", "kelvora.bm25"},
  };
  for (const Case& c : cases) EXPECT_EQ(build({{1, "x"}}, false, c.tag).algorithm, c.algorithm) << c.tag;
}

TEST(TextIndexBuild, Paginate) {
  std::vector<std::string> texts;
  std::vector<TextDocument> docs;
  texts.reserve(20000);
  for (int i = 0; i < 20000; ++i) texts.push_back("w" + std::to_string(i));
  // Filled in a second loop, once texts is complete, so no later growth can move a string already
  // handed to a document.
  for (int i = 0; i < 20000; ++i) docs.push_back({static_cast<uint64_t>(i), texts[static_cast<size_t>(i)]});
  const TextIndex ix = TextIndex::build(docs, "kelvora.bm25", true, 1.2f, 0.75f, 1.0f);
  ASSERT_EQ(ix.terms.size(), 20000u);

  struct Case {
    uint64_t page_terms;
    std::vector<size_t> sizes;
  };
  // The last page takes the remainder: 20000 - 2 * 8192 = 3616. A page size above the term count
  // gives one page.
  const Case cases[] = {
      {8192, {8192, 8192, 3616}},
      {20000, {20000}},
      {19999, {19999, 1}},
      {20001, {20000}},
  };
  for (const Case& c : cases) {
    const auto paged = ix.paginate(c.page_terms);
    ASSERT_EQ(paged.pages.size(), c.sizes.size()) << c.page_terms;
    size_t at = 0;
    for (size_t i = 0; i < paged.pages.size(); ++i) {
      const PostingPage& p = paged.pages[i];
      EXPECT_EQ(p.page_index, i);
      EXPECT_TRUE(p.positions);
      ASSERT_EQ(p.terms.size(), c.sizes[i]);
      EXPECT_EQ(p.terms.front(), ix.terms[at]);
      at += p.terms.size();
    }
    EXPECT_TRUE(paged.root.terms.empty());
    EXPECT_TRUE(paged.root.posting_pages.empty());
    EXPECT_EQ(paged.root.doc_lens, ix.doc_lens);
    EXPECT_EQ(paged.root.stats, ix.stats);
    EXPECT_EQ(paged.root.algorithm, ix.algorithm);
  }
  // A page size of 0 acts as 1, giving one page per term.
  EXPECT_EQ(ix.paginate(0).pages.size(), 20000u);
  EXPECT_TRUE(build({}).paginate(8192).pages.empty());

  // Pages written and joined back give the whole index.
  auto paged = ix.paginate(8192);
  std::vector<PostingPage> decoded;
  for (const auto& p : paged.pages) {
    const auto bytes = *p.to_canonical_cbor();
    // paginate leaves the root's address list empty, so the caller adds the addresses, in page
    // order, before encoding the root.
    paged.root.posting_pages.push_back(Multihash::hash_bytes(bytes));
    decoded.push_back(*PostingPage::decode(bytes));
  }
  const TextIndex root = *TextIndex::decode(*paged.root.to_canonical_cbor());
  TextIndex joined = TextIndex::attach_pages(root, std::move(decoded));
  EXPECT_EQ(joined.posting_pages.size(), 3u);
  // The join keeps the three addresses, which the unpaged index never had, so they are cleared
  // before comparing.
  joined.posting_pages.clear();
  EXPECT_EQ(joined, ix);
}

}  // namespace build_test
}  // namespace kelvora
