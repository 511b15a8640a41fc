// Exact per-anchor resolution over a hand-built SpatialBucket Track: which
// buckets and sidecars are read (and how often), the vectors returned in
// request order, and every refusal with its text.
#include "dataset/iter/exact_resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "connector/outboard.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "support/dataset_fixture.h"
#include "support/lineage_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace exact_resolve_test {

using test::hash_of;

// The fixture's bucket and sidecar encoder, the Track and the `emb` binding all take this one
// string, so what is stored and what is declared agree.
constexpr std::string_view kModality = "embedding.f32.dim=4.bucketed";
// Must equal both the dim in kModality and the number of components exact() returns. A sidecar
// record is then 4 * 4 = 16 bytes, and add() encodes buckets with a record size of 8 + 16 = 24.
constexpr uint32_t kDim = 4;
// Lies beyond the end of the buckets used here, so an anchor such as 950 is inside the Track and
// still covered by no bucket.
constexpr uint64_t kTrackEnd = 1 << 20;

// Counts reads by path: whole and ranged gets, the bytes they return, the
// data reads of verified multi-range reads of sidecars (with their range
// counts; kWhole for a sidecar without outboard, read whole) and the most
// gets in flight at once; gets of some paths can be slowed down.
class CountingConnector final : public Connector {
 public:
  // Takes the place of a range count in verified_, where a real multi-range request of at least
  // one range can't produce it.
  static constexpr size_t kWhole = 0;

  explicit CountingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  // Gets of paths containing `slow_part` take `slow_by` longer, so that
  // concurrent reads overlap.
  std::string slow_part;
  // Read by get() without a lock, like slow_part, so both are to be set before concurrent reads
  // start.
  std::chrono::milliseconds slow_by{0};

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    // Gets of all paths count towards the peak, those of outboards and sidecars as well as those
    // of buckets.
    const int now = ++in_flight_;
    int seen = peak_.load();
    // A failed exchange reloads `seen` with the current peak, so the loop ends once this thread
    // has stored `now` or another has already raised the peak that far.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Sleeps while counted as in flight and before the mutex is taken; sleeping under the lock
    // would hold up the other gets' bookkeeping and blur the overlap being measured.
    if (!slow_part.empty() && path.find(slow_part) != std::string::npos) std::this_thread::sleep_for(slow_by);
    auto r = inner_->get(path, range);
    --in_flight_;
    std::lock_guard lock(mutex_);
    // Counts the attempt whether or not it succeeded, so a get of an absent bucket still shows up
    // as one read.
    ++gets_[std::string(path)];
    if (r) bytes_ += r->bytes.size();
    // A ranged get of a sidecar is left out here, because get_ranges enters the request itself
    // along with its range count.
    if (!range && path.find("/vectors/") != std::string::npos) verified_.emplace_back(std::string(path), kWhole);
    return r;
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    // Outboard requests are skipped so that verified_ lists data reads only. The entry is made
    // before the read, so a request that then fails is listed too. The lock must end with this
    // block: get() takes the same non-recursive mutex and would deadlock if called with it held.
    if (!path.starts_with("bao-outboard/")) {
      std::lock_guard lock(mutex_);
      verified_.emplace_back(std::string(path), ranges.size());
    }
    // Runs the base class version on this object instead of forwarding to inner_, so the virtual
    // gets it makes pass through the counters above.
    return Connector::get_ranges(path, ranges);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  // Meant for the pause between two resolutions. in_flight_ is left alone, since resetting it
  // under a running get would let that get's decrement take it below zero.
  void clear() {
    std::lock_guard lock(mutex_);
    gets_.clear();
    verified_.clear();
    bytes_ = 0;
    peak_ = 0;
  }
  size_t gets(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = gets_.find(path);
    return it == gets_.end() ? 0 : it->second;
  }
  // Gets of paths containing `part`.
  size_t gets_matching(std::string_view part) const {
    // Matches by substring and sums over paths, so two reads of one object count the same as one
    // read each of two objects.
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [path, count] : gets_) {
      if (path.find(part) != std::string::npos) n += count;
    }
    return n;
  }
  std::vector<std::pair<std::string, size_t>> verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
  }
  int peak() const { return peak_.load(); }
  // Gives the fixture a way to write or damage objects without touching the counters.
  Connector& inner() { return *inner_; }

 private:
  ConnectorHandle inner_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> gets_;
  std::vector<std::pair<std::string, size_t>> verified_;
  uint64_t bytes_ = 0;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

