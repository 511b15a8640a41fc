/*
 * Checks a full-text index in its CBOR form from both sides: the exact bytes and content address
 * when written, and what the decoder accepts, skips or refuses when it reads. Many decoder
 * fixtures start from base_map, a valid index as a list of key and value pairs; with swaps,
 * removes or appends one key, and enc turns the result into bytes. Other input is given as raw
 * hex. Many refusal cases pin the exact error, which also fixes the order of the decoder's checks.
 * The last tests cover the size estimate, error text and debug text.
 */
#include "protocol/text/text_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace text_index_test {

using test::from_hex;
using test::to_hex;

// The index of two documents, anchor 1 "a b" and anchor 2 "a", BM25 with
// k1 1.2, b 0.75, delta 1.0, without positions.
TextIndex two_documents() {
  TextIndex ix;
  ix.algorithm = "kelvora.bm25";
  ix.tokenizer_id = "kelvora.utf8-words";
  ix.params = {1, 1.2f, 0.75f, 1.0f};
  // Three tokens over two documents give the average of 1.5. The figures agree with doc_lens
  // below, where the lengths 2 and 1 add up to 3.
  ix.stats = {2, 3, 1.5f};
  ix.doc_lens = {{1, 2}, {2, 1}};
  ix.terms = {{"a", {{1, 1}, {2, 1}}, std::nullopt}, {"b", {{1, 1}}, std::nullopt}};
  return ix;
}

// The canonical bytes of two_documents(), so the two have to change together. a7 opens a map of
// seven pairs, since an empty list of posting pages is not written. Floats are four-byte strings,
// lowest byte first: the average 1.5 is 0x3fc00000 and appears as 440000c03f.
constexpr const char* kTwoDocumentsHex =
    "a769616c676f726974686d6c6b656c766f72612e626d32356c746f6b656e697a65725f6964726b656c766f72612e757466382d776f"
    "72647369706f736974696f6e73f4657374617473a369646f635f636f756e74026c746f74616c5f746f6b656e73036b6176675f646f"
    "635f6c656e440000c03f66706172616d73a46776657273696f6e01626b31449a99993f6162440000403f6564656c7461440000803f"
    "68646f635f6c656e7382820102820201657465726d73828261618282010182020182616281820101";
// Base32 of the multihash of those bytes. It depends on content alone, so a change to even one
// byte of the encoding gives the index another address.
constexpr const char* kTwoDocumentsAddress = "d2sv37z76zbulpmh6iqjbeiu5wpmo7i7lp5qlop47d2mwwtwsiwg4";

TEST(TextIndexEncode, TwoDocumentIndexBytesAndAddress) {
  const auto bytes = two_documents().to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(*bytes), kTwoDocumentsHex);
  EXPECT_EQ(Multihash::hash_bytes(*bytes).to_base32(), kTwoDocumentsAddress);
  // The params group as the format pins it: version first, then k1, b, delta.
  EXPECT_NE(to_hex(*bytes).find("a46776657273696f6e01626b31449a99993f6162440000403f6564656c7461440000803f"),
            std::string::npos);

  const auto back = TextIndex::decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, two_documents());
}

TEST(TextIndexEncode, KeyOrderAndPostingPages) {
  TextIndex ix = two_documents();
  const auto inline_bytes = *ix.to_canonical_cbor();
  // Seven pairs without pages. The eighth key appears only once a page is listed, so an index
  // without pages keeps its bytes and its address.
  EXPECT_EQ(inline_bytes[0], 0xa7);
  ix.posting_pages.push_back(Multihash::hash_bytes(ByteView()));
  const auto root = *ix.to_canonical_cbor();
  EXPECT_EQ(root[0], 0xa8);
  // The pages come last, after the terms, as one 33-byte string per page.
  std::vector<uint8_t> tail = from_hex("6d706f7374696e675f7061676573815821");
  // The prefix above is the key of 13 letters (6d), then 81 for one page and 5821 for a string of
  // 33 bytes; the raw multihash completes it.
  const auto& raw = ix.posting_pages[0].raw();
  tail.insert(tail.end(), raw.begin(), raw.end());
  // Guards the subtraction below, which is unsigned and would wrap to a huge offset if the root
  // were shorter than the tail.
  ASSERT_GE(root.size(), tail.size());
  EXPECT_EQ(to_hex(ByteView(root).subspan(root.size() - tail.size())), to_hex(tail));
  EXPECT_EQ(*TextIndex::decode(root), ix);
}

