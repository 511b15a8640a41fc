/*
 * Checks posting pages, the parts a paged text index is split into: their exact bytes, what
 * decoding refuses or lets pass, and how attach_pages joins them to a root. The local helpers
 * assemble CBOR values field by field, so that a case can hold a wrong type or a number out of
 * range that a PostingPage could not express. Refusals are compared as whole error values, which
 * also fixes the order in which fields are checked. The join tests use small roots and one-term
 * pages, and read the result back as a list of term texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/text/text_index.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace posting_page_test {

using test::from_hex;
using test::to_hex;

CborValue text(const char* s) { return CborValue::text(s); }
// The 128-bit parameter takes both -1 and 2^32, the values just outside the range of an unsigned
// 32-bit field.
CborValue integer(__int128 v) { return CborValue::integer(v); }
CborValue arr(CborValue::Array items) { return CborValue::array(std::move(items)); }

std::vector<uint8_t> enc(const CborValue& v) {
  std::vector<uint8_t> out;
  // A failure here is recorded but does not stop the test, so a case may go on with incomplete
  // bytes; look for this message first.
  if (!cbor::encode_value(out, v)) ADD_FAILURE() << "fixture encoding";
  return out;
}

CborValue page_map(CborValue page_index, CborValue positions, CborValue terms) {
  return CborValue::map({{text("page_index"), std::move(page_index)},
                         {text("positions"), std::move(positions)},
                         {text("terms"), std::move(terms)}});
}

TEST(PostingPage, ExamplePageBytes) {
  const PostingPage page{0, false, {{"a", {{5, 1}}, std::nullopt}}};
  const auto bytes = page.to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  // A term is the pair [text, postings] and a posting without positions the pair [anchor, tf], so
  // 82 05 01 at the end is anchor 5 with tf 1.
  EXPECT_EQ(to_hex(*bytes),
            "a36a706167655f696e6465780069706f736974696f6e73f465746572" "6d73818261618182" "0501");
  const auto back = PostingPage::decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, page);
}

TEST(PostingPage, PositionsFollowThePagesFlag) {
  // The ends {0, 2} give anchor 1 the empty range [0, 0) and anchor 2 the range [0, 2), which
  // holds 4 and 7. On the wire each posting carries its own positions as little-endian 32-bit
  // values, 8 bytes (48) for anchor 2, and decoding has to rebuild the ends from those lengths.
  const PostingPage page{3, true, {{"x", {{1, 1}, {2, 2}}, PositionBlock{{4, 7}, {0, 2}}}}};
  const auto bytes = *page.to_canonical_cbor();
  // Posting 1 has an empty range: an empty byte string under the flag.
  EXPECT_NE(to_hex(bytes).find("8182617882830101408302024804000000" "07000000"), std::string::npos);
  const auto back = *PostingPage::decode(bytes);
  EXPECT_EQ(back.page_index, 3u);
  EXPECT_TRUE(back.positions);
  EXPECT_EQ(back.terms, page.terms);
}

TEST(PostingPage, DecodeRefusals) {
  const CborValue one_term = arr({arr({text("a"), arr({arr({integer(5), integer(1)})})})});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TextIndexError expected;
  };
  // Each case breaks one field, except "page_index first", which also has a bad anchor: the
  // page_index error must win, so that field is checked before the terms. 4294967296 is one above
  // the largest 32-bit value and is refused for both page_index and tf. Errors inside terms name
  // the path of the field, not the index of the entry.
  const Case cases[] = {
      {"not a map", enc(arr({})), TextIndexError::not_a_map()},
      {"no page_index", enc(CborValue::map({{text("positions"), CborValue::boolean(false)}, {text("terms"), one_term}})),
       TextIndexError::missing_field("page_index")},
      {"page_index text", enc(page_map(text("0"), CborValue::boolean(false), one_term)),
       TextIndexError::wrong_type("page_index")},
      {"page_index -1", enc(page_map(integer(-1), CborValue::boolean(false), one_term)),
       TextIndexError::out_of_range("page_index")},
      {"page_index 2^32", enc(page_map(integer(4294967296), CborValue::boolean(false), one_term)),
       TextIndexError::out_of_range("page_index")},
      {"posting anchor -1 after page_index",
       enc(page_map(integer(0), CborValue::boolean(false), arr({arr({text("a"), arr({arr({integer(-1), integer(1)})})})}))),
       TextIndexError::out_of_range("terms[].postings[].anchor")},
      {"page_index first",
       enc(page_map(text("0"), CborValue::boolean(false), arr({arr({text("a"), arr({arr({integer(-1), integer(1)})})})}))),
       TextIndexError::wrong_type("page_index")},
      {"posting tf 2^32",
       enc(page_map(integer(0), CborValue::boolean(false), arr({arr({text("a"), arr({arr({integer(1), integer(4294967296)})})})}))),
       TextIndexError::out_of_range("terms[].postings[].tf")},
  };
  for (const Case& c : cases) {
    const auto r = PostingPage::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().display();
  }
  // The example page cut inside its last key: 65 announces five bytes of text and only three
  // follow. The kind and a part of the message are checked, not the whole error.
  const auto truncated = PostingPage::decode(from_hex("a36a706167655f696e6465780069706f736974696f6e73f465746572"));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), TextIndexError::Kind::Cbor);
  EXPECT_NE(truncated.error().display().find("a posting-page CBOR map"), std::string::npos);
}

TEST(PostingPage, LenientDecoding) {
  struct Case {
    const char* name;
    CborValue value;
    bool positions;
    size_t terms;
  };
  // Only page_index is strict. Terms that are not an array count as none, positions that are not a
  // boolean count as false, and a term without postings still counts as a term. In the last case
  // the later page_index holds text, a wrong type by itself, yet decoding must succeed.
  const Case cases[] = {
      {"terms null", page_map(integer(0), CborValue::boolean(false), CborValue::null()), false, 0},
      {"terms integer", page_map(integer(0), CborValue::boolean(true), integer(4)), true, 0},
      {"positions 'yes'", page_map(integer(0), text("yes"), arr({arr({text("a")})})), false, 1},
      {"root keys carried along",
       CborValue::map({{text("page_index"), integer(1)},
                       {text("stats"), CborValue::map({})},
                       {text("page_index"), text("second")}}),
       false, 0},
  };
  for (const Case& c : cases) {
    const auto r = PostingPage::decode(enc(c.value));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->positions, c.positions) << c.name;
    EXPECT_EQ(r->terms.size(), c.terms) << c.name;
  }
}

// The three lengths of 1 agree with the stats of 3 documents, 3 tokens and average 1.0. The
// positions flag is left at its default, which the last join below expects to be false.
TextIndex root_with(std::vector<Multihash> pages, std::vector<TermEntry> own_terms) {
  TextIndex root;
  root.algorithm = "kelvora.bm25";
  root.tokenizer_id = "kelvora.utf8-words";
  root.stats = {3, 3, 1.0f};
  root.doc_lens = {{1, 1}, {2, 1}, {3, 1}};
  root.terms = std::move(own_terms);
  root.posting_pages = std::move(pages);
  return root;
}

PostingPage page_of(uint32_t index, const char* term, bool positions = false) {
  // The single posting names anchor index + 1, so pages 0 to 2 refer to the anchors 1 to 3 that
  // root_with gives lengths for.
  return PostingPage{index, positions, {{term, {{index + 1, 1}}, std::nullopt}}};
}

std::vector<std::string> term_texts(const TextIndex& ix) {
  std::vector<std::string> out;
  for (const auto& t : ix.terms) out.push_back(t.term);
  return out;
}

TEST(PostingPage, AttachPages) {
  // One address serves for all pages, because the joins here are decided by page_index and not by
  // address.
  const Multihash h = Multihash::hash_bytes(ByteView());
  // Pages given as 1, 0, 2 join in page order; the root's own terms go.
  {
    const auto joined = TextIndex::attach_pages(root_with({h, h, h}, {{"own", {{1, 1}}, std::nullopt}}),
                                                {page_of(1, "p1"), page_of(0, "p0"), page_of(2, "p2")});
    EXPECT_EQ(term_texts(joined), (std::vector<std::string>{"p0", "p1", "p2"}));
    EXPECT_EQ(joined.posting_pages.size(), 3u);
    EXPECT_EQ(joined.doc_lens.size(), 3u);
  }
  // Two pages with page_index 0 keep the order given.
  {
    const auto joined = TextIndex::attach_pages(root_with({h, h}, {}), {page_of(0, "second"), page_of(0, "first")});
    EXPECT_EQ(term_texts(joined), (std::vector<std::string>{"second", "first"}));
  }
  // The root's positions flag holds over the pages'.
  {
    const auto joined = TextIndex::attach_pages(root_with({h}, {}), {page_of(0, "x", true)});
    EXPECT_FALSE(joined.positions);
  }
}

TEST(PostingPage, RootOnlyMalformedPagesKeepsItsTerms) {
  TextIndex root = root_with({}, {{"own", {{1, 1}}, std::nullopt}});
  auto bytes = *root.to_canonical_cbor();
  // Re-encode with a posting_pages key of malformed addresses only.
  bytes[0] = 0xa8;
  // The key posting_pages with an array of two byte strings: one of a single byte, and one of 33
  // bytes (58 21) that starts with 1f and is filled up with 32 zeros below. The map header above
  // had to go from seven entries to eight, or the decoder would not read this key as part of the
  // map.
  auto tail = from_hex("6d706f7374696e675f7061676573" "82" "4101" "5821" "1f");
  tail.resize(tail.size() + 32, 0);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const auto decoded = TextIndex::decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // Both entries are dropped without an error. With no address left the root counts as unpaged, so
  // its own terms stay.
  EXPECT_TRUE(decoded->posting_pages.empty());
  EXPECT_EQ(term_texts(*decoded), (std::vector<std::string>{"own"}));
}

}  // namespace posting_page_test
}  // namespace kelvora
