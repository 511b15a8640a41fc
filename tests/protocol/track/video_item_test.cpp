/*
 * Tests the version 1 VideoItem codec from the inside out: entry lists, key pages and paged
 * references first, then error texts, and finally keyed Tracks and VideoItem objects decoded under
 * a resolved entry. Short helpers build CBOR trees and records, and tables of cases pass them to a
 * decoder, encoder or check. A result is flattened to a string, "ok" or the displayed error, and
 * compared with the text in the row, so the tables pin down both the wording and which error wins
 * when several apply. Decoders that verify an address get bytes hashed inside the test, so a row
 * meant to fail on content does not fail on its hash first.
 */
#include "protocol/track/video_item.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/object_read.h"
#include "protocol/track/verified_decode.h"

namespace kelvora {
namespace video_item_test {

using video_item::check_key_children;
using video_item::check_key_entries;
using video_item::check_modality;
using video_item::check_time_entries;
using video_item::decode_key_children;
using video_item::decode_key_entries;
using video_item::decode_paged_index;
using video_item::decode_time_entries;
using video_item::decode_time_index;

// Top of the unsigned 64-bit range, used to probe overflow from both sides. A start of kMax with
// duration 1 overflows, while kMax - 1 with duration 1 ends exactly at kMax and is accepted.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Must stay above kKeyed, which copies it. Both are initialized at run time, and within one
// translation unit that happens in order of definition.
const std::string kModality = "ai.morvane.media.video_item.h264.version=1";

// The same number gives the same address and different numbers give different ones, so a row can
// say "another address" just by changing the number. Nothing follows about sort order: H(1) may
// sort before or after H(2), and tests that depend on it compare the two hashes at run time.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("item " + std::to_string(i))); }
ItemKey K(std::string_view s) { return ItemKey(s.begin(), s.end()); }
CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// Takes a 128-bit integer so that rows can build values outside the unsigned 64-bit range, such as
// kMax + 1 or -1, and check that the decoders refuse them instead of wrapping.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue B(std::string_view s) { return CborValue::bytes(as_bytes(s)); }
// An address as it stands in the encoded structures: the raw bytes of the multihash in a CBOR byte
// string, not its text form.
CborValue HB(int i) { return CborValue::bytes(H(i).as_bytes()); }
CborValue A(CborValue::Array a) { return CborValue::array(std::move(a)); }
CborValue M(CborValue::Map m) { return CborValue::map(std::move(m)); }

// Writes the tree as given (pairs in this order, duplicates kept).
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  // EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a failed encode the caller still gets whatever was written.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

// Takes an end, not a duration: item("b", 10, 20) covers [10, 20) and stores duration 10. An end
// below the start would wrap in the unsigned subtraction, so cases that need an odd extent build
// the record directly.
VideoItemEntry item(std::string_view key, uint64_t start, uint64_t end, int addr = 1) {
  return VideoItemEntry{K(key), start, end - start, H(addr)};
}
// Takes a duration where item() takes an end. key_item("b", 140, 60) therefore describes the same
// extent as item("b", 140, 200); mixing up the two conventions makes index pairs disagree.
VideoItemKeyEntry key_item(std::string_view key, uint64_t start, uint64_t duration, int addr = 1) {
  return VideoItemKeyEntry{K(key), start, duration, H(addr)};
}
// The record holds the count before the address, but the encoded array puts the address third and
// the count fourth. Hand-written CBOR rows must follow the encoded order.
KeyChild child(std::string_view first, std::string_view last, uint64_t count, int addr = 1) {
  return KeyChild{K(first), K(last), count, H(addr)};
}

// Folds success and failure into one comparable string. The decoded value is dropped, so "ok"
// proves just that the call succeeded; tests that care about the content compare the value
// separately.
template <class T>
std::string outcome(const Result<T, TrackError>& r) {
  return r ? "ok" : r.error().display();
}

// The codec part of the tag is free, as h264 and av1 both pass, while a change to the version, the
// domain, the type name or the parameter list is refused.
TEST(VideoItemModality, Check) {
  struct Case {
    std::string modality;
    std::string text;
  };
  // Two kinds of failure share one prefix. A string that parses as a tag but is not a v1 VideoItem
  // is quoted as given, whereas "Bad..Tag" does not parse and the parser's own message stands
  // between the backquotes. Those rows call error() on the parse result, so they rely on the parse
  // failing.
  const Case cases[] = {
      {kModality, "ok"},
      {"ai.morvane.media.video_item.av1.version=1", "ok"},
      {"ai.morvane.media.video_item.h264.version=2",
       "invalid v1 VideoItem modality `ai.morvane.media.video_item.h264.version=2`"},
      {"ai.morvane.media.video_item.h264.version=1.extra=1",
       "invalid v1 VideoItem modality `ai.morvane.media.video_item.h264.version=1.extra=1`"},
      {"ai.morvane.other.video_item.h264.version=1",
       "invalid v1 VideoItem modality `ai.morvane.other.video_item.h264.version=1`"},
      {"ai.morvane.media.video_clip.h264.version=1",
       "invalid v1 VideoItem modality `ai.morvane.media.video_clip.h264.version=1`"},
      {"ai.morvane.media.video_item.h264", "invalid v1 VideoItem modality `ai.morvane.media.video_item.h264`"},
      {"video.h264", "invalid v1 VideoItem modality `video.h264`"},
      {"", "invalid v1 VideoItem modality `" + ModalityTag::parse("").error().display() + "`"},
      {"Bad..Tag", "invalid v1 VideoItem modality `" + ModalityTag::parse("Bad..Tag").error().display() + "`"},
  };
  for (const auto& c : cases) {
    const auto r = check_modality(c.modality);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.text) << c.modality;
  }
  // Ties the builder to the checker: the tag made for h264 must be the very string that the first
  // row accepts.
  EXPECT_EQ(video_item::modality_for_codec("h264"), kModality);
}

TEST(VideoItemTimeEntries, DecodeRelativeToBase) {
  // The stored start is a delta, so 5 on a base of 100 becomes 105, while the duration 10 is taken
  // as it stands. The fifth field is extra: four fields are a minimum, and trailing ones are
  // ignored instead of refused.
  const auto decoded = decode_time_entries(A({A({I(5), I(10), B("key"), HB(1), T("ignored")})}), 100);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0], (VideoItemEntry{K("key"), 105, 10, H(1)}));

  // The same values as a key entry on a key leaf page (base 0).
  const VideoItemKeyEntry as_key{K("key"), 105, 10, H(1)};
  // In a key entry the key moves to the front and the start follows it. With base 0 the delta
  // equals the absolute start, hence 105 here and not 5.
  EXPECT_EQ(VideoItemKeyPage::encode_entries({as_key}, 0).value(), A({A({B("key"), I(105), I(10), HB(1)})}));
}

TEST(VideoItemTimeEntries, DecodeRefusals) {
  // One byte short of the 33 that an address needs, so it is refused for its length. The vector
  // below has the full length and gets as far as the tag check.
  std::vector<uint8_t> short_hash(32, 0x1e);
  std::vector<uint8_t> wrong_tag(33, 0x1f);
  struct Case {
    std::string name;
    CborValue value;
    uint64_t base;
    std::string text;
  };
  // Rows follow the fields of an entry in order and spoil one at a time. In "start overflow" the
  // base is kMax - 9 and the delta 10, so the sum lands one past the range even though both
  // numbers fit. The last row has a good first entry and still gives an error: a list decodes as a
  // whole or not at all.
  const Case cases[] = {
      {"not an array", M({}), 0, "VideoItem field `time index` has the wrong CBOR type"},
      {"entry not an array", A({I(1)}), 0, "VideoItem field `VideoItemEntry` has the wrong CBOR type"},
      {"entry too short", A({A({I(0), I(1), B("k")})}), 0, "VideoItemEntry must have at least 4 fields, got 3"},
      {"delta text", A({A({T("0"), I(1), B("k"), HB(1)})}), 0,
       "VideoItem field `t_start_delta` has the wrong CBOR type"},
      {"delta negative", A({A({I(-1), I(1), B("k"), HB(1)})}), 0, "VideoItem integer is out of range"},
      {"start overflow", A({A({I(10), I(1), B("k"), HB(1)})}), kMax - 9, "VideoItem time arithmetic overflowed"},
      {"duration bytes", A({A({I(0), B("1"), B("k"), HB(1)})}), 0,
       "VideoItem field `duration` has the wrong CBOR type"},
      {"duration past u64", A({A({I(0), I(static_cast<__int128>(kMax) + 1), B("k"), HB(1)})}), 0,
       "VideoItem integer is out of range"},
      {"key text", A({A({I(0), I(1), T("k"), HB(1)})}), 0, "VideoItem field `item_key` has the wrong CBOR type"},
      {"address text", A({A({I(0), I(1), B("k"), T("h")})}), 0,
       "VideoItem field `item_address` has the wrong CBOR type"},
      {"address 32 bytes", A({A({I(0), I(1), B("k"), CborValue::bytes(short_hash)})}), 0,
       "VideoItem contains an invalid multihash: " + MultihashError::wrong_length(33, 32).display()},
      {"address wrong tag", A({A({I(0), I(1), B("k"), CborValue::bytes(wrong_tag)})}), 0,
       "VideoItem contains an invalid multihash: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"second entry fails", A({A({I(0), I(1), B("k"), HB(1)}), A({I(0)})}), 0,
       "VideoItemEntry must have at least 4 fields, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_time_entries(c.value, c.base)), c.text) << c.name;
}

// check_time_entries works on records that are already decoded, with absolute starts, and compares
// them with the half-open coverage [start, end).
TEST(VideoItemTimeEntries, Check) {
  // One byte past the longest key allowed, which is 255.
  const std::string key256(256, 'k');
  struct Case {
    std::string name;
    std::vector<VideoItemEntry> entries;
    uint64_t start, end;
    std::string text;
  };
  // Order is tested before overlap. With equal starts, keys descending fail as unordered, while
  // keys ascending pass the order test and then fail as overlapping. Touching intervals are fine:
  // [0, 10) and [10, 20) share no point. The list must also fill the coverage from end to end, so
  // a last end of 20 under a coverage end of 30 is a mismatch. An empty list passes over [0, 30)
  // here; the narrower rule for empty Tracks is applied at the Track level.
  const Case cases[] = {
      {"empty", {}, 0, 30, "ok"},
      {"adjacent", {item("a", 0, 10), item("b", 10, 20)}, 0, 20, "ok"},
      {"overlap", {item("a", 0, 10), item("b", 5, 15)}, 0, 15, "VideoItem outer intervals overlap"},
      {"same start, keys descending", {item("b", 0, 10), item("a", 0, 10)}, 0, 10,
       "VideoItem time index is not strictly ordered"},
      {"same start, keys ascending", {item("a", 0, 10), item("b", 0, 10)}, 0, 10,
       "VideoItem outer intervals overlap"},
      {"same start, same key, addresses equal", {item("a", 0, 10, 1), item("a", 0, 10, 1)}, 0, 10,
       "VideoItem time index is not strictly ordered"},
      {"starts before previous", {item("a", 10, 20), item("b", 0, 5)}, 0, 20,
       "VideoItem time index is not strictly ordered"},
      {"gap at the end", {item("a", 0, 10), item("b", 10, 20)}, 0, 30,
       "VideoItem Track coverage does not equal its inline entry envelope"},
      {"gap at the start", {item("a", 5, 10)}, 0, 10,
       "VideoItem Track coverage does not equal its inline entry envelope"},
      {"before the extent", {item("a", 0, 10)}, 5, 10, "VideoItem entry falls outside Track coverage"},
      {"past the extent", {item("a", 0, 11)}, 0, 10, "VideoItem entry falls outside Track coverage"},
      {"zero duration", {item("a", 0, 0)}, 0, 10, "VideoItem durations must be positive"},
      {"empty key", {item("", 0, 10)}, 0, 10, "VideoItem item_key length must be 1..=255 bytes, got 0"},
      {"256-byte key", {item(key256, 0, 10)}, 0, 10, "VideoItem item_key length must be 1..=255 bytes, got 256"},
      {"end overflows", {VideoItemEntry{K("a"), kMax, 1, H(1)}}, 0, kMax, "VideoItem time arithmetic overflowed"},
      {"ends at 2^64 - 1", {VideoItemEntry{K("a"), kMax - 1, 1, H(1)}}, kMax - 1, kMax, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_time_entries(c.entries, c.start, c.end)), c.text) << c.name;
}

// Encoding subtracts the base that decoding adds, so the same base must be given to both for the
// records to come back unchanged.
TEST(VideoItemTimeEntries, RoundTripAndEncodeRefusal) {
  // The later item has the smaller key. Time entries are ordered by start first, so this list is
  // valid although its keys descend.
  const std::vector<VideoItemEntry> entries = {item("b", 100, 110, 1), item("a", 110, 150, 2)};
  const CborValue encoded = video_item::encode_time_entries(entries, 100).value();
  EXPECT_EQ(encoded, A({A({I(0), I(10), B("b"), HB(1)}), A({I(10), I(40), B("a"), HB(2)})}));
  EXPECT_EQ(decode_time_entries(encoded, 100).value(), entries);
  // With base 101 the first start, 100, would need a delta of -1. The encoder refuses it instead
  // of letting the unsigned subtraction wrap.
  EXPECT_EQ(outcome(video_item::encode_time_entries(entries, 101)), "VideoItem entry falls outside Track coverage");
}

// Key entries use the same field checks and messages as time entries, but with the key in front,
// which changes what a doubly wrong entry reports.
TEST(VideoItemKeyEntries, DecodeRefusals) {
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
  };
  // Position 1 is read before position 0.
  const Case cases[] = {
      {"not an array", T("x"), "VideoItem field `key index` has the wrong CBOR type"},
      {"entry not an array", A({M({})}), "VideoItem field `VideoItemKeyEntry` has the wrong CBOR type"},
      {"too short", A({A({B("k")})}), "VideoItemKeyEntry must have at least 4 fields, got 1"},
      {"delta and key both wrong", A({A({I(1), T("0"), I(1), HB(1)})}),
       "VideoItem field `t_start_delta` has the wrong CBOR type"},
      {"delta negative", A({A({B("k"), I(-3), I(1), HB(1)})}), "VideoItem integer is out of range"},
      {"key wrong", A({A({I(1), I(0), I(1), HB(1)})}), "VideoItem field `item_key` has the wrong CBOR type"},
      {"duration wrong", A({A({B("k"), I(0), T("1"), HB(1)})}), "VideoItem field `duration` has the wrong CBOR type"},
      {"address wrong", A({A({B("k"), I(0), I(1), B("short")})}),
       "VideoItem contains an invalid multihash: " + MultihashError::wrong_length(33, 5).display()},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_key_entries(c.value, 0)), c.text) << c.name;
  // Kept out of the table because the table decodes with base 0. Here the base is kMax, and a
  // delta of 1 already overflows.
  EXPECT_EQ(outcome(decode_key_entries(A({A({B("k"), I(1), I(1), HB(1)})}), kMax)),
            "VideoItem time arithmetic overflowed");
}