TEST(TextIndexEncode, NonFiniteValuesRefusedInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float avg, k1, b, delta;
    const char* field;
  };
  // Two of the cases hold two bad values, and only the first in checking order is named:
  // avg_doc_len comes before k1, and k1 before delta.
  const Case cases[] = {
      {1.5f, inf, 0.75f, inf, "k1"},   {nan, inf, 0.75f, 1.0f, "avg_doc_len"},
      {1.5f, 1.2f, -inf, 1.0f, "b"},   {1.5f, 1.2f, 0.75f, nan, "delta"},
  };
  for (const Case& c : cases) {
    TextIndex ix = two_documents();
    ix.stats.avg_doc_len = c.avg;
    ix.params = {1, c.k1, c.b, c.delta};
    const auto r = ix.to_canonical_cbor();
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error(), TextIndexError::not_finite(c.field));
  }
}

TEST(TextIndexEncode, PositionRanges) {
  // Posting 7 with tf 2 at positions 0 and 5.
  std::vector<uint8_t> out;
  // The second list of the block holds the end of each posting's run in the first. A run starts
  // where the one before it ended, or at 0, so here the single end 2 gives posting 7 both
  // positions.
  const TermEntry one{"t", {{7, 2}}, PositionBlock{{0, 5}, {2}}};
  ASSERT_TRUE(text_index::write_terms(out, std::span(&one, 1), true));
  // 48 opens a string of eight bytes: each position takes four, lowest byte first, so 5 is written
  // 05000000.
  EXPECT_EQ(to_hex(out), "8182617481" "830702480000000005000000");

  // Empty ranges: an empty byte string with the flag, nothing without it;
  // postings past the offsets are plain pairs.
  const TermEntry t{"x", {{1, 1}, {2, 1}, {3, 1}}, PositionBlock{{9}, {0, 1}}};
  out.clear();
  ASSERT_TRUE(text_index::write_terms(out, std::span(&t, 1), true));
  // Ends 0 and 1 make the first run empty and give 9 to the second posting. The third posting has
  // no end, so it is a pair of anchor and count, 820301. The flag decides only about the empty
  // run, which here becomes 40, an empty byte string.
  EXPECT_EQ(to_hex(out), "818261788383010140" "8302014409000000" "820301");
  out.clear();
  ASSERT_TRUE(text_index::write_terms(out, std::span(&t, 1), false));
  // With the flag off the empty run is left out, but the run that has a position is still written.
  EXPECT_EQ(to_hex(out), "8182617883820101" "8302014409000000" "820301");
}

TEST(TextIndexEncode, BrokenPositionBlockIsRefusedNotReadPastItsEnd) {
  // In past-end the second run would go from 1 to 3 in a list of one position; in decreasing it
  // would go from 2 back to 1.
  const TermEntry cases[] = {
      {"past-end", {{1, 1}, {2, 1}}, PositionBlock{{4}, {1, 3}}},
      {"decreasing", {{1, 1}, {2, 1}}, PositionBlock{{4, 5}, {2, 1}}},
  };
  for (const TermEntry& t : cases) {
    std::vector<uint8_t> out;
    const auto r = text_index::write_terms(out, std::span(&t, 1), true);
    ASSERT_FALSE(r.has_value()) << t.term;
    EXPECT_EQ(r.error().kind(), TextIndexError::Kind::Cbor);
    // The same block has to fail through the whole index as well. two_documents() leaves positions
    // false, so the refusal does not depend on that flag.
    TextIndex ix = two_documents();
    ix.terms = {t};
    EXPECT_FALSE(ix.to_canonical_cbor().has_value()) << t.term;
  }
}

// --- decoding ---------------------------------------------------------------