// The stored exact vector of anchor a.
std::vector<float> exact(TimeAnchor a) {
  // Anchor 10 gives {10, 10.5, -10, 1/11}. The values differ from anchor to anchor, so a vector
  // returned for the wrong anchor fails the comparison, and the + 1 keeps anchor 0 from dividing
  // by zero.
  const float f = static_cast<float>(a);
  return {f, f + 0.5f, -f, 1.0f / (f + 1.0f)};
}

// Bytes that hash to their address and are no bucket.
const std::vector<uint8_t> kUndecodable(200, 0x5a);

// The position of an anchor in `anchors` is its record ordinal, and the list need not be sorted:
// {30, 10, 20} puts anchor 20 at ordinal 2. With the trailing defaults, {0, 100, {...}} describes
// an intact bucket with a provable sidecar.
struct Bucket {
  uint64_t t_start;
  uint64_t t_end;
  std::vector<TimeAnchor> anchors;
  // How the sidecar is kept: none, with its outboard, or without one.
  enum class Sidecar { None, Outboard, Bare } sidecar = Sidecar::Outboard;
  // What the bucket's key holds instead of its bytes.
  enum class Stored { Itself, Nothing, OtherBucket, Undecodable } stored = Stored::Itself;
};

class ExactResolveTest : public ::testing::Test {
 protected:
  ModalityTag tag() const { return ModalityTag::parse(kModality).value(); }
  void put(const std::string& key, ByteView bytes, bool outboard = false) {
    Bytes body = Bytes::copy_from(bytes);
    // Writes to the inner connector, so setup does not count. A failed ASSERT_TRUE leaves only
    // this helper; the calling test goes on with the failure recorded.
    auto r = outboard ? put_with_outboard(store->inner(), key, body, PutPrecondition::none())
                      : store->inner().put(key, body, PutPrecondition::none());
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::string vs_key(const Multihash& vs) const { return ObjectKey::vectors(timeline, tag(), vs).to_path(); }
  std::string bucket_key(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(timeline, tag(), e.spatial_key, e.bucket_address).to_path();
  }

  // Stores the bucket (records in the order given) and its sidecar; returns
  // its Track entry.
  SpatialBucketEntry add(const Bucket& b) {
    // Owns the bytes that the views in `records` refer to, so it has to outlive the encode calls
    // below.
    std::vector<std::vector<uint8_t>> payloads;
    for (TimeAnchor a : b.anchors) payloads.push_back(vector::f32_to_le_bytes(exact(a)));
    std::vector<BucketRecordInput> inputs;
    std::vector<ByteView> records;
    // Bucket and sidecar are filled from the same index, so ordinal i in the bucket is record i in
    // the sidecar. Finding a vector by its bucket ordinal depends on this.
    for (size_t i = 0; i < b.anchors.size(); ++i) {
      inputs.emplace_back(payloads[i], b.anchors[i]);
      records.emplace_back(payloads[i]);
    }
    const std::vector<uint8_t> bytes =
        b.stored == Bucket::Stored::Undecodable
            ? kUndecodable
            : SpatialBucket::encode(kModality, 8 + 4 * kDim, hash_of("index"), std::nullopt, inputs).value();
    // The address is the hash of `bytes`, even when those are the undecodable ones: that bucket
    // passes the hash check and fails only at decoding. The shared spatial key \"01\" is what
    // bucket_gets() looks for in paths.
    SpatialBucketEntry e{SpatialKey::from_base2("01").value(), b.t_start,    b.t_end,     bytes.size(),
                         Multihash::hash_bytes(bytes),         std::nullopt, std::nullopt};
    // With Stored::Nothing neither this nor the next put runs, so the Track names a bucket that
    // the store does not have.
    if (b.stored == Bucket::Stored::Itself || b.stored == Bucket::Stored::Undecodable) put(bucket_key(e), bytes);
    // The key still carries the address of the encoded bucket, so the bytes read back hash to
    // something other than what the Track names.
    if (b.stored == Bucket::Stored::OtherBucket) put(bucket_key(e), as_bytes("a bucket replaced after publish"));
    // Without a sidecar, rerank_storage_hash stays empty, and sidecar_of() must not be called for
    // such an entry.
    if (b.sidecar != Bucket::Sidecar::None) {
      const std::vector<uint8_t> vs = VectorStorage::encode(kModality, 4 * kDim, records).value();
      e.rerank_storage_hash = Multihash::hash_bytes(vs);
      put(vs_key(*e.rerank_storage_hash), vs, b.sidecar == Bucket::Sidecar::Outboard);
    }
    return e;
  }

  // A handle on a Manifest binding `emb` (dimension `dim`) to an inline
  // Track of `buckets`, and the entries in Track order. Also declares `txt`
  // (not an embedding), `unbound` (no FieldTrack) and `odd` (a malformed
  // modality).
  std::unique_ptr<Dataset> handle(const std::vector<Bucket>& buckets, uint32_t dim = kDim) {
    // Lets a test call handle() more than once. Each call also stores the objects again, which
    // restores a sidecar damaged in an earlier round.
    entries.clear();
    for (const Bucket& b : buckets) entries.push_back(add(b));
    const auto [track_address, manifest_address] = test::put_bound_track(
        store->inner(),
        Track{std::string(kModality), timeline, 0, kTrackEnd, ObjectIndex(TrackEntries(entries)), std::nullopt}, "emb");
    Schema schema;
    // `dim` reaches only the schema; stored vectors keep kDim components, which is how a test can
    // make the two disagree.
    for (const char* name : {"emb", "unbound", "odd"}) {
      EXPECT_TRUE(
          schema.add_field({name, true, FieldKind::Embedding{dim, "kelvora.lsh-cosine", {}, {}, {}, true, {}}}));
    }
    EXPECT_TRUE(schema.add_field({"txt", true, FieldKind::Text{}}));
    // `odd` points at the real Track, so only its modality can be refused. `unbound` is declared
    // in the schema but missing from this map, and the Track address of `txt` has nothing stored
    // under it by this fixture.
    auto ds = test::handle_on(store, std::move(schema), timeline, manifest_address,
                              {{"emb", FieldTrack{track_address, std::string(kModality), {}}},
                               {"txt", FieldTrack{hash_of("txt track"), "text.utf8", {}}},
                               {"odd", FieldTrack{track_address, "embedding..f32", {}}}});
    // Drops any reads made while the handle was being built, so tests count from zero.
    store->clear();
    return ds;
  }

  size_t bucket_gets() const { return store->gets_matching("/01/"); }
  std::string sidecar_of(size_t entry) const { return vs_key(*entries[entry].rerank_storage_hash); }

  std::shared_ptr<CountingConnector> store = std::make_shared<CountingConnector>(MemoryConnector::create());
  Multihash timeline = hash_of("timeline");
  std::vector<SpatialBucketEntry> entries;
};

// Built in request order and compared as a whole list, so right vectors in the wrong order fail as
// well.
std::vector<exact_resolve::ResolvedAnchor> expected(const std::vector<TimeAnchor>& anchors) {
  std::vector<exact_resolve::ResolvedAnchor> out;
  for (TimeAnchor a : anchors) out.push_back({a, exact(a)});
  return out;
}

// Two sidecars S (bucket 0) and T (bucket 1), a bucket whose sidecar has no
// outboard, and a bucket the requests below never touch.
const std::vector<Bucket> kResolvable = {
    {0, 100, {30, 10, 20}},
    {100, 200, {110, 120}},
    {200, 300, {210}, Bucket::Sidecar::Bare},
    {300, 400, {310}},
};

// One handle serves all cases, with the counters cleared before each, so a bucket kept from an
// earlier case would show up as a missing read.
TEST_F(ExactResolveTest, ResolvesInRequestOrderReadingEachBucketAndSidecarOnce) {
  struct Case {
    std::vector<TimeAnchor> anchors;
    // Buckets read, each once.
    std::vector<size_t> buckets;
    // Verified multi-range reads in order: sidecar of bucket, ranges.
    std::vector<std::pair<size_t, size_t>> sidecars;
  };
  // Sidecars are listed by first use in the request, not by Track position: {120, 10} reads T of
  // bucket 1 before S of bucket 0. Anchors sharing a sidecar are merged into one request, so {20,
  // 30, 10} is one read of three ranges.
  const std::vector<Case> cases = {
      {{20}, {0}, {{0, 1}}},
      {{20, 30, 10}, {0}, {{0, 3}}},
      // [a, b, c]: a and c share S, read first with both records.
      {{10, 110, 30}, {0, 1}, {{0, 2}, {1, 1}}},
      {{120, 10}, {0, 1}, {{1, 1}, {0, 1}}},
      // Whole-object fallback for a sidecar without outboard.
      {{210, 30}, {0, 2}, {{2, CountingConnector::kWhole}, {0, 1}}},
  };
  auto ds = handle(kResolvable);
  Runtime runtime(4);
  for (const Case& c : cases) {
    store->clear();
    auto got = runtime.block_on([&] { return exact_resolve::resolve_anchors(*ds, "emb", c.anchors); });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, expected(c.anchors));
    for (size_t b = 0; b < entries.size(); ++b) {
      // Buckets not listed must show zero gets, which is what catches a needless read of the last
      // bucket.
      const bool read = std::ranges::find(c.buckets, b) != c.buckets.end();
      EXPECT_EQ(store->gets(bucket_key(entries[b])), read ? 1u : 0u) << c.anchors[0] << " bucket " << b;
    }
    std::vector<std::pair<std::string, size_t>> sidecars;
    for (const auto& [bucket, ranges] : c.sidecars) sidecars.emplace_back(sidecar_of(bucket), ranges);
    EXPECT_EQ(store->verified(), sidecars) << c.anchors[0];
  }
  // The bare sidecar was read whole, as there is no outboard to prove a range.
  store->clear();
  ASSERT_TRUE(exact_resolve::resolve_anchors(*ds, "emb", std::vector<TimeAnchor>{210}).has_value());
  // The lookup that finds no outboard counts as well, since get() counts failed attempts.
  EXPECT_EQ(store->gets("bao-outboard/" + entries[2].rerank_storage_hash->to_base32()), 1u);
  EXPECT_GE(store->gets(sidecar_of(2)), 1u);
}

