/*
 * Runs vector queries end to end against a published manifest in a test store and checks the
 * resolved records, the error texts and the number of object reads. A test sets the modality, adds
 * an index and buckets, publishes them, and only then queries through run(); the fixture's entries
 * list carries over between publishes, so a test that publishes a new set clears it first. Inline
 * buckets hold their vectors, while reference buckets point into separate vector objects or carry
 * compressed codes. Two further groups check error formatting and duration parsing without a
 * store.
 */
#include "protocol/vector/query_resolved.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/runtime.h"
#include "support/vector_query_fixture.h"

namespace kelvora {
namespace query_resolved_test {

using query_resolved::AnchorFilter;
using test::StoredRecord;

constexpr std::array<float, 4> kQuery = {0.5f, -0.25f, 1.0f, 0.125f};
// Used as an exclusive end, so it admits every anchor below the largest 64-bit value.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// (anchor, record index, payload, bucket) of each record, in result order.
using Row = std::tuple<uint64_t, uint32_t, std::vector<uint8_t>, std::string>;
// Copies payload bytes and spells out the bucket address, so that results of separate runs compare
// by content and not by buffer or entry pointer.
std::vector<Row> rows(const std::vector<ResolvedRecord>& records) {
  std::vector<Row> out;
  for (const auto& r : records) {
    out.emplace_back(r.anchor, r.record_index, r.payload.to_vec(), r.entry->bucket_address.to_base32());
  }
  return out;
}

class QueryResolved : public test::VectorQueryStore {
 protected:
  // The defaults cover the whole time range with 32 probes. A null filter means no anchor
  // filtering, which differs from a pointer to an empty filter: that one lets nothing through.
  Result<std::vector<ResolvedRecord>, ResolvedQueryError> run(uint64_t start = 0, uint64_t end = kMax,
                                                              size_t probes = 32, const AnchorFilter* filter = nullptr,
                                                              std::span<const float> q = kQuery) {
    return query_resolved::query_resolved_filtered(*session, timeline, tag(), q, start, end, probes, 2, 0, filter);
  }
  // Turns an unexpected success into text, so a comparison fails with a readable message and
  // error() is not called on a value.
  std::string error_of(Result<std::vector<ResolvedRecord>, ResolvedQueryError> r) {
    if (r.has_value()) return "no error";
    return r.error().display();
  }
  // Counts the reads since the last store->clear(), which resets the log but leaves the stored
  // objects in place.
  size_t gets_of(std::string_view path) const { return store->count("get", path); }

  // Twelve buckets over the four cells of a 2-bit table, three records each.
  void many_buckets(const Multihash& index) {
    // Bucket b gets anchors 30b + 10, 30b + 20 and 30b + 30, so the anchors run from 10 to 360
    // without repeats. Cells are dealt out in turn: buckets 0, 4 and 8 share cell "00".
    const char* cells[] = {"00", "01", "10", "11"};
    uint64_t anchor = 10;
    for (int b = 0; b < 12; ++b) {
      std::vector<StoredRecord> records;
      for (int r = 0; r < 3; ++r, anchor += 10) {
        records.push_back({anchor, {float(b), float(r), 1.0f, -float(b)}});
      }
      // The loop has already moved anchor past the last record, so the range is half-open: bucket
      // 0 covers 10 up to but not including 40.
      add_bucket(index, cells[b % 4], records, anchor - 30, anchor);
    }
  }

  // The records an independent reading of the planned buckets gives: each
  // bucket decoded whole, records kept by range, in plan order.
  std::vector<Row> expected_rows(uint64_t start, uint64_t end) {
    auto plan =
        query_vector::query_vector(*session, timeline, tag(), index_, kQuery, start, end, std::nullopt, 32, 2).value();
    std::vector<Row> out;
    for (const auto& e : plan) {
      // Reads from the inner store, around the counting wrapper that the query itself uses.
      const Bytes bytes = store->inner()->get(bucket_path(e), std::nullopt).value().bytes;
      const SpatialBucket bucket = SpatialBucket::decode(bytes).value();
      for (uint32_t i = 0; i < bucket.records.size(); ++i) {
        const auto& r = bucket.records[i];
        // The start is inclusive and the end exclusive. The index i counts every record of the
        // bucket, including those the range drops, so a kept record still reports its stored
        // position.
        if (r.time_anchor >= start && r.time_anchor < end) {
          out.emplace_back(r.time_anchor, i, r.payload.to_vec(), e.bucket_address.to_base32());
        }
      }
    }
    return out;
  }