CborValue text(const char* s) { return CborValue::text(s); }
// Takes 128 bits, which lets fixtures hold values outside the 64-bit range, such as the 2^64 used
// as a posting anchor.
CborValue integer(__int128 v) { return CborValue::integer(v); }
// The index stores its floats as four-byte strings, not as CBOR floats. 1.5f becomes 00 00 c0 3f.
CborValue f32(float v) {
  std::vector<uint8_t> b(4);
  store_le<uint32_t>(b.data(), std::bit_cast<uint32_t>(v));
  return CborValue::bytes(std::move(b));
}
CborValue arr(CborValue::Array items) { return CborValue::array(std::move(items)); }

CborValue::Map stats_map() {
  return {{text("doc_count"), integer(2)}, {text("total_tokens"), integer(3)}, {text("avg_doc_len"), f32(1.5f)}};
}
CborValue::Map params_map() {
  return {{text("version"), integer(1)}, {text("k1"), f32(1.2f)}, {text("b"), f32(0.75f)}, {text("delta"), f32(1.0f)}};
}

// A valid index map, key by key, for cases to edit.
CborValue::Map base_map() {
  // The figures need not agree with each other: stats speaks of two documents while doc_lens lists
  // one, and the decoder accepts that. A case can therefore change one field without adjusting the
  // rest.
  return {
      {text("algorithm"), text("kelvora.bm25")},
      {text("tokenizer_id"), text("kelvora.utf8-words")},
      {text("positions"), CborValue::boolean(false)},
      {text("stats"), CborValue::map(stats_map())},
      {text("params"), CborValue::map(params_map())},
      {text("doc_lens"), arr({arr({integer(1), integer(2)})})},
      {text("terms"), arr({arr({text("a"), arr({arr({integer(1), integer(1)})})})})},
  };
}

std::vector<uint8_t> enc(const CborValue& v) {
  std::vector<uint8_t> out;
  // ADD_FAILURE does not stop the test, and the fatal ASSERT macros cannot be used in a function
  // that returns a value. Whatever has been written so far is still returned.
  if (!cbor::encode_value(out, v)) ADD_FAILURE() << "fixture encoding";
  return out;
}

// The map with `key`'s value replaced (or removed when `value` is none, or
// appended when absent).
CborValue::Map with(CborValue::Map m, const char* key, std::optional<CborValue> value) {
  // m is a copy, so the caller's map stays as it was and calls can be nested. Only the first pair
  // with the key is changed, which is also the one the decoder uses.
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first == text(key)) {
      if (value) {
        it->second = *value;
      } else {
        // Erasing invalidates the iterator, so the function has to return before the loop advances
        // it.
        m.erase(it);
      }
      return m;
    }
  }
  if (value) m.emplace_back(text(key), *value);
  return m;
}

Result<TextIndex, TextIndexError> decode_map(const CborValue::Map& m) { return TextIndex::decode(enc(CborValue::map(m))); }

