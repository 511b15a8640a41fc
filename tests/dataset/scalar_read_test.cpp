// Scalar column reads against a memory store: standalone and packed buckets,
// the batching of packed ranges, admission of rows and the hot overlay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/scalar_read.h"
#include "dataset/view.h"
#include "protocol/track/hot_shard/typed.h"
#include "support/dataset_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace scalar_read_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The store, with a log of whole-object gets and of the data requests of
// verified range reads (a ranged get for one range, get_ranges for several;
// each range is the aligned span read for a requested range), and faults a
// misbehaving backend could show in those data requests. Reads of outboards
// are neither logged nor changed.
class RangeLog final : public Connector {
 public:
  enum class Fault { None, DropChunk, ShortChunk };

  struct Request {
    std::string path;
    Ranges ranges;
    bool multi = false;
  };

  explicit RangeLog(ConnectorHandle inner) : inner_(std::move(inner)) {}

  Fault fault = Fault::None;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (!range) {
      record_get(path);
    } else if (!is_outboard(path)) {
      record(path, std::span<const ByteRange>(&*range, 1), false);
      auto got = inner_->get(path, range);
      if (got && fault == Fault::ShortChunk) got->bytes = shortened(got->bytes);
      return got;
    }
    return inner_->get(path, range);
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    if (is_outboard(path)) return inner_->get_ranges(path, ranges);
    record(path, ranges, true);
    auto got = inner_->get_ranges(path, ranges);
    if (got && !got->empty() && fault == Fault::DropChunk) got->pop_back();
    if (got && !got->empty() && fault == Fault::ShortChunk) got->front() = shortened(got->front());
    return got;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  // Gets of bucket objects.
  size_t bucket_gets() const {
    size_t n = 0;
    for (const std::string& path : gets()) n += path.find("/bucket/") != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    gets_.clear();
  }
  const ConnectorHandle& inner() const { return inner_; }

 private:
  void record_get(std::string_view path) {
    std::lock_guard lock(mutex_);
    gets_.emplace_back(path);
  }
  void record(std::string_view path, std::span<const ByteRange> ranges, bool multi) {
    std::lock_guard lock(mutex_);
    Request r{std::string(path), {}, multi};
    for (const ByteRange& range : ranges) r.ranges.emplace_back(range.start, range.end);
    requests_.push_back(std::move(r));
  }

  static bool is_outboard(std::string_view path) { return path.starts_with("bao-outboard/"); }
  static Bytes shortened(const Bytes& bytes) { return bytes.slice(0, bytes.size() - 1); }

  ConnectorHandle inner_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::string> gets_;
};

// The aligned spans a verified read of `ranges` of an object of `len` bytes
// requests.
Ranges spans_of(const Ranges& ranges, uint64_t len) {
  std::vector<ByteRange> asked;
  for (const auto& [start, end] : ranges) asked.push_back(ByteRange{start, end});
  const std::vector<ByteRange> spans = verified_range::validate_ranges(asked, len).value();
  Ranges out;
  for (const ByteRange& span : spans) out.emplace_back(span.start, span.end);
  return out;
}

ScalarValue cat_v(std::string v) { return ScalarValue::categorical(std::move(v)); }

// A bucket's bytes: the CBOR list of `anchors`, zero-padded to `size` bytes
// (a reader takes the first item only).
std::vector<uint8_t> bucket_bytes(const std::vector<uint64_t>& anchors, size_t size = 0) {
  CborValue::Array items;
  for (uint64_t a : anchors) items.push_back(CborValue::integer(static_cast<__int128>(a)));
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::array(std::move(items))).has_value());
  if (out.size() < size) out.resize(size, 0);
  return out;
}

Sample row(uint64_t anchor, std::string c, double f) {
  Sample out;
  out.anchor = anchor;
  out.fields.emplace("c", SampleValue::Scalar{cat_v(std::move(c))});
  out.fields.emplace("f", SampleValue::Scalar{ScalarValue::floating(f)});
  return out;
}

using Column = scalar_read::Column;

// A pack layout of `n` buckets of `size` bytes end to end.
std::vector<std::pair<uint64_t, uint64_t>> contiguous(size_t n, uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> layout;
  for (size_t i = 0; i < n; ++i) layout.emplace_back(i * size, size);
  return layout;
}

Column column_of(std::vector<std::pair<uint64_t, std::string>> rows) {
  Column out;
  for (auto& [anchor, v] : rows) out.insert_or_assign(anchor, cat_v(std::move(v)));
  return out;
}

// A dataset made by Dataset::create and one cold append:
//   anchor  c  f
//   10      a  1.5
//   20      b  -2
//   30      a  0
// c is categorical (an inline bitmap Track; the append packs both buckets
// into one object), f a float, img an image field.
class ScalarReadTest : public ::testing::Test {
 protected:
  std::shared_ptr<RangeLog> store = std::make_shared<RangeLog>(MemoryConnector::create());
  std::unique_ptr<Dataset> ds;

  void SetUp() override {
    ds = test::create_dataset(store,
                              test::schema_of({test::scalar_field("c", ScalarType::Categorical, false),
                                               test::scalar_field("f", ScalarType::Float, false),
                                               test::image_field("img", "jpeg", false)}),
                              kNonce);
    ASSERT_NE(ds, nullptr);
    auto appended = ds->append({row(10, "a", 1.5), row(20, "b", -2.0), row(30, "a", 0.0)});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    store->clear();
  }