// check_key_entries gets no coverage, so a lone key list is judged on key order, key length,
// duration and overflow. Whether it fits a Track is tested elsewhere.
TEST(VideoItemKeyEntries, Check) {
  struct Case {
    std::string name;
    std::vector<VideoItemKeyEntry> entries;
    std::string text;
  };
  // Keys compare byte by byte with a prefix first, so "a" precedes "ab". The order is strict, so a
  // repeated key is refused even with another time and address. Times play no part in the order
  // and may overlap: "a" over [50, 60) lies inside "b" over [0, 100) and the list still passes.
  const Case cases[] = {
      {"ascending, overlapping times", {key_item("a", 50, 10), key_item("b", 0, 100)}, "ok"},
      {"prefix first", {key_item("a", 0, 1), key_item("ab", 0, 1)}, "ok"},
      {"descending", {key_item("b", 0, 10), key_item("a", 10, 10)}, "VideoItem key index is not strictly ordered"},
      {"extension first", {key_item("ab", 0, 1), key_item("a", 0, 1)}, "VideoItem key index is not strictly ordered"},
      {"repeated key", {key_item("a", 0, 10), key_item("a", 10, 10, 2)}, "VideoItem key index is not strictly ordered"},
      {"empty key", {key_item("", 0, 1)}, "VideoItem item_key length must be 1..=255 bytes, got 0"},
      // Duration is checked before the end's overflow, unlike time entries.
      {"zero duration at the top", {key_item("a", kMax, 0)}, "VideoItem durations must be positive"},
      {"end overflows", {key_item("a", kMax, 1)}, "VideoItem time arithmetic overflowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_key_entries(c.entries)), c.text) << c.name;
}

// Covers the child list of an internal key page in two steps: reading the array, then checking the
// ranges of the records it gives.
TEST(VideoItemKeyChildren, DecodeAndCheck) {
  struct DecodeCase {
    std::string name;
    CborValue value;
    std::string text;
  };
  // The encoded order is first key, last key, address, count. The "too short" row stops before the
  // count, and the rows after it spoil one position each.
  const DecodeCase decode_cases[] = {
      {"not an array", M({}), "VideoItem field `children` has the wrong CBOR type"},
      {"child not an array", A({I(0)}), "VideoItem field `KeyChild` has the wrong CBOR type"},
      {"too short", A({A({B("a"), B("b"), HB(1)})}), "KeyChild must have at least 4 fields, got 3"},
      {"first key", A({A({T("a"), B("b"), HB(1), I(1)})}), "VideoItem field `first_key` has the wrong CBOR type"},
      {"last key", A({A({B("a"), I(2), HB(1), I(1)})}), "VideoItem field `last_key` has the wrong CBOR type"},
      {"address", A({A({B("a"), B("b"), T("h"), I(1)})}), "VideoItem field `child_address` has the wrong CBOR type"},
      {"count", A({A({B("a"), B("b"), HB(1), T("1")})}), "VideoItem field `item_count` has the wrong CBOR type"},
      {"count negative", A({A({B("a"), B("b"), HB(1), I(-1)})}), "VideoItem integer is out of range"},
  };
  for (const auto& c : decode_cases) EXPECT_EQ(outcome(decode_key_children(c.value)), c.text) << c.name;

  const std::string key256(256, 'z');
  struct CheckCase {
    std::string name;
    std::vector<KeyChild> children;
    std::string text;
  };
  // Child ranges include both end keys. A range from "m" to "m" is therefore valid and holds one
  // key, and "a" to "f" followed by "f" to "k" overlaps because "f" would belong to both. This
  // differs from the half-open time intervals, where touching ends are accepted. Both end keys
  // also go through the length check for item keys.
  const CheckCase check_cases[] = {
      {"disjoint", {child("a", "f", 3), child("g", "k", 1)}, "ok"},
      {"single key", {child("m", "m", 1)}, "ok"},
      {"inverted", {child("m", "c", 1)}, "VideoItem key page has an invalid child range"},
      {"zero count", {child("a", "b", 0)}, "VideoItem key page has an invalid child range"},
      {"touching", {child("a", "f", 1), child("f", "k", 1)}, "VideoItem key page child ranges overlap or are unordered"},
      {"unordered", {child("g", "k", 1), child("a", "f", 1)}, "VideoItem key page child ranges overlap or are unordered"},
      {"empty first key", {child("", "b", 1)}, "VideoItem item_key length must be 1..=255 bytes, got 0"},
      {"long last key", {child("a", key256, 1)}, "VideoItem item_key length must be 1..=255 bytes, got 256"},
  };
  for (const auto& c : check_cases) EXPECT_EQ(outcome(check_key_children(c.children)), c.text) << c.name;
}

// The pairs stand in canonical order, shorter names first, so raw() writes the same order that the
// canonical encoder would. The entries are passed in unchecked, which lets a case supply a bad
// list.
CborValue leaf_page(CborValue entries) { return M({{T("v"), I(1)}, {T("type"), T("leaf")}, {T("entries"), std::move(entries)}}); }

TEST(VideoItemKeyPage, RoundTrips) {
  // The starts run 5, 0, 100 on purpose: a leaf is ordered by key, so its times need not ascend.
  const VideoItemKeyPage leaf =
      VideoItemKeyPage::leaf({key_item("a", 5, 10, 1), key_item("b", 0, 3, 2), key_item("c", 100, 1, 3)});
  const VideoItemKeyPage internal = VideoItemKeyPage::internal({child("a", "f", 4, 1), child("g", "z", 9, 2)});
  const VideoItemKeyPage empty_leaf = VideoItemKeyPage::leaf({});
  // Pages of both types, and a leaf without entries, must survive encoding and decoding. The
  // second encode also compares bytes, because the address of a page is the hash of its bytes and
  // a page that re-encodes differently would change address.
  for (const auto* page : {&leaf, &internal, &empty_leaf}) {
    const auto bytes = page->encode();
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto decoded = VideoItemKeyPage::decode_content(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, *page);
    EXPECT_EQ(decoded->encode().value(), *bytes);
  }
  // The layout: v, type, and the entries written with base 0.
  EXPECT_EQ(leaf.encode().value(),
            cbor::to_canonical_vec(leaf_page(A({A({B("a"), I(5), I(10), HB(1)}), A({B("b"), I(0), I(3), HB(2)}),
                                                A({B("c"), I(100), I(1), HB(3)})})))
                .value());
  // Pins the bytes of an internal page. Each child is written with its address before its count,
  // as in HB(1), I(4), the reverse of the record.
  EXPECT_EQ(internal.encode().value(),
            cbor::to_canonical_vec(M({{T("v"), I(1)},
                                      {T("type"), T("internal")},
                                      {T("children"), A({A({B("a"), B("f"), HB(1), I(4)}),
                                                         A({B("g"), B("z"), HB(2), I(9)})})}}))
                .value());
}

// Building a page does not check it; the checks run in encode(), so a page with bad contents can
// exist in memory but yields an error instead of bytes.
TEST(VideoItemKeyPage, EncodeRefusals) {
  struct Case {
    std::string name;
    VideoItemKeyPage page;
    std::string text;
  };
  // The texts are the same ones that check_key_entries and check_key_children give, so both sides
  // of the codec describe a bad page alike. In "leaf end overflow" the start is kMax and the
  // duration 2, so the end does not fit.
  const Case cases[] = {
      {"leaf key order", VideoItemKeyPage::leaf({key_item("b", 0, 1), key_item("a", 0, 1)}),
       "VideoItem key index is not strictly ordered"},
      {"leaf zero duration", VideoItemKeyPage::leaf({key_item("a", 0, 0)}), "VideoItem durations must be positive"},
      {"leaf end overflow", VideoItemKeyPage::leaf({key_item("a", kMax, 2)}), "VideoItem time arithmetic overflowed"},
      {"leaf empty key", VideoItemKeyPage::leaf({key_item("", 0, 1)}),
       "VideoItem item_key length must be 1..=255 bytes, got 0"},
      {"internal overlap", VideoItemKeyPage::internal({child("a", "f", 1), child("f", "k", 1)}),
       "VideoItem key page child ranges overlap or are unordered"},
      {"internal zero count", VideoItemKeyPage::internal({child("a", "f", 0)}),
       "VideoItem key page has an invalid child range"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.page.encode()), c.text) << c.name;
}

// decode_content takes bytes, not a tree, and no address, so these rows reach the page rules
// without any hash to match.
TEST(VideoItemKeyPage, DecodeRefusals) {
  const CborValue entry = A({B("a"), I(0), I(1), HB(1)});
  const CborValue kid = A({B("a"), B("b"), HB(1), I(1)});
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
  };
  // Several rows break two rules to fix which one is reported. A bad field value is reported
  // although required fields are absent, as with v of -1 alone. Version 2 is reported ahead of the
  // unknown type beside it, so a page from another version is not blamed on its type. A leaf that
  // also has children is refused even though its entries are good. In the last row the same child
  // stands twice, so its range overlaps itself.
  const Case cases[] = {
      {"not a map", A({}), "VideoItem field `VideoItem key page` has the wrong CBOR type"},
      {"v text", M({{T("v"), T("1")}, {T("type"), T("leaf")}, {T("entries"), A({})}}),
       "VideoItem field `v` has the wrong CBOR type"},
      {"v negative", M({{T("v"), I(-1)}}), "VideoItem integer is out of range"},
      {"type integer", M({{T("v"), I(1)}, {T("type"), I(0)}}), "VideoItem field `type` has the wrong CBOR type"},
      {"v twice", M({{T("v"), I(1)}, {T("v"), I(1)}}), "VideoItem object repeats field `v`"},
      {"entries twice", M({{T("entries"), A({})}, {T("entries"), A({})}}), "VideoItem object repeats field `entries`"},
      {"unknown key", M({{T("v"), I(1)}, {T("note"), I(0)}}), "VideoItem object has unknown field `note`"},
      {"missing v", M({{T("type"), T("leaf")}, {T("entries"), A({})}}),
       "VideoItem object is missing required field `v`"},
      {"v 2 before type", M({{T("v"), I(2)}, {T("type"), T("branch")}}), "unsupported VideoItem version 2"},
      {"missing type", M({{T("v"), I(1)}, {T("entries"), A({})}}),
       "VideoItem object is missing required field `type`"},
      {"leaf with children too", M({{T("v"), I(1)}, {T("type"), T("leaf")}, {T("entries"), A({entry})}, {T("children"), A({})}}),
       "VideoItem key page shape contradicts its type"},
      {"leaf without entries", M({{T("v"), I(1)}, {T("type"), T("leaf")}}),
       "VideoItem object is missing required field `entries`"},
      {"internal with entries", M({{T("v"), I(1)}, {T("type"), T("internal")}, {T("entries"), A({})}}),
       "VideoItem key page shape contradicts its type"},
      {"internal without children", M({{T("v"), I(1)}, {T("type"), T("internal")}}),
       "VideoItem object is missing required field `children`"},
      {"type branch", M({{T("v"), I(1)}, {T("type"), T("branch")}}), "unknown VideoItem key page type `branch`"},
      {"leaf entries unordered", leaf_page(A({A({B("b"), I(0), I(1), HB(1)}), entry})),
       "VideoItem key index is not strictly ordered"},
      {"leaf entries not an array", leaf_page(M({})), "VideoItem field `key index` has the wrong CBOR type"},
      {"internal children overlap", M({{T("v"), I(1)}, {T("type"), T("internal")}, {T("children"), A({kid, kid})}}),
       "VideoItem key page child ranges overlap or are unordered"},
  };
  // raw() keeps repeated pairs, so the rows with a field written twice reach the decoder with both
  // copies.
  for (const auto& c : cases) EXPECT_EQ(outcome(VideoItemKeyPage::decode_content(raw(c.value))), c.text) << c.name;

  // Bytes that are not CBOR at all.
  const std::vector<uint8_t> truncated = {0xa3, 0x61};
  const auto r = VideoItemKeyPage::decode_content(truncated);
  // A hard stop is needed here because the lines below call error(), which is valid only on a
  // failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TrackError::Kind::Cbor);
  // The track error keeps the CBOR error it was made from and appends that error's text to its own
  // prefix. source() gives typed access to it, so the text need not be repeated here.
  EXPECT_EQ(r.error().display(), "VideoItem CBOR error: " + r.error().source<CanonicalCborError>()->display());
}

// A paged reference stands in for an inline list. It is read without visiting any page, so its
// numbers are checked for type and range but not against one another.
TEST(VideoItemPagedIndex, RoundTripAndRefusals) {
  const PagedReference ref{H(7), 12, 3000, 3, 64};
  const CborValue encoded = video_item::encode_paged_index(ref);
  EXPECT_EQ(decode_paged_index(encoded).value(), ref);
  // The tree numbers are carried as stored, however large.
  const PagedReference huge{H(7), kMax, kMax, UINT32_MAX, UINT32_MAX};
  // Shows the widths of the fields: the page and item counts go up to the 64-bit maximum, the
  // height and fanout up to the 32-bit maximum. The two rows with 4294967296, one more than the
  // latter, must fail.
  EXPECT_EQ(decode_paged_index(video_item::encode_paged_index(huge)).value(), huge);

  // Copies the valid map without one pair. A name that is not in the map leaves the copy complete,
  // which is what lets the next helper add a new field. The keys are dereferenced as text, so this
  // works only on maps whose keys are text.
  const auto without = [&](std::string_view key) {
    CborValue::Map m;
    for (const auto& [k, v] : *encoded.as_map()) {
      if (*k.as_text() != key) m.emplace_back(k, v);
    }
    return m;
  };
  // Replaces a pair by removing it and appending the new one, so the changed field moves to the
  // end. That is harmless here, because the decoder is given a tree and not bytes whose key order
  // could matter.
  const auto with = [&](std::string_view key, CborValue value) {
    CborValue::Map m = without(key);
    m.emplace_back(T(std::string(key)), std::move(value));
    return M(std::move(m));
  };
  CborValue::Map twice = *encoded.as_map();
  twice.emplace_back(T("root"), HB(2));
  const CborValue repeated_root = M(std::move(twice));
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
  };
  // The form field tells a paged reference from other maps. A missing or unknown form means the
  // value is no index at all and gives the general index message, while a form that is not text is
  // reported as a wrong type. The rest of the rows drop, spoil, repeat or add one field.
  const Case cases[] = {
      {"not a map", A({}), "VideoItem field `paged index` has the wrong CBOR type"},
      {"no form", M(without("form")), "VideoItem index must be an inline array or a paged map"},
      {"other form", with("form", T("inline")), "VideoItem index must be an inline array or a paged map"},
      {"form integer", with("form", I(1)), "VideoItem field `form` has the wrong CBOR type"},
      {"no root", M(without("root")), "VideoItem object is missing required field `root`"},
      {"no page_count", M(without("page_count")), "VideoItem object is missing required field `page_count`"},
      {"no total_items", M(without("total_items")), "VideoItem object is missing required field `total_items`"},
      {"no tree_height", M(without("tree_height")), "VideoItem object is missing required field `tree_height`"},
      {"no fanout", M(without("fanout")), "VideoItem object is missing required field `fanout`"},
      {"root text", with("root", T("r")), "VideoItem field `root` has the wrong CBOR type"},
      {"root short", with("root", B("r")),
       "VideoItem contains an invalid multihash: " + MultihashError::wrong_length(33, 1).display()},
      {"page_count text", with("page_count", T("1")), "VideoItem field `page_count` has the wrong CBOR type"},
      {"total_items negative", with("total_items", I(-1)), "VideoItem integer is out of range"},
      {"tree_height 2^32", with("tree_height", I(4294967296)), "VideoItem integer is out of range"},
      {"fanout 2^32", with("fanout", I(4294967296)), "VideoItem integer is out of range"},
      {"fanout bytes", with("fanout", B("1")), "VideoItem field `fanout` has the wrong CBOR type"},
      {"repeated root", repeated_root, "VideoItem object repeats field `root`"},
      {"unknown key", with("extra", I(1)), "VideoItem object has unknown field `extra`"},
      {"non-text key", M({{I(1), I(1)}}), "VideoItem map contains a non-string key"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_paged_index(c.value)), c.text) << c.name;
}

