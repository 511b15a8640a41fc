// Shared record readers and checks: registry addresses, walk and bucket
// checks, posting lists, pack merging, graph sources.
#include "dataset/record_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "dataset/fetch/pk_index.h"
#include "dataset/id_list.h"

namespace kelvora {
namespace record_checks_test {

// Copies the raw form, a tag byte followed by the digest, into a vector that the tests can shorten
// or alter.
std::vector<uint8_t> raw_bytes(const Multihash& h) { return {h.raw().begin(), h.raw().end()}; }

// A failed encode is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the caller then still gets whatever bytes were written.
std::vector<uint8_t> cbor(const CborValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, v).has_value());
  return out;
}

// The list flag decides which shape is legal: a byte string when false, an array when true. Null
// is accepted in both modes and gives an empty result, while a single bad element refuses the
// whole array.
TEST(MultihashDecodeCbor, ValuesInBothModes) {
  const Multihash a = Multihash::hash_bytes(ByteView());
  const std::vector<uint8_t> b = {1};
  const Multihash h = Multihash::hash_bytes(ByteView(b));
  std::vector<uint8_t> short_one = raw_bytes(a);
  short_one.pop_back();
  std::vector<uint8_t> wrong_tag = raw_bytes(a);
  // Changing only the tag keeps the length at 33 bytes, so the length check passes and the refusal
  // has to come from the tag.
  wrong_tag[0] = 0x1f;
  const std::string tag_text = "not a valid multihash: " + MultihashError::unknown_algorithm_tag(0x1f).display();

  struct Case {
    const char* name;
    CborValue value;
    bool list;
    std::vector<Multihash> want;
    // An empty error text means the decode must succeed and equal want; otherwise the full message
    // is compared and want is ignored.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null single", CborValue::null(), false, {}, ""},
      {"null list", CborValue::null(), true, {}, ""},
      {"one hash", CborValue::bytes(raw_bytes(a)), false, {a}, ""},
      {"byte string in list mode", CborValue::bytes(raw_bytes(a)), true, {}, "expected an array, got a byte string"},
      {"empty array", CborValue::array({}), true, {}, ""},
      {"array in order",
       CborValue::array({CborValue::bytes(raw_bytes(h)), CborValue::bytes(raw_bytes(a))}),
       true,
       {h, a},
       ""},
      {"array in single mode", CborValue::array({}), false, {}, "expected a byte string, got an array"},
      {"text single", CborValue::text("x"), false, {}, "expected a byte string, got a text string"},
      {"32 bytes", CborValue::bytes(short_one), false, {}, "expected a 33-byte multihash, got 32 bytes"},
      {"32-byte element",
       CborValue::array({CborValue::bytes(raw_bytes(a)), CborValue::bytes(short_one)}),
       true,
       {},
       "expected a 33-byte multihash, got 32 bytes"},
      {"tag 0x1f", CborValue::bytes(wrong_tag), false, {}, tag_text},
      {"tag 0x1f element", CborValue::array({CborValue::bytes(wrong_tag)}), true, {}, tag_text},
      {"null element", CborValue::array({CborValue::null()}), true, {}, "array element is null, not a byte string"},
      {"integer element",
       CborValue::array({CborValue::integer(3)}),
       true,
       {},
       "array element is an integer, not a byte string"},
      {"map", CborValue::map({}), true, {}, "expected an array, got a map"},
      {"bool", CborValue::boolean(true), false, {}, "expected a byte string, got a bool"},
      {"float", CborValue::floating(1.5), false, {}, "expected a byte string, got an unsupported type"},
  };
  for (const Case& c : cases) {
    auto got = multihash::decode_cbor(c.value, c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
  // A refused multihash is kept as the cause.
  const auto bad_tag = multihash::decode_cbor(CborValue::bytes(wrong_tag), false);
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().kind(), AddressValueError::Kind::BadMultihash);
  // The typed lookup returns a pointer, so non-null shows that the original MultihashError is
  // still reachable and not merely quoted in the message.
  EXPECT_NE(bad_tag.error().source<MultihashError>(), nullptr);
}

// The walk check takes the declared page and item counts first and the visited counts after them.
// The first argument names the index and reappears in the message.
TEST(RecordChecks, VideoItemWalkAndBucketFit) {
  EXPECT_TRUE(gc::check_video_item_walk("time", 3, 10, 3, 10).has_value());
  auto short_walk = gc::check_video_item_walk("key", 3, 10, 2, 7);
  ASSERT_FALSE(short_walk.has_value());
  EXPECT_EQ(short_walk.error().display(),
            "protocol: [gc] VideoItem key index walk is incomplete: visited 2 pages / 7 items, declared page_count=3 "
            "total_items=10");

  EXPECT_EQ(bucket::check_record_fits(100, 100), 1U);
  // Capacity counts whole records: 1000 / 300 gives 3 and the remaining 100 bytes are unused. The
  // exact fit above still counts as 1.
  EXPECT_EQ(bucket::check_record_fits(1000, 300), 3U);
  const auto too_large = bucket::check_record_fits(99, 100);
  ASSERT_FALSE(too_large.has_value());
  // RecordTooLarge takes the record size first and the limit second, the reverse of
  // check_record_fits. A capacity that would round down to 0 is reported as this error, not
  // returned.
  EXPECT_EQ(too_large.error(), BucketFitError(BucketFitError::RecordTooLarge{100, 99}));
  EXPECT_EQ(too_large.error().display(),
            "one 100-byte record exceeds bucket_max_bytes=99; no compliant Bucket exists for this modality");
  // A zero record size has its own error kind, since dividing by it has no result.
  const auto zero = bucket::check_record_fits(100, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), BucketFitError::Kind::ZeroRecordSize);
  EXPECT_EQ(zero.error().display(), "bucket record_size is zero; capacity is undefined");
}