  ModalityTag tag() { return test::field_tag(*ds, "c"); }
  std::string bucket_key(const Multihash& address) {
    return ObjectKey::bucket(ds->view()->timeline, tag(), address).to_path();
  }
  // Stores `bytes` as a bucket or pack of c, with its outboard.
  Multihash put_bucket(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(ByteView(bytes));
    EXPECT_TRUE(
        put_with_outboard(*store->inner(), bucket_key(address), Bytes(std::vector<uint8_t>(bytes)), PutPrecondition{})
            .has_value());
    return address;
  }
  // A pack of `sizes.size()` buckets at `offsets`, bucket i listing anchor
  // 100 + i; returns its address.
  Multihash put_pack(const std::vector<std::pair<uint64_t, uint64_t>>& layout) {
    std::vector<uint8_t> pack;
    for (size_t i = 0; i < layout.size(); ++i) {
      const auto [offset, size] = layout[i];
      const std::vector<uint8_t> bytes = bucket_bytes({100 + i}, size);
      EXPECT_EQ(bytes.size(), size);
      if (pack.size() < offset + size) pack.resize(offset + size, 0);
      std::copy(bytes.begin(), bytes.end(), pack.begin() + static_cast<ptrdiff_t>(offset));
    }
    return put_bucket(pack);
  }
  // One entry per bucket of a put_pack layout, bucket i holding value "v<i>",
  // and the column they read as.
  static std::pair<std::vector<ScalarBucketEntry>, Column> layout_entries(
      const Multihash& pack, const std::vector<std::pair<uint64_t, uint64_t>>& layout) {
    std::vector<ScalarBucketEntry> entries;
    Column column;
    for (size_t i = 0; i < layout.size(); ++i) {
      entries.push_back(packed(pack, static_cast<uint32_t>(layout[i].first), static_cast<uint32_t>(layout[i].second),
                               "v" + std::to_string(i)));
      column.insert_or_assign(100 + i, cat_v("v" + std::to_string(i)));
    }
    return {std::move(entries), std::move(column)};
  }
  static ScalarBucketEntry packed(const Multihash& pack, std::optional<uint32_t> offset, std::optional<uint32_t> size,
                                  std::string value = "p") {
    return ScalarBucketEntry{Bytes(cat_v(std::move(value)).to_cbor_bytes()), 0, kMax, pack, offset, size};
  }
  static ScalarBucketEntry standalone(const Multihash& bucket, std::string value, uint64_t t_start = 0,
                                      uint64_t t_end = kMax) {
    return ScalarBucketEntry{Bytes(cat_v(std::move(value)).to_cbor_bytes()), t_start, t_end, bucket, {}, {}};
  }
  Result<Column, DatasetError> read_entries(const std::vector<ScalarBucketEntry>& entries,
                                            ScalarType type = ScalarType::Categorical) {
    const scalar_read::ColumnAdmission all{0, kMax, nullptr, nullptr, nullptr};
    Column column;
    KV_TRY(scalar_read::read_entries(*ds, tag(), type, entries, all, kMax, column));
    return column;
  }

  TrackEntry active_entry() { return test::active_entry(*ds, "c"); }
  // Installs c bound to `active`, `lineage` retained and `edit` applied to
  // the registry.
  void install(const TrackEntry& active, std::vector<TrackEntry> lineage,
               const std::function<void(ManifestFields&)>& edit) {
    test::install_binding(*ds, "c", active, std::move(lineage), edit);
  }
  std::vector<ScalarBucketEntry> inline_entries() { return test::inline_scalar_entries(*ds, "c"); }
  // Binds c to a Track like its own holding `entries`.
  void bind_entries(std::vector<ScalarBucketEntry> entries) {
    test::bind_scalar_entries(*ds, *store->inner(), "c", std::move(entries));
  }
  void tombstone(const std::vector<uint64_t>& anchors) { test::tombstone_manifest(*ds, *store->inner(), anchors); }
  // A hot overlay over c's cold Track holding `values` by anchor, bound as
  // c's active Track. Buffered anchors lie at or after the base's t_max (31).
  void overlay(const std::vector<std::pair<uint64_t, std::string>>& values) {
    test::install_overlay(*ds, *store->inner(), "c", values);
  }
};

