// Chunk scans and cell planning over real memory and local-directory stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/compact/plan.h"
#include "dataset/compact/scan.h"
#include "support/compact_fixture.h"
#include "support/error_text.h"

namespace kelvora {
namespace scan_plan_test {

using test::Backend;
using test::FragmentShape;
using test::TestRecord;

class CompactScanTest : public test::CompactCellTest {
 protected:
  // The spec planning would build for `entries`, with `capacity` and `cursor`.
  std::shared_ptr<const ChunkScanSpec> spec_for(std::vector<SpatialBucketEntry> entries, uint64_t capacity,
                                                std::optional<uint64_t> cursor = std::nullopt) {
    // A limit of 1 GiB is far above any cell built here, so the plan has a single chunk and
    // front() describes the entire cell.
    auto plan = compact::plan_cell(input(std::move(entries), uint64_t{1} << 30));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    // A fatal assertion cannot be used in a function that returns a value, so a failed or
    // chunkless plan is reported as null.
    if (!plan || plan->chunks.empty()) return nullptr;
    // The planned spec is const and shared, so a copy is made before capacity and cursor are
    // replaced.
    auto spec = std::make_shared<ChunkScanSpec>(*plan->chunks.front().spec);
    spec->capacity = capacity;
    spec->cursor = cursor;
    return spec;
  }
  // Needs a Bucket with records. A scan that keeps nothing returns no bytes at all, not even a
  // header to decode, so callers skip that case.
  static std::vector<uint64_t> anchors_of(const ChunkScan& scan) {
    std::vector<uint64_t> out;
    const SpatialBucket bucket = SpatialBucket::decode(scan.bucket).value();
    for (const auto& r : bucket.records) out.push_back(r.time_anchor);
    return out;
  }
};

TEST_P(CompactScanTest, KeepsTheSmallestDistinctAnchorsAboveTheCursor) {
  // Records are stored out of anchor order and 5 sits in both fragments. The cell's distinct
  // anchors are 1, 5, 7 and 9.
  const auto a = put_fragment({{5}, {1}});
  const auto b = put_fragment({{9}, {7}, {5}});
  struct Case {
    uint64_t capacity;
    std::optional<uint64_t> cursor;
    std::vector<uint64_t> kept;
    bool is_last;
  };
  // The cursor is exclusive: with cursor 1 and capacity 1 the scan keeps 5. It is not the last
  // chunk then, because 7 and 9 remain; is_last holds once no larger distinct anchor is left, as
  // with capacity 4.
  const Case cases[] = {
      {3, std::nullopt, {1, 5, 7}, false},  // the duplicate 5 takes one slot
      {3, 7, {9}, true},
      {9, 9, {}, true},  // cursor at the cell's largest anchor
      {4, std::nullopt, {1, 5, 7, 9}, true},  // exactly the distinct anchors
      {1, 1, {5}, false},
  };
  for (const Case& c : cases) {
    auto scan = compact::scan_chunk(*spec_for({a, b}, c.capacity, c.cursor));
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    EXPECT_EQ(scan->record_count, c.kept.size());
    EXPECT_EQ(scan->is_last, c.is_last) << c.capacity;
    // An empty result has neither bucket bytes nor anchors, yet it still counts as the last chunk.
    if (c.kept.empty()) {
      EXPECT_TRUE(scan->bucket.empty());
      EXPECT_FALSE(scan->first_anchor.has_value());
      continue;
    }
    EXPECT_EQ(anchors_of(*scan), c.kept);
    EXPECT_EQ(scan->first_anchor, c.kept.front());
    EXPECT_EQ(scan->last_anchor, c.kept.back());
  }
}

// Merges two fragments for each header form and compares the output with a Bucket encoded directly
// from the sorted records.
TEST_P(CompactScanTest, HeadersCarryTheCompressorAndSidecarsAlign) {
  struct Case {
    FragmentShape shape;
    size_t header_size;
  };
  // A compressor makes the Bucket header 40 bytes longer, 200 instead of 160. A sidecar is a
  // separate object and leaves the header's size alone.
  const Case cases[] = {
      {FragmentShape{}, 160},
      {FragmentShape{.compressor = true}, 200},
      {FragmentShape{.sidecar = 16}, 160},
  };
  for (const Case& c : cases) {
    const auto a = put_fragment({{3, 7}, {1, 8}}, c.shape);
    const auto b = put_fragment({{2, 9}}, c.shape);
    auto spec = spec_for({a, b}, 10);
    auto scan = compact::scan_chunk(*spec);
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    auto header = SpatialBucket::parse_header(scan->bucket, scan->bucket.size()).value();
    EXPECT_EQ(header.header_size, c.header_size);
    EXPECT_EQ(header.modality, "embedding.test");
    EXPECT_EQ(header.vector_compressor_hash.has_value(), c.shape.compressor);
    // Records are written in anchor order with their own payloads.
    const auto merged = test::CompactCellTest::bucket_bytes({{1, 8}, {2, 9}, {3, 7}}, c.shape);
    // Comparing whole objects covers the header, the order and the payloads together.
    EXPECT_EQ(scan->bucket.to_vec(), merged);
    EXPECT_EQ(scan->sidecar.has_value(), c.shape.sidecar.has_value());
    if (c.shape.sidecar) {
      // Entry i of the sidecar belongs to record i of the Bucket, so both have to be sorted in the
      // same way.
      EXPECT_EQ(*scan->sidecar, test::CompactCellTest::sidecar_bytes({{1, 8}, {2, 9}, {3, 7}}, c.shape));
    }
  }
}

TEST_P(CompactScanTest, RecordsLandInAnchorOrderWhateverOrderTheyArrive) {
  // 61 distinct anchors spread over three fragments in scrambled order; a
  // few sit in two fragments. Each record's vector and exact vector are
  // filled from its anchor, so a record moved to the wrong place or parted
  // from its exact vector changes the bytes.
  auto record = [](uint64_t a) {
    // Both factors are odd, so the 61 neighbouring anchors get distinct bytes even after wrapping
    // to eight bits. Anchor 100 gives 703 mod 256 = 191 for the vector and 1105 mod 256 = 81 for
    // the exact vector.
    return TestRecord{a, static_cast<uint8_t>(a * 7 + 3), static_cast<uint8_t>(a * 11 + 5)};
  };
  std::vector<TestRecord> parts[3];
  for (uint64_t i = 0; i < 61; ++i) {
    // 37 and 61 have no common factor, so i * 37 mod 61 takes each value from 0 to 60 once. The
    // anchors begin 100, 137, 113 and fill 100 to 160 without a gap.
    const uint64_t a = 100 + (i * 37) % 61;
    parts[i % 3].push_back(record(a));
    // For i = 4, 14, 24, 34, 44 and 54 the same record also goes to the next fragment, which gives
    // the scan six duplicates to drop.
    if (i % 10 == 4) parts[(i + 1) % 3].push_back(record(a));
  }
  struct Case {
    FragmentShape shape;
    uint64_t capacity;
    std::optional<uint64_t> cursor;
  };
  const FragmentShape both{.record_size = 40, .compressor = true, .sidecar = 12};
  // The capacities cover the full cell, part of it and a single record. Cursor 130 with capacity
  // 17 must give anchors 131 to 147; cursor 100, the smallest anchor, must give 101 to 105.
  const Case cases[] = {
      {{}, 61, std::nullopt}, {{}, 20, std::nullopt}, {{}, 1, std::nullopt},
      {both, 61, std::nullopt}, {both, 17, 130}, {both, 5, 100},
  };
  for (const Case& c : cases) {
    std::vector<SpatialBucketEntry> entries;
    for (const auto& part : parts) entries.push_back(put_fragment(part, c.shape));
    auto spec = spec_for(entries, c.capacity, c.cursor);
    auto scan = compact::scan_chunk(*spec);
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    std::vector<TestRecord> expected;
    // An independent model of the scan: it starts just past the cursor and counts upwards until
    // the capacity or the last anchor, 160, is reached. This works because the anchors have no
    // gaps.
    for (uint64_t a = c.cursor ? *c.cursor + 1 : 100; a < 161 && expected.size() < c.capacity; ++a) {
      expected.push_back(record(a));
    }
    EXPECT_EQ(scan->record_count, expected.size()) << c.capacity;
    EXPECT_EQ(scan->bucket.to_vec(), bucket_bytes(expected, c.shape)) << c.capacity;
    if (c.shape.sidecar) {
      ASSERT_TRUE(scan->sidecar.has_value());
      EXPECT_EQ(*scan->sidecar, sidecar_bytes(expected, c.shape)) << c.capacity;
    }
  }
}

// Two copies of an anchor may be merged only if their vectors agree, and their exact vectors too
// where both have one. Each case puts anchors in two fragments and states the refusal, or none.
TEST_P(CompactScanTest, DuplicateAnchorsMustAgree) {
  const FragmentShape vs{.sidecar = 8};
  struct Case {
    std::vector<TestRecord> first;
    std::vector<TestRecord> second;
    FragmentShape second_shape;
    std::string error;  // empty: the scan succeeds
  };
  const Case cases[] = {
      {{{4, 1}}, {{4, 2}}, {},
       "anchor 4 has divergent vectors across fragments at cell SpatialKey(101) \u2014 two writers ingested the same "
       "Item"},
      {{{4, 1, 5}}, {{4, 1, 6}}, vs,
       "anchor 4 has divergent exact vectors across fragments at cell SpatialKey(101) \u2014 equal compressed codes "
       "do not imply equal original vectors"},
      // The copy without a sidecar takes the other copy's exact vector.
      {{{4, 1}}, {{4, 1}}, vs, ""},
      // Anchor 2 has no exact vector anywhere; 3 lacks one too, 2 is named.
      {{{2, 1}, {3, 1}}, {{4, 1}}, vs, "rerank VS missing vector for anchor 2 at cell SpatialKey(101)"},
  };
  for (const Case& c : cases) {
    // The first fragment gets a sidecar just in the case whose error speaks of exact vectors,
    // because that conflict needs two exact vectors to compare. In the other cases it has none.
    const auto a = put_fragment(c.first, c.error.find("exact") != std::string::npos ? vs : FragmentShape{});
    const auto b = put_fragment(c.second, c.second_shape);
    // Planning runs the scans itself to learn the chunks' addresses, so a conflict between records
    // already surfaces here.
    auto plan = compact::plan_cell(input({a, b}));
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      ASSERT_EQ(plan->chunks.size(), 1u);
      // The two copies of anchor 4 count as one record, and the planned chunk still has a sidecar
      // although one fragment came without.
      EXPECT_EQ(plan->chunks[0].record_count, 1u);
      EXPECT_TRUE(plan->chunks[0].sidecar_address.has_value());
    } else {
      ASSERT_FALSE(plan.has_value()) << c.error;
      EXPECT_EQ(test::error_text(plan.error()), c.error);
    }
  }
}

TEST_P(CompactScanTest, ReadsInBatchesOfAboutOneMebibyte) {
  std::vector<TestRecord> records;
  for (uint64_t i = 0; i < 1000; ++i) records.push_back({i, static_cast<uint8_t>(i)});
  struct Case {
    FragmentShape shape;
    std::vector<uint64_t> batch_records;
  };
  // A batch is sized by Bucket and sidecar record together: 1048576 / (2056 + 2048) gives 255
  // records, and 1000 = 3 * 255 + 235. Without a sidecar, 1048576 / 2056 gives 510, which leaves
  // 490 for the second read.
  const Case cases[] = {
      {FragmentShape{.record_size = 2056, .sidecar = 2048}, {255, 255, 255, 235}},
      {FragmentShape{.record_size = 2056}, {510, 490}},
  };
  for (const Case& c : cases) {
    const auto e = put_fragment(records, c.shape);
    auto spec = spec_for({e}, 1000);
    // Drops the requests logged while storing and planning, so that only the scan's own reads are
    // examined. The stored objects stay.
    store->clear();
    ASSERT_TRUE(compact::scan_chunk(*spec).has_value());
    std::vector<uint64_t> bucket_batches;
    std::vector<uint64_t> sidecar_batches;
    // The scan's Bucket reads start behind the 160-byte header, which planning has already
    // fetched. Each one must begin where the previous one ended, with no gap or overlap.
    uint64_t next = 160;
    for (const auto& r : store->reads()) {
      ASSERT_TRUE(r.range.has_value()) << "a whole-object read of " << r.path;
      if (r.path == bucket_path(e.bucket_address)) {
        EXPECT_EQ(r.range->start, next);
        next = r.range->end;
        bucket_batches.push_back(r.range->len() / 2056);
      } else {
        sidecar_batches.push_back(r.range->len() / 2048);
      }
    }
    // The last read must end exactly at the object's end, so that no record is left out.
    EXPECT_EQ(next, e.byte_size);
    EXPECT_EQ(bucket_batches, c.batch_records);
    if (c.shape.sidecar) {
      EXPECT_EQ(sidecar_batches, c.batch_records);
    }
  }
  // A record larger than the batch is read alone.
  const auto big = put_fragment({{1}, {2}}, FragmentShape{.record_size = (1 << 20) + 8});
  auto spec = spec_for({big}, 2);
  store->clear();
  ASSERT_TRUE(compact::scan_chunk(*spec).has_value());
  // Each record is 8 bytes over 1 MiB, so no two fit in a batch, and the two records take one read
  // each.
  EXPECT_EQ(store->reads().size(), 2u);
}

TEST_P(CompactScanTest, AHeaderOnlyFragmentMustHashToItsAddress) {
  const auto empty = put_fragment({});
  const auto full = put_fragment({{1}});
  auto spec = spec_for({empty, full}, 4);
  store->clear();
  ASSERT_TRUE(compact::scan_chunk(*spec).has_value());
  // Planning already holds the complete header-only object, so the scan has nothing to fetch for
  // it. Its hash must still be checked, as the next part shows.
  for (const auto& r : store->reads()) EXPECT_NE(r.path, bucket_path(empty.bucket_address));

  // The same header under another object's address fails the scan.
  auto forged = std::make_shared<ChunkScanSpec>(*spec);
  // A copy of the list, because the fragments in the spec are shared and const. Only the address
  // changes; the header kept from planning stays that of the empty fragment.
  auto fragments = *spec->fragments;
  fragments[0].address = full.bucket_address;
  forged->fragments = std::make_shared<const std::vector<FragmentInput>>(fragments);
  auto scan = compact::scan_chunk(*forged);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(test::error_text(scan.error()), "compact fragment hash mismatch: path names " +
                                                full.bucket_address.to_base32() + ", bytes hash to " +
                                                empty.bucket_address.to_base32());
}

// A spec outlives the planning that made it, so the scan has to notice when a key no longer holds
// the bytes that were planned.
TEST_P(CompactScanTest, AFragmentReplacedAfterPlanningFailsTheWholeScan) {
  const auto a = put_fragment({{1, 1}, {2, 1}});
  const auto b = put_fragment({{3, 1}});
  auto spec = spec_for({a, b}, 10);
  // Another object under a's key: same length, other bytes; then longer.
  auto same_length = bucket_bytes({{1, 1}, {2, 2}}, {});
  // The replacement has the same length, so a length check cannot tell the two apart and the hash
  // has to.
  put(bucket_path(a.bucket_address), same_length);
  auto scan = compact::scan_chunk(*spec);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(test::error_text(scan.error()),
            "compact fragment hash mismatch: path names " + a.bucket_address.to_base32() + ", bytes hash to " +
                Multihash::hash_bytes(same_length).to_base32());

  // A third record adds 24 bytes. The store reports the new length with the read, so the message
  // is about length and not about the hash.
  put(bucket_path(a.bucket_address), bucket_bytes({{1, 1}, {2, 3}, {5, 1}}, {}));
  scan = compact::scan_chunk(*spec);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(test::error_text(scan.error()), "scan compact fragment: object length changed from " +
                                                std::to_string(a.byte_size) + " to " +
                                                std::to_string(a.byte_size + 24));
  // Without reported lengths the hash catches it.
  store->hide_length = true;
  scan = compact::scan_chunk(*spec);
  ASSERT_FALSE(scan.has_value());
  // Only the start is compared. The scan reads up to the planned length and never sees the added
  // record, so the second hash in the message is not that of the whole stored object.
  EXPECT_TRUE(test::error_text(scan.error()).starts_with("compact fragment hash mismatch: path names " +
                                                           a.bucket_address.to_base32()));
}

TEST_P(CompactScanTest, TwoRunsOfOneSpecGiveEqualBytes) {
  const FragmentShape shape{.compressor = true, .sidecar = 12};
  const auto a = put_fragment({{8, 3}, {2, 4}, {6, 5}}, shape);
  const auto b = put_fragment({{6, 5}, {1, 6}}, shape);
  // Cursor 1 skips anchor 1 and capacity 3 takes what is left: 2, 6 and 8, with 6 present in both
  // fragments.
  auto spec = spec_for({a, b}, 3, 1);
  auto first = compact::scan_chunk(*spec);
  auto second = compact::scan_chunk(*spec);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // A chunk's address is fixed by one run and its bytes may be produced by another, so both runs
  // have to agree to the byte.
  EXPECT_EQ(first->bucket, second->bucket);
  EXPECT_EQ(first->sidecar, second->sidecar);
  EXPECT_EQ(anchors_of(*first), (std::vector<uint64_t>{2, 6, 8}));
}

TEST_P(CompactScanTest, ScansSharingBuffersNeverTouchBytesStillHeld) {
  // Records large enough that each scan's buffer is one a later scan can
  // take over. Each scan must equal the same scan on fresh memory, and the
  // Buckets still held must keep their bytes.
  const FragmentShape shape{.record_size = 4096};
  std::vector<TestRecord> even;
  std::vector<TestRecord> odd;
  // Interleaved anchors make the scan alternate between the two fragments all the way through. A
  // full result is 1400 records of 4096 bytes, over 5 MB.
  for (uint64_t a = 0; a < 1400; ++a) (a % 2 == 0 ? even : odd).emplace_back(a, static_cast<uint8_t>(a * 13 + 1));
  const auto a = put_fragment(odd, shape);
  const auto b = put_fragment(even, shape);
  struct Case {
    uint64_t capacity;
    std::optional<uint64_t> cursor;
    bool held;
  };
  // Sizes and cursors vary, so that a buffer taken over from an earlier scan may hold leftovers
  // from a different chunk. Scans not held give up their Bucket at the end of the iteration, which
  // makes its buffer available again.
  const Case cases[] = {
      {1400, std::nullopt, true}, {1400, 99, false}, {1200, std::nullopt, false},
      {1300, 50, true},           {1400, 10, false}, {1100, 7, true},
  };
  auto shared = std::make_shared<ScanBuffers>();
  std::vector<std::pair<Bytes, std::vector<uint8_t>>> held;
  for (const Case& c : cases) {
    auto fresh = std::make_shared<ChunkScanSpec>(*spec_for({a, b}, c.capacity, c.cursor));
    auto reusing = std::make_shared<ChunkScanSpec>(*fresh);
    // Without shared buffers the scan works on memory of its own, which makes it the reference for
    // the one that reuses.
    fresh->buffers = nullptr;
    reusing->buffers = shared;
    auto expected = compact::scan_chunk(*fresh);
    auto got = compact::scan_chunk(*reusing);
    ASSERT_TRUE(expected.has_value() && got.has_value()) << c.capacity;
    EXPECT_EQ(got->bucket, expected->bucket) << c.capacity << " " << c.cursor.value_or(0);
    EXPECT_EQ(got->record_count, expected->record_count);
    // Keeps the Bucket that came from the shared buffers along with a separate copy of the
    // expected bytes, so a later overwrite of the first would show as a difference.
    if (c.held) held.emplace_back(got->bucket, expected->bucket.to_vec());
  }
  // Checked after the last scan, because a buffer reused too early could be overwritten by any
  // scan that follows the one that filled it.
  for (const auto& [bucket, bytes] : held) EXPECT_EQ(bucket.to_vec(), bytes);
}

TEST_P(CompactScanTest, ReadRangeExactTexts) {
  const auto e = put_fragment({{1}, {2}});
  const std::string path = bucket_path(e.bucket_address);
  const std::string missing = bucket_path(Multihash::hash_bytes(as_bytes(std::string_view("none"))));
  struct Case {
    std::string path;
    uint64_t start, end, expected_len;
    bool short_body;
    std::string text;
  };
  // The cases are an empty range, a body one byte shorter than asked for, and an expected length
  // one greater than the object's. Each must end in a Protocol error that begins with the caller's
  // label.
  const Case cases[] = {
      {path, 5, 5, e.byte_size, false, "lbl: invalid byte range: end (5) must be > start (5)"},
      {path, 0, 10, e.byte_size, true, "lbl: ranged GET returned 9 bytes for [0, 10), expected 10"},
      {path, 0, 10, e.byte_size + 1, false,
       "lbl: object length changed from " + std::to_string(e.byte_size + 1) + " to " + std::to_string(e.byte_size)},
  };
  for (const Case& c : cases) {
    store->short_body = c.short_body;
    auto got = compact::read_range_exact(*store, c.path, "lbl", c.start, c.end, c.expected_len);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(test::error_text(got.error()), c.text);
    EXPECT_TRUE(got.error().get<DatasetError::Protocol>() != nullptr);
  }
  store->short_body = false;
  // Nothing is stored under this key, so the store itself fails the read. That stays a Connector
  // error, apart from the Protocol errors above, but carries the same label.
  auto got = compact::read_range_exact(*store, missing, "lbl", 0, 10, 10);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().get<DatasetError::Connector>() != nullptr);
  EXPECT_TRUE(test::error_text(got.error()).starts_with("lbl: ")) << got.error().display();
  // Bytes 160 to 184 are the first 24-byte record behind the header.
  auto ok = compact::read_range_exact(*store, path, "lbl", 160, 184, e.byte_size);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 24u);
}