  // Placeholder until a test assigns the result of add_index(). The helpers expected_rows and
  // add_reference read this member, so the assignment has to come before they are called.
  Multihash index_ = Multihash::hash_bytes({});
};

TEST_P(QueryResolved, SameRecordsInTheSameOrderWithAnyWorkerCount) {
  index_ = add_index();
  many_buckets(index_);
  publish({index_});
  // Both bounds cut through a bucket: the first loses anchor 10 and keeps 20 and 30, while the
  // tenth keeps 280 and 290 and loses 300.
  const std::vector<Row> want = expected_rows(20, 300);
  // Guards against a comparison of two nearly empty lists; the range holds 28 anchors, from 20 to
  // 290.
  ASSERT_GT(want.size(), 20u);

  // The first run happens outside any Runtime, so the query must also work without workers. The
  // rounds below repeat it because an ordering that depends on scheduling may show only now and
  // then.
  auto alone = run(20, 300);
  ASSERT_TRUE(alone.has_value()) << alone.error().display();
  EXPECT_EQ(rows(*alone), want);
  for (size_t workers : {1u, 4u}) {
    Runtime runtime(workers);
    for (int round = 0; round < 3; ++round) {
      auto got = runtime.block_on([&] { return run(20, 300); });
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(rows(*got), want) << workers << " workers, round " << round;
    }
  }
  // Anchors: 20 kept, 300 dropped.
  bool has20 = false, has300 = false;
  for (const auto& r : want) {
    has20 |= std::get<0>(r) == 20;
    has300 |= std::get<0>(r) == 300;
  }
  // These look at the expected rows, but every run was compared equal to them, so the bounds hold
  // for the query results as well.
  EXPECT_TRUE(has20);
  EXPECT_FALSE(has300);
}

TEST_P(QueryResolved, PayloadsAreViewsOfTheBucket) {
  index_ = add_index();
  add_bucket(index_, "00", {{5, {1, 2, 3, 4}}, {6, {5, 6, 7, 8}}}, 0, 10);
  publish({index_});
  auto got = run();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // Each payload is 16 bytes, yet the second starts 24 bytes after the first, with 8 other record
  // bytes between them. The pointer comparison can hold by design only when both views share one
  // buffer, not when payloads are copied out.
  const auto& a = (*got)[0].payload;
  const auto& b = (*got)[1].payload;
  EXPECT_EQ(a.to_vec(), test::f32_bytes(std::array<float, 4>{1, 2, 3, 4}));
  // Consecutive records of one fetched buffer.
  EXPECT_EQ(a.view().data() + 24, b.view().data());
}

TEST_P(QueryResolved, AnchorFilter) {
  index_ = add_index();
  many_buckets(index_);
  publish({index_});
  // An empty filter is a real filter that matches no anchor, so the query succeeds with no
  // records.
  const AnchorFilter none;
  auto empty = run(0, kMax, 32, &none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // 30 lies in the first bucket and 200 in the seventh, while 9999 belongs to no record and is
  // silently absent from the result.
  const AnchorFilter some = {30, 200, 9999};
  auto got = run(0, kMax, 32, &some);
  ASSERT_TRUE(got.has_value());
  std::vector<uint64_t> anchors;
  for (const auto& r : *got) anchors.push_back(r.anchor);
  // Records arrive in plan order, not in anchor order, so they are sorted before the comparison.
  std::sort(anchors.begin(), anchors.end());
  EXPECT_EQ(anchors, (std::vector<uint64_t>{30, 200}));
}

TEST_P(QueryResolved, PlanRefusals) {
  struct Case {
    std::string name;
    std::string modality;
    int indexes;  // registered tables; 2 adds a second, consistent table
    uint64_t start, end;
    size_t probes;
    size_t query_len;
    std::string want;
  };
  const std::string base = "embedding.f32.dim=4.bucketed";
  // Each row departs from a working query in one respect. A modality without tables= counts as
  // declaring one table, 4294967296 is one more than a 32-bit unsigned integer can hold, and an
  // unreadable dim is reported as 0.
  const std::vector<Case> cases = {
      {"empty range", base, 1, 5, 5, 32, 4, "vector query: invalid query range: end (5) must be > start (5)"},
      {"probe count 0", base, 1, 0, kMax, 0, 4,
       "vector query: vector query: spatial-algorithm error: probe_count must be \u2265 1"},
      {"tables not a number", base + ".tables=x", 1, 0, kMax, 32, 4,
       "vector query: invalid tables= parameter: x: invalid digit found in string"},
      {"tables empty", base + ".tables=", 1, 0, kMax, 32, 4,
       "vector query: invalid tables= parameter: : cannot parse integer from empty string"},
      {"tables too large", base + ".tables=4294967296", 1, 0, kMax, 32, 4,
       "vector query: invalid tables= parameter: 4294967296: number too large to fit in target type"},
      {"one declared, two listed", base, 2, 0, kMax, 32, 4,
       "vector query: tables-vs-registry mismatch: modality declares tables=1, registry has 2 spatial_index entries"},
      {"two declared, one listed", base + ".tables=2", 1, 0, kMax, 32, 4,
       "vector query: tables-vs-registry mismatch: modality declares tables=2, registry has 1 spatial_index entries"},
      {"metric", base + ".metric=l2", 1, 0, kMax, 32, 4,
       "vector query: inconsistent spatial-index objects across tables: metric differs (table 0 has l2, table 0 has "
       "cosine)"},
      {"declared dim", "embedding.f32.dim=384.bucketed", 1, 0, kMax, 32, 4,
       "vector query: modality embedding.f32.dim=384.bucketed declares dim=384, spatial-index says dim=4"},
      {"unreadable dim", "embedding.f32.dim=abc.bucketed", 1, 0, kMax, 32, 4,
       "vector query: modality embedding.f32.dim=abc.bucketed declares dim=0, spatial-index says dim=4"},
      {"query length", base, 1, 0, kMax, 32, 3,
       "vector query: vector query: dim mismatch: spatial index expects dim=4, query vector has len=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the buckets of earlier cases would be published again, and entries[0] below
    // would name a bucket of the first case.
    entries.clear();
    modality = c.modality;
    std::vector<Multihash> indexes = {add_index(2, 7)};
    if (c.indexes == 2) indexes.push_back(add_index(2, 8));
    add_bucket(indexes[0], "00", {{1, {1, 0, 0, 0}}}, 0, 10);
    publish(indexes);
    // Forgets the reads made during setup, so that the count at the end of the loop belongs to the
    // query alone.
    store->clear();
    // A length of 3 drops the last component, which produces the dimension mismatch; the other
    // cases pass all four.
    const std::vector<float> q(kQuery.begin(), kQuery.begin() + c.query_len);
    auto got = run(c.start, c.end, c.probes, nullptr, q);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ResolvedQueryError::Kind::VectorQuery);
    EXPECT_EQ(got.error().display(), c.want);
    // The refusal has to come while planning, before a bucket is fetched.
    EXPECT_EQ(gets_of(bucket_path(entries[0])), 0u);
  }
}

TEST_P(QueryResolved, TablesMustAgree) {
  modality = "embedding.f32.dim=4.bucketed.tables=2";
  const Multihash t0 = add_index(2, 7);
  std::array<uint8_t, 32> seed{};
  SpatialIndex legacy = lsh_cosine::default_index(4, 2, seed);
  // Only the algorithm name is changed here, and the two tables must still count as consistent.
  legacy.algorithm = "tessal.lsh-cosine";
  const Multihash t1 = store_index(legacy);
  add_bucket(t0, "00", {{1, {1, 0, 0, 0}}}, 0, 10, 0);
  add_bucket(t1, "01", {{2, {0, 1, 0, 0}}}, 0, 10, 1);
  publish({t0, t1});
  // Namespaces are ignored: both tables are read, each bucket with its own.
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  std::vector<uint64_t> anchors;
  for (const auto& r : *got) anchors.push_back(r.anchor);
  // No sorting here: the record of table 0 is expected ahead of the one of table 1.
  EXPECT_EQ(anchors, (std::vector<uint64_t>{1, 2}));

  entries.clear();
  SpatialIndex wider = lsh_cosine::default_index(4, 3, seed);
  // No buckets are needed, since the tables are compared during planning. The modality still
  // declares two tables, so the count check passes and the difference of 3 bits against 2 is what
  // gets reported.
  publish({t0, store_index(wider)});
  EXPECT_EQ(error_of(run()),
            "vector query: inconsistent spatial-index objects across tables: bits differs (table 0 has 2, table 1 "
            "has 3)");
}

TEST_P(QueryResolved, ReplacedOrMissingBucketIsRefusedWithItsAddresses) {
  index_ = add_index();
  many_buckets(index_);
  publish({index_});
  // Another valid bucket of the same index under entry 3's key.
  const std::vector<StoredRecord> forged = {{35, {9, 9, 9, 9}}};
  std::vector<uint8_t> payload = test::f32_bytes(forged[0].vector);
  std::vector<BucketRecordInput> in = {{payload, forged[0].anchor}};
  // The replacement is well formed and names the right index, so decoding and lineage checks would
  // accept it. Only the hash recorded in the manifest entry tells it apart.
  const auto bytes = SpatialBucket::encode(modality, 24, index_, std::nullopt, in).value();
  const std::string path = bucket_path(entries[3]);
  put_raw(path, bytes);
  auto got = run();
  // One bad bucket fails the whole query; the records of the other eleven are not returned as a
  // partial result.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ResolvedQueryError::Kind::ContentMismatch);
  EXPECT_EQ(got.error().display(), "content mismatch at " + path + ": expected hash " +
                                       entries[3].bucket_address.to_base32() + ", got " +
                                       Multihash::hash_bytes(bytes).to_base32());

  // The manifest still lists the path, so the missing object is an error and not an empty bucket.
  ASSERT_TRUE(store->inner()->delete_(path).has_value());
  EXPECT_EQ(error_of(run()), "bucket not found at " + path + " (manifest references missing object)");
}

TEST_P(QueryResolved, BucketLineage) {
  index_ = add_index();
  const Multihash other = add_index(2, 99);
  // The bucket names an index that is stored but not published. It is added without a table id,
  // which is why the message says "table None".
  const auto stray = add_bucket(other, "00", {{1, {1, 0, 0, 0}}}, 0, 10);
  publish({index_});
  EXPECT_EQ(error_of(run()), "bucket " + bucket_path(stray) +
                                 ": spatial-index lineage mismatch (table None: bucket has " + other.to_base32() +
                                 ", expected " + index_.to_base32() + ")");

  entries.clear();
  const Multihash compressor = test::hash_of("compressor");
  // The bucket names a compressor while the manifest is published without one; the index matches,
  // so only the compressor lineage can fail.
  const auto coded = add_bucket(index_, "00", {{1, {1, 0, 0, 0}}}, 0, 10, std::nullopt, compressor);
  publish({index_});
  EXPECT_EQ(error_of(run()), "bucket " + bucket_path(coded) + ": vector-compressor lineage mismatch (bucket has " +
                                 compressor.to_base32() + ", registry expects none)");
}

TEST_P(QueryResolved, TimePartitionedBuckets) {
  modality = "embedding.f32.dim=4.bucketed.bucket=1h";
  index_ = add_index();
  // Two hours in nanoseconds. With one-hour partitions, 7.2e12 / 3.6e12 = 2 is the partition
  // number that goes into the object key.
  const uint64_t t = 7'200'000'000'000;
  const SpatialKey cell = SpatialKey::from_base2("00").value();
  const std::vector<StoredRecord> records = {{t + 5, {1, 0, 0, 0}}};
  std::vector<uint8_t> payload = test::f32_bytes(records[0].vector);
  std::vector<BucketRecordInput> in = {{payload, records[0].anchor}};
  const auto bytes = SpatialBucket::encode(modality, 24, index_, std::nullopt, in).value();
  const std::string path =
      ObjectKey::timed_spatial_bucket(timeline, tag(), cell, 2, Multihash::hash_bytes(bytes)).to_path();
  // Stores the bucket under the partitioned path explicitly. The query has to derive the same path
  // from the entry's time range and the bucket= parameter, or it would not find the object.
  place("00", bytes, t, t + 100, std::nullopt, path);
  publish({index_});
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].anchor, t + 5);
  EXPECT_EQ(gets_of(path), 1u);
  EXPECT_NE(path.find("/0000000000000002/"), std::string::npos);