// How packed buckets become requests: ranges of one pack at most 4096 bytes
// apart are read as one; a batch holds at most 1024 entries and 1 MiB of
// 1024-byte-aligned ranges (one entry may be larger), else it is read first.
TEST_F(ScalarReadTest, PackedRangesAndBatches) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> layout;  // (offset, size) in Track order
    std::vector<Ranges> want;                           // one per request
  };
  const std::vector<Case> cases = {
      {"gap of 4096 bytes: one range", {{0, 10}, {4106, 10}}, {{{0, 4116}}}},
      {"gap of 4097 bytes: two ranges of one request", {{0, 10}, {4107, 10}}, {{{0, 10}, {4107, 4117}}}},
      {"ranges ascend whatever the Track order", {{9000, 10}, {0, 10}}, {{{0, 10}, {9000, 9010}}}},
      {"overlapping ranges merge", {{0, 100}, {50, 100}, {2000, 8}}, {{{0, 2008}}}},
      {"aligned total of exactly 1 MiB: one batch",
       {{0, 524288}, {532480, 524288}},
       {{{0, 524288}, {532480, 1056768}}}},
      {"one aligned chunk more: the batch is read first",
       {{0, 524288}, {532480, 524289}},
       {{{0, 524288}}, {{532480, 1056769}}}},
      {"an entry above 1 MiB alone, then a range it would absorb",
       {{0, 1100000}, {1100100, 10}},
       {{{0, 1100000}}, {{1100100, 1100110}}}},
      {"1024 entries: one batch", contiguous(1024, 4), {{{0, 4096}}}},
      {"the 1025th entry reads the batch first", contiguous(1025, 4), {{{0, 4096}}, {{4096, 4100}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Multihash pack = put_pack(c.layout);
    uint64_t pack_len = 0;
    for (const auto& [offset, size] : c.layout) pack_len = std::max(pack_len, offset + size);
    const auto [entries, want] = layout_entries(pack, c.layout);
    store->clear();
    auto got = read_entries(entries);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want);
    const auto requests = store->requests();
    ASSERT_EQ(requests.size(), c.want.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].path, bucket_key(pack));
      EXPECT_EQ(requests[i].ranges, spans_of(c.want[i], pack_len)) << "request " << i;
      // One merged range takes the single-range read.
      EXPECT_EQ(requests[i].multi, c.want[i].size() > 1) << "request " << i;
    }
    EXPECT_TRUE(store->gets().empty());
  }
}

// Packs are read in the order first seen; a standalone bucket reads the
// batch first, so later Track entries replace earlier values of an anchor.
TEST_F(ScalarReadTest, TrackOrderAcrossPacksAndStandaloneBuckets) {
  const Multihash p1 = put_bucket(bucket_bytes({1, 2}));
  std::vector<uint8_t> two = bucket_bytes({3});
  const size_t first_len = two.size();
  const std::vector<uint8_t> second = bucket_bytes({2, 4});
  two.insert(two.end(), second.begin(), second.end());
  const Multihash p2 = put_bucket(two);
  const Multihash lone = put_bucket(bucket_bytes({1, 4}));
  const auto len = [](size_t n) { return static_cast<uint32_t>(n); };
  const std::vector<ScalarBucketEntry> entries = {
      packed(p2, 0, len(first_len), "x"),
      packed(p1, 0, len(bucket_bytes({1, 2}).size()), "y"),
      packed(p2, len(first_len), len(second.size()), "z"),
      standalone(lone, "w"),
      packed(p1, 0, len(bucket_bytes({1, 2}).size()), "v"),
  };
  auto got = read_entries(entries);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, column_of({{1, "v"}, {2, "v"}, {3, "x"}, {4, "w"}}));
  const auto requests = store->requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].path, bucket_key(p2));
  EXPECT_EQ(requests[0].ranges, (Ranges{{0, two.size()}}));
  EXPECT_EQ(requests[1].path, bucket_key(p1));
  EXPECT_EQ(requests[2].path, bucket_key(p1));
  EXPECT_EQ(store->gets(), std::vector<std::string>{bucket_key(lone)});
}

// Standalone buckets are read a window ahead, concurrently on a runtime and
// in order without one: either way each distinct bucket is read once, values
// land in entry order, a second read is served by the object cache, and the
// failure reported is that of the first failing entry.
TEST_F(ScalarReadTest, StandaloneBucketsReadAhead) {
  // Past one window of 256, with a bucket listed twice and a pack between.
  std::vector<ScalarBucketEntry> entries;
  Column expected;
  std::vector<Multihash> buckets;
  for (uint64_t i = 0; i < 300; ++i) {
    buckets.push_back(put_bucket(bucket_bytes({1000 + i})));
    entries.push_back(standalone(buckets.back(), "v" + std::to_string(i)));
    expected.insert_or_assign(1000 + i, cat_v("v" + std::to_string(i)));
  }
  entries.insert(entries.begin() + 150, standalone(buckets[10], "again"));
  expected.insert_or_assign(1010, cat_v("again"));
  const Multihash pack = put_bucket(bucket_bytes({7}));
  entries.insert(entries.begin() + 20, packed(pack, 0, static_cast<uint32_t>(bucket_bytes({7}).size()), "p"));
  expected.insert_or_assign(7, cat_v("p"));

  const Multihash missing = Multihash::hash_bytes(ByteView(bucket_bytes({9})));
  const Multihash swapped = Multihash::hash_bytes(ByteView(bucket_bytes({8})));
  ASSERT_TRUE(store->inner()->put(bucket_key(swapped), Bytes(bucket_bytes({6})), PutPrecondition{}).has_value());
  const Multihash unreadable = put_bucket({0x61, 0x78});
  // Each list fails first at the entry that its error names.
  struct Failing {
    std::vector<ScalarBucketEntry> entries;
    std::string error_start;
  };
  std::vector<Failing> failing(2, Failing{{entries.begin(), entries.begin() + 100}, ""});
  failing[0].entries.insert(failing[0].entries.begin() + 90, standalone(swapped, "s"));
  failing[0].entries.insert(failing[0].entries.begin() + 40, standalone(missing, "m"));
  failing[0].error_start = "connector: GET scalar column bucket " + bucket_key(missing);
  failing[1].entries.insert(failing[1].entries.begin() + 60, standalone(missing, "m"));
  failing[1].entries.insert(failing[1].entries.begin() + 30, standalone(unreadable, "u"));
  failing[1].error_start = "protocol: scalar postings: ";

  Runtime runtime{4};
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "on a runtime" : "without a runtime");
    const uint64_t capacity = ds->view()->cache->capacity();
    ds->view()->cache->set_capacity(0);  // empties it
    ds->view()->cache->set_capacity(capacity);
    store->clear();
    const auto read = [&](const std::vector<ScalarBucketEntry>& list) {
      return concurrent ? runtime.block_on([&] { return read_entries(list); }) : read_entries(list);
    };
    auto got = read(entries);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(store->bucket_gets(), buckets.size());
    store->clear();
    auto again = read(entries);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, expected);
    EXPECT_EQ(store->bucket_gets(), 0U);

    for (const Failing& f : failing) {
      auto failed = read(f.entries);
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(failed.error().display().starts_with(f.error_start)) << failed.error().display();
    }
  }
}