TEST_F(ExactResolveTest, ManyBucketsAreReadAtMostFourAtATime) {
  std::vector<Bucket> buckets;
  std::vector<TimeAnchor> anchors;
  // Bucket b covers [10b, 10b + 10) and holds 10b + 1 and 10b + 2; the second is requested, so the
  // wanted record is at ordinal 1 and not at the start.
  for (uint64_t b = 0; b < 12; ++b) {
    buckets.push_back({b * 10, b * 10 + 10, {b * 10 + 1, b * 10 + 2}});
    anchors.push_back(b * 10 + 2);
  }
  // The request now runs 112, 102, ..., 2, against Track order, so results left in Track order
  // would fail the comparison.
  std::ranges::reverse(anchors);
  auto ds = handle(buckets);
  // Slows bucket gets only, and long enough for those started together to overlap.
  store->slow_part = "/01/";
  store->slow_by = std::chrono::milliseconds(20);
  // Eight workers, more than the limit of four, so that the thread count is not what holds the
  // peak down.
  Runtime runtime(8);
  auto got = runtime.block_on([&] { return exact_resolve::resolve_anchors(*ds, "emb", anchors); });
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, expected(anchors));
  EXPECT_EQ(bucket_gets(), 12u);
  EXPECT_LE(store->peak(), 4);
  // Two is enough to prove that reads overlap; demanding four would make the test depend on
  // scheduling.
  EXPECT_GE(store->peak(), 2);
  EXPECT_EQ(store->verified().size(), 12u);
}

