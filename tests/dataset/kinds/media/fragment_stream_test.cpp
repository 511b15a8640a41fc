// The historical Fragment stream over Tracks written by the Fragment append:
// range ends, the cache, the spool's address check, the paged walk and its
// bounds, and Tracks of other forms.
#include "dataset/kinds/media/fragment_stream.h"

#include <gtest/gtest.h>

#include "dataset/kinds/media/append.h"
#include "dataset/pager/spatial_maintenance.h"
#include "protocol/session/cache.h"
#include "support/fragment_fixture.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace fragment_stream_test {

using test::FaultConnector;
using test::fragment_job;
using test::image_dataset;
using test::items_of;

// The stream call, the object paths and the index page reads in these tests all use this one tag,
// so the objects the append writes must lie under image.jpeg for the helpers below to find them.
const ModalityTag& jpeg() {
  static const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  return tag;
}

// Each test starts with its own store and Dataset. Tracks get there through the real append, and
// the tests then delete, swap or re-encode the stored objects through store->inner, or edit the
// handle's cache, before calling stream.
class FragmentStreamTest : public ::testing::Test {
 protected:
  // Must stay declared before ds: members are initialized in declaration order, and the
  // initializer of ds reads store.
  std::shared_ptr<FaultConnector> store = std::make_shared<FaultConnector>();
  std::unique_ptr<Dataset> ds = image_dataset(store);

  // Appends `count` one-byte payloads at base, base + step, ... (packs of
  // 64) and binds the new Track.
  std::optional<FragmentFieldOutcome> append(size_t count, uint64_t base, uint64_t step) {
    std::vector<FragmentItem> items;
    const Bytes payload = Bytes::copy_from(std::string_view("p"));
    // Each extent is one unit wide whatever the step, so a larger step leaves gaps. append(3,
    // 1000, 1000) gives [1000, 1001), [2000, 2001) and [3000, 3001).
    for (size_t i = 0; i < count; ++i) items.push_back(FragmentItem{payload, base + step * i, base + step * i + 1});
    DrainGuard guard = test::append_guard(*ds);
    auto outcome = append::append_fragment_field(fragment_job(*ds, std::move(items), std::nullopt, 64), guard);
    // The outcome has two layers: an error, or a success that may hold no change. Both count as
    // failures here, and callers must assert on the returned optional before they use it.
    if (!outcome || !*outcome) {
      ADD_FAILURE() << (outcome ? "no change" : outcome.error().display());
      return std::nullopt;
    }
    // The append alone does not bind the Track in this handle. The binding is what
    // resolved_track_entry looks up later, so a Track has to be staged before it is streamed or
    // decoded by stored_track.
    test::stage_track(*ds, **outcome);
    return **outcome;
  }

  Result<fetch::FragmentStream, DatasetError> stream(const Multihash& track, uint64_t start, uint64_t end) {
    return fetch::stream_fragment_track(*ds, start, end, track, jpeg());
  }

  std::string track_path(const Multihash& track) const {
    return ObjectKey::track(ds->view()->timeline, jpeg(), track).to_path();
  }

  // Needs both the binding and the stored object, since the bytes are decoded against the entry
  // the handle resolves. Call it before a test deletes the object.
  Track stored_track(const Multihash& track) const {
    const Bytes bytes = store->inner->get(track_path(track), std::nullopt)->bytes;
    return Track::decode_verified(ds->resolved_track_entry(track).value(), bytes.view()).value();
  }
};

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. An error
// yields an empty list, but the test has already failed by then, so it cannot pass as a range
// without entries.
std::vector<uint64_t> starts(const Result<fetch::FragmentStream, DatasetError>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  std::vector<uint64_t> out;
  if (r) {
    for (const FragmentEntry& e : r->entries) out.push_back(e.t_start);
  }
  return out;
}