TEST(TextIndexDecode, Refusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TextIndexError expected;
  };
  const auto m = base_map();
  // Missing and mistyped fields are told apart: a CBOR float or a string of eight bytes for k1 is
  // a wrong type. With both groups absent, stats is named before params. Integers are not wrapped:
  // doc_count refuses -1 and 2^32, and total_tokens refuses 2^64, written as tag 2 over nine
  // bytes. A range error in doc_lens comes before one in terms, and range errors come before the
  // check for NaN and infinity. Errors inside lists carry a path such as doc_lens[].length.
  const Case cases[] = {
      {"array", enc(arr({integer(1)})), TextIndexError::not_a_map()},
      {"text", enc(text("x")), TextIndexError::not_a_map()},
      {"null", enc(CborValue::null()), TextIndexError::not_a_map()},
      {"undefined", from_hex("f7"), TextIndexError::not_a_map()},
      {"float", from_hex("f93c00"), TextIndexError::not_a_map()},
      {"no stats nor params", enc(CborValue::map(with(with(m, "stats", std::nullopt), "params", std::nullopt))),
       TextIndexError::missing_field("stats")},
      {"stats array", enc(CborValue::map(with(m, "stats", arr({})))), TextIndexError::wrong_type("stats")},
      {"no params", enc(CborValue::map(with(m, "params", std::nullopt))), TextIndexError::missing_field("params")},
      {"params text", enc(CborValue::map(with(m, "params", text("p")))), TextIndexError::wrong_type("params")},
      {"no doc_count", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "doc_count", std::nullopt))))),
       TextIndexError::missing_field("doc_count")},
      {"doc_count text", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "doc_count", text("2")))))),
       TextIndexError::wrong_type("doc_count")},
      {"total_tokens bytes",
       enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "total_tokens", f32(1)))))),
       TextIndexError::wrong_type("total_tokens")},
      {"avg_doc_len float",
       enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "avg_doc_len", CborValue::floating(1.5)))))),
       TextIndexError::wrong_type("avg_doc_len")},
      {"no version", enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "version", std::nullopt))))),
       TextIndexError::missing_field("version")},
      {"k1 float", enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "k1", CborValue::floating(1.2)))))),
       TextIndexError::wrong_type("k1")},
      {"k1 eight bytes",
       enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "k1", CborValue::bytes(std::vector<uint8_t>(8))))))),
       TextIndexError::wrong_type("k1")},
      {"no b", enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "b", std::nullopt))))),
       TextIndexError::missing_field("b")},
      {"no algorithm", enc(CborValue::map(with(m, "algorithm", std::nullopt))), TextIndexError::missing_field("algorithm")},
      {"algorithm bytes", enc(CborValue::map(with(m, "algorithm", CborValue::bytes(std::vector<uint8_t>{1})))),
       TextIndexError::wrong_type("algorithm")},
      {"tokenizer_id int", enc(CborValue::map(with(m, "tokenizer_id", integer(1)))),
       TextIndexError::wrong_type("tokenizer_id")},
      {"doc_count 2^32", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "doc_count", integer(4294967296)))))),
       TextIndexError::out_of_range("doc_count")},
      {"doc_count -1", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "doc_count", integer(-1)))))),
       TextIndexError::out_of_range("doc_count")},
      {"total_tokens -1", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "total_tokens", integer(-1)))))),
       TextIndexError::out_of_range("total_tokens")},
      {"total_tokens bignum 2^64",
       enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "total_tokens",
                                                               CborValue::tag(2, CborValue::bytes(from_hex("010000000000000000")))))))),
       TextIndexError::out_of_range("total_tokens")},
      {"version 2^32", enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "version", integer(4294967296)))))),
       TextIndexError::out_of_range("version")},
      {"doc length 2^32", enc(CborValue::map(with(m, "doc_lens", arr({arr({integer(1), integer(4294967296)})})))),
       TextIndexError::out_of_range("doc_lens[].length")},
      {"doc anchor -1", enc(CborValue::map(with(m, "doc_lens", arr({arr({integer(-1), integer(1)})})))),
       TextIndexError::out_of_range("doc_lens[].anchor")},
      {"posting anchor 2^64",
       enc(CborValue::map(with(m, "terms", arr({arr({text("a"), arr({arr({integer(__int128(1) << 64), integer(1)})})})})))),
       TextIndexError::out_of_range("terms[].postings[].anchor")},
      {"posting tf -1", enc(CborValue::map(with(m, "terms", arr({arr({text("a"), arr({arr({integer(1), integer(-1)})})})})))),
       TextIndexError::out_of_range("terms[].postings[].tf")},
      {"doc anchor before posting tf",
       enc(CborValue::map(with(with(m, "terms", arr({arr({text("a"), arr({arr({integer(1), integer(-1)})})})})), "doc_lens",
                               arr({arr({integer(-1), integer(1)})})))),
       TextIndexError::out_of_range("doc_lens[].anchor")},
      {"ranges before finiteness",
       enc(CborValue::map(with(with(m, "doc_lens", arr({arr({integer(1), integer(-5)})})), "params",
                               CborValue::map(with(params_map(), "k1", f32(nan)))))),
       TextIndexError::out_of_range("doc_lens[].length")},
      {"avg_doc_len NaN", enc(CborValue::map(with(m, "stats", CborValue::map(with(stats_map(), "avg_doc_len", f32(nan)))))),
       TextIndexError::not_finite("avg_doc_len")},
      {"delta infinite",
       enc(CborValue::map(with(m, "params", CborValue::map(with(params_map(), "delta", f32(std::numeric_limits<float>::infinity())))))),
       TextIndexError::not_finite("delta")},
  };
  for (const Case& c : cases) {
    const auto r = TextIndex::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The whole error is compared, so the right kind with the wrong field name fails too.
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().display();
  }
}

