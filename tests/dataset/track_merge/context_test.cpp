/*
 * Tests the steps around a track merge: loading one side's Track, measuring the time range of
 * Fragment entries, and staging a merged Track or its index pages on a WriteQueue. The fixture
 * holds an in-memory store and a Dataset handle over it. Load tests put objects into the store and
 * read them back through the handle's view, while staging tests inspect what is pending and do not
 * flush it. Objects are addressed by the hash of their bytes, which is what most checks compare.
 */
#include "dataset/track_merge/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/schema.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace context_test {

using test::error_text;
using test::hash_of;
using ::testing::HasSubstr;

constexpr std::string_view kSpatial = "embedding.f32.dim=4.bucketed";
// A user-defined modality no registry of these tests declares.
constexpr std::string_view kUndeclared = "com.example.lab.lidar.pcd";

SpatialBucketEntry bucket(uint64_t t_start, uint64_t t_end) {
  return SpatialBucketEntry{
      SpatialKey::from_base2("01").value(), t_start, t_end, 10, hash_of("bucket"), std::nullopt, std::nullopt};
}

// Members are public because the setup lambdas reach them through a `MergeContextTest&`; protected
// members could not be reached that way from the class TEST_F derives. Each test gets a new
// fixture, but the cases inside one test share its store.
class MergeContextTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  // Must stay below `store` and `timeline`: default member initializers run in declaration order,
  // and this one reads both.
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  // Built from no registrations, yet it still resolves kSpatial; kUndeclared is the modality it
  // cannot resolve.
  ResolvedRegistry registry = ResolvedRegistry::build({});

  Track spatial_track() const {
    return Track{
        std::string(kSpatial), timeline, 0, 30, ObjectIndex(TrackEntries(std::vector{bucket(0, 10), bucket(10, 30)})),
        std::nullopt};
  }
  // The extent repeats the 0 to 30 of spatial_track(). `address` is taken as given, so a caller
  // can name an object that is absent or whose bytes do not match.
  TrackEntry entry(const Multihash& address, std::string_view modality = kSpatial) const {
    return TrackEntry::create(timeline, "emb", std::string(modality), address)
        .value()
        .with_kind("continuous", 0, 30)
        .value();
  }
  // Stores `bytes` under the Track key of `modality` and `address`.
  void put_at(std::string_view modality, const Multihash& address, std::string_view bytes) {
    // The path comes from the `address` argument and not from the bytes, which lets a test store
    // content under a hash that is not its own.
    test::put_raw(*store, ObjectKey::track(timeline, ModalityTag::parse(modality).value(), address).to_path(),
                  as_bytes(bytes));
  }
};

TEST_F(MergeContextTest, LoadTrackReadsChecksAndResolvesOneSide) {
  const Track track = spatial_track();
  const Multihash address = test::put_track(*store, track);
  auto loaded = track_merge::load_track(*ds->view(), registry, entry(address));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->track.object_index, track.object_index);
  EXPECT_EQ(loaded->track.t_max, 30U);
  EXPECT_EQ(loaded->object_kind, ObjectKind::SpatialBucket);
  EXPECT_EQ(loaded->track_kind, TrackKind::Continuous);
}

