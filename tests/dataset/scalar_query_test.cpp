// Scalar pack reads and scalar field queries against a memory store.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/id_list.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace {

using test::RecordingConnector;

// Encodes the ids as one CBOR array in the order given, so the list {9, 4} is stored unsorted. A
// failed encode marks the test as failed but still returns whatever was written.
std::vector<uint8_t> cbor_ids(const std::vector<int64_t>& ids) {
  CborValue::Array items;
  for (int64_t id : ids) items.push_back(CborValue::integer(id));
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::array(std::move(items))).has_value());
  return out;
}

// Parsed once and shared by key() and read(), which must name the same field or the reader would
// look under another path.
const ModalityTag& field_tag() {
  static const ModalityTag tag = ModalityTag::parse("scalar.int.v").value();
  return tag;
}

// GoogleTest builds a new fixture for each test, so stored buckets and recorded calls do not carry
// over.
class ScalarPackReadTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  // Must stay declared after store, since members are initialized in declaration order and this
  // one takes the pointer.
  Dataset dataset{store, "main", Schema{}, Multihash::hash_bytes(ByteView()), std::nullopt};

  std::string key(const Multihash& address) {
    return ObjectKey::bucket(dataset.timeline, field_tag(), address).to_path();
  }
  // Stores the bytes under their own hash, so the reader's address check passes. Writing through
  // inner() goes around the recorder and keeps setup out of the call counts.
  Multihash put_bucket(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(ByteView(bytes));
    EXPECT_TRUE(store->inner()->put(key(address), Bytes(std::vector<uint8_t>(bytes)), PutPrecondition{}).has_value());
    return address;
  }
  // With neither offset nor size the entry stands for the whole bucket. Value and time extent are
  // the same for all entries, as these tests vary only the address and the range.
  static ScalarBucketEntry entry(const Multihash& bucket, std::optional<uint32_t> offset = std::nullopt,
                                 std::optional<uint32_t> size = std::nullopt) {
    return ScalarBucketEntry{
        .value = Bytes(), .t_start = 0, .t_end = 1, .bucket_address = bucket, .pack_offset = offset, .byte_size = size};
  }
  Result<std::vector<uint64_t>, DatasetError> read(std::vector<ScalarBucketEntry> entries) {
    return fetch::read_scalar_packs(dataset, field_tag(), std::move(entries));
  }
};

TEST_F(ScalarPackReadTest, ReadsEachBucketOnceInOrderOfFirstAppearance) {
  // Given out of order on purpose: the roaring form returns these as 1, 2, while the CBOR list
  // keeps 9, 4.
  const std::vector<uint64_t> first_ids = {2, 1};
  const std::vector<uint8_t> first = util::roaring_serialize_ids(first_ids);
  const std::vector<uint8_t> second = cbor_ids({9, 4});
  std::vector<uint8_t> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  const Multihash a = put_bucket(joined);
  const Multihash b = put_bucket(cbor_ids({5}));
  const auto n1 = static_cast<uint32_t>(first.size());
  const auto n2 = static_cast<uint32_t>(second.size());

  // Bucket a is named first and third, with b in between. Both slices of a are decoded before b,
  // giving 1, 2, 9, 4 and then 5.
  auto got = read({entry(a, 0, n1), entry(b), entry(a, n1, n2)});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<uint64_t>{1, 2, 9, 4, 5}));
  EXPECT_EQ(store->count("get", key(a)), 1U);
  EXPECT_EQ(store->count("get", key(b)), 1U);

  // Drops the calls of the first read, so the empty log below shows that an empty entry list never
  // reaches the store.
  store->clear();
  auto none = read({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ScalarPackReadTest, PackRanges) {
  const std::vector<uint8_t> whole = cbor_ids({7, 3});
  const Multihash a = put_bucket(whole);
  // Three bytes here: an array header and two one-byte integers. The failing cases below therefore
  // ask for [1..4] and [8..9].
  const auto len = static_cast<uint32_t>(whole.size());
  struct Case {
    const char* name;
    ScalarBucketEntry e;
    std::vector<uint64_t> want;
    std::string error;
  };
  // A range applies only when an offset comes with a nonzero size; otherwise the whole bucket is
  // decoded. Offset 2 shows this, because slicing there would leave just the last byte instead of
  // the list {7, 3}. The end is exclusive and may equal the length.
  const std::vector<Case> cases = {
      {"no offset nor size", entry(a), {7, 3}, ""},
      {"size zero", entry(a, 2, 0), {7, 3}, ""},
      {"offset only", entry(a, 2, std::nullopt), {7, 3}, ""},
      {"end at the length", entry(a, 0, len), {7, 3}, ""},
      {"end one past the length",
       entry(a, 1, len),
       {},
       "protocol: scalar pack slice [1.." + std::to_string(len + 1) + "] out of bounds (len " + std::to_string(len) +
           ")"},
      {"offset past the end",
       entry(a, len + 5, 1),
       {},
       "protocol: scalar pack slice [" + std::to_string(len + 5) + ".." + std::to_string(len + 6) +
           "] out of bounds (len " + std::to_string(len) + ")"},
  };
  for (const Case& c : cases) {
    auto got = read({c.e});
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST_F(ScalarPackReadTest, RefusesMissingReplacedAndUnreadableBuckets) {
  const std::vector<uint8_t> good = cbor_ids({1, 2});
  // The hash is taken from the good bytes and the put is done by hand, because put_bucket would
  // file the other list under its own matching address.
  const Multihash replaced = Multihash::hash_bytes(ByteView(good));
  // Another list stored under the address of `good`: a truncated or swapped
  // object must not quietly drop anchors.
  ASSERT_TRUE(store->inner()->put(key(replaced), Bytes(cbor_ids({1})), PutPrecondition{}).has_value());
  auto swapped = read({entry(replaced)});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_NE(swapped.error().display().find("scalar bucket at " + key(replaced) + " does not match its address"),
            std::string::npos)
      << swapped.error().display();

  // Hashed but never stored, so the get itself fails and the error kind is Connector, not Protocol
  // as for wrong bytes.
  const Multihash missing = Multihash::hash_bytes(ByteView(cbor_ids({8})));
  auto absent = read({entry(missing)});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), DatasetError::Kind::Connector);
  EXPECT_TRUE(absent.error().display().starts_with("connector: GET scalar bucket: ")) << absent.error().display();

  // Well-formed CBOR, but a text item where a list of ids is expected.
  std::vector<uint8_t> text_pack;
  ASSERT_TRUE(cbor::encode_value(text_pack, CborValue::text("seven")).has_value());
  const std::vector<uint64_t> ids = {3};
  // A roaring list cut one byte short.
  std::vector<uint8_t> torn = util::roaring_serialize_ids(ids);
  torn.pop_back();
  // Both are stored under their true hashes, so they pass the address check and fail only in
  // decoding.
  for (const auto& bytes : {text_pack, torn}) {
    auto bad = read({entry(put_bucket(bytes))});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("protocol: scalar postings: ")) << bad.error().display();
  }

  // An empty pack holds no anchors.
  auto empty = read({entry(put_bucket({}))});
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kelvora