// Posting lists come in two encodings, a CBOR array and a roaring bitmap, and both readers must
// accept either. They differ on bad input: the strict one returns a protocol error where the
// lenient one returns an empty list.
TEST(Postings, BothFormsStrictAndLenient) {
  // The ids are deliberately out of order, so the array form, which keeps 5, 3, can be told apart
  // from the bitmap form, which yields 3, 5.
  const std::vector<uint8_t> array = cbor(CborValue::array({CborValue::integer(5), CborValue::integer(3)}));
  const std::vector<uint64_t> anchors = {5, 3};
  const std::vector<uint8_t> bitmap = util::roaring_serialize_ids(anchors);
  // The text and the negative integer are dropped even by the strict reader, leaving 4 and 2 in
  // their stored order.
  const std::vector<uint8_t> mixed = cbor(
      CborValue::array({CborValue::integer(4), CborValue::text("x"), CborValue::integer(-1), CborValue::integer(2)}));
  std::vector<uint8_t> torn = bitmap;
  torn.resize(torn.size() - 2);
  const std::vector<uint8_t> not_array = cbor(CborValue::text("x"));
  const std::vector<uint8_t> not_cbor = {0xff};

  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::vector<uint64_t> want;  // both readers
    bool strict_ok;
  };
  const std::vector<Case> cases = {
      {"array keeps order", array, {5, 3}, true},
      {"bitmap ascending", bitmap, {3, 5}, true},
      {"non-integer elements skipped", mixed, {4, 2}, true},
      {"empty", {}, {}, false},
      {"torn bitmap", torn, {}, false},
      {"text", not_array, {}, false},
      {"not cbor", not_cbor, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postings::decode_lenient(c.payload), c.want) << c.name;
    auto strict = scalar_bitmap::decode(c.payload);
    if (c.strict_ok) {
      ASSERT_TRUE(strict.has_value()) << c.name;
      EXPECT_EQ(*strict, c.want) << c.name;
    } else {
      ASSERT_FALSE(strict.has_value()) << c.name;
      EXPECT_EQ(strict.error().kind(), DatasetError::Kind::Protocol) << c.name;
      // Only the shared prefix is compared, so the detail after it may differ from one failure to
      // the next.
      EXPECT_TRUE(strict.error().display().starts_with("protocol: scalar postings: ")) << strict.error().display();
    }
  }
}