// A pack whose batches would take at least eight range requests, and that is
// at most four times the bytes they would move, is read whole once and kept
// in the object cache; values are those of the ranged read.
TEST_F(ScalarReadTest, PacksReadWhole) {
  // 8-byte entries `step` bytes apart: one range each from 4105 on.
  const auto spaced = [](size_t n, uint64_t step) {
    std::vector<std::pair<uint64_t, uint64_t>> layout;
    for (size_t i = 0; i < n; ++i) layout.emplace_back(i * step, 8);
    return layout;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> layout;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"eight batches", contiguous(8 * 1024, 4), true},
      {"seven batches", contiguous(7 * 1024, 4), false},
      {"eight ranges, the pack under four times their chunks", spaced(8, 4608), true},
      {"eight ranges, the pack over four times their chunks", spaced(8, 5120), false},
      {"seven ranges", spaced(7, 4608), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Multihash pack = put_pack(c.layout);
    const auto [entries, want] = layout_entries(pack, c.layout);
    store->clear();
    auto got = read_entries(entries);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want);
    if (c.whole) {
      EXPECT_EQ(store->gets(), std::vector<std::string>{bucket_key(pack)});
      EXPECT_TRUE(store->requests().empty());
    } else {
      EXPECT_TRUE(store->gets().empty());
      EXPECT_FALSE(store->requests().empty());
    }
    // Read again: a pack read whole is served by the cache.
    store->clear();
    got = read_entries(entries);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(store->gets().empty());
    EXPECT_EQ(store->requests().empty(), c.whole);
  }
}

// Later Track entries replace earlier values whether their pack is read
// whole, in ranges or is a standalone bucket; standalone buckets are kept in
// the object cache too. A pack shorter than its entries say is read in
// ranges, which report the fault.
TEST_F(ScalarReadTest, WholePacksInTrackOrderAndFaults) {
  std::vector<std::pair<uint64_t, uint64_t>> layout = contiguous(8 * 1024, 4);
  const Multihash big = put_pack(layout);
  const Multihash lone = put_bucket(bucket_bytes({100, 101, 102}));
  const std::vector<uint8_t> small_bytes = bucket_bytes({101});
  const Multihash small = put_bucket(small_bytes);
  const auto len = [](size_t n) { return static_cast<uint32_t>(n); };

  std::vector<ScalarBucketEntry> entries;
  for (uint32_t i = 0; i < 4 * 1024; ++i) entries.push_back(packed(big, i * 4, 4, "a"));
  entries.push_back(standalone(lone, "s"));
  entries.push_back(packed(small, 0, len(small_bytes.size()), "r"));
  for (uint32_t i = 4 * 1024; i < 8 * 1024; ++i) entries.push_back(packed(big, i * 4, 4, "b"));
  entries.push_back(packed(big, 0, 4, "w"));
  Column want;
  for (uint64_t i = 0; i < 8 * 1024; ++i) want.insert_or_assign(100 + i, cat_v(i < 4 * 1024 ? "a" : "b"));
  want.insert_or_assign(100, cat_v("w"));
  want.insert_or_assign(101, cat_v("r"));
  want.insert_or_assign(102, cat_v("s"));

  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "first read");
    store->clear();
    auto got = read_entries(entries);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want);
    const std::vector<std::string> first = {bucket_key(big), bucket_key(lone)};
    EXPECT_EQ(store->gets(), cached ? std::vector<std::string>{} : first);
    const auto requests = store->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, bucket_key(small));
  }

  // The same entries over a pack one entry short.
  layout.pop_back();
  const Multihash short_pack = put_pack(layout);
  std::vector<ScalarBucketEntry> past_end;
  for (uint32_t i = 0; i < 8 * 1024; ++i) past_end.push_back(packed(short_pack, i * 4, 4));
  store->clear();
  auto got = read_entries(past_end);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().display().starts_with("protocol: scalar range: ")) << got.error().display();
  EXPECT_FALSE(store->requests().empty());
}