TEST_F(MergeContextTest, LoadTrackRefusals) {
  struct Case {
    std::string name;
    // The entry to load, after storing what it needs.
    std::function<TrackEntry(MergeContextTest&)> setup;
    DatasetError::Kind kind;
    std::function<std::string(const TrackEntry&)> expected;
  };
  const auto b32 = [](const Multihash& h) { return h.to_base32(); };
  // Each case breaks a different step of a load: parsing the modality, fetching, comparing the
  // hash, resolving the type, decoding.
  const std::vector<Case> cases = {
      {"malformed modality",
       [](MergeContextTest& t) {
         TrackEntry e = t.entry(test::put_track(*t.store, t.spatial_track()));
         e.modality = "Not A Tag";
         return e;
       },
       DatasetError::Kind::Protocol,
       [](const TrackEntry&) { return "modality `Not A Tag`: " + ModalityTag::parse("Not A Tag").error().display(); }},
      {"connector failure", [](MergeContextTest& t) { return t.entry(hash_of("never stored")); },
       DatasetError::Kind::Connector, [&](const TrackEntry& e) { return "GET track " + b32(e.address) + ": "; }},
      {"bytes of another address",
       [](MergeContextTest& t) {
         t.put_at(kSpatial, hash_of("named"), "other bytes");
         return t.entry(hash_of("named"));
       },
       DatasetError::Kind::Protocol,
       [&](const TrackEntry& e) {
         return "Track " + b32(e.address) + " fetched from its own address hashed to " +
                b32(Multihash::hash_bytes(as_bytes(std::string_view("other bytes")))) +
                "; the backend returned bytes that are not the Object the Manifest names";
       }},
      {"unresolvable type",
       [](MergeContextTest& t) {
         // The address is the true hash of the stored bytes, so the hash comparison passes and the
         // undeclared modality is what stops the load.
         const Multihash address = Multihash::hash_bytes(as_bytes(std::string_view("lidar")));
         t.put_at(kUndeclared, address, "lidar");
         return t.entry(address, kUndeclared);
       },
       DatasetError::Kind::Protocol,
       [&](const TrackEntry& e) {
         return "cannot resolve a type for Track " + b32(e.address) + " (modality `" + std::string(kUndeclared) +
                "`): ";
       }},
      {"decode failure",
       [](MergeContextTest& t) {
         // Again a matching hash, now under a modality the registry resolves, so the load gets as
         // far as decoding.
         const Multihash address = Multihash::hash_bytes(as_bytes(std::string_view("not cbor")));
         t.put_at(kSpatial, address, "not cbor");
         return t.entry(address);
       },
       DatasetError::Kind::Protocol, [&](const TrackEntry& e) { return "decode track " + b32(e.address) + ": "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackEntry e = c.setup(*this);
    auto loaded = track_merge::load_track(*ds->view(), registry, e);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    // Three of the expected texts end in a colon because a nested error's own wording follows;
    // matching the prefix keeps the test from depending on it.
    EXPECT_THAT(error_text(loaded.error()), ::testing::StartsWith(c.expected(e)));
  }
}

// The range runs from the smallest t_start to the largest t_end and is widened if that leaves it
// empty. For (30, 30) and (40, 25) both come to 30, so the end becomes 31. At the maximum uint64_t
// the end cannot grow without wrapping to 0, so the start moves back by one instead.
TEST(MergeEntriesCoverage, SpansEveryEntryAndIsNeverEmpty) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    std::vector<FragmentEntry> entries;
    std::pair<uint64_t, uint64_t> expected;
  };
  const auto frag = [](uint64_t t_start, uint64_t t_end) {
    return FragmentEntry{t_start, t_end, 1, hash_of("f"), false, std::nullopt};
  };
  const std::vector<Case> cases = {
      {"no entries", {}, {0, 1}},
      {"out of order, overlapping", {frag(40, 50), frag(5, 20), frag(10, 45)}, {5, 50}},
      {"every t_end at or before its t_start", {frag(30, 30), frag(40, 25)}, {30, 31}},
      {"an empty extent at the last nanosecond", {frag(kMax, kMax)}, {kMax - 1, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(track_merge::entries_coverage(c.entries), c.expected);
  }
}

TEST_F(MergeContextTest, QueueTrackStagesTheEncodedTrackUnderItsAddress) {
  WriteQueue queue("union-merge");
  const Track track = spatial_track();
  auto merged = track_merge::queue_track(*ds, track, ModalityTag::parse(kSpatial).value(), queue);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  const std::vector<uint8_t> bytes = ds->encode_track(track).value();
  EXPECT_EQ(*merged, (MergedTrack{Multihash::hash_bytes(bytes), 0, 30}));
  ASSERT_EQ(queue.pending().size(), 1U);
  EXPECT_EQ(queue.pending()[0].path,
            ObjectKey::track(timeline, ModalityTag::parse(kSpatial).value(), merged->address).to_path());
  EXPECT_EQ(std::get<Bytes>(queue.pending()[0].payload).view().size(), bytes.size());
  // Staging leaves the store untouched; writing is left to a flush of the queue.
  EXPECT_TRUE(store->list("").value().empty());
}

TEST_F(MergeContextTest, QueueTrackRefusalStagesNothing) {
  // The handle's registry cannot resolve the modality, so encoding fails. (A
  // malformed one never gets here: the sides' tags are parsed on load.)
  WriteQueue queue("union-merge");
  Track track = spatial_track();
  // The bucket index stays as it was. The new tag is well formed, so the parse on the next line
  // succeeds and the refusal comes from queue_track.
  track.modality = std::string(kUndeclared);
  auto merged = track_merge::queue_track(*ds, track, ModalityTag::parse(kUndeclared).value(), queue);
  ASSERT_FALSE(merged.has_value());
  EXPECT_THAT(error_text(merged.error()), HasSubstr(std::string(kUndeclared)));
  EXPECT_TRUE(queue.pending().empty());
}

// Pages are staged one at a time in the order given, and the hash each is queued under is compared
// with the `address` the tree recorded for it.
TEST_F(MergeContextTest, QueueMergedPagesChecksEachPageAgainstTheTree) {
  const ModalityTag tag = ModalityTag::parse(kSpatial).value();
  const auto page = [](std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    return pager::PageBody{Multihash::hash_bytes(bytes), bytes};
  };
  const auto path = [&](const pager::PageBody& p) {
    return ObjectKey::track_index_page(timeline, tag, p.address).to_path();
  };

  WriteQueue queue("union-merge");
  const std::vector<pager::PageBody> good = {page("leaf a"), page("root")};
  ASSERT_TRUE(track_merge::queue_merged_pages(queue, good, timeline, tag).has_value());
  ASSERT_EQ(queue.pending().size(), 2U);
  EXPECT_EQ(queue.pending()[0].path, path(good[0]));
  EXPECT_EQ(queue.pending()[1].path, path(good[1]));

  // The second page's bytes are not what the tree names: it is staged under
  // its own hash, then refused, and the third is never reached.
  WriteQueue refused("union-merge");
  std::vector<pager::PageBody> bad = {page("leaf a"), page("leaf b"), page("root")};
  const Multihash named = hash_of("what the tree names");
  // The bytes are left alone, so they still hash to the address of page("leaf b"), which is where
  // the queue puts them.
  bad[1].address = named;
  auto queued = track_merge::queue_merged_pages(refused, bad, timeline, tag);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(error_text(queued.error()), "Fragment Index Page queued at " + page("leaf b").address.to_base32() +
                                            " but the tree names it " + named.to_base32());
  // A refusal does not undo earlier staging: `leaf a` and the mismatched page are both still
  // pending, so a failed call leaves a queue that does not hold a complete tree.
  ASSERT_EQ(refused.pending().size(), 2U);
  EXPECT_EQ(refused.pending()[1].path, path(page("leaf b")));
}

}  // namespace context_test
}  // namespace kelvora