// The record map alone: records stored in the order they arrive, the largest
// dropped whenever more than `capacity` are held (their slots taken again),
// must come out in anchor order behind the header. The orders below make
// moves that form cycles, chains ending at a dropped record's slot, and
// none at all.
TEST(ChunkRecordMapTest, TakesRecordsOutInAnchorOrder) {
  // Eight bytes of anchor followed by three of payload. An odd record length and an odd header
  // length keep the records off aligned positions.
  constexpr size_t kRecord = 11;
  constexpr size_t kHeader = 5;
  auto record = [](uint64_t a) {
    std::vector<uint8_t> r(kRecord);
    for (size_t i = 0; i < 8; ++i) r[i] = static_cast<uint8_t>(a >> (8 * i));
    // The payload depends on the anchor and on the position, so a record put together from two
    // others would not compare equal.
    for (size_t i = 8; i < kRecord; ++i) r[i] = static_cast<uint8_t>(a * 31 + i);
    return r;
  };
  std::vector<uint64_t> scrambled;
  for (uint64_t i = 0; i < 61; ++i) scrambled.push_back((i * 37) % 61);
  // After the scrambled order the same anchors come again backwards. With a small capacity,
  // anchors dropped in the first pass then return and must be dropped again.
  std::vector<uint64_t> twice = scrambled;
  twice.insert(twice.end(), scrambled.rbegin(), scrambled.rend());
  // Many repeats and drops: the anchor table grows, and entries leave runs
  // of probed places from their middle.
  std::vector<uint64_t> churn;
  // A fixed generator in wrapping 64-bit arithmetic, so each run of the test sees the same
  // sequence. 3000 draws from 1500 possible anchors are bound to repeat.
  for (uint64_t x = 1, i = 0; i < 3000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    churn.push_back((x >> 33) % 1500);
  }
  struct Case {
    std::string name;
    std::vector<uint64_t> arrivals;
    size_t capacity;
  };
  // Rotated input is one cycle through all slots, while 2, 1, 5, 3, 4, 7, 6 falls into separate
  // cycles, so moving records must start afresh after each. The last case can never hold more than
  // 1500 anchors and so drops none.
  const Case cases[] = {
      {"in order", {1, 2, 3, 4, 5}, 5},
      {"reversed", {5, 4, 3, 2, 1}, 5},
      {"rotated", {2, 3, 4, 5, 1}, 5},
      {"two cycles", {2, 1, 5, 3, 4, 7, 6}, 7},
      {"one record", {9}, 1},
      {"none", {}, 3},
      {"scrambled", scrambled, 61},
      {"scrambled, drops", scrambled, 20},
      {"scrambled, one kept", scrambled, 1},
      {"repeats, drops", twice, 17},
      {"churn, drops", churn, 400},
      {"churn, kept", churn, 1500},
  };
  const std::vector<uint8_t> header{1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    ChunkRecordMap map(kRecord, 0, kHeader);
    for (uint64_t a : c.arrivals) {
      // Repeats are filtered here before the insert, so the map is never given an anchor it
      // already holds.
      if (map.find(a) != nullptr) continue;
      map.insert(a, record(a));
      // The map holds one record more than the capacity for a moment and then loses its largest.
      // An anchor dropped before is dropped again if it returns, since the ones kept are all
      // smaller; the smallest distinct anchors remain.
      if (map.size() > c.capacity) map.drop_last();
    }
    std::vector<uint64_t> kept(c.arrivals.begin(), c.arrivals.end());
    std::ranges::sort(kept);
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // With the arrivals sorted and freed of repeats, the first `capacity` of them are what the map
    // should still hold.
    kept.resize(std::min(kept.size(), c.capacity));
    std::vector<uint8_t> expected = header;
    for (uint64_t a : kept) std::ranges::copy(record(a), std::back_inserter(expected));
    // The order has to be fetched first: take_in_order needs it to place the records, and it
    // leaves the map empty.
    const std::vector<ChunkRecordMap::Kept> order = map.in_order();
    std::vector<uint64_t> anchors;
    for (const ChunkRecordMap::Kept& k : order) anchors.push_back(k.anchor);
    EXPECT_EQ(anchors, kept) << c.name;
    EXPECT_EQ(map.take_in_order(order, header).to_vec(), expected) << c.name;
    EXPECT_TRUE(map.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactScanTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

// ---- planning ----------------------------------------------------------

class CompactPlanTest : public test::CompactCellTest {};

TEST_P(CompactPlanTest, ChunksCoverTheCellInAnchorOrder) {
  // record_size 24: bucket_max_bytes 96 holds 4 records.
  struct Case {
    uint64_t distinct;
    std::vector<uint64_t> chunk_records;
  };
  // Ten distinct records make two full chunks and a rest of two, and a cell without records makes
  // no chunk.
  const Case cases[] = {{3, {3}}, {8, {4, 4}}, {10, {4, 4, 2}}, {0, {}}};
  for (const Case& c : cases) {
    std::vector<TestRecord> odd, even;
    // Anchors lie 3 apart and go alternately to the two fragments, so a chunk has to draw on both.
    for (uint64_t i = 0; i < c.distinct; ++i) (i % 2 ? odd : even).push_back({100 + i * 3});
    // One record in both fragments counts once.
    if (!odd.empty()) even.push_back(odd.front());
    auto plan = compact::plan_cell(input({put_fragment(odd), put_fragment(even)}, 96));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    // Input records are counted before duplicates are merged: ten distinct anchors with one stored
    // twice give 11.
    EXPECT_EQ(plan->input_records, odd.size() + even.size());
    ASSERT_EQ(plan->chunks.size(), c.chunk_records.size()) << c.distinct;
    uint64_t next = 100;
    for (size_t k = 0; k < plan->chunks.size(); ++k) {
      const ChunkPlan& chunk = plan->chunks[k];
      EXPECT_EQ(chunk.record_count, c.chunk_records[k]);
      EXPECT_EQ(chunk.t_start, next);
      // The end is one past the last anchor. Four records from 100 reach 109, so the chunk covers
      // [100, 110).
      EXPECT_EQ(chunk.t_end, next + (chunk.record_count - 1) * 3 + 1);
      // The next anchor is 3 after the last one, and t_end is already 1 after it: 110 + 2 = 112.
      next = chunk.t_end + 2;
      // Running the kept spec again gives bytes at the planned address.
      auto again = compact::scan_chunk(*chunk.spec);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(Multihash::hash_bytes(again->bucket), chunk.bucket_address);
      EXPECT_EQ(chunk.bucket_bytes, again->bucket.size());
      EXPECT_EQ(chunk.payload_bytes, chunk.bucket_bytes);
      EXPECT_FALSE(chunk.sidecar_address.has_value());
    }
    // Oversize looks at single fragments and not at the cell's total. With 8 distinct records the
    // fragments hold 4 and 5, and the 5 exceed the 4 that fit in 96 bytes; with 3 distinct records
    // neither does.
    EXPECT_EQ(plan->oversize, std::max(odd.size(), even.size()) > 4);
  }
}

TEST_P(CompactPlanTest, SidecarsArePlannedFromAHeadAndTheirHeader) {
  const FragmentShape shape{.sidecar = 16};
  const auto a = put_fragment({{1}, {2}}, shape);
  const auto b = put_fragment({{3}}, shape);
  store->clear();
  auto plan = compact::plan_cell(input({a, b}));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // Only sidecars are asked for their length. A Bucket's length is already in its index entry,
  // which has no such field for the sidecar in use here.
  EXPECT_EQ(store->heads(), (std::vector<std::string>{vectors_path(*a.rerank_storage_hash),
                                                      vectors_path(*b.rerank_storage_hash)}));
  // Before the scan: per fragment a header read of min(size, 200) bytes (200
  // bytes at a 160-byte header: a brings 40 record bytes) and, for its
  // sidecar, of 128 bytes.
  auto reads = store->reads();
  // Guards the indexing below. Reads made by the scans that planning runs follow these four.
  ASSERT_GE(reads.size(), 4u);
  EXPECT_EQ(reads[0].path, bucket_path(a.bucket_address));
  EXPECT_EQ(reads[0].range, (ByteRange{0, 200}));
  EXPECT_EQ(reads[1].path, vectors_path(*a.rerank_storage_hash));
  EXPECT_EQ(reads[1].range, (ByteRange{0, 128}));
  // The second fragment has one record, 184 bytes in all, so the header read is cut to the
  // object's length.
  EXPECT_EQ(reads[2].range, (ByteRange{0, 160 + 24}));
  EXPECT_EQ(reads[3].range, (ByteRange{0, 128}));
  ASSERT_EQ(plan->chunks.size(), 1u);
  const ChunkPlan& chunk = plan->chunks[0];
  const auto vs = sidecar_bytes({{1}, {2}, {3}}, shape);
  EXPECT_EQ(chunk.sidecar_address, Multihash::hash_bytes(vs));
  // Payload counts both objects of the chunk, Bucket and sidecar.
  EXPECT_EQ(chunk.payload_bytes, chunk.bucket_bytes + vs.size());

}

TEST_P(CompactPlanTest, RefusedCells) {
  const FragmentShape vs16{.sidecar = 16};
  const auto plain = put_fragment({{1}});
  const auto plain2 = put_fragment({{2}});
  const auto compressed = put_fragment({{2}}, {.compressor = true});
  const auto other_modality = put_fragment({{2}}, {.modality = "embedding.other"});
  const auto other_index = put_fragment({{2}}, {.index_seed = 2});
  const auto with_vs16 = put_fragment({{5}}, vs16);
  const auto with_vs8 = put_fragment({{6}}, {.sidecar = 8});
  const std::string incompatible =
      "fragments at cell SpatialKey(101) have incompatible headers \u2014 SI lineage or compressor changed; reindex "
      "needed (use feature branch)";

  // Reference mode: the same header with mode byte 1.
  auto reference = bucket_bytes({{1}}, {});
  reference[85] = 1;  // the mode flag
  SpatialBucketEntry reference_entry = plain;
  // The entry gets the address of the changed bytes, so that hash and key agree and the mode is
  // the only thing left to refuse.
  reference_entry.bucket_address = Multihash::hash_bytes(reference);
  put(bucket_path(reference_entry.bucket_address), reference);
  const std::string mode_text =
      SpatialBucket::parse_header(reference, reference.size()).error().display();

  // A 128-byte sidecar with no record next to a Bucket with records, and
  // next to an empty Bucket under a wrong address.
  const auto empty_vs = VectorStorage::encode("embedding.test", 16, {}).value();
  const Multihash empty_vs_address = Multihash::hash_bytes(empty_vs);
  put(vectors_path(empty_vs_address), empty_vs);
  // The entry keeps its Bucket of one record but points to a sidecar of none, so the two counts
  // disagree.
  SpatialBucketEntry misaligned = plain;
  misaligned.rerank_storage_hash = empty_vs_address;
  SpatialBucketEntry empty_bucket = put_fragment({});
  // Here both objects are empty and the counts agree, which leaves the sidecar's address as the
  // only mismatch.
  SpatialBucketEntry forged_vs = empty_bucket;
  forged_vs.rerank_storage_hash = index_hash(9);
  put(vectors_path(*forged_vs.rerank_storage_hash), empty_vs);
  SpatialBucketEntry zero = plain;
  zero.byte_size = 0;

  struct Case {
    std::string name;
    std::vector<SpatialBucketEntry> fragments;
    uint64_t bucket_max_bytes;
    std::string text;
  };
  // Each case breaks one rule. For a record too big the limit is 23 bytes against records of 24,
  // one byte short; for the missing exact vector, anchor 2 comes from a fragment without a sidecar
  // beside one that has it.
  const Case cases[] = {
      {"compressor", {plain, compressed}, 1 << 20, incompatible},
      {"modality", {plain, other_modality}, 1 << 20, incompatible},
      {"index", {plain, other_index}, 1 << 20, incompatible},
      {"no fragments", {}, 1 << 20, "cell SpatialKey(101) has no fragments"},
      {"zero bytes", {zero}, 1 << 20, "fragment " + plain.bucket_address.to_base32() + " declares zero bytes"},
      {"record too big", {plain}, 23, "one 24-byte record exceeds bucket_max_bytes=23; no compliant Bucket exists "
                                      "for this modality"},
      {"reference mode", {reference_entry}, 1 << 20, "decode fragment header: " + mode_text},
      {"sidecar sizes", {with_vs16, with_vs8}, 1 << 20,
       "rerank VS record sizes differ at cell SpatialKey(101): expected 16, got 8"},
      {"alignment", {misaligned}, 1 << 20,
       "rerank VS record count 0 != bucket record count 1 at cell SpatialKey(101) \u2014 parallel-array alignment "
       "broken"},
      {"empty sidecar", {forged_vs}, 1 << 20,
       "rerank VS hash mismatch: path names " + index_hash(9).to_base32() + ", bytes hash to " +
           empty_vs_address.to_base32()},
      {"missing exact", {plain2, with_vs16}, 1 << 20, "rerank VS missing vector for anchor 2 at cell SpatialKey(101)"},
  };
  for (const Case& c : cases) {
    store->clear();
    auto plan = compact::plan_cell(input(c.fragments, c.bucket_max_bytes));
    ASSERT_FALSE(plan.has_value()) << c.name;
    // Schema errors are compared by their own text, other kinds through error_text, so one table
    // can serve both.
    const auto* schema = plan.error().get<DatasetError::Schema>();
    EXPECT_EQ(schema ? schema->text() : test::error_text(plan.error()), c.text) << c.name;
    if (c.name == "zero bytes") {
      // A length of zero is refused from the index entry alone, before the store is asked for
      // anything.
      EXPECT_TRUE(store->reads().empty());
    }
    if (c.name == "record too big") {
      EXPECT_TRUE(plan.error().get<DatasetError::Config>() != nullptr);
    }
    if (c.name == "compressor") {
      EXPECT_TRUE(plan.error().get<DatasetError::Schema>() != nullptr);
    }
  }

  // An empty Bucket with its matching empty sidecar plans no chunk.
  SpatialBucketEntry empty_pair = empty_bucket;
  // The counterpart to the refused empty sidecar: the address now matches the bytes, so the cell
  // is valid and simply has no records to write.
  empty_pair.rerank_storage_hash = empty_vs_address;
  auto plan = compact::plan_cell(input({empty_pair}));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_TRUE(plan->chunks.empty());
}

TEST_P(CompactPlanTest, SidecarHeadWithoutLengthAndTheLargestAnchor) {
  const auto with_vs = put_fragment({{5}}, {.sidecar = 8});
  // Makes the store leave out lengths, as a store may that reports none. A sidecar's length is
  // needed to check its record count, so planning stops there.
  store->hide_length = true;
  auto plan = compact::plan_cell(input({with_vs}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(test::error_text(plan.error()),
            "HEAD " + vectors_path(*with_vs.rerank_storage_hash) +
                " returned no content length; compact cannot validate or range-scan the rerank VS");
  store->hide_length = false;

  // An interval holding this anchor would need an end of 2^64, which 64 bits cannot express, so
  // the cell is refused and the end is not clamped.
  const auto max = put_fragment({{1}, {std::numeric_limits<uint64_t>::max()}});
  plan = compact::plan_cell(input({max}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(test::error_text(plan.error()),
            "cell SpatialKey(101) contains time_anchor=u64::MAX, which cannot be represented by a half-open Track "
            "interval");
}

TEST_P(CompactPlanTest, OversizeAndCapacity) {
  std::vector<TestRecord> five;
  for (uint64_t i = 0; i < 5; ++i) five.push_back({i});
  // One fragment of 120 record bytes over a 96-byte limit.
  auto plan = compact::plan_cell(input({put_fragment(five)}, 96));
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->oversize);
  ASSERT_EQ(plan->chunks.size(), 2u);
  // 96 / 24 = 4 records per chunk, so the five records split into 4 and 1.
  EXPECT_EQ(plan->chunks[0].spec->capacity, 4u);
  plan = compact::plan_cell(input({put_fragment(five)}, 120));
  ASSERT_TRUE(plan.has_value());
  // Five records are exactly 120 bytes. The limit is inclusive and counts record bytes, without
  // the 160-byte header.
  EXPECT_FALSE(plan->oversize);

  auto big = compact::plan_cell(input({put_fragment({{1}}, {.record_size = 2056})}, 1048576));
  ASSERT_TRUE(big.has_value());
  // 1048576 / 2056 rounds down to 510, as a partial record cannot be stored.
  EXPECT_EQ(big->chunks[0].spec->capacity, 510u);
}

// Planning that holds whole objects takes the heads of the fragments and
// sidecars from them; a cell of many fragments puts those heads in several
// shared buffers. The plan and every head are those ranged reads give.
TEST_P(CompactPlanTest, HeldObjectsPlanAsRangedReadsDo) {
  struct Case {
    size_t fragments;
    std::optional<uint32_t> sidecar;
  };
  const Case cases[] = {{3, std::nullopt}, {3, 16}, {150, std::nullopt}, {150, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fragments) + (c.sidecar ? " with sidecars" : ""));
    std::vector<SpatialBucketEntry> fragments;
    for (uint64_t i = 0; i < c.fragments; ++i) {
      // Every third anchor repeats the previous fragment's.
      const uint64_t anchor = i % 3 == 2 ? 10 * (i - 1) : 10 * i;
      fragments.push_back(put_fragment({{anchor}, {anchor + 1}}, {.sidecar = c.sidecar}));
    }
    // 64 records per chunk. Of 150 fragments, 100 bring new anchors, two each, so the 200 distinct
    // records take four chunks; three fragments give 4 records and one chunk.
    auto ranged = compact::plan_cell(input(fragments, 24 * 64));
    ASSERT_TRUE(ranged.has_value()) << ranged.error().display();

    CellPlanInput held_input = input(fragments, 24 * 64);
    // The budget is far larger than the test's cells, so holding objects is not cut short for lack
    // of room.
    held_input.hold = std::make_shared<PayloadBudget>(PayloadBudget{std::make_shared<Semaphore>(1u << 30), 1u << 30});
    // Returns an empty optional when the read fails; otherwise it hands over the bytes from 0 to
    // the given length.
    held_input.read_whole = [this](std::string_view path, uint64_t length) -> std::optional<Bytes> {
      auto got = store->get(path, ByteRange{0, length});
      if (!got) return std::nullopt;
      return std::move(got->bytes);
    };
    auto held = compact::plan_cell(held_input);
    ASSERT_TRUE(held.has_value()) << held.error().display();

    ASSERT_EQ(held->chunks.size(), ranged->chunks.size());
    ASSERT_FALSE(held->chunks.empty());
    for (size_t k = 0; k < held->chunks.size(); ++k) {
      EXPECT_EQ(held->chunks[k].bucket_address, ranged->chunks[k].bucket_address);
      EXPECT_EQ(held->chunks[k].sidecar_address, ranged->chunks[k].sidecar_address);
      // A plan made from held objects also keeps each chunk's output, so it need not be scanned
      // again to be written.
      EXPECT_NE(held->chunks[k].kept, nullptr);
    }
    const auto& got = *held->chunks.front().spec->fragments;
    const auto& want = *ranged->chunks.front().spec->fragments;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Compares contents and not storage, since the held heads may lie in buffers shared by many
      // fragments.
      EXPECT_TRUE(std::ranges::equal(got[i].header.view(), want[i].header.view())) << i;
      ASSERT_EQ(got[i].sidecar.has_value(), want[i].sidecar.has_value());
      if (got[i].sidecar) {
        EXPECT_TRUE(std::ranges::equal(got[i].sidecar->header.view(), want[i].sidecar->header.view())) << i;
      }
    }
    // The spec scans again to the planned bytes once the held objects are gone.
    auto again = compact::scan_chunk(*held->chunks.back().spec);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(Multihash::hash_bytes(again->bucket), held->chunks.back().bucket_address);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactPlanTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

}  // namespace scan_plan_test
}  // namespace kelvora