// Allowed anchors as bits: exactly the set's members across word bounds,
// and no bits for a set spread too thin.
TEST(AnchorBitsTest, MembersAndSpread) {
  const std::set<uint64_t> dense = {1000, 1001, 1063, 1064, 1127, 1128, 5000};
  const auto bits = scalar_read::anchor_bits(dense);
  ASSERT_NE(bits, nullptr);
  for (uint64_t anchor = 0; anchor < 6000; ++anchor) {
    EXPECT_EQ(bits->contains(anchor), dense.contains(anchor)) << anchor;
  }
  EXPECT_FALSE(bits->contains(kMax));
  const auto one = scalar_read::anchor_bits({kMax});
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->contains(kMax));
  EXPECT_FALSE(one->contains(kMax - 1));
  EXPECT_EQ(scalar_read::anchor_bits({}), nullptr);
  EXPECT_EQ(scalar_read::anchor_bits({0, kMax}), nullptr);
}

// A window [lo, hi] holds a set bit exactly when the set has a member in
// it: windows starting before, inside and after the bits, ending on and
// across word bounds, empty (lo > hi) and reaching the top of the range.
TEST(AnchorBitsTest, AnyInWindow) {
  const std::set<uint64_t> dense = {1000, 1001, 1063, 1064, 1127, 1128, 5000};
  const auto bits = scalar_read::anchor_bits(dense);
  ASSERT_NE(bits, nullptr);
  const auto expected = [&](uint64_t lo, uint64_t hi) {
    const auto it = dense.lower_bound(lo);
    return lo <= hi && it != dense.end() && *it <= hi;
  };
  for (uint64_t lo = 900; lo < 5100; ++lo) {
    for (const uint64_t width : {uint64_t{0}, uint64_t{1}, uint64_t{62}, uint64_t{63}, uint64_t{64}, uint64_t{130},
                                 uint64_t{4000}}) {
      EXPECT_EQ(bits->any_in(lo, lo + width), expected(lo, lo + width)) << lo << " + " << width;
    }
  }
  EXPECT_TRUE(bits->any_in(0, kMax));
  EXPECT_TRUE(bits->any_in(5000, kMax));
  EXPECT_FALSE(bits->any_in(5001, kMax));
  EXPECT_FALSE(bits->any_in(0, 999));
  EXPECT_FALSE(bits->any_in(1001, 1000));
  const auto one = scalar_read::anchor_bits({kMax});
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->any_in(kMax, kMax));
  EXPECT_TRUE(one->any_in(0, kMax));
  EXPECT_FALSE(one->any_in(0, kMax - 1));
}

TEST_F(ScalarReadTest, EntryAndReadFailures) {
  const std::vector<uint8_t> a = bucket_bytes({5}, 8);
  std::vector<uint8_t> bytes = a;
  bytes.resize(8000, 0);
  const std::vector<uint8_t> b = bucket_bytes({6}, 8);
  std::copy(b.begin(), b.end(), bytes.begin() + 7000);
  const Multihash pack = put_bucket(bytes);
  // Two ranges of one pack: [0, 8) and [7000, 7008) are 6992 bytes apart.
  const std::vector<ScalarBucketEntry> two = {packed(pack, 0, 8), packed(pack, 7000, 8)};

  const Multihash missing = Multihash::hash_bytes(ByteView(bucket_bytes({9})));
  const Multihash swapped = Multihash::hash_bytes(ByteView(bucket_bytes({7})));
  ASSERT_TRUE(store->inner()->put(bucket_key(swapped), Bytes(bucket_bytes({8})), PutPrecondition{}).has_value());
  const Multihash unreadable = put_bucket({0x61, 0x78});
  ScalarBucketEntry integer_value = standalone(pack, "");
  integer_value.value = Bytes(std::vector<uint8_t>{0x01});

  struct Case {
    const char* name;
    std::vector<ScalarBucketEntry> entries;
    std::string error;  // the whole text, or its start when it ends in "..."
    ScalarType type = ScalarType::Categorical;
    RangeLog::Fault fault = RangeLog::Fault::None;
  };
  const std::vector<Case> cases = {
      {"packed entry without size",
       {packed(pack, 0, 8), packed(pack, 7000, std::nullopt)},
       "protocol: packed scalar without size"},
      {"packed entry of size 0", {packed(pack, 7, 0)}, "protocol: invalid byte range: end (7) must be > start (7)"},
      {"float field, integer value", {integer_value}, "protocol: invalid scalar entry value", ScalarType::Float},
      {"range past the pack", {packed(pack, 7990, 20)}, "protocol: scalar range: ..."},
      {"missing pack", {packed(missing, 0, 4)}, "protocol: scalar range: ..."},
      // A backend answering fewer or shorter spans than asked for.
      {"fewer chunks than ranges", two,
       "protocol: scalar range: backend error: verified multi-range returned 1 chunks for 2 ranges",
       ScalarType::Categorical, RangeLog::Fault::DropChunk},
      {"chunk of the wrong length", two,
       "protocol: scalar range: aligned data span mismatch: expected [0, 1024), got [0, 1023)", ScalarType::Categorical,
       RangeLog::Fault::ShortChunk},
      {"single range of the wrong length",
       {packed(pack, 0, 8)},
       "protocol: scalar range: aligned data span mismatch: expected [0, 1024), got [0, 1023)",
       ScalarType::Categorical,
       RangeLog::Fault::ShortChunk},
      {"undecodable packed bucket", {packed(pack, 10, 4)}, "protocol: scalar postings: ..."},
      {"undecodable bucket", {standalone(unreadable, "u")}, "protocol: scalar postings: ..."},
      {"bucket of other bytes",
       {standalone(swapped, "s")},
       "protocol: scalar column bucket at " + bucket_key(swapped) + " does not match its address: ..."},
      {"missing bucket",
       {standalone(missing, "m")},
       "connector: GET scalar column bucket " + bucket_key(missing) + ": ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->fault = c.fault;
    auto got = read_entries(c.entries, c.type);
    store->fault = RangeLog::Fault::None;
    ASSERT_FALSE(got.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.error().display().starts_with(c.error.substr(0, c.error.size() - 3))) << got.error().display();
    } else {
      EXPECT_EQ(got.error().display(), c.error);
    }
  }

  // Refused entries are refused before any read.
  store->clear();
  ASSERT_FALSE(read_entries({packed(pack, 0, std::nullopt)}).has_value());
  ASSERT_FALSE(read_entries({packed(pack, 0, 0)}).has_value());
  EXPECT_TRUE(store->requests().empty());
}