// The cases follow the order of the checks: the anchor list, then the field, then bucket lookup,
// then sidecar presence. Each expects the full text and the number of buckets read before the
// refusal.
TEST_F(ExactResolveTest, RefusalsInOrder) {
  const std::vector<Bucket> buckets = {
      {0, 100, {10, 20, 30}},
      // 220 is held by two buckets, 410 twice by one.
      {200, 300, {210, 220}},
      {200, 300, {230, 220}},
      {400, 500, {410, 420, 410}},
      {500, 600, {510}, Bucket::Sidecar::None},
      {600, 700, {610}, Bucket::Sidecar::Outboard, Bucket::Stored::Nothing},
      {700, 800, {710}, Bucket::Sidecar::Outboard, Bucket::Stored::OtherBucket},
      {800, 900, {810}, Bucket::Sidecar::Outboard, Bucket::Stored::Undecodable},
  };
  auto ds = handle(buckets);
  // Entries 1 and 2 cover the same range, 200 to 300, so looking up 220 has to read both before
  // the duplicate is known.
  const std::string b1 = entries[1].bucket_address.to_base32();
  const std::string b2 = entries[2].bucket_address.to_base32();
  const std::string b3 = entries[3].bucket_address.to_base32();
  const std::string b6 = entries[6].bucket_address.to_base32();
  // Must be the same text that add() stores for Stored::OtherBucket.
  const std::string replaced = hash_of("a bucket replaced after publish").to_base32();
  // This text and the next come from the parser and the decoder themselves, so rewording their
  // errors does not break the cases here.
  const std::string odd_error = ModalityTag::parse("embedding..f32").error().display();
  const std::string decode_error = SpatialBucket::decode(Bytes::copy_from(kUndecodable)).error().display();
  struct Case {
    std::string field;
    std::vector<TimeAnchor> anchors;
    std::string error;
    // Stays 0 for requests refused before a bucket is fetched.
    size_t bucket_reads = 0;
  };
  // A gap in the Track and a gap in a bucket give the same text but differ in cost: 950 needs no
  // read, while 50 falls in 0 to 100 and needs that bucket read. For {420, 410}, 420 is found
  // once, and the error names 410 with its ordinals 0 and 2.
  const std::vector<Case> cases = {
      {"emb", {}, "config: no anchors to resolve"},
      // The repeat is found before the field is looked up.
      {"missing",
       {10, 20, 10},
       "config: the requested anchor list repeats an anchor; each must appear once so every per-anchor fact names one "
       "record"},
      {"missing", {10}, "schema mismatch: field `missing` not declared"},
      {"txt", {10}, "schema mismatch: field `txt` is not an Embedding field"},
      {"unbound", {10}, "config: field `unbound` has no FieldTrack"},
      {"odd", {10}, "protocol: modality `embedding..f32`: " + odd_error},
      // No bucket covers 950, none is read.
      {"emb", {950}, "config: anchor 950 is not present in field `emb`", 0},
      {"emb", {50}, "config: anchor 50 is not present in field `emb`", 1},
      {"emb",
       {220},
       "protocol: anchor 220 resolves to 2 records (bucket " + b1 + " ordinal 1, bucket " + b2 +
           " ordinal 1); every per-anchor fact would name an unspecified one of them",
       2},
      {"emb",
       {420, 410},
       "protocol: anchor 410 resolves to 2 records (bucket " + b3 + " ordinal 0, bucket " + b3 +
           " ordinal 2); every per-anchor fact would name an unspecified one of them",
       1},
      {"emb",
       {10, 510},
       "config: anchor 510 is in a bucket with no rerank sidecar, so it has no exact vector to query with",
       2},
      // Every anchor is looked up before any sidecar is asked for.
      {"emb", {510, 50}, "config: anchor 50 is not present in field `emb`", 2},
      {"emb", {610}, "connector: GET bucket: not found: " + bucket_key(entries[5]), 1},
      {"emb",
       {10, 710},
       "protocol: bucket at " + b6 + " hashes to " + replaced + ", not the address the Track names",
       2},
      {"emb", {810}, "protocol: decode bucket: " + decode_error, 1},
  };
  for (const Case& c : cases) {
    store->clear();
    auto got = exact_resolve::resolve_anchors(*ds, c.field, c.anchors);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().display(), c.error);
    EXPECT_EQ(bucket_gets(), c.bucket_reads) << c.error;
    // Holds even for {10, 510}, where anchor 10 has a readable sidecar: no vector is fetched until
    // the whole request is known to be resolvable.
    EXPECT_TRUE(store->verified().empty()) << c.error;
  }

  // Has to come after the loop, because it takes the manifest away from the handle the cases
  // share.
  test::set_current_manifest(*ds, std::nullopt);
  auto unpublished = exact_resolve::resolve_anchors(*ds, "emb", std::vector<TimeAnchor>{10});
  ASSERT_FALSE(unpublished.has_value());
  EXPECT_EQ(unpublished.error().display(), "config: dataset has no current manifest");
}