// The CBOR type of the value picks the form: an array is an inline list, a map is a paged
// reference.
TEST(VideoItemIndexValue, ByCborType) {
  const auto inline_index = decode_time_index(A({A({I(0), I(5), B("k"), HB(1)})}), 10);
  ASSERT_TRUE(inline_index);
  // Alternative 0 of the result holds the inline entries and alternative 1 the paged reference.
  // The base applies to the inline form, so delta 0 on base 10 gives a start of 10.
  EXPECT_EQ(std::get<0>(*inline_index), (std::vector<VideoItemEntry>{{K("k"), 10, 5, H(1)}}));
  const PagedReference ref{H(2), 1, 1, 1, 2};
  EXPECT_EQ(std::get<1>(decode_time_index(video_item::encode_paged_index(ref), 0).value()), ref);
  EXPECT_EQ(std::get<1>(video_item::decode_key_index(video_item::encode_paged_index(ref), 0).value()), ref);
  // Values that are neither array nor map get the general index message from both the time and the
  // key decoder, not a field type error.
  for (const CborValue& v : {T("index"), I(3), B("x"), CborValue::null()}) {
    EXPECT_EQ(outcome(decode_time_index(v, 0)), "VideoItem index must be an inline array or a paged map");
    EXPECT_EQ(outcome(video_item::decode_key_index(v, 0)), "VideoItem index must be an inline array or a paged map");
  }
}

// get() returns a pointer to the details of one kind, or null if the error is of another kind, so
// a caller can test for a kind and read its fields in one step.
TEST(TrackErrorFields, ReachedThroughTheirKindOnly) {
  const TrackError mismatch = TrackError::modality_mismatch("parent.m", "child.m");
  ASSERT_NE(mismatch.get<TrackError::ModalityMismatch>(), nullptr);
  EXPECT_EQ(mismatch.get<TrackError::ModalityMismatch>()->expected, "parent.m");
  EXPECT_EQ(mismatch.get<TrackError::ModalityMismatch>()->actual, "child.m");
  EXPECT_EQ(mismatch.get<TrackError::InvalidModality>(), nullptr);

  const TrackError arity = TrackError::entry_arity("coverage", 2, 3);
  // Two similar kinds that must not be confused: EntryArity is for a fixed field count,
  // EntryTooShort for a minimum.
  EXPECT_EQ(arity.get<TrackError::EntryTooShort>(), nullptr);
  EXPECT_EQ(*arity.get<TrackError::EntryArity>(), (TrackError::EntryArity{"coverage", 2, 3}));

  const TrackError duration = TrackError::of(TrackError::Kind::InvalidDuration);
  // Kinds without details hold std::monostate. Two such errors have equal fields, so the kind
  // itself has to take part in the comparison, as the next line checks.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(duration.fields()));
  EXPECT_NE(duration, TrackError::of(TrackError::Kind::TimeOverflow));
}