TEST(TextIndexDecode, RangeFailureWaitsForEveryField) {
  // doc_lens [1, 2^32] is out of range, but a missing algorithm is reported
  // first.
  const auto m = with(with(base_map(), "doc_lens", arr({arr({integer(1), integer(4294967296)})})), "algorithm", std::nullopt);
  // That a key is absent is known only at the end of the map. The bad length may be met earlier,
  // so it has to be held back until the required fields have been checked.
  EXPECT_EQ(decode_map(m).error(), TextIndexError::missing_field("algorithm"));
}

TEST(TextIndexDecode, ReaderFailures) {
  const auto nested = [](size_t levels) {
    // {"skip": [[[...]]]} with `levels` arrays: the map is level 1.
    std::vector<uint8_t> b = from_hex("a1" "64" "736b6970");
    for (size_t i = 0; i < levels; ++i) b.push_back(0x81);
    b.push_back(0x00);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // These inputs stop the CBOR reader itself, even when the fault lies in a value that would be
  // skipped. The bignum is refused for its 17 bytes although its value is 1. An integer key is
  // refused at the top level, while inside stats it is passed over. Counts and lengths that
  // promise more than the input holds, such as 2^64 - 1 entries followed by a single one, are
  // refused as well.
  const Case cases[] = {
      {"empty input", {}},
      {"truncated map", from_hex("a2" "6161" "01")},
      {"integer key", from_hex("a1" "01" "02")},
      {"257 levels in a skipped value", nested(256)},
      {"invalid UTF-8 in a skipped value", from_hex("a1" "6178" "62c328")},
      {"invalid UTF-8 in a nested key", from_hex("a1" "6178" "a1" "61ff" "00")},
      {"bignum of 17 bytes", from_hex("a1" "6178" "c251" "0000000000000000000000000000000001")},
      {"tag 1", from_hex("a1" "6178" "c1" "00")},
      {"tagged top-level map", from_hex("d9d9f7" "a0")},
      {"simple value 16", from_hex("a1" "6178" "f0")},
      {"stray break", from_hex("a1" "6178" "ff")},
      {"huge doc_lens count", from_hex("a1" "68646f635f6c656e73" "9bffffffffffffffff" "820102")},
      {"huge terms count", from_hex("a1" "657465726d73" "9b00000000ffffffff" "81616101")},
      {"huge posting count", from_hex("a1" "657465726d73" "81" "826161" "9b00000001000000008201")},
      {"huge positions length", from_hex("a1" "657465726d73" "81" "826161" "81" "830101" "5b00000000ffffffff00")},
  };
  for (const Case& c : cases) {
    const auto r = TextIndex::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), TextIndexError::Kind::Cbor) << c.name << ": " << r.error().display();
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(r.error().display().rfind("text-index: cbor: ", 0), 0u) << c.name;
  }
  // 256 levels pass the reader (the map then misses its fields).
  EXPECT_EQ(TextIndex::decode(nested(255)).error(), TextIndexError::missing_field("stats"));
  // A shape failure names the shape being read.
  EXPECT_NE(TextIndex::decode(from_hex("a1" "657465726d73" "81" "826161" "81" "8301")).error().display().find(
                "a posting array"),
            std::string::npos);
}