TEST_F(ExactResolveTest, SidecarReadsAreVerified) {
  struct Case {
    std::string name;
    // Changes the sidecar S of bucket 0 in the store.
    std::function<void(Connector&, const std::string&)> damage;
    std::string variant;
  };
  const std::vector<Case> cases = {
      {"gone", [](Connector& c, const std::string& key) { ASSERT_TRUE(c.delete_(key).has_value()); }, "connector"},
      {"one byte of the record changed",
       [](Connector& c, const std::string& key) {
         std::vector<uint8_t> bytes = c.get(key, std::nullopt).value().bytes.to_vec();
         // The records start at byte 128, so record 2 starts at 128 + 2 * 16 = 160. Flipping one
         // bit there keeps the length, leaving the hash check as the only thing that can notice.
         bytes[128 + 2 * 4 * kDim] ^= 1;
         // A plain put under the same key leaves the outboard as it was, so it no longer matches
         // the changed bytes.
         ASSERT_TRUE(c.put(key, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
       },
       "protocol"},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so the damage of one case does not carry over to the next.
    auto ds = handle(kResolvable);
    const std::string s = entries[0].rerank_storage_hash->to_base32();
    c.damage(store->inner(), sidecar_of(0));
    // 20 is record 2 of bucket 0.
    auto got = exact_resolve::resolve_anchors(*ds, "emb", std::vector<TimeAnchor>{110, 20});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().display().starts_with(c.variant + ": verified multi-range GET sidecar " + s + ": "))
        << c.name << ": " << got.error().display();
    // T was read first, in full order of first use.
    EXPECT_EQ(store->verified().size(), 2u) << c.name;
  }
  // The loop checks only the start of the message; this checks a missing sidecar's error to the
  // end, down to the object path.
  auto ds = handle(kResolvable);
  ASSERT_TRUE(store->inner().delete_(sidecar_of(0)).has_value());
  EXPECT_EQ(exact_resolve::resolve_anchors(*ds, "emb", std::vector<TimeAnchor>{20}).error().display(),
            "connector: verified multi-range GET sidecar " + entries[0].rerank_storage_hash->to_base32() +
                ": not found: " + sidecar_of(0));
}

TEST_F(ExactResolveTest, ZeroDimensionIsRefusedOnceResolved) {
  // Only the schema says 0; the bucket still decodes as usual, so the lookup succeeds and the
  // trouble appears when the byte range is worked out.
  auto ds = handle(kResolvable, 0);
  // 20 is ordinal 2: 128 + 2 x 0 bytes.
  auto got = exact_resolve::resolve_anchors(*ds, "emb", std::vector<TimeAnchor>{20});
  ASSERT_FALSE(got.has_value());
  // With a record size of 0 the range would start and end at byte 128, and an empty range is
  // refused.
  EXPECT_EQ(got.error().display(), "config: bad sidecar range: invalid byte range: end (128) must be > start (128)");
  // The bucket is read once to learn the ordinal, and the refusal comes before a sidecar request
  // is made.
  EXPECT_EQ(bucket_gets(), 1u);
  EXPECT_TRUE(store->verified().empty());
}

// Needs no store. The first argument is the address the Track names and the second the hash of the
// bytes found; swapping them would still compile, and this text would catch it.
TEST(ExactResolveText, BucketHashMismatch) {
  const Multihash a = hash_of("a");
  const Multihash b = hash_of("b");
  EXPECT_EQ(fetch::bucket_hash_mismatch(a, b).display(), "protocol: bucket at " + a.to_base32() + " hashes to " +
                                                             b.to_base32() + ", not the address the Track names");
}

}  // namespace exact_resolve_test
}  // namespace kelvora