TEST_F(ScalarReadTest, RefusalsAndEmptyReads) {
  const std::set<uint64_t> none;
  struct Case {
    const char* name;
    std::string field;
    uint64_t start, end;
    const std::set<uint64_t>* allowed;
    std::string error;  // empty: an empty column
  };
  const std::vector<Case> cases = {
      {"undeclared field", "nope", 0, kMax, nullptr, "schema mismatch: `nope` is not scalar"},
      {"image field", "img", 0, kMax, nullptr, "schema mismatch: `img` is not scalar"},
      {"the field is checked before the window", "img", 5, 5, nullptr, "schema mismatch: `img` is not scalar"},
      {"empty window", "c", 20, 20, nullptr, ""},
      {"reversed window", "c", 30, 10, nullptr, ""},
      {"empty allowed set", "c", 0, kMax, &none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    auto got = scalar_read::read_column(*ds, c.field, c.start, c.end, c.allowed, kMax);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
    EXPECT_TRUE(store->gets().empty());
    EXPECT_TRUE(store->requests().empty());
  }
}

// Window, allowed set, tombstones and row limit over the buckets the append
// packed: a {10, 30} with extent [10, 31), then b {20} with extent [20, 21).
TEST_F(ScalarReadTest, AdmissionAndRowLimit) {
  const std::vector<ScalarBucketEntry> appended = inline_entries();
  ASSERT_EQ(appended.size(), 2U);
  ASSERT_EQ(appended[0].value.to_vec(), cat_v("a").to_cbor_bytes());
  const auto range_of = [](const ScalarBucketEntry& e) {
    return std::pair<uint64_t, uint64_t>(*e.pack_offset, uint64_t{*e.pack_offset} + *e.byte_size);
  };
  enum Reads { A, Both };
  ASSERT_EQ(range_of(appended[0]).second, range_of(appended[1]).first);
  // The same buckets repacked with b in the third 1024-byte chunk, so that a
  // verified read of a alone fetches less than one of both.
  const Bytes appended_pack = store->inner()->get(bucket_key(appended[0].bucket_address), std::nullopt).value().bytes;
  const auto bucket_of = [&](const ScalarBucketEntry& e) {
    const auto [start, end] = range_of(e);
    return appended_pack.view().subspan(start, end - start);
  };
  std::vector<uint8_t> repacked(2048, 0);
  const ByteView bucket_a = bucket_of(appended[0]);
  const ByteView bucket_b = bucket_of(appended[1]);
  std::copy(bucket_a.begin(), bucket_a.end(), repacked.begin());
  repacked.insert(repacked.end(), bucket_b.begin(), bucket_b.end());
  const Multihash repack = put_bucket(repacked);
  std::vector<ScalarBucketEntry> entries = appended;
  for (ScalarBucketEntry& e : entries) e.bucket_address = repack;
  entries[0].pack_offset = 0;
  entries[1].pack_offset = 2048;
  bind_entries(entries);
  const std::pair<uint64_t, uint64_t> a = range_of(entries[0]);
  const std::pair<uint64_t, uint64_t> both = {a.first, range_of(entries[1]).second};
  const uint64_t pack_len = repacked.size();
  struct Case {
    const char* name;
    uint64_t start, end;
    std::optional<std::set<uint64_t>> allowed;
    uint64_t limit;
    Column want;
    Reads reads;
    std::string error = {};
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      store->clear();
      auto got = scalar_read::read_column(*ds, "c", c.start, c.end, c.allowed ? &*c.allowed : nullptr, c.limit);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
      }
      const auto requests = store->requests();
      ASSERT_EQ(requests.size(), 1U);
      EXPECT_EQ(requests[0].ranges, spans_of(Ranges{c.reads == A ? a : both}, pack_len));
    }
  };
  run({
      {"everything", 0, kMax, std::nullopt, 3, column_of({{10, "a"}, {20, "b"}, {30, "a"}}), Both},
      {"window", 15, 30, std::nullopt, 3, column_of({{20, "b"}}), Both},
      {"window before b: b is not read", 0, 15, std::nullopt, 3, column_of({{10, "a"}}), A},
      // t_end is exclusive but compared as the largest anchor: b is read.
      {"window from b's t_end", 21, kMax, std::nullopt, 3, column_of({{30, "a"}}), Both},
      {"allowed: b is not read", 0, kMax, std::set<uint64_t>{10, 30, 99}, 3, column_of({{10, "a"}, {30, "a"}}), A},
      {"allowed only outside the window", 0, 20, std::set<uint64_t>{30}, 3, {}, A},
      {"row limit 2 with three rows", 0, kMax, std::nullopt, 2, {}, Both, "config: scalar column row limit exceeded"},
      {"row limit 0", 0, kMax, std::nullopt, 0, {}, Both, "config: scalar column row limit exceeded"},
  });
  tombstone({20});
  run({
      {"row limit 2 with one of three tombstoned", 0, kMax, std::nullopt, 2, column_of({{10, "a"}, {30, "a"}}), Both},
      {"tombstoned among the allowed", 0, kMax, std::set<uint64_t>{20, 30}, 1, column_of({{30, "a"}}), Both},
      {"only a tombstoned anchor allowed", 0, kMax, std::set<uint64_t>{20}, 0, {}, Both},
  });
}