TEST(TextIndexDecode, LenientReading) {
  const auto m = base_map();
  struct Case {
    const char* name;
    CborValue::Map map;
    std::function<void(const TextIndex&)> check;
  };
  const auto bytes_of = [](std::string_view hex) { return CborValue::bytes(from_hex(hex)); };
  // Loosely read fields fall back to defaults: a missing or mistyped delta reads as 1.0, positions
  // is true only for the boolean true, and doc_lens, terms or posting_pages of another type read
  // as empty. Entries that do not fit are skipped singly; [9, 4, "third", 0] still counts, with
  // its extra items ignored. When the first position bytes come with the second posting, the ends
  // become 0 and 2, so the first posting gets an empty run. Empty strings alone make no block.
  const Case cases[] = {
      {"delta missing", with(m, "params", CborValue::map(with(params_map(), "delta", std::nullopt))),
       [](const TextIndex& ix) { EXPECT_EQ(ix.params.delta, 1.0f); }},
      {"delta text", with(m, "params", CborValue::map(with(params_map(), "delta", text("2")))),
       [](const TextIndex& ix) { EXPECT_EQ(ix.params.delta, 1.0f); }},
      {"version 0", with(m, "params", CborValue::map(with(params_map(), "version", integer(0)))),
       [](const TextIndex& ix) { EXPECT_EQ(ix.params.version, 0u); }},
      {"version 7", with(m, "params", CborValue::map(with(params_map(), "version", integer(7)))),
       [](const TextIndex& ix) { EXPECT_EQ(ix.params.version, 7u); }},
      {"positions 1", with(m, "positions", integer(1)), [](const TextIndex& ix) { EXPECT_FALSE(ix.positions); }},
      {"positions absent", with(m, "positions", std::nullopt), [](const TextIndex& ix) { EXPECT_FALSE(ix.positions); }},
      {"positions true", with(m, "positions", CborValue::boolean(true)),
       [](const TextIndex& ix) { EXPECT_TRUE(ix.positions); }},
      {"doc_lens 17", with(m, "doc_lens", integer(17)), [](const TextIndex& ix) { EXPECT_TRUE(ix.doc_lens.empty()); }},
      {"doc_lens map", with(m, "doc_lens", CborValue::map({{integer(1), arr({integer(1), integer(2)})}})),
       [](const TextIndex& ix) { EXPECT_TRUE(ix.doc_lens.empty()); }},
      {"doc_lens skipped entries",
       with(m, "doc_lens", arr({arr({integer(5)}), arr({text("x"), integer(3)}), integer(12),
                                arr({integer(9), integer(4), text("third"), integer(0)})})),
       [](const TextIndex& ix) { EXPECT_EQ(ix.doc_lens, (std::vector<DocLen>{{9, 4}})); }},
      {"doc_lens absent", with(m, "doc_lens", std::nullopt), [](const TextIndex& ix) { EXPECT_TRUE(ix.doc_lens.empty()); }},
      {"terms null", with(m, "terms", CborValue::null()), [](const TextIndex& ix) { EXPECT_TRUE(ix.terms.empty()); }},
      {"positions with a ragged tail",
       with(m, "terms", arr({arr({text("a"), arr({arr({integer(4), integer(1), bytes_of("01000000ff")})})})})),
       [](const TextIndex& ix) {
         ASSERT_EQ(ix.terms.size(), 1u);
         // Five bytes hold one whole four-byte position, 1, and the odd last byte is dropped. The
         // block then has one position and one end.
         EXPECT_EQ(ix.terms[0].positions, (PositionBlock{{1}, {1}}));
       }},
      {"position block starts late",
       with(m, "terms", arr({arr({text("a"), arr({arr({integer(1), integer(1)}),
                                                  arr({integer(2), integer(2), bytes_of("0300000009000000")})})})})),
       [](const TextIndex& ix) { EXPECT_EQ(ix.terms.at(0).positions, (PositionBlock{{3, 9}, {0, 2}})); }},
      {"only empty positions",
       with(m, "terms", arr({arr({text("a"), arr({arr({integer(1), integer(1), bytes_of("")}),
                                                  arr({integer(2), integer(1), bytes_of("")})})})})),
       [](const TextIndex& ix) { EXPECT_EQ(ix.terms.at(0).positions, std::nullopt); }},
      {"third item not bytes",
       with(m, "terms", arr({arr({text("a"), arr({arr({integer(1), integer(1), text("0000")})})})})),
       [](const TextIndex& ix) {
         // The posting stands on its first two items; a third item that is not a byte string is
         // ignored.
         EXPECT_EQ(ix.terms.at(0).postings, (std::vector<Posting>{{1, 1}}));
         EXPECT_EQ(ix.terms.at(0).positions, std::nullopt);
       }},
      {"term shapes",
       with(m, "terms", arr({arr({text("cat")}), arr({integer(7), arr({arr({integer(1), integer(1)})})}), arr({}),
                             text("loose"), arr({text("dog"), integer(5), arr({})}),
                             arr({text("eel"), arr({integer(3), arr({integer(2)}), arr({integer(6), integer(2)})})})})),
       [](const TextIndex& ix) {
         // Six entries go in and three stay, because an entry has to be an array that starts with
         // text. The one that starts with 7, the empty array and the bare text are dropped.
         ASSERT_EQ(ix.terms.size(), 3u);
         // A term is kept even with nothing usable after it: cat has no second item and dog has
         // the integer 5, and both get empty postings.
         EXPECT_EQ(ix.terms[0], (TermEntry{"cat", {}, std::nullopt}));
         EXPECT_EQ(ix.terms[1], (TermEntry{"dog", {}, std::nullopt}));
         // Of 3, [2] and [6, 2], only the last has both an anchor and a count.
         EXPECT_EQ(ix.terms[2], (TermEntry{"eel", {{6, 2}}, std::nullopt}));
       }},
      {"repeated keys: the first wins",
       [&] {
         // The repeats are appended, so the valid values come first. The later stats is an integer
         // and would be a wrong type if it were read in place of the first.
         auto mm = m;
         mm.emplace_back(text("algorithm"), text("second"));
         mm.emplace_back(text("terms"), arr({}));
         mm.emplace_back(text("stats"), integer(0));
         return mm;
       }(),
       [](const TextIndex& ix) {
         EXPECT_EQ(ix.algorithm, "kelvora.bm25");
         EXPECT_EQ(ix.terms.size(), 1u);
       }},
      {"posting_pages filtered",
       with(m, "posting_pages",
            arr({CborValue::bytes(std::vector<uint8_t>(32, 0x1e)), CborValue::bytes([] {
                   // This entry has the right length but another first byte, so it tests the tag;
                   // the 32-byte string before it tests the length.
                   std::vector<uint8_t> b(33, 7);
                   b[0] = 0x1f;
                   return b;
                 }()),
                 CborValue::bytes(Multihash::hash_bytes(ByteView()).as_bytes()), integer(3)})),
       [](const TextIndex& ix) {
         EXPECT_EQ(ix.posting_pages, (std::vector<Multihash>{Multihash::hash_bytes(ByteView())}));
       }},
      {"posting_pages not an array", with(m, "posting_pages", text("x")),
       [](const TextIndex& ix) { EXPECT_TRUE(ix.posting_pages.empty()); }},
      {"stats keys of other types and unknown keys",
       with(with(m, "stats",
                 CborValue::map([] {
                   auto s = stats_map();
                   // The text doc_count stands here as the value of an integer key. It must not be
                   // taken for the key itself, whose pair follows later in the map.
                   s.insert(s.begin(), {integer(1), text("doc_count")});
                   s.insert(s.begin(), {text("unknown"), CborValue::floating(2.5)});
                   return s;
                 }())),
            "extra", CborValue::map({{integer(5), CborValue::null()}})),
       [](const TextIndex& ix) { EXPECT_EQ(ix.stats.doc_count, 2u); }},
      {"bignum doc_count", with(m, "stats", CborValue::map(with(stats_map(), "doc_count",
                                                                CborValue::tag(2, CborValue::bytes(from_hex("0000000000000000000000000000002a")))))),
       [](const TextIndex& ix) { EXPECT_EQ(ix.stats.doc_count, 42u); }},
  };
  for (const Case& c : cases) {
    const auto r = decode_map(c.map);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    c.check(*r);
  }
}