// Start inclusive, end exclusive, for a Track decoded whole (small, cached
// by the first read) and one filtered while it is decoded (over 64 KiB,
// streamed again on every read).
TEST_F(FragmentStreamTest, RangeEndsOnSmallAndStreamedTracks) {
  struct Size {
    size_t count;
    bool cached;
  };
  for (const Size size : {Size{5, true}, Size{3000, false}}) {
    SCOPED_TRACE(size.count);
    // A new store and Dataset for each size, so neither the cache nor the Track of the previous
    // size can affect the counts below.
    store = std::make_shared<FaultConnector>();
    ds = image_dataset(store);
    const std::optional<FragmentFieldOutcome> outcome = append(size.count, 1000, 1000);
    ASSERT_TRUE(outcome);
    // The start of the last item, as base and step are both 1000: with 5 items the last one covers
    // [5000, 5001).
    const uint64_t last = 1000 * size.count;
    struct Range {
      uint64_t start, end;
      std::vector<uint64_t> expected;
    };
    // Starts are 1000 apart, so 1999 to 2001 catches just 2000, while 2001 to 3000 falls between
    // two entries: 2000 lies before the start and 3000 is the excluded end. Equal ends give
    // nothing even though an entry starts at 3000.
    const std::vector<Range> ranges = {
        {3000, 3000, {}}, {2000, 4000, {2000, 3000}}, {1999, 2001, {2000}},
        {2001, 3000, {}}, {last, last + 1, {last}},   {last + 1, UINT64_MAX, {}},
    };
    for (const Range& r : ranges) {
      SCOPED_TRACE(::testing::PrintToString(std::make_pair(r.start, r.end)));
      store->clear_gets();
      EXPECT_EQ(starts(stream(outcome->track, r.start, r.end)), r.expected);
      // Checked from the first range on, which selects no entries: a small Track enters the cache
      // even when the read returns nothing.
      EXPECT_EQ(ds->view()->cache->get<Track>(outcome->track) != nullptr, size.cached);
    }
    // A cached Track is read without the store; a streamed one every time.
    store->clear_gets();
    auto all = stream(outcome->track, 0, UINT64_MAX);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_EQ(all->entries.size(), size.count);
    EXPECT_FALSE(all->has_init_segment);
    // The ranges above have already read the small Track, so zero reads here shows the cache
    // answering. The large one costs one more read of its object.
    EXPECT_EQ(store->gets(), size.cached ? 0u : 1u);
  }
}

TEST_F(FragmentStreamTest, StoredBytesOfAnotherTrackAreRefusedEvenThoughTheyDecode) {
  // Different bases give the two Tracks different contents and so different addresses, while both
  // remain valid Tracks of two entries.
  const std::optional<FragmentFieldOutcome> first = append(2, 1000, 1000);
  ASSERT_TRUE(first);
  const std::optional<FragmentFieldOutcome> second = append(2, 5000, 1000);
  ASSERT_TRUE(second);
  const Bytes other = store->inner->get(track_path(first->track), std::nullopt)->bytes;
  ASSERT_TRUE(store->inner->delete_(track_path(second->track)).has_value());
  ASSERT_TRUE(store->inner->put(track_path(second->track), other, PutPrecondition{}).has_value());
  auto r = stream(second->track, 0, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "protocol: historical Fragment Track at " + track_path(second->track) +
                                     " does not match its content address: expected " + second->track.to_base32() +
                                     ", got " + first->track.to_base32());
  // A refused Track must not stay cached under the address it failed to match, or the next read
  // would take it from there without reading the store.
  EXPECT_EQ(ds->view()->cache->get<Track>(second->track), nullptr);
}

// Only the object is deleted and the binding stays, so the address still resolves and the failure
// comes from the store read.
TEST_F(FragmentStreamTest, MissingTrackObjectIsAConnectorError) {
  const std::optional<FragmentFieldOutcome> outcome = append(2, 1000, 1000);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(store->inner->delete_(track_path(outcome->track)).has_value());
  auto r = stream(outcome->track, 0, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("connector: stream historical Fragment Track: not found: "))
      << r.error().display();
}