// Holds the display and debug text of the error kinds in one table, which makes a change of
// wording visible in one place.
TEST(TrackErrorText, DisplayAndDebug) {
  using K = TrackError::Kind;
  struct Case {
    TrackError error;
    std::string display;
    std::string debug;
  };
  // Rows must stay in the order in which the kinds are numbered, since the loop below compares a
  // row's position with its kind. The first row and the BadHash row are built straight from a CBOR
  // error and a multihash error, relying on their conversion to TrackError.
  const Case cases[] = {
      {CanonicalCborError::float_forbidden(),
       "VideoItem CBOR error: " + CanonicalCborError::float_forbidden().display(), "Cbor(FloatForbidden)"},
      {TrackError::non_string_key(), "VideoItem map contains a non-string key", "NonStringKey"},
      {TrackError::missing_field("v"), "VideoItem object is missing required field `v`", "MissingField(\"v\")"},
      {TrackError::duplicate_field("timeline"), "VideoItem object repeats field `timeline`",
       "DuplicateField(\"timeline\")"},
      {TrackError::unknown_field("x"), "VideoItem object has unknown field `x`", "UnknownField(\"x\")"},
      {TrackError::field_type("item_key"), "VideoItem field `item_key` has the wrong CBOR type",
       "FieldType(\"item_key\")"},
      {TrackError::unsupported_version(2), "unsupported VideoItem version 2", "UnsupportedVersion(2)"},
      {TrackError::invalid_modality("video.h264"), "invalid v1 VideoItem modality `video.h264`",
       "InvalidModality(\"video.h264\")"},
      {TrackError::wrong_resolved_type(TrackKind::Event, ObjectKind::TimeBucketedBatch),
       "VideoItem codec requires Continuous/VideoItem, got Event/TimeBucketedBatch",
       "WrongResolvedType { track: Event, object: TimeBucketedBatch }"},
      {TrackError::invalid_coverage(5, 5), "VideoItem Track coverage must satisfy t_min < t_max (got [5, 5))",
       "InvalidCoverage { t_min: 5, t_max: 5 }"},
      {TrackError::empty_track_coverage({0, 2}), "empty VideoItem Track must use coverage (0, 1), got (0, 2)",
       "EmptyTrackCoverage((0, 2))"},
      {TrackError::of(K::InvalidDuration), "VideoItem durations must be positive", "InvalidDuration"},
      {TrackError::of(K::TimeOverflow), "VideoItem time arithmetic overflowed", "TimeOverflow"},
      {TrackError::of(K::ByteRangeOverflow), "VideoItem Fragment byte range overflowed", "ByteRangeOverflow"},
      {TrackError::invalid_item_key_length(256), "VideoItem item_key length must be 1..=255 bytes, got 256",
       "InvalidItemKeyLength(256)"},
      {TrackError::of(K::EntryOutsideCoverage), "VideoItem entry falls outside Track coverage", "EntryOutsideCoverage"},
      {TrackError::of(K::CoverageMismatch), "VideoItem Track coverage does not equal its inline entry envelope",
       "CoverageMismatch"},
      {TrackError::of(K::TimeIndexNotStrictlyOrdered), "VideoItem time index is not strictly ordered",
       "TimeIndexNotStrictlyOrdered"},
      {TrackError::of(K::OverlappingItems), "VideoItem outer intervals overlap", "OverlappingItems"},
      {TrackError::of(K::KeyIndexNotStrictlyOrdered), "VideoItem key index is not strictly ordered",
       "KeyIndexNotStrictlyOrdered"},
      {TrackError::index_count_mismatch(2, 3), "VideoItem indexes declare different counts: time=2, key=3",
       "IndexCountMismatch { time_len: 2, key_len: 3 }"},
      {TrackError::of(K::IndexBijectionMismatch), "VideoItem time and key indexes are not a bijection",
       "IndexBijectionMismatch"},
      {TrackError::of(K::InvalidFragmentExtent), "VideoItem Fragment has an invalid relative interval",
       "InvalidFragmentExtent"},
      {TrackError::of(K::InvalidFragmentStorage), "VideoItem Fragment cannot be both a manifest and a pack slice",
       "InvalidFragmentStorage"},
      {TrackError::of(K::FragmentIndexNotStrictlyOrdered), "VideoItem Fragment index is not strictly ordered",
       "FragmentIndexNotStrictlyOrdered"},
      {TrackError::of(K::OverlappingFragments), "VideoItem Fragment intervals overlap", "OverlappingFragments"},
      {TrackError::modality_mismatch("parent.m", "child.m"),
       "VideoItem modality `child.m` does not equal parent modality `parent.m`",
       "ModalityMismatch { expected: \"parent.m\", actual: \"child.m\" }"},
      {TrackError::of(K::IndexShape), "VideoItem index must be an inline array or a paged map", "IndexShape"},
      {TrackError::entry_arity("coverage", 2, 3), "coverage must have 2 fields, got 3",
       "EntryArity { entry: \"coverage\", expected: 2, actual: 3 }"},
      {TrackError::entry_too_short("KeyChild", 4, 1), "KeyChild must have at least 4 fields, got 1",
       "EntryTooShort { entry: \"KeyChild\", expected_min: 4, actual: 1 }"},
      {TrackError::of(K::IntegerOutOfRange), "VideoItem integer is out of range", "IntegerOutOfRange"},
      {MultihashError::unknown_algorithm_tag(0x1f),
       "VideoItem contains an invalid multihash: " + MultihashError::unknown_algorithm_tag(0x1f).display(),
       "BadHash(UnknownAlgorithmTag(31))"},
      {TrackError::unknown_page_type("branch"), "unknown VideoItem key page type `branch`",
       "UnknownPageType(\"branch\")"},
      {TrackError::of(K::KeyPageShape), "VideoItem key page shape contradicts its type", "KeyPageShape"},
      {TrackError::of(K::InvalidKeyChild), "VideoItem key page has an invalid child range", "InvalidKeyChild"},
      {TrackError::of(K::OverlappingKeyChildren), "VideoItem key page child ranges overlap or are unordered",
       "OverlappingKeyChildren"},
  };
  int position = 0;
  for (const auto& c : cases) {
    // The first row must have kind 0, the next 1 and so on. A kind inserted or moved in the middle
    // shifts the numbers and fails here until the table follows. A new kind added at the end goes
    // unnoticed, so its row has to be added by hand.
    EXPECT_EQ(static_cast<int>(c.error.kind()), position++) << c.debug;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(VideoItemRecords, Debug) {
  // The key is built from a string view, so it has the two letters and no terminating zero byte.
  const VideoItemEntry e{K("ab"), 1, 2, H(1)};
  EXPECT_EQ(e.item_key.size(), 2u);
  // Keys print as lists of decimal byte values, so "ab" becomes [97, 98]. Keys are arbitrary bytes
  // and need not be readable text.
  EXPECT_EQ(debug_string(e),
            "VideoItemEntry { item_key: [97, 98], t_start: 1, duration: 2, item_address: " + H(1).debug() + " }");
  EXPECT_EQ(debug_string(PagedReference{H(2), 1, 2, 3, 4}),
            "PagedReference { root: " + H(2).debug() + ", page_count: 1, total_items: 2, tree_height: 3, fanout: 4 }");
  EXPECT_EQ(debug_string(child("a", "b", 3)),
            "KeyChild { first_key: [97], last_key: [98], item_count: 3, child_address: " + H(1).debug() + " }");
}

// ---------------------------------------------------------------------------
// VideoItem Tracks: Track::decode_keyed, Track::encode_keyed, KeyedTrack::validate

// Items a over [100, 140) and b over [140, 200), on Timeline H(0).
const CborValue kTimeList = A({A({I(0), I(40), B("a"), HB(1)}), A({I(40), I(60), B("b"), HB(2)})});
// The same two items as the time list, sorted by key. The starts are again relative to the Track's
// t_min of 100, so b, which begins at 140, is written with 40.
const CborValue kKeyList = A({A({B("a"), I(0), I(40), HB(1)}), A({B("b"), I(40), I(60), HB(2)})});
// The decoded form of the two lists above, with absolute times. Tests copy it and change one
// member, so both indexes must go on describing the same two items and filling [100, 200) exactly.
const KeyedTrack kKeyed{kModality,
                        H(0),
                        100,
                        200,
                        std::vector<VideoItemEntry>{item("a", 100, 140, 1), item("b", 140, 200, 2)},
                        std::vector<VideoItemKeyEntry>{key_item("a", 100, 40, 1), key_item("b", 140, 60, 2)}};

// A VideoItem Track map in canonical key order.
CborValue keyed_value(CborValue time, CborValue keys, CborValue coverage = A({I(100), I(200)})) {
  // The three names of eight letters come first in alphabetical order, then object_index with 12
  // characters and item_key_index with 14. The order matters because raw() writes the pairs as
  // they stand here.
  return M({{T("coverage"), std::move(coverage)},
            {T("modality"), T(kModality)},
            {T("timeline"), HB(0)},
            {T("object_index"), std::move(time)},
            {T("item_key_index"), std::move(keys)}});
}

// Builds the resolved entry under which a Track or item is read; the defaults agree with kKeyed.
// Passing no kind makes a bare entry, for which the kind word and the coverage are not compared
// with the Track, so bare cases can use coverage {0, 1} freely. The kinds can be overwritten
// afterwards to make an entry that resolves to something else.
ResolvedTrackEntry keyed_entry(const Multihash& address, ResolvedTrackEntry::Coverage coverage = {100, 200},
                               std::optional<std::string> kind = "continuous") {
  return ResolvedTrackEntry{kModality, ModalityTag::parse(kModality).value(), std::move(kind), coverage, address, H(0), TrackKind::Continuous,
                            ObjectKind::VideoItem};
}

// The counterpart of outcome() for errors raised while reading under an entry. Their text may
// carry a prefix such as "Track decode failed: " in front of the track error's own message.
template <class V>
std::string read_outcome(const Result<V, TrackResolutionError>& r) {
  return r ? "ok" : r.error().display();
}

// decode_keyed of the bytes of `value` under an entry addressing them.
std::string keyed_outcome(const CborValue& value, ResolvedTrackEntry::Coverage coverage = {100, 200}) {
  // The entry's address is the hash of these very bytes, so the address check passes even for a
  // malformed Track and the row fails on content or coverage.
  const std::vector<uint8_t> bytes = raw(value);
  return read_outcome(Track::decode_keyed(keyed_entry(Multihash::hash_bytes(bytes), coverage), bytes));
}

// Round trips cover inline and paged indexes in three combinations, plus the empty Track.
TEST(KeyedTrack, RoundTrips) {
  // The item count, 2, has to equal the number of entries in the index that stays inline;
  // otherwise the encoder would refuse the mixed Track because its counts differ.
  const PagedReference paged{H(9), 2, 2, 1, 8};
  KeyedTrack paged_time = kKeyed;
  paged_time.time_index = paged;
  KeyedTrack both_paged = kKeyed;
  both_paged.time_index = paged;
  both_paged.key_index = PagedReference{H(8), 1, 2, 0, 8};
  // A Track without items still needs a coverage with t_min below t_max, and [0, 1) is the one the
  // codec accepts for it.
  const KeyedTrack empty{kModality, H(0), 0, 1, std::vector<VideoItemEntry>{}, std::vector<VideoItemKeyEntry>{}};
  for (const KeyedTrack& keyed : {kKeyed, paged_time, both_paged, empty}) {
    SCOPED_TRACE(debug_string(keyed));
    const auto bytes = Track::encode_keyed(keyed, TrackKind::Continuous, ObjectKind::VideoItem);
    ASSERT_TRUE(bytes) << outcome(bytes);
    // The entry is made from the encoded bytes and the Track's own coverage, so the address and
    // coverage comparisons hold and what remains under test is the decoding.
    const auto back = Track::decode_keyed(keyed_entry(Multihash::hash_bytes(*bytes), {keyed.t_min, keyed.t_max}), *bytes);
    ASSERT_TRUE(back) << read_outcome(back);
    EXPECT_EQ(*back, keyed);
  }
  // Inline starts are written relative to t_min.
  EXPECT_EQ(Track::encode_keyed(kKeyed, TrackKind::Continuous, ObjectKind::VideoItem).value(),
            cbor::to_canonical_vec(keyed_value(kTimeList, kKeyList)).value());
}

// The Track bytes and list lengths computed without a value tree are what
// the canonical encoder gives, with every integer and key length crossing a
// head width.
TEST(KeyedTrack, DirectEncodingIsTheCanonicalOne) {
  // Above 2^32, so an absolute start would need an eight-byte integer. Writing absolute starts
  // where deltas belong, or sizing them that way, would show up in the comparison.
  const uint64_t base = (uint64_t{1} << 32) + 5;
  // Values on both sides of the steps at which a CBOR integer grows. Up to 23 fits in the head
  // byte itself; up to 255, 65535 and 4294967295 need one, two and four more bytes; above that it
  // takes eight.
  const uint64_t deltas[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295, 4294967296};
  // Lengths likewise fall on both sides of 23 and include 255, the longest key allowed. The array
  // is indexed together with deltas, so the two must have the same number of elements.
  const size_t key_lengths[] = {1, 23, 24, 255, 2, 200, 25, 254, 3};
  std::vector<VideoItemEntry> times;
  std::vector<VideoItemKeyEntry> keys;
  for (size_t i = 0; i < std::size(deltas); ++i) {
    // Each item runs up to the next; the last is long enough for a 9-byte head.
    const uint64_t duration = i + 1 < std::size(deltas) ? deltas[i + 1] - deltas[i] : uint64_t{1} << 40;
    // The first byte rises with i, from 'a' on, which keeps the keys strictly ascending whatever
    // their lengths. One list of items can therefore be valid in time order and in key order.
    const ItemKey key(key_lengths[i], static_cast<uint8_t>('a' + i));
    times.push_back(VideoItemEntry{key, base + deltas[i], duration, H(static_cast<int>(i))});
    keys.push_back(VideoItemKeyEntry{key, base + deltas[i], duration, H(static_cast<int>(i))});
  }
  // Coverage must end where the last item ends, or encode_keyed would refuse the inline index.
  const uint64_t t_max = times.back().t_start + times.back().duration;
  const PagedReference paged{H(9), 300, 70000, 2, 65536};
  struct Case {
    std::string name;
    VideoItemTimeIndex time_index;
    VideoItemKeyIndex key_index;
  };
  // In the mixed row the paged reference takes its item count from keys.size(), because a count
  // that differs from the inline list is refused. When both indexes are paged they share one
  // reference, so their counts agree.
  const Case cases[] = {
      {"inline", times, keys},
      {"time paged", PagedReference{paged.root, paged.page_count, keys.size(), 2, 16}, keys},
      {"both paged", paged, paged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyedTrack keyed{kModality, H(0), base, t_max, c.time_index, c.key_index};
    const auto* time_list = std::get_if<std::vector<VideoItemEntry>>(&c.time_index);
    const auto* key_list = std::get_if<std::vector<VideoItemKeyEntry>>(&c.key_index);
    // The expected bytes come from the slower route: build the value tree, then run the canonical
    // encoder on it. The two routes have to agree byte for byte, since a different encoding would
    // hash to a different address.
    const CborValue time_value = time_list ? video_item::encode_time_entries(*time_list, base).value()
                                           : video_item::encode_paged_index(std::get<PagedReference>(c.time_index));
    const CborValue key_value = key_list ? VideoItemKeyPage::encode_entries(*key_list, base).value()
                                         : video_item::encode_paged_index(std::get<PagedReference>(c.key_index));
    EXPECT_EQ(Track::encode_keyed(keyed, TrackKind::Continuous, ObjectKind::VideoItem).value(),
              cbor::to_canonical_vec(keyed_value(time_value, key_value, A({I(base), I(t_max)}))).value());
  }
  // The length functions must agree with the real encoding, which is measured here by the
  // canonical encoder on the same tree.
  EXPECT_EQ(video_item::time_entries_len(times, base).value(),
            cbor::canonical_len(video_item::encode_time_entries(times, base).value()).value().len);
  EXPECT_EQ(video_item::key_entries_len(keys, base).value(),
            cbor::canonical_len(VideoItemKeyPage::encode_entries(keys, base).value()).value().len);
  // An empty list still takes one byte, the head of an array of length zero.
  EXPECT_EQ(video_item::time_entries_len({}, 0).value(), 1u);
  // The length is computed under the same rule as the encoding: a base one above the first start
  // would make its delta negative, so an error comes back and not a length.
  EXPECT_EQ(outcome(video_item::time_entries_len(times, base + 1)), "VideoItem entry falls outside Track coverage");
  EXPECT_EQ(outcome(video_item::key_entries_len(keys, base + 1)), "VideoItem entry falls outside Track coverage");
}

// Decoding goes through the bytes, the address, the fields, the two indexes and the Track's rules,
// and ends with the comparison against the entry. The rows fix which step reports first.
TEST(KeyedTrack, DecodeRefusals) {
  const CborValue one_time = A({A({I(0), I(100), B("a"), HB(1)})});
  const CborValue one_key = A({A({B("a"), I(0), I(100), HB(1)})});
  // Works on its own copy of the tree, so the shared valid Track stays intact. Calls can be nested
  // to remove two fields.
  const auto drop = [](CborValue v, std::string_view key) {
    CborValue::Map m = *v.as_map();
    std::erase_if(m, [&](const auto& p) { return *p.first.as_text() == key; });
    return M(std::move(m));
  };
  // The copy goes directly beside the original, so the key order stays as it was and the
  // repetition is the one fault. The field must be present: a failed search would dereference the
  // end iterator.
  const auto twice = [](CborValue v, std::string_view key) {
    CborValue::Map m = *v.as_map();
    const auto at = std::find_if(m.begin(), m.end(), [&](const auto& p) { return *p.first.as_text() == key; });
    m.insert(at, *at);
    return M(std::move(m));
  };
  const CborValue good = keyed_value(kTimeList, kKeyList);
  // Marks errors in the Track's own content. A disagreement between a valid Track and its entry is
  // reported without this prefix, as the last row shows.
  const std::string failed = "Track decode failed: ";
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
    ResolvedTrackEntry::Coverage coverage = {100, 200};
  };
  // Wrong types, repeats and unknown names are reported even when other fields are absent. Missing
  // fields come later and in a fixed order, with coverage first, and object_index is decoded
  // before a missing item_key_index is noticed. An empty coverage such as [7, 7) is reported ahead
  // of the rule for empty Tracks. A key entry at delta 40 with duration 61 ends at 201, past 200,
  // while one with duration 50 stays inside and fails later as not matching its time entry. A
  // paged index is compared by count alone.
  const Case cases[] = {
      {"agrees", good, "ok"},
      {"not a map", A({}), failed + "VideoItem field `Track` has the wrong CBOR type"},
      {"timeline twice", twice(good, "timeline"), failed + "VideoItem object repeats field `timeline`"},
      {"item_key_index twice", twice(good, "item_key_index"), failed + "VideoItem object repeats field `item_key_index`"},
      {"init_segment", M({{T("init_segment"), HB(1)}}), failed + "VideoItem object has unknown field `init_segment`"},
      {"timeline text", M({{T("timeline"), T("t")}}), failed + "VideoItem field `timeline` has the wrong CBOR type"},
      {"timeline of another tag", M({{T("timeline"), B(std::string(33, '\x1f'))}}),
       failed + "VideoItem contains an invalid multihash: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"modality bytes", M({{T("modality"), B("m")}}), failed + "VideoItem field `modality` has the wrong CBOR type"},
      {"coverage map", M({{T("coverage"), M({})}}), failed + "VideoItem field `coverage` has the wrong CBOR type"},
      {"coverage of 3", M({{T("coverage"), A({I(0), I(1), I(2)})}}), failed + "coverage must have 2 fields, got 3"},
      {"coverage t_min text", M({{T("coverage"), A({T("0"), I(1)})}}),
       failed + "VideoItem field `coverage.t_min` has the wrong CBOR type"},
      {"coverage t_max negative", M({{T("coverage"), A({I(0), I(-1)})}}), failed + "VideoItem integer is out of range"},
      {"all missing: coverage first", M({}), failed + "VideoItem object is missing required field `coverage`"},
      {"timeline missing", drop(good, "timeline"), failed + "VideoItem object is missing required field `timeline`"},
      {"modality missing", drop(good, "modality"), failed + "VideoItem object is missing required field `modality`"},
      {"object_index missing", drop(drop(good, "object_index"), "item_key_index"),
       failed + "VideoItem object is missing required field `object_index`"},
      {"object_index decoded before item_key_index is missed", drop(keyed_value(T("x"), kKeyList), "item_key_index"),
       failed + "VideoItem index must be an inline array or a paged map"},
      {"item_key_index missing", drop(good, "item_key_index"),
       failed + "VideoItem object is missing required field `item_key_index`"},
      {"key index of bytes", keyed_value(kTimeList, B("k")), failed + "VideoItem index must be an inline array or a paged map"},
      {"empty over [0, 1)", keyed_value(A({}), A({}), A({I(0), I(1)})), "ok", {0, 1}},
      {"empty over [0, 2)", keyed_value(A({}), A({}), A({I(0), I(2)})),
       failed + "empty VideoItem Track must use coverage (0, 1), got (0, 2)", {0, 2}},
      {"empty paged over [5, 9)", keyed_value(video_item::encode_paged_index({H(3), 0, 0, 0, 4}), A({}), A({I(5), I(9)})),
       failed + "empty VideoItem Track must use coverage (0, 1), got (5, 9)", {5, 9}},
      {"coverage [7, 7)", keyed_value(A({}), A({}), A({I(7), I(7)})),
       failed + "VideoItem Track coverage must satisfy t_min < t_max (got [7, 7))", {7, 7}},
      {"two items against a paged key index of 3",
       keyed_value(kTimeList, video_item::encode_paged_index({H(3), 1, 3, 0, 4})),
       failed + "VideoItem indexes declare different counts: time=2, key=3"},
      {"paged key index of 2: not walked here", keyed_value(kTimeList, video_item::encode_paged_index({H(3), 1, 2, 0, 4})),
       "ok"},
      {"time index short of coverage", keyed_value(one_time, one_key, A({I(100), I(300)})),
       failed + "VideoItem Track coverage does not equal its inline entry envelope", {100, 300}},
      {"key entry of another item",
       keyed_value(kTimeList, A({A({B("a"), I(0), I(40), HB(1)}), A({B("b"), I(40), I(60), HB(3)})})),
       failed + "VideoItem time and key indexes are not a bijection"},
      {"key entry of another duration",
       keyed_value(kTimeList, A({A({B("a"), I(0), I(40), HB(1)}), A({B("b"), I(40), I(50), HB(2)})})),
       failed + "VideoItem time and key indexes are not a bijection"},
      {"two key entries on one key",
       keyed_value(kTimeList, A({A({B("a"), I(0), I(40), HB(1)}), A({B("a"), I(0), I(40), HB(1)})})),
       failed + "VideoItem key index is not strictly ordered"},
      {"key entry past coverage",
       keyed_value(kTimeList, A({A({B("a"), I(0), I(40), HB(1)}), A({B("b"), I(40), I(61), HB(2)})})),
       failed + "VideoItem entry falls outside Track coverage"},
      {"key entry of an empty key", keyed_value(kTimeList, A({A({B(""), I(0), I(40), HB(1)}), A({B("b"), I(40), I(60), HB(2)})})),
       failed + "VideoItem item_key length must be 1..=255 bytes, got 0"},
      {"coverage differs from the entry", good, "entry advertises coverage (100, 201) but the Track says (100, 200)",
       {100, 201}},
  };
  for (const Case& c : cases) EXPECT_EQ(keyed_outcome(c.value, c.coverage), c.text) << c.name;
}

// Separates two things an entry carries: the kinds its modality resolved to and the kind word it
// declares. They are checked independently and give different errors.
TEST(KeyedTrack, ResolvedAndDeclaredKinds) {
  const std::vector<uint8_t> bytes = cbor::to_canonical_vec(keyed_value(kTimeList, kKeyList)).value();
  const Multihash at = Multihash::hash_bytes(bytes);
  ResolvedTrackEntry event = keyed_entry(at);
  event.track_kind = TrackKind::Event;
  event.object_kind = ObjectKind::Unbucketed;
  ResolvedTrackEntry fragments = keyed_entry(at);
  fragments.object_kind = ObjectKind::Fragment;
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    std::string text;
  };
  // A wrong resolved pair is a decode failure, since the codec handles Continuous/VideoItem. A
  // declared word is compared with the resolved kind, and the text names both. The bare row has
  // coverage {0, 1} against a Track over [100, 200) and passes, because neither word nor coverage
  // is compared.
  const Case cases[] = {
      {"resolved event/Unbucketed", event,
       "Track decode failed: VideoItem codec requires Continuous/VideoItem, got Event/Unbucketed"},
      {"resolved continuous/Fragment", fragments,
       "Track decode failed: VideoItem codec requires Continuous/VideoItem, got Continuous/Fragment"},
      {"declared kind word event", keyed_entry(at, {100, 200}, "event"),
       "entry declares kind `event` but the modality resolves to `continuous`"},
      {"declared kind word discrete", keyed_entry(at, {100, 200}, "discrete"),
       "entry declares kind `discrete` but the modality resolves to `continuous`"},
      {"bare: kind and coverage not compared", keyed_entry(at, {0, 1}, std::nullopt), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(Track::decode_keyed(c.entry, bytes)), c.text) << c.name;
  // Repeats one row to look at the structure behind the text: a mismatch of kind, holding both
  // words.
  const auto kind = Track::decode_keyed(keyed_entry(at, {100, 200}, "event"), bytes);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().debug(), "Mismatch(Kind { entry: \"event\", resolved: \"continuous\" })");
}

// Gives a decoder perfectly valid Track bytes under an entry that addresses a different Track,
// once with a declared kind and once bare. A bare entry drops the kind and coverage comparisons
// but not the address check.
TEST(KeyedTrack, BytesMustHashToTheEntryInEveryForm) {
  const std::vector<uint8_t> bytes = cbor::to_canonical_vec(keyed_value(kTimeList, kKeyList)).value();
  // A second valid Track, the empty one. It differs in content, and so in address, and its
  // coverage is (0, 1).
  const std::vector<uint8_t> other = cbor::to_canonical_vec(keyed_value(A({}), A({}), A({I(0), I(1)}))).value();
  const Multihash other_address = Multihash::hash_bytes(other);
  const std::string text = "Track bytes hash to " + Multihash::hash_bytes(bytes).to_base32() +
                           " but the Manifest entry addressed " + other_address.to_base32();
  for (const auto& kind : {std::optional<std::string>("continuous"), std::optional<std::string>()}) {
    SCOPED_TRACE(kind.value_or("bare"));
    const ResolvedTrackEntry entry = keyed_entry(other_address, {100, 200}, kind);
    const auto r = Track::decode_keyed(entry, bytes);
    EXPECT_EQ(read_outcome(r), text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TrackResolutionError::Kind::Address);
    // The caller that checked the bytes itself skips only the hash.
    EXPECT_EQ(read_outcome(Track::decode_keyed_hash_checked(entry, bytes)), "ok");
    // Skipping the hash leaves the other comparisons in place. These bytes are the ones the entry
    // addresses, but their coverage is (0, 1) and the entry says (100, 200), which counts when a
    // kind is declared and is ignored for a bare entry.
    EXPECT_EQ(read_outcome(Track::decode_keyed_hash_checked(entry, other)),
              kind ? "entry advertises coverage (100, 200) but the Track says (0, 1)" : "ok");
  }
}

// The encoder applies the Track's rules before giving bytes, and the caller states the kinds it is
// writing for.
TEST(KeyedTrack, EncodeRefusals) {
  KeyedTrack bad_modality = kKeyed;
  bad_modality.modality = "video.h264";
  // One key entry against two time entries: the counts are compared before the items, so the error
  // gives the counts and not a missing item.
  KeyedTrack short_keys = kKeyed;
  short_keys.key_index = std::vector<VideoItemKeyEntry>{key_item("a", 100, 40, 1)};
  // Here the counts match and the keys ascend, so the lists have to be compared item by item to
  // find that b in one faces c in the other.
  KeyedTrack stray_key = kKeyed;
  stray_key.key_index = std::vector<VideoItemKeyEntry>{key_item("a", 100, 40, 1), key_item("c", 140, 60, 2)};
  struct Case {
    std::string name;
    KeyedTrack keyed;
    TrackKind track;
    ObjectKind object;
    std::string text;
  };
  const Case cases[] = {
      {"event", kKeyed, TrackKind::Event, ObjectKind::VideoItem,
       "VideoItem codec requires Continuous/VideoItem, got Event/VideoItem"},
      {"fragment objects", kKeyed, TrackKind::Continuous, ObjectKind::Fragment,
       "VideoItem codec requires Continuous/VideoItem, got Continuous/Fragment"},
      {"modality", bad_modality, TrackKind::Continuous, ObjectKind::VideoItem,
       "invalid v1 VideoItem modality `video.h264`"},
      {"counts", short_keys, TrackKind::Continuous, ObjectKind::VideoItem,
       "VideoItem indexes declare different counts: time=2, key=1"},
      {"another key", stray_key, TrackKind::Continuous, ObjectKind::VideoItem,
       "VideoItem time and key indexes are not a bijection"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(Track::encode_keyed(c.keyed, c.track, c.object)), c.text) << c.name;
}

TEST(KeyedTrack, Debug) {
  // One index is inline and one paged, so both printed forms, Inline([...]) and Paged(...), appear
  // in a single string.
  const KeyedTrack keyed{kModality, H(0), 0, 1, std::vector<VideoItemEntry>{}, PagedReference{H(1), 0, 0, 0, 2}};
  EXPECT_EQ(debug_string(keyed), "KeyedTrack { modality: \"" + kModality + "\", timeline: " + H(0).debug() +
                                     ", t_min: 0, t_max: 1, time_index: Inline([]), key_index: Paged(" +
                                     debug_string(PagedReference{H(1), 0, 0, 0, 2}) + ") }");
}

// ---------------------------------------------------------------------------
// VideoItem objects and the verified reads of VideoItem structures

constexpr uint64_t kMs = 1'000'000;

// Times are given in thousands of thousands of base units, so frag(0, 40) ends at 40,000,000. The
// record stores start and end, whereas the encoded array stores start and duration. The pack
// argument is the offset inside a pack and is absent by default; setting it together with the
// manifest flag makes a record the checks refuse.
FragmentEntry frag(uint64_t start_ms, uint64_t end_ms, int addr = 1, std::optional<uint32_t> pack = std::nullopt,
                   bool manifest = false, uint64_t byte_size = 100) {
  return FragmentEntry{start_ms * kMs, end_ms * kMs, byte_size, H(addr), manifest, pack};
}

TEST(VideoItemFragments, Check) {
  constexpr uint64_t k2p31 = uint64_t{1} << 31;
  struct Case {
    std::string name;
    std::vector<FragmentEntry> fragments;
    std::string text;
  };
  // Fragments need not fill the item: gaps are fine, but ending at 81 under a duration of 80 is
  // not. Equal starts are ordered by address and then by offset, with no offset ahead of offset 0.
  // Correctly ordered ties still overlap, so the hash comparison in two rows picks the message
  // that fits the actual order of H(1) and H(2). For the pack range, offset plus size must fit in
  // 64 bits: UINT32_MAX plus kMax - UINT32_MAX is exactly kMax and passes, while the row above it
  // exceeds kMax by 2^31.
  const Case cases[] = {
      {"none", {}, "ok"},
      {"touching", {frag(0, 40), frag(40, 80)}, "ok"},
      {"gaps, first late, last early", {frag(5, 10), frag(20, 30), frag(50, 60)}, "ok"},
      {"overlapping", {frag(0, 40), frag(30, 80)}, "VideoItem Fragment intervals overlap"},
      {"out of order", {frag(40, 80), frag(0, 40)}, "VideoItem Fragment index is not strictly ordered"},
      {"same start, addresses ascending", {frag(0, 10, 1), frag(0, 10, 2)},
       H(1) < H(2) ? "VideoItem Fragment intervals overlap" : "VideoItem Fragment index is not strictly ordered"},
      {"same start, addresses descending", {frag(0, 10, 2), frag(0, 10, 1)},
       H(2) < H(1) ? "VideoItem Fragment intervals overlap" : "VideoItem Fragment index is not strictly ordered"},
      {"same start and address, no offset then an offset", {frag(0, 10, 1), frag(0, 10, 1, 0)},
       "VideoItem Fragment intervals overlap"},
      {"repeated", {frag(0, 10), frag(0, 10)}, "VideoItem Fragment index is not strictly ordered"},
      {"past the duration", {frag(0, 81)}, "VideoItem Fragment has an invalid relative interval"},
      {"empty extent", {frag(10, 10)}, "VideoItem Fragment has an invalid relative interval"},
      {"manifest and pack slice", {frag(0, 10, 1, 7, true)},
       "VideoItem Fragment cannot be both a manifest and a pack slice"},
      {"pack range past 2^64 - 1", {frag(0, 10, 1, UINT32_MAX, false, kMax - k2p31 + 1)},
       "VideoItem Fragment byte range overflowed"},
      {"pack range ending at 2^64 - 1", {frag(0, 10, 1, UINT32_MAX, false, kMax - UINT32_MAX)}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(VideoItem::check_fragments(c.fragments, 80 * kMs)), c.text) << c.name;
}

// Covers reading Fragment arrays, where two optional fields follow the four required ones: a
// manifest flag in fifth place and a pack offset in sixth.
TEST(VideoItemFragments, Decode) {
  const CborValue t = CborValue::boolean(true);
  const CborValue f = CborValue::boolean(false);
  struct Case {
    std::string name;
    CborValue entry;
    std::string text;
    // A placeholder for rows that expect an error. It is compared only when decoding succeeds, so
    // a row with "ok" must supply the real record.
    FragmentEntry decoded = frag(0, 0);
  };
  // The second field is a duration, so 5 and 10 decode to the extent [5, 15). The optional fields
  // are lenient about type: a fifth field that is no boolean counts as false, and a sixth that is
  // no integer as no offset. An integer offset outside 32 bits is an error all the same. It is
  // also read before the end is computed, which is why the row with both faults reports the offset
  // and not the time overflow.
  const Case cases[] = {
      {"plain", A({I(5), I(10), I(100), HB(1)}), "ok", {5, 15, 100, H(1), false, std::nullopt}},
      {"manifest", A({I(5), I(10), I(100), HB(1), t}), "ok", {5, 15, 100, H(1), true, std::nullopt}},
      {"pack slice", A({I(5), I(10), I(100), HB(1), f, I(7)}), "ok", {5, 15, 100, H(1), false, 7}},
      {"manifest with an offset: read, refused by the check", A({I(5), I(10), I(100), HB(1), t, I(7)}), "ok",
       {5, 15, 100, H(1), true, 7}},
      {"fifth not a bool", A({I(5), I(10), I(100), HB(1), I(1)}), "ok", {5, 15, 100, H(1), false, std::nullopt}},
      {"sixth not an integer", A({I(5), I(10), I(100), HB(1), f, T("7")}), "ok",
       {5, 15, 100, H(1), false, std::nullopt}},
      {"offset 2^32 - 1", A({I(5), I(10), I(100), HB(1), f, I(UINT32_MAX)}), "ok",
       {5, 15, 100, H(1), false, UINT32_MAX}},
      {"offset 2^32", A({I(5), I(10), I(100), HB(1), f, I(__int128{1} << 32)}), "VideoItem integer is out of range"},
      {"offset negative", A({I(5), I(10), I(100), HB(1), f, I(-1)}), "VideoItem integer is out of range"},
      {"not an array", I(1), "VideoItem field `FragmentEntry` has the wrong CBOR type"},
      {"three fields", A({I(5), I(10), I(100)}), "FragmentEntry must have at least 4 fields, got 3"},
      {"start text", A({T("5"), I(10), I(100), HB(1)}), "VideoItem field `fragment.t_start` has the wrong CBOR type"},
      {"start negative", A({I(-5), I(10), I(100), HB(1)}), "VideoItem integer is out of range"},
      {"duration text", A({I(5), T("10"), I(100), HB(1)}),
       "VideoItem field `fragment.duration` has the wrong CBOR type"},
      {"end past 2^64 - 1", A({I(kMax), I(1), I(100), HB(1)}), "VideoItem time arithmetic overflowed"},
      {"overflow before a bad offset", A({I(kMax), I(1), I(100), HB(1), f, I(-1)}), "VideoItem integer is out of range"},
      {"size text", A({I(5), I(10), T("100"), HB(1)}), "VideoItem field `fragment.byte_size` has the wrong CBOR type"},
      {"address text", A({I(5), I(10), I(100), T("h")}),
       "VideoItem field `fragment.fragment_address` has the wrong CBOR type"},
      {"address of 32 bytes", A({I(5), I(10), I(100), B(std::string(32, '\x1e'))}),
       "VideoItem contains an invalid multihash: " + Multihash::from_bytes(as_bytes(std::string(32, '\x1e'))).error().display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = VideoItem::decode_fragments(A({c.entry}));
    EXPECT_EQ(outcome(r), c.text);
    if (r) {
      EXPECT_EQ(std::get<0>(*r), std::vector<FragmentEntry>{c.decoded});
    }
  }
  // The manifest with an offset is refused by the Fragment check.
  const auto both = VideoItem::decode_fragments(A({A({I(5), I(10), I(100), HB(1), t, I(7)})})).value();
  // Decoding is about form and the check about meaning. The duration of 100 leaves room for the
  // extent [5, 15), so the conflict between manifest and offset is the one rule broken.
  EXPECT_EQ(outcome(VideoItem::check_fragments(std::get<0>(both), 100)),
            "VideoItem Fragment cannot be both a manifest and a pack slice");
  const PagedReference paged{H(4), 2, 9, 1, 8};
  // Fragments follow the same choice by CBOR type as the Track indexes: a map gives the paged
  // alternative, and a value that is neither map nor array gets the general index message.
  EXPECT_EQ(std::get<1>(VideoItem::decode_fragments(video_item::encode_paged_index(paged)).value()), paged);
  EXPECT_EQ(outcome(VideoItem::decode_fragments(T("x"))), "VideoItem index must be an inline array or a paged map");
}

TEST(VideoItemObject, RoundTripsAndEncodeRefusals) {
  // One Fragment is a manifest and the other a pack slice at offset 4096, so the round trip covers
  // both optional fields. Together they reach the item's duration of 80 but do not have to.
  const VideoItem inline_item{kModality, 80 * kMs, H(9), std::vector<FragmentEntry>{frag(0, 40, 1, std::nullopt, true),
                                                                                    frag(40, 80, 2, 4096)}};
  const VideoItem paged_item{kModality, 80 * kMs, H(9), PagedReference{H(4), 2, 9, 1, 8}};
  for (const VideoItem& item : {inline_item, paged_item}) {
    const auto bytes = item.encode();
    ASSERT_TRUE(bytes) << outcome(bytes);
    const ResolvedTrackEntry entry = keyed_entry(H(50));
    // The item's address and duration are passed separately, as the index entry would give them.
    // The Track entry supplies the kinds and the modality; its own address, H(50), belongs to the
    // Track and is not compared with the item's bytes.
    const auto back = VideoItem::decode_verified(entry, Multihash::hash_bytes(*bytes), item.duration, *bytes);
    ASSERT_TRUE(back) << read_outcome(back);
    EXPECT_EQ(*back, item);
  }
  // Trailing fields are written when needed: the manifest ends after its flag, with five fields,
  // while the pack slice writes false as well so that its offset falls in sixth place. The second
  // field is the duration, 40 for both, although the second Fragment ends at 80.
  EXPECT_EQ(*VideoItem::encode_fragment_entries(inline_item.fragments).value().as_array(),
            (CborValue::Array{A({I(0), I(40 * kMs), I(100), HB(1), CborValue::boolean(true)}),
                              A({I(40 * kMs), I(40 * kMs), I(100), HB(2), CborValue::boolean(false), I(4096)})}));

  struct Case {
    std::string name;
    VideoItem item;
    std::string text;
  };
  // An item object is checked for modality, duration and Fragments before it is written. An empty
  // Fragment list is used in the first two rows so that nothing about Fragments can fail first.
  const Case cases[] = {
      {"modality", {"video.h264", 80, H(9), std::vector<FragmentEntry>{}}, "invalid v1 VideoItem modality `video.h264`"},
      {"zero duration", {kModality, 0, H(9), std::vector<FragmentEntry>{}}, "VideoItem durations must be positive"},
      {"overlapping", {kModality, 80 * kMs, H(9), std::vector<FragmentEntry>{frag(0, 40), frag(30, 80)}},
       "VideoItem Fragment intervals overlap"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.item.encode()), c.text) << c.name;
  // Encoding the list alone involves no item duration, yet a Fragment that starts and ends at 9 is
  // still refused for its empty extent.
  EXPECT_EQ(outcome(VideoItem::encode_fragment_entries(std::vector<FragmentEntry>{frag(9, 9)})),
            "VideoItem Fragment has an invalid relative interval");
  EXPECT_EQ(debug_string(paged_item), "VideoItem { modality: \"" + kModality + "\", duration: 80000000, init: " +
                                          H(9).debug() + ", fragments: Paged(" +
                                          debug_string(PagedReference{H(4), 2, 9, 1, 8}) + ") }");
}

// A VideoItem object map in canonical key order; pairs left out or added by
// the caller.
CborValue::Map item_pairs(CborValue fragments = A({A({I(0), I(40 * kMs), I(100), HB(1)})})) {
  // Positions matter: the tests below change pairs by index, with 0 for v, 1 for init, 2 for
  // duration, 3 for modality and 4 for fragments. Reordering this list means changing those
  // indexes too.
  return {{T("v"), I(1)},
          {T("init"), HB(9)},
          {T("duration"), I(80 * kMs)},
          {T("modality"), T(kModality)},
          {T("fragments"), std::move(fragments)}};
}
// A name that is not in the map is passed over silently, so a misspelled one would leave the map
// complete and the row would test nothing. The map can be replaced to combine a removal with
// another change.
CborValue item_without(std::initializer_list<std::string_view> keys, CborValue::Map m = item_pairs()) {
  std::erase_if(m, [&](const auto& p) { return std::find(keys.begin(), keys.end(), *p.first.as_text()) != keys.end(); });
  return M(std::move(m));
}

// Decodes whole item objects under a matching address, so that failures come from the object
// itself or from its disagreement with the modality of the Track or the duration the index
// declares.
TEST(VideoItemObject, DecodeVerified) {
  const std::string failed = "VideoItem decode failed: ";
  CborValue::Map v2 = item_pairs();
  v2[0].second = I(2);
  CborValue::Map init_twice = item_pairs();
  // Inserting at position 1 puts the copy next to the original init, so the repeat does not
  // disturb the key order.
  init_twice.insert(init_twice.begin() + 1, init_twice[1]);
  CborValue::Map other_modality = item_pairs();
  other_modality[3].second = T("ai.morvane.media.video_item.av1.version=1");
  CborValue::Map zero = item_pairs();
  zero[2].second = I(0);
  CborValue::Map v_text = item_pairs();
  v_text[0].second = T("1");
  CborValue::Map v_negative = item_pairs();
  v_negative[0].second = I(-1);
  CborValue::Map short_init = item_pairs();
  short_init[1].second = B(std::string(32, '\x1e'));
  CborValue::Map extra = item_pairs();
  extra.emplace_back(T("segments"), A({}));
  const CborValue overlapping = A({A({I(0), I(40 * kMs), I(100), HB(1)}), A({I(30 * kMs), I(50 * kMs), I(100), HB(2)})});
  const CborValue out_of_order = A({A({I(40 * kMs), I(40 * kMs), I(100), HB(1)}), A({I(0), I(40 * kMs), I(100), HB(2)})});
  const CborValue gaps = A({A({I(10 * kMs), I(10 * kMs), I(100), HB(1)}), A({I(50 * kMs), I(10 * kMs), I(100), HB(2)})});
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
    // The duration that the Track's index entry claims for the item. It defaults to the 80 written
    // in the object; a row that changes one has to consider the other.
    uint64_t declared = 80 * kMs;
  };
  // The version comes first, ahead of a missing modality, and a missing duration is named before a
  // missing init. The object's modality must equal that of the Track exactly, so a different codec
  // is refused even though its tag is valid. A v of -1 is reported here as a wrong type, whereas a
  // key page reports the same value as out of range. A Fragment at 40 lasting 41 ends at 81, past
  // the item's 80. In the last row the object is valid in itself but disagrees with the declared
  // duration.
  const Case cases[] = {
      {"agrees", M(item_pairs()), "ok"},
      {"Fragments with gaps", M(item_pairs(gaps)), "ok"},
      {"no Fragments", M(item_pairs(A({}))), "ok"},
      {"Fragments overlapping", M(item_pairs(overlapping)), failed + "VideoItem Fragment intervals overlap"},
      {"Fragments out of order", M(item_pairs(out_of_order)), failed + "VideoItem Fragment index is not strictly ordered"},
      {"Fragment past the item", M(item_pairs(A({A({I(40 * kMs), I(41 * kMs), I(100), HB(1)})}))),
       failed + "VideoItem Fragment has an invalid relative interval"},
      {"Fragments of another shape", M(item_pairs(T("none"))),
       failed + "VideoItem index must be an inline array or a paged map"},
      {"Fragments missing", item_without({"fragments"}), failed + "VideoItem object is missing required field `fragments`"},
      {"v 2 and no modality", item_without({"modality"}, v2), failed + "unsupported VideoItem version 2"},
      {"v missing", item_without({"v"}), failed + "VideoItem object is missing required field `v`"},
      {"no duration, no init", item_without({"duration", "init"}),
       failed + "VideoItem object is missing required field `duration`"},
      {"no init", item_without({"init"}), failed + "VideoItem object is missing required field `init`"},
      {"modality missing", item_without({"modality"}), failed + "VideoItem object is missing required field `modality`"},
      {"init twice", M(init_twice), failed + "VideoItem object repeats field `init`"},
      {"another modality", M(other_modality),
       failed + "VideoItem modality `ai.morvane.media.video_item.av1.version=1` does not equal parent modality `" +
           kModality + "`"},
      {"zero duration", M(zero), failed + "VideoItem durations must be positive", 0},
      {"v text", M(v_text), failed + "VideoItem field `v` has the wrong CBOR type"},
      {"v negative", M(v_negative), failed + "VideoItem field `v` has the wrong CBOR type"},
      {"init of 32 bytes", M(short_init),
       failed + "VideoItem contains an invalid multihash: " +
           Multihash::from_bytes(as_bytes(std::string(32, '\x1e'))).error().display()},
      {"unknown key", M(extra), failed + "VideoItem object has unknown field `segments`"},
      {"not a map", A({}), failed + "VideoItem field `VideoItem` has the wrong CBOR type"},
      {"index entry declares another duration", M(item_pairs()),
       failed + "outer entry declares duration 40000000, but VideoItem says 80000000", 40 * kMs},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = raw(c.value);
    EXPECT_EQ(read_outcome(VideoItem::decode_verified(keyed_entry(H(50)), Multihash::hash_bytes(bytes), c.declared, bytes)),
              c.text)
        << c.name;
  }
}

// Covers what is checked around the object: whether the Track holds VideoItems at all, whether its
// modality fits, and whether the bytes have the given address.
TEST(VideoItemObject, EntryAndAddressChecks) {
  const std::string failed = "VideoItem decode failed: ";
  const std::vector<uint8_t> bytes = raw(M(item_pairs()));
  const Multihash at = Multihash::hash_bytes(bytes);
  ResolvedTrackEntry fragments = keyed_entry(H(50));
  fragments.object_kind = ObjectKind::Fragment;
  ResolvedTrackEntry plain_video = keyed_entry(H(50));
  // Changes the modality string and leaves the parsed tag as it was, which shows that the decoder
  // judges the string.
  plain_video.modality = "video.h264";
  const std::string wrong_address =
      "Track bytes hash to " + at.to_base32() + " but the Manifest entry addressed " + H(7).to_base32();
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash address;
    std::string text;
  };
  // The first row has both a wrong object kind and a wrong address and must report the kind, so an
  // unsuitable Track is turned away without hashing. A wrong address is refused for bare entries
  // too, and its text has no decode prefix because the content was not looked at.
  const Case cases[] = {
      {"Track of Fragments, before hashing", fragments, H(7), failed + "Track resolves to Fragment, not VideoItem"},
      {"another object's address", keyed_entry(H(50)), H(7), wrong_address},
      {"another object's address, bare entry", keyed_entry(H(50), {0, 1}, std::nullopt), H(7), wrong_address},
      {"Track modality not a VideoItem one", plain_video, at, failed + "invalid v1 VideoItem modality `video.h264`"},
      {"bare entry", keyed_entry(H(50), {0, 1}, std::nullopt), at, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(VideoItem::decode_verified(c.entry, c.address, 80 * kMs, bytes)), c.text) << c.name;
  }

  // No size limit on VideoItem objects.
  std::vector<FragmentEntry> many;
  // Fragments that touch, with a shared address, are valid because their starts ascend. The
  // 33-byte addresses alone come to 825,000 bytes, and the other fields carry the object past the
  // mark asserted below.
  for (uint64_t i = 0; i < 25000; ++i) many.push_back({i * kMs, (i + 1) * kMs, 1u << 30, H(1), false, std::nullopt});
  const VideoItem big{kModality, 25000 * kMs, H(9), many};
  const std::vector<uint8_t> big_bytes = big.encode().value();
  // Makes sure the object really is larger than 1048576 bytes, the limit for index pages. Were the
  // encoding to shrink below that, the test would pass without proving anything.
  ASSERT_GT(big_bytes.size(), 1048576u);
  EXPECT_EQ(VideoItem::decode_verified(keyed_entry(H(50)), Multihash::hash_bytes(big_bytes), big.duration, big_bytes),
            big);
}

// Bytes read through the verified reader as the object at `address`.
VerifiedBytes read_verified(const std::vector<uint8_t>& bytes, const Multihash& address) {
  // The store lives only for this call while the result is used afterwards, so the returned bytes
  // must not depend on the store. The address has to be the hash of the bytes, as value() requires
  // the read to succeed.
  MemoryConnector store;
  EXPECT_TRUE(store.put("obj", Bytes::copy_from(ByteView(bytes)), PutPrecondition::none()).has_value());
  return object_read::get(store, "obj", address, "object").value();
}

TEST(VideoItemObject, VerifiedBytesAnswerAsTheHashingDecoders) {
  // Held by the address the reader checked rather than hashed again, the
  // decoders still refuse bytes read for another entry, with the same text.
  const std::vector<uint8_t> item_bytes = raw(M(item_pairs()));
  const Multihash item_at = Multihash::hash_bytes(item_bytes);
  const VerifiedBytes item = read_verified(item_bytes, item_at);
  ResolvedTrackEntry fragments = keyed_entry(H(50));
  fragments.object_kind = ObjectKind::Fragment;
  // The same test covers Tracks: kKeyed is encoded and read back in the same way, so both decoders
  // that take verified bytes are compared with their hashing counterparts.
  const std::vector<uint8_t> keyed_bytes =
      Track::encode_keyed(kKeyed, TrackKind::Continuous, ObjectKind::VideoItem).value();
  const Multihash keyed_at = Multihash::hash_bytes(keyed_bytes);
  const VerifiedBytes keyed = read_verified(keyed_bytes, keyed_at);
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash item_address;
    uint64_t duration;
  };
  // Each row drives both decoders. The entry's address is the one expected of the Track, and
  // item_address the one expected of the object, so the rows for another address change both. The
  // duration matters to the item decoder alone, since the Track decoder is not given it.
  const Case cases[] = {
      {"the object read", keyed_entry(keyed_at), item_at, 80 * kMs},
      {"another object's address", keyed_entry(H(7)), H(7), 80 * kMs},
      {"another object's address, bare entry", keyed_entry(H(7), {0, 1}, std::nullopt), H(7), 80 * kMs},
      {"entry checks before the address", fragments, H(7), 80 * kMs},
      {"another duration", keyed_entry(keyed_at), item_at, 40 * kMs},
      {"another kind word", keyed_entry(keyed_at, {100, 200}, "event"), item_at, 80 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is computed by the hashing decoder and not written out, so the two paths
    // have to agree even if the wording changes.
    EXPECT_EQ(read_outcome(track::decode_video_item(c.entry, c.item_address, c.duration, item)),
              read_outcome(VideoItem::decode_verified(c.entry, c.item_address, c.duration, item_bytes)));
    EXPECT_EQ(read_outcome(track::decode_keyed(c.entry, keyed)),
              read_outcome(Track::decode_keyed(c.entry, keyed_bytes)));
  }
  // The loop compares outcomes as strings, which hide the decoded values, so the successful case
  // is compared by value here.
  EXPECT_EQ(track::decode_video_item(keyed_entry(H(50)), item_at, 80 * kMs, item).value(),
            VideoItem::decode_verified(keyed_entry(H(50)), item_at, 80 * kMs, item_bytes).value());
  EXPECT_EQ(track::decode_keyed(keyed_entry(keyed_at), keyed).value(), kKeyed);
}

// Reads a key page in full, with the entry and address checks around the content rules that
// decode_content applies.
TEST(VideoItemKeyPage, DecodeVerified) {
  const VideoItemKeyPage page = VideoItemKeyPage::leaf({key_item("a", 5, 10, 1), key_item("b", 0, 3, 2)});
  const std::vector<uint8_t> bytes = page.encode().value();
  const Multihash at = Multihash::hash_bytes(bytes);
  // The version is valid and the type is not, so the bytes pass the address check and fail on
  // content.
  const std::vector<uint8_t> branch = raw(M({{T("v"), I(1)}, {T("type"), T("branch")}}));
  // One byte more than the 1048576 allowed. The content does not matter, since the page is refused
  // for its size and the message does not mention its content.
  std::vector<uint8_t> over_limit(1048577, 0x5a);
  ResolvedTrackEntry fragments = keyed_entry(H(50));
  fragments.object_kind = ObjectKind::Fragment;
  ResolvedTrackEntry plain_video = keyed_entry(H(50));
  plain_video.modality = "video.h264";
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash address;
    // Points at one of the vectors above, which therefore have to outlive the table. This also
    // avoids copying the oversized page into a row.
    const std::vector<uint8_t>* bytes;
    std::string text;
  };
  // The object kind and the modality of the Track are both checked before hashing: their rows pass
  // a wrong address and still report the Track. The size and content rows use the true hash of
  // their bytes so that they get past the address check. Errors about the page say "Index Page
  // decode failed", while errors about the Track it belongs to say "VideoItem decode failed".
  const Case cases[] = {
      {"agrees", keyed_entry(H(50)), at, &bytes, "ok"},
      {"Track of Fragments, before hashing", fragments, H(7), &bytes,
       "VideoItem decode failed: Track resolves to Fragment, not VideoItem"},
      {"Track modality, before hashing", plain_video, H(7), &bytes,
       "VideoItem decode failed: invalid v1 VideoItem modality `video.h264`"},
      {"another page's address", keyed_entry(H(50)), H(7), &bytes,
       "Track bytes hash to " + at.to_base32() + " but the Manifest entry addressed " + H(7).to_base32()},
      {"another page's address, bare entry", keyed_entry(H(50), {0, 1}, std::nullopt), H(7), &bytes,
       "Track bytes hash to " + at.to_base32() + " but the Manifest entry addressed " + H(7).to_base32()},
      {"one byte over the limit", keyed_entry(H(50)), Multihash::hash_bytes(over_limit), &over_limit,
       "Index Page decode failed: Index Page encodes to 1048577 bytes, over the 1048576 byte compatibility limit"},
      {"content refused", keyed_entry(H(50)), Multihash::hash_bytes(branch), &branch,
       "Index Page decode failed: unknown VideoItem key page type `branch`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = VideoItemKeyPage::decode(c.entry, c.address, *c.bytes);
    EXPECT_EQ(read_outcome(r), c.text);
    // The value is read only on success; on a refused row, dereferencing the result would be
    // invalid.
    if (r) {
      EXPECT_EQ(*r, page);
    }
  }
}

}  // namespace video_item_test
}  // namespace kelvora