TEST(TextIndexDecode, IndefiniteLengthsNonShortestHeadsAndTrailingBytes) {
  // The two-document index with every container and the algorithm text
  // written with indefinite lengths, doc_count with an 8-byte head, a float
  // and undefined in an unknown key, then trailing bytes.
  std::vector<uint8_t> bytes = from_hex(
      "bf" "69616c676f726974686d" "7f" "666b656c766f72" "66612e626d3235" "ff"
      "6c746f6b656e697a65725f6964" "726b656c766f72612e757466382d776f726473"
      "69706f736974696f6e73" "f4"
      "657374617473" "bf" "69646f635f636f756e74" "1b0000000000000002" "6c746f74616c5f746f6b656e73" "03"
      "6b6176675f646f635f6c656e" "5f" "420000" "42c03f" "ff" "ff"
      "66706172616d73" "a4" "6776657273696f6e01" "626b31449a99993f" "6162440000403f" "6564656c7461440000803f"
      "68646f635f6c656e73" "9f" "9f0102ff" "820201" "ff"
      "657465726d73" "9f" "826161" "9f820101820201ff" "826162" "81820101" "ff"
      "66657874726173" "82" "fb3ff8000000000000" "f7"
      "ff" "deadbeef");
  const auto r = TextIndex::decode(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Equality with the fixture shows that the way the input was written leaves no trace. The text
  // chunks join to kelvora.bm25, the chunks 0000 and c03f join to the four bytes of 1.5, and
  // deadbeef after the closing ff is ignored.
  EXPECT_EQ(*r, two_documents());
}

TEST(TextIndex, ApproxBytes) {
  TextIndex ix = two_documents();
  ix.terms = {{"a", {{1, 1}, {2, 1}}, std::nullopt}};
  EXPECT_EQ(ix.approx_bytes(), 351u);
  ix.terms[0].positions = PositionBlock{{0, 1, 2}, {1, 3}};
  ix.posting_pages.push_back(Multihash::hash_bytes(ByteView()));
  // The sum keeps the first figure as its base, since a position block and one page are all that
  // was added. The 33 is the length of the page's raw multihash.
  EXPECT_EQ(ix.approx_bytes(), 351u + 16 + 12 + 33);
}

TEST(TextIndexError, DisplayAndDebug) {
  struct Case {
    TextIndexError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {TextIndexError::not_a_map(), "text-index: not a CBOR map", "NotAMap"},
      {TextIndexError::missing_field("stats"), "text-index: missing field stats", "MissingField(\"stats\")"},
      {TextIndexError::wrong_type("k1"), "text-index: field k1 has wrong type", "WrongType(\"k1\")"},
      {TextIndexError::out_of_range("page_index"), "text-index: field page_index out of range",
       "OutOfRange(\"page_index\")"},
      {TextIndexError::not_finite("delta"), "text-index: field delta is not finite", "NotFinite(\"delta\")"},
      {TextIndexError::cbor("truncated"), "text-index: cbor: truncated", "Cbor(\"truncated\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // The payload holds the bare field name, without the words that display puts round it. Asking
  // for a kind the error does not hold gives null.
  EXPECT_EQ(TextIndexError::missing_field("stats").get<TextIndexError::MissingField>()->field, "stats");
  EXPECT_EQ(TextIndexError::not_a_map().get<TextIndexError::MissingField>(), nullptr);
}

TEST(TextIndex, DebugText) {
  TextIndex ix = two_documents();
  // Shrinking keeps the first element, so the text below shows one term and one length while stats
  // still says 2 documents and 3 tokens.
  ix.terms.resize(1);
  ix.doc_lens.resize(1);
  // 1.2f is not exactly 1.2: widened to double it would print as 1.2000000476837158. The debug
  // text has to show 1.2 all the same, and keep the decimal in 1.0.
  EXPECT_EQ(ix.params.k1, 1.2f);
  EXPECT_EQ(debug_string(ix),
            "TextIndex { algorithm: \"kelvora.bm25\", tokenizer_id: \"kelvora.utf8-words\", params: TextIndexParams { "
            "version: 1, k1: 1.2, b: 0.75, delta: 1.0 }, stats: TextIndexStats { doc_count: 2, total_tokens: 3, "
            "avg_doc_len: 1.5 }, positions: false, doc_lens: [DocLen { anchor: 1, length: 2 }], terms: [TermEntry { "
            "term: \"a\", postings: [Posting { anchor: 1, tf: 1 }, Posting { anchor: 2, tf: 1 }], positions: None }], "
            "posting_pages: [] }");
}

}  // namespace text_index_test
}  // namespace kelvora