// Column reads over a B-tree of many entries: looked up by their extents,
// then, once the reads have cost what reading the whole column once does,
// answered from memory without a request. Either way the rows are those of
// reading the picked entries in Track order: of two entries holding an
// anchor the later one's value stands, and a bucket holding an anchor
// outside its extent gives it to the reads that pick the entry only.
TEST_F(ScalarReadTest, LargeTreesAnswerAsTheirEntriesInTrackOrder) {
  const ModalityTag f = test::field_tag(*ds, "f");
  struct Bucket {
    double value;
    std::vector<uint64_t> anchors;
    uint64_t t_start, t_end;
  };
  std::vector<Bucket> buckets;
  for (uint64_t i = 0; i < 100; ++i) buckets.push_back({1.0 + i, {i * 10, i * 10 + 3}, i * 10, i * 10 + 4});
  for (uint64_t j = 0; j < 10; ++j) buckets.push_back({500.0 + j, {j, j + 500, j + 990}, j, j + 991});
  buckets.push_back({0.5, {555}, 555, 556});
  buckets.push_back({999.0, {555}, 555, 556});
  buckets.push_back({700.0, {77, 2000}, 2000, 2001});
  std::vector<uint8_t> pack;
  std::vector<ScalarBucketEntry> entries;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const Bucket& b : buckets) {
    const std::vector<uint8_t> bytes = bucket_bytes(b.anchors);
    ranges.emplace_back(static_cast<uint32_t>(pack.size()), static_cast<uint32_t>(bytes.size()));
    pack.insert(pack.end(), bytes.begin(), bytes.end());
  }
  const Multihash packed_at = Multihash::hash_bytes(ByteView(pack));
  for (size_t i = 0; i < buckets.size(); ++i) {
    entries.push_back(ScalarBucketEntry{Bytes(ScalarValue::floating(buckets[i].value).to_cbor_bytes()),
                                        buckets[i].t_start, buckets[i].t_end, packed_at, ranges[i].first,
                                        ranges[i].second});
  }
  ASSERT_TRUE(put_with_outboard(*store->inner(), ObjectKey::bucket(ds->view()->timeline, f, packed_at).to_path(),
                                Bytes(std::vector<uint8_t>(pack)), PutPrecondition{})
                  .has_value());
  const std::vector<uint8_t> lone = bucket_bytes({3000});
  const Multihash lone_at = test::put_object(
      *store->inner(), ObjectKey::bucket(ds->view()->timeline, f, Multihash::hash_bytes(ByteView(lone))), lone);
  entries.push_back({Bytes(ScalarValue::floating(800.0).to_cbor_bytes()), 3000, 3001, lone_at, {}, {}});
  // A standalone bucket never stored.
  ScalarBucketEntry missing = entries.back();
  missing.value = Bytes(ScalarValue::floating(900.0).to_cbor_bytes());
  missing.t_start = 5000;
  missing.t_end = 5001;
  missing.bucket_address = Multihash::hash_bytes(ByteView(bucket_bytes({5000})));

  // Binds f to a B-tree of small pages over `tree`; its entries in Track order.
  const auto bind_tree = [&](std::vector<ScalarBucketEntry> tree) {
    const scalar_btree::BuiltTree built = scalar_btree::build(kBTreeFloat64Algorithm, 4, 4, std::move(tree)).value();
    for (const scalar_btree::BuiltPage& page : built.pages) {
      test::put_object(*store->inner(), ObjectKey::track_index_page(ds->view()->timeline, f, page.address), page.bytes);
    }
    TrackEntry active = test::active_entry(*ds, "f");
    active.address = test::put_scalar_track(*ds, *store->inner(), "f", ObjectIndex(built.reference));
    test::install_binding(*ds, "f", active, {}, [](ManifestFields&) {});
    return fetch::resolve_scalar_track(*ds, active.address, f).value();
  };
  struct Case {
    const char* name;
    uint64_t start, end;
    std::optional<std::set<uint64_t>> allowed;
  };
  std::set<uint64_t> many;
  for (uint64_t a = 0; a < 400; a += 3) many.insert(a);
  const std::vector<Case> cases = {
      {"short extents", 100, 140, std::nullopt},
      {"inside long extents", 600, 700, std::nullopt},
      {"the anchor of two entries", 0, kMax, std::set<uint64_t>{555}},
      {"a stray anchor, its entry not picked", 0, kMax, std::set<uint64_t>{77}},
      {"a stray anchor, its entry picked", 0, kMax, std::set<uint64_t>{77, 2000}},
      {"a window around the stray anchor", 70, 80, std::nullopt},
      {"allowed anchors outside the window", 2000, 2001, std::set<uint64_t>{77, 2000, 2500}},
      {"a standalone bucket", 2500, 4000, std::set<uint64_t>{3000}},
      {"allowed anchors too many to look up", 0, kMax, many},
  };
  const auto reference = [&](const std::vector<ScalarBucketEntry>& tree, const Case& c) {
    scalar_read::ColumnAdmission admission{c.start, c.end, c.allowed ? &*c.allowed : nullptr, nullptr, nullptr};
    if (c.allowed) {
      const std::vector<uint64_t> candidates(c.allowed->begin(), c.allowed->end());
      admission.tombstoned = std::make_shared<const TombstoneSet>(ds->tombstoned_among(candidates).value());
    } else {
      admission.tombstoned = ds->tombstones().value();
    }
    Column column;
    EXPECT_TRUE(scalar_read::read_entries(*ds, f, ScalarType::Float, tree, admission, kMax, column).has_value());
    return column;
  };
  const auto read_all = [&](const std::vector<Column>& want) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const Case& c = cases[i];
      auto got = scalar_read::read_column(*ds, "f", c.start, c.end, c.allowed ? &*c.allowed : nullptr, kMax);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, want[i]);
    }
  };

  // A bucket that cannot be read keeps the column from being read whole:
  // every read looks its entries up.
  std::vector<ScalarBucketEntry> with_missing = entries;
  with_missing.push_back(missing);
  const std::vector<ScalarBucketEntry> tree = bind_tree(with_missing);
  std::vector<Column> want;
  for (const Case& c : cases) want.push_back(reference(tree, c));
  EXPECT_EQ(want[2], (Column{{555, ScalarValue::floating(999.0)}}));
  EXPECT_EQ(want[4].at(77), ScalarValue::floating(700.0));
  for (int round = 0; round < 3; ++round) read_all(want);
  auto failed = scalar_read::read_column(*ds, "f", 4990, 5010, nullptr, kMax);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("connector: GET scalar column bucket ")) << failed.error().display();

  tombstone({3, 555});
  const std::vector<ScalarBucketEntry> readable = bind_tree(entries);
  want.clear();
  for (const Case& c : cases) want.push_back(reference(readable, c));
  read_all(want);
  store->clear();
  read_all(want);
  EXPECT_TRUE(store->requests().empty());
  EXPECT_TRUE(store->gets().empty());
}