// A cached Track is used as found, after its check against the binding:
// whatever form it holds decides the answer, and the store is not read.
TEST_F(FragmentStreamTest, CachedTracksAreCheckedAndDispatchedByForm) {
  const std::optional<FragmentFieldOutcome> outcome = append(3, 1000, 1000);
  ASSERT_TRUE(outcome);
  // Taken before the delete below, because it is decoded from the stored object.
  const Track stored = stored_track(outcome->track);
  // With the object gone, a stream that went to the store would end in a not-found error instead
  // of the message each case expects.
  ASSERT_TRUE(store->inner->delete_(track_path(outcome->track)).has_value());

  struct Case {
    const char* name;
    std::function<void(Track&)> edit;
    std::string expected_prefix;
  };
  const Multihash some = Multihash::hash_bytes(ByteView());
  // The first case moves t_max one past the bound coverage, so the check against the Manifest
  // refuses it. The others leave the coverage alone and change just the index, which lets them
  // pass that check and be refused for their form.
  const std::vector<Case> cases = {
      {"contradicting coverage", [](Track& t) { t.t_max += 1; },
       "protocol: cached track " + outcome->track.to_base32() + " contradicts the Manifest: "},
      {"hot overlay",
       [&](Track& t) {
         t.object_index = ObjectIndex::HotOverlay{some, some};
       },
       "protocol: Fragment field resolved to a scalar-only Track"},
      {"scalar B-tree",
       [&](Track& t) {
         t.object_index = ScalarBTreeReference{some, 1, 1, 1};
       },
       "protocol: Fragment field resolved to a scalar-only Track"},
      {"another inline kind", [](Track& t) { t.object_index = TrackEntries(std::vector<SpatialBucketEntry>{}); },
       "protocol: expected Fragment track, got SpatialBucket("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so the changed coverage of the first case does not leak into
    // the later ones.
    Track edited = stored;
    c.edit(edited);
    // Goes in under the address already used by the previous case, so the insert has to replace
    // that entry for the next edit to be seen.
    ds->view()->cache->insert<Track>(outcome->track, std::move(edited), 100);
    auto r = stream(outcome->track, 0, UINT64_MAX);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(c.expected_prefix)) << r.error().display();
  }

  // The index is still the original one, so 2000 to 3000 selects the middle entry alone. The init
  // segment is only reported by the flag; the zero reads show that its bytes are not fetched.
  Track with_init = stored;
  with_init.init_segment = some;
  ds->view()->cache->insert<Track>(outcome->track, std::move(with_init), 100);
  store->clear_gets();
  auto r = stream(outcome->track, 2000, 3000);
  EXPECT_EQ(starts(r), (std::vector<uint64_t>{2000}));
  EXPECT_TRUE(r->has_init_segment);
  EXPECT_EQ(store->gets(), 0u);
}

// Adds a Track large enough for a paged index. SetUp decodes the root page, so that tests can take
// their ranges from the real child boundaries instead of assuming how many entries a leaf holds.
class PagedFragmentStreamTest : public FragmentStreamTest {
 protected:
  // With these values the starts run from 1,000,000 to 1,249,990 (1,000,000 + 10 * 24,999), and a
  // gap of 9 follows each extent.
  static constexpr size_t kCount = 25'000;
  static constexpr uint64_t kBase = 1'000'000;
  static constexpr uint64_t kStep = 10;

  // A fatal failure here keeps the test body from running, so the tests may rely on a paged index
  // of height 2 and on at least three children.
  void SetUp() override {
    paged = append(kCount, kBase, kStep);
    ASSERT_TRUE(paged);
    const Track track = stored_track(paged->track);
    ASSERT_NE(track.object_index.get<PagedReference>(), nullptr);
    reference = *track.object_index.get<PagedReference>();
    // Height 2 means a root directly above the leaves. The page counts in the walk test depend on
    // this: one read for the root and one for each leaf visited.
    ASSERT_EQ(reference.tree_height, 2u);
    const ResolvedTrackEntry entry = ds->resolved_track_entry(paged->track).value();
    const Bytes root = pager::read_index_page_bytes(*store, ds->view()->timeline, jpeg(), reference.root).value();
    const IndexPage page = IndexPage::decode_verified(entry, reference.root, root.view()).value();
    children = std::get<std::vector<IndexChild>>(page.entries);
    // Three children are the least that make the limits below bite: a fanout of 2 is then too
    // narrow, and a page_count of 2 covers the root and one leaf but not the whole walk.
    ASSERT_GE(children.size(), 3u);
  }