// Each merge writes its value with its stamp for the posted anchors inside a half-open range. A
// higher stamp wins whichever pack arrives first; on equal stamps the later call replaces the
// earlier one.
TEST(ScalarPacks, MergeKeepsHighestStampLaterOnTies) {
  const std::vector<uint64_t> anchors = {7, 9, 20};
  const std::vector<uint8_t> postings = util::roaring_serialize_ids(anchors);
  const std::vector<uint8_t> two = {2}, one = {1}, other = {3};
  // Both arrival orders must end in the same map, so callers need not sort packs whose stamps
  // differ.
  for (bool high_first : {true, false}) {
    scalar_packs::AnchorMap map;
    if (high_first) {
      scalar_packs::merge_pack_group(map, 2, two, postings, 0, 10);
      scalar_packs::merge_pack_group(map, 1, one, postings, 0, 10);
    } else {
      scalar_packs::merge_pack_group(map, 1, one, postings, 0, 10);
      scalar_packs::merge_pack_group(map, 2, two, postings, 0, 10);
    }
    ASSERT_EQ(map.size(), 2U) << "anchor 20 lies outside [0, 10)";
    EXPECT_EQ(map.at(7), std::make_pair(uint64_t{2}, two));
    EXPECT_EQ(map.at(9), std::make_pair(uint64_t{2}, two));
  }
  scalar_packs::AnchorMap map;
  // The range [7, 8) admits anchor 7 alone, so 9 and 20 are left out although the postings contain
  // them.
  scalar_packs::merge_pack_group(map, 4, one, postings, 7, 8);
  scalar_packs::merge_pack_group(map, 4, other, postings, 7, 8);
  // Undecodable postings add nothing and raise no error. With stamp 4 this call would win a tie,
  // so finding the value from the call before it shows that the entry was not touched.
  scalar_packs::merge_pack_group(map, 4, two, std::vector<uint8_t>{0xff}, 0, 100);
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(map.at(7), std::make_pair(uint64_t{4}, other));
}

// The cause picks the error kind: a connector failure stays a Connector error, while content that
// does not match its hash becomes a Protocol error. Both keep the inner text after the same
// prefix.
TEST(RecordChecks, PackErrorsKeysAndGraphSources) {
  auto connector = scalar_packs::verified_pack_error(VerifiedReadError(ConnectorError::transient("down")));
  EXPECT_EQ(connector.kind(), DatasetError::Kind::Connector);
  EXPECT_EQ(connector.display(),
            "connector: verified scalar pack: " + VerifiedReadError(ConnectorError::transient("down")).display());
  const Multihash a = Multihash::hash_bytes(ByteView());
  // The view refers to a temporary vector, which lives until the end of this statement, long
  // enough for the hash to be computed.
  const Multihash b = Multihash::hash_bytes(ByteView(raw_bytes(a)));
  const auto mismatch = VerifiedReadError::content_mismatch(a, b);
  auto verification = scalar_packs::verified_pack_error(mismatch);
  EXPECT_EQ(verification.kind(), DatasetError::Kind::Protocol);
  EXPECT_EQ(verification.display(), "protocol: verified scalar pack: " + mismatch.display());

  EXPECT_EQ(pk_index::object_key(a), "pkindex/" + a.to_base32());

  // Only pages held inline are accepted; a source that refers to its pages by hash is refused with
  // a protocol error.
  EXPECT_TRUE(graph::inline_source_error(graph::InlinePages{}).has_value());
  auto paged = graph::inline_source_error(graph::PagedPages{a});
  ASSERT_FALSE(paged.has_value());
  EXPECT_EQ(paged.error().display(), "protocol: graph source is not an inline GraphPage list");
}

}  // namespace record_checks_test
}  // namespace kelvora