  // A zero duration cannot number partitions, so the query must refuse the modality itself.
  entries.clear();
  modality = "embedding.f32.dim=4.bucketed.bucket=0s";
  add_bucket(index_, "00", records, t, t + 100);
  publish({index_});
  EXPECT_EQ(error_of(run()), "modality " + modality + " has invalid `bucket=` parameter: bucket-duration must be > 0");
}

// The query errors nest: a plan error inside the query error, the vector
// query error inside the plan error. Each level keeps its kind's debug form.
TEST(QueryErrors, DebugFormsNest) {
  using QE = ResolvedQueryError;
  using PE = ResolvedPlanError;
  using VE = VectorQueryError;
  struct Case {
    QE error;
    std::string debug;
  };
  // Kinds that carry data are built from their own struct and the others from the Kind value
  // alone. Strings appear quoted in the debug form, and a present table id is wrapped as Some(3).
  const Case cases[] = {
      {PE(VE(VE::DimMismatch{4, 3})), "VectorQuery(VectorQuery(DimMismatch { dim: 4, len: 3 }))"},
      {PE(VE(VE::Kind::NoCurrentManifest)), "VectorQuery(VectorQuery(NoCurrentManifest))"},
      {PE(VE(VE::LeafKindMismatch{"fragment"})), "VectorQuery(VectorQuery(LeafKindMismatch(\"fragment\")))"},
      {PE(PE::InvalidRange{5, 2}), "VectorQuery(InvalidRange { start: 5, end: 2 })"},
      {PE(PE::InvalidTablesParam{"x"}), "VectorQuery(InvalidTablesParam(\"x\"))"},
      {QE(QE::Kind::NoCurrentManifest), "NoCurrentManifest"},
      {QE::BucketNotFound{"b/1"}, "BucketNotFound { path: \"b/1\" }"},
      {QE::SpatialIndexLineage{"b/1", 3, "h1", "h2"},
       "SpatialIndexLineage { path: \"b/1\", table_id: Some(3), bucket_hash: \"h1\", expected_hash: \"h2\" }"},
      {QE::NoRegistryTable{2, 1}, "NoRegistryTable { table_id: 2, registry_tables: 1 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
  // Display adds one "vector query: " prefix per enclosing level, so two levels give it twice in
  // front of the innermost message.
  const QE nested = PE(VE(VE::DimMismatch{4, 3}));
  EXPECT_EQ(nested.display(),
            "vector query: vector query: dim mismatch: spatial index expects dim=4, query vector has len=3");
  // Each source() call steps one level inward and needs the type expected there: first the plan
  // error, then the vector query error.
  EXPECT_EQ(nested.source<PE>()->source<VE>()->kind(), VE::Kind::DimMismatch);
}

TEST(BucketDuration, Parse) {
  struct Case {
    std::string text;
    std::optional<uint64_t> ns;
    std::string reason;
  };
  // The limit is 2^63 - 1 ns, although the number itself is read as a u64. So 2^64 fails as a
  // number before its unit matters, while 2^63 ns parses and then exceeds the limit. 106752 days
  // is about 9.2233728e18 ns, just over it; 106751 days would fit.
  const std::vector<Case> cases = {
      {"1h", 3'600'000'000'000, ""},
      {"250ms", 250'000'000, ""},
      {"7d", 7 * 86'400'000'000'000, ""},
      {"9223372036854775807ns", 9223372036854775807, ""},
      {"0s", std::nullopt, "bucket-duration must be > 0"},
      {"90", std::nullopt, "bucket-duration missing unit suffix (expected ns/us/ms/s/m/h/d)"},
      {"5w", std::nullopt, "unknown bucket-duration suffix 'w' (expected one of ns/us/ms/s/m/h/d)"},
      {"h", std::nullopt, "bucket-duration missing leading number"},
      {"", std::nullopt, "bucket-duration missing leading number"},
      {"18446744073709551616s", std::nullopt, "bucket-duration number portion is not a valid u64"},
      {"9223372036854775808ns", std::nullopt, "bucket-duration would overflow i64 range (max 9223372036854775807 ns)"},
      {"106752d", std::nullopt, "bucket-duration would overflow i64 range (max 9223372036854775807 ns)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = query_resolved::parse_bucket_duration(c.text);
    if (c.ns) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.ns);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.reason);
    }
  }
}

// ---------------------------------------------------------------------------
// Reference buckets

class ReferenceBuckets : public QueryResolved {
 protected:
  // Bytes per stored vector: four 32-bit floats.
  static constexpr uint32_t kRecord = 16;