  // Works out the answer from the append's arithmetic alone, without the index, so it can serve as
  // a check on the paged walk.
  std::vector<uint64_t> expected(uint64_t start, uint64_t end) const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < kCount; ++i) {
      const uint64_t t = kBase + kStep * i;
      if (start <= t && t < end) out.push_back(t);
    }
    return out;
  }

  // Stores the paged Track under another index reference and binds it in
  // the handle; returns its address.
  Multihash bind_paged(const PagedReference& changed) {
    Track track = stored_track(paged->track);
    track.object_index = changed;
    const std::vector<uint8_t> bytes = ds->encode_track(track).value();
    // The address is hashed from the changed bytes, so the Track passes the content check and the
    // walk gets as far as the altered reference.
    const Multihash address = Multihash::hash_bytes(bytes);
    EXPECT_TRUE(store->inner->put(track_path(address), Bytes(std::vector<uint8_t>(bytes)), PutPrecondition{}));
    // Keeps the rest of the original outcome, since only the index reference differs and the
    // coverage in the binding must still agree with the Track.
    FragmentFieldOutcome bound = *paged;
    bound.track = address;
    test::stage_track(*ds, bound);
    return address;
  }

  std::optional<FragmentFieldOutcome> paged;
  PagedReference reference{Multihash::hash_bytes(ByteView()), 0, 0, 0, 0};
  std::vector<IndexChild> children;
};

// Only subtrees overlapping the range are read; a child ending exactly at
// the start, or starting exactly at the end, is skipped.
TEST_F(PagedFragmentStreamTest, WalkReadsOnlyOverlappingSubtrees) {
  struct Range {
    const char* name;
    uint64_t start, end;
    size_t pages;
  };
  const IndexChild& a = children[0];
  const IndexChild& b = children[1];
  // Pages are the root plus each overlapping leaf: 2 for one leaf, 3 when the range runs from the
  // last unit of a to the first of b. An empty range strictly inside a leaf still costs 2, as its
  // position falls in that child's span. The full range must read exactly page_count pages.
  const std::vector<Range> ranges = {
      {"inside one leaf", a.t_start + kStep, a.t_start + 3 * kStep, 2},
      {"child ending at start is skipped", a.t_end, b.t_end, 2},
      {"child starting at end is skipped", a.t_start, b.t_start, 2},
      {"straddling two leaves", a.t_end - 1, b.t_start + 1, 3},
      {"empty range inside a leaf", a.t_start + kStep, a.t_start + kStep, 2},
      {"everything", 0, UINT64_MAX, static_cast<size_t>(reference.page_count)},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    store->clear_gets();
    EXPECT_EQ(starts(stream(paged->track, r.start, r.end)), expected(r.start, r.end));
    // Counts index pages only, so a read of the Track object itself does not change the number.
    EXPECT_EQ(store->gets("/index/"), r.pages);
  }
}

TEST_F(PagedFragmentStreamTest, WalkStopsAtTheDeclaredPageCount) {
  PagedReference shrunk = reference;
  // Allows the root and one leaf, while the full range needs at least four pages. The two reads
  // counted below show that the walk stops before fetching a third page.
  shrunk.page_count = 2;
  const Multihash address = bind_paged(shrunk);

  store->clear_gets();
  auto r = stream(address, 0, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "protocol: paged Fragment range walk exceeded its declared page_count=2");
  EXPECT_EQ(store->gets("/index/"), 2u);
}

TEST_F(PagedFragmentStreamTest, InternalPageWiderThanTheDeclaredFanoutIsRefused) {
  PagedReference narrow = reference;
  // The root page is unchanged and still matches its address; only the reference disagrees with
  // it. The refusal thus comes from comparing its child count, at least 3, with the declared 2.
  narrow.fanout = 2;
  const Multihash address = bind_paged(narrow);

  auto r = stream(address, 0, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "protocol: index page " + reference.root.to_base32() + " has " +
                                     std::to_string(children.size()) + " children but the track declares fanout=2");
}

}  // namespace fragment_stream_test
}  // namespace kelvora