// Packed and standalone buckets of a bound Track, with a hot overlay whose
// values replace cold values of the same anchor.
TEST_F(ScalarReadTest, ColdTrackThenHotOverlay) {
  std::vector<ScalarBucketEntry> entries = inline_entries();
  const std::vector<uint8_t> first = bucket_bytes({40, 100}, 20);
  std::vector<uint8_t> pack = first;
  const std::vector<uint8_t> second = bucket_bytes({50, 120});
  pack.insert(pack.end(), second.begin(), second.end());
  const Multihash p = put_bucket(pack);
  entries.push_back(packed(p, 0, 20, "cold"));
  entries.push_back(packed(p, 20, static_cast<uint32_t>(second.size()), "d"));
  bind_entries(entries);
  overlay({{100, "hot"}, {110, "new"}});

  store->clear();
  auto got = scalar_read::read_column(*ds, "c", 0, kMax, nullptr, kMax);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(
      *got,
      column_of({{10, "a"}, {20, "b"}, {30, "a"}, {40, "cold"}, {50, "d"}, {100, "hot"}, {110, "new"}, {120, "d"}}));
  // The appended pack, then the new one.
  const auto requests = store->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].path, bucket_key(p));
  EXPECT_EQ(requests[1].ranges, (Ranges{{0, pack.size()}}));

  // Hot rows are admitted like cold ones and count toward the limit.
  const std::set<uint64_t> allowed = {20, 100, 110};
  auto some = scalar_read::read_column(*ds, "c", 0, 110, &allowed, kMax);
  ASSERT_TRUE(some.has_value()) << some.error().display();
  EXPECT_EQ(*some, column_of({{20, "b"}, {100, "hot"}}));
  auto limited = scalar_read::read_column(*ds, "c", 0, kMax, nullptr, 7);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().display(), "config: scalar column row limit exceeded");
}

TEST_F(ScalarReadTest, BindingFailures) {
  const FieldTrackMap original = ds->view()->field_tracks;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"malformed modality",
       [this] { test::set_bound_modality(*ds, "c", "!bad"); },
       dataset::modality_parse_error(ModalityTag::parse("!bad").error()).display()},
      // No cold part; the hot overlay step needs the binding.
      {"no FieldTrack", [this] { test::unbind_field(*ds, "c"); },
       "protocol: no scalar Track for `c`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::set_field_bindings(*ds, original);
    c.arrange();
    store->clear();
    auto got = scalar_read::read_column(*ds, "c", 0, kMax, nullptr, kMax);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
    EXPECT_EQ(store->bucket_gets(), 0U);
    EXPECT_TRUE(store->requests().empty());
  }
}

}  // namespace scalar_read_test
}  // namespace kelvora