  // A reference bucket at cell "00" whose records point at (vs, offset).
  SpatialBucketEntry add_reference(const std::vector<std::tuple<uint64_t, Multihash, uint64_t>>& refs,
                                   std::optional<Multihash> compressor = std::nullopt, uint32_t code_len = 0,
                                   std::string_view cell = "00") {
    ReferenceBucket b{modality, index_, compressor, code_len, {}};
    for (const auto& [anchor, vs, offset] : refs) {
      std::optional<Bytes> code;
      // Every code byte repeats the low byte of the anchor, so a payload shows which record it
      // came from: anchor 4 with length 6 gives six bytes of 4. With code_len 0 the record carries
      // no code.
      if (code_len > 0) code = Bytes::copy_from(std::vector<uint8_t>(code_len, static_cast<uint8_t>(anchor)));
      b.records.push_back(ReferenceRecord{anchor, vs, offset, code});
    }
    // The entry always claims the range 0 to 1000, whatever anchors the records hold, so record
    // filtering can be tested apart from bucket selection.
    return place(cell, b.encode().value(), 0, 1000);
  }
  std::string vs_path(const Multihash& vs) const { return ObjectKey::vectors(timeline, tag(), vs).to_path(); }
  // Byte offset of record i behind the 128-byte header: record 5 starts at 128 + 5 × 16 = 208.
  static uint64_t at(uint64_t i) { return 128 + i * kRecord; }
};

TEST_P(ReferenceBuckets, CompressedRecordsCarryCodesAndNeverReadVsObjects) {
  index_ = add_index();
  const Multihash compressor = test::hash_of("compressor");
  // Nothing is stored under this hash, so a query that tried to read the vectors would fail.
  const Multihash missing_vs = test::hash_of("absent VS");
  add_reference({{3, missing_vs, at(0)}, {4, missing_vs, at(5)}, {2000, missing_vs, at(1)}}, compressor, 6);
  publish({index_}, compressor);
  auto got = run(0, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Anchor 2000 lies outside the queried range, which leaves anchors 3 and 4. The original
  // vector's location is handed on with the code, as the reference check below shows.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].record_index, 1u);
  EXPECT_EQ((*got)[1].payload.to_vec(), std::vector<uint8_t>(6, 4));
  EXPECT_EQ((*got)[1].vs_reference, (VsReference{missing_vs, at(5)}));
  EXPECT_EQ(gets_of(vs_path(missing_vs)), 0u);
}

TEST_P(ReferenceBuckets, UncompressedRecordsReadTheirVectorsVerifiedAndTheHeaderOnce) {
  index_ = add_index();
  const Multihash vs = add_vs(kRecord, 12);
  const Multihash other = add_vs(kRecord, 2);
  // The first object is used by all three buckets and the second by only two of them, which gives
  // the different read counts checked below. Mixing both in one bucket also checks that payloads
  // return to their own records after grouped reads.
  add_reference({{1, vs, at(10)}, {2, other, at(1)}, {3, vs, at(0)}, {4, vs, at(1)}});
  add_reference({{5, vs, at(11)}}, std::nullopt, 0, "01");
  add_reference({{6, vs, at(3)}, {7, other, at(0)}}, std::nullopt, 0, "10");
  publish({index_});
  store->clear();
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Keyed by anchor because the order of records across buckets depends on the plan.
  std::map<uint64_t, std::pair<uint32_t, std::vector<uint8_t>>> by_anchor;
  for (const auto& r : *got) {
    EXPECT_FALSE(r.vs_reference.has_value());
    by_anchor[r.anchor] = {r.record_index, r.payload.to_vec()};
  }
  auto filled = [](int v) { return std::vector<uint8_t>(kRecord, static_cast<uint8_t>(v)); };
  // Record i of these objects is filled with the value i + 1, so offset at(10) must yield bytes of
  // 11.
  EXPECT_EQ(by_anchor[1], std::make_pair(0u, filled(11)));
  EXPECT_EQ(by_anchor[2], std::make_pair(1u, filled(2)));
  EXPECT_EQ(by_anchor[3], std::make_pair(2u, filled(1)));
  EXPECT_EQ(by_anchor[4], std::make_pair(3u, filled(2)));
  EXPECT_EQ(by_anchor[5], std::make_pair(0u, filled(12)));
  EXPECT_EQ(by_anchor[6], std::make_pair(0u, filled(4)));
  EXPECT_EQ(by_anchor[7], std::make_pair(1u, filled(1)));
  // One header read per VS Object, then one multi-range read per bucket
  // group (these objects have no outboard, so each is read whole and hashed).
  EXPECT_EQ(gets_of(vs_path(vs)), 1u + 3u);
  EXPECT_EQ(gets_of(vs_path(other)), 1u + 2u);

  // A range wholly outside every record reads no VS Object.
  store->clear();
  // The entry's range reaches to 1000, so the bucket itself can be planned, but its records end at
  // anchor 7 and none survives the range.
  auto none = run(500, 1000);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(gets_of(vs_path(vs)), 0u);
}

TEST_P(ReferenceBuckets, BadOffsetsAndVsHeaders) {
  index_ = add_index();
  const Multihash good = add_vs(kRecord, 4);
  std::vector<uint8_t> header(128, 0);
  // Writes only the fields the cases vary, all big-endian: magic at byte 0, version at 4 and
  // record size at 8. The rest of the 128 bytes stays zero.
  auto vs_with = [&](std::array<uint8_t, 4> magic, uint32_t version, uint32_t record_size) {
    std::vector<uint8_t> b = header;
    std::copy(magic.begin(), magic.end(), b.begin());
    store_be<uint32_t>(b.data() + 4, version);
    store_be<uint32_t>(b.data() + 8, record_size);
    return b;
  };
  const std::array<uint8_t, 4> vstu = {'V', 'S', 'T', 'U'};
  struct Case {
    std::string name;
    std::vector<uint8_t> vs_bytes;  // empty: use `good`
    uint64_t offset;
    std::string want;  // after "vector-storage <path>: decode error: " or as a whole
  };
  // Each bad header breaks one field while the fields before it are valid, so a case reaches its
  // own check. The last two use a good object: offset 100 falls before the records, and 136 is 8
  // bytes into the first one.
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(100, 'V'), 128, "VS header too short: 100 < 128"},
      {"magic", vs_with({'X', 'X', 'X', 'X'}, 1, 16), 128, "bad VS magic: [88, 88, 88, 88]"},
      {"version", vs_with(vstu, 2, 16), 128, "unsupported VS version: 2"},
      {"record size", vs_with(vstu, 1, 0), 128, "VS Object has record_size=0"},
      {"offset in header", {}, 100, ""},
      {"offset inside a record", {}, 128 + kRecord / 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    const Multihash vs = c.vs_bytes.empty() ? good : add_vs_bytes(c.vs_bytes);
    const auto bucket = add_reference({{1, vs, c.offset}});
    publish({index_});
    // An empty want selects the offset error, which blames the bucket; the header errors blame the
    // vector object.
    const std::string want = c.want.empty() ? "bucket " + bucket_path(bucket) + ": bad byte_offset " +
                                                  std::to_string(c.offset) + " for vec_obj " + vs.to_base32()
                                            : "vector-storage " + vs_path(vs) + ": decode error: " + c.want;
    EXPECT_EQ(error_of(run()), want);
  }

  // VS bytes that are not the object the records name.
  entries.clear();
  const Multihash named = test::hash_of("some VS");
  const auto good_bytes = store->inner()->get(vs_path(good), std::nullopt).value().bytes;
  // The copied object has a valid header and the offset is valid too, so only checking the bytes
  // against the name can refuse it.
  put_raw(vs_path(named), good_bytes);
  add_reference({{1, named, 128}});
  publish({index_});
  const std::string got = error_of(run());
  EXPECT_TRUE(got.starts_with("range integrity verification failed for " + vs_path(named) + ": ")) << got;
}

TEST_P(ReferenceBuckets, FailedHeaderReadIsRetriedNotCached) {
  index_ = add_index();
  std::vector<std::vector<uint8_t>> records(3, std::vector<uint8_t>(kRecord, 7));
  std::vector<ByteView> views(records.begin(), records.end());
  const std::vector<uint8_t> vs_bytes = VectorStorage::encode(modality, kRecord, views).value();
  // The hash is taken without storing the object, so the reference is correct but its target does
  // not exist yet.
  const Multihash vs = Multihash::hash_bytes(vs_bytes);
  add_reference({{1, vs, at(2)}});
  publish({index_});
  const Bytes bucket = store->inner()->get(bucket_path(entries[0]), std::nullopt).value().bytes;
  const std::string path = bucket_path(entries[0]);
  const std::optional<Multihash> no_compressor;

  query_resolved::VsHeaderCache headers;
  // The input holds mostly raw pointers to locals of this test, so those must outlive both resolve
  // calls.
  query_resolved::ReferenceInput in;
  in.bytes = &bucket;
  in.path = &path;
  in.entry = std::make_shared<const SpatialBucketEntry>(entries[0]);
  in.expected_spatial_index = &index_;
  in.vector_compressor = &no_compressor;
  in.end = kMax;
  in.connector = store.get();
  in.timeline = &timeline;
  const ModalityTag t = tag();
  in.modality = &t;
  // Both calls share this cache. If the first failure were remembered in it, the second call would
  // fail even with the object in place.
  in.vs_headers = &headers;

  auto missing = query_resolved::resolve_reference_bucket(in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "bucket not found at " + vs_path(vs) + " (manifest references missing object)");
  // The failed read must leave the record size unset, which makes the next call read the header
  // again.
  EXPECT_FALSE(headers.cell(vs)->record_size.has_value());

  put_raw(vs_path(vs), vs_bytes);
  auto found = query_resolved::resolve_reference_bucket(in);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].payload.to_vec(), records[2]);
  EXPECT_EQ(headers.cell(vs)->record_size, kRecord);
}

// Each suite needs its own instantiation: the derived fixture inherits helpers, not the base
// suite's tests, so neither line covers the other. Both run every test once in memory and once on
// the file system.
INSTANTIATE_TEST_SUITE_P(Backends, QueryResolved, ::testing::Values(test::Backend::Memory, test::Backend::Fs),
                         test::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ReferenceBuckets, ::testing::Values(test::Backend::Memory, test::Backend::Fs),
                         test::backend_name);

}  // namespace query_resolved_test
}  // namespace kelvora
