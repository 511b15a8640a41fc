/*
 * Checks the union-merge of spatial bucket directories at two levels. `merge_paged_spatial` is a
 * plain three-way merge over entry lists, tested without a store. `merge_paged_spatial_tracks`
 * applies the same rules to whole Tracks: it takes a paged side as the target, finds the cells the
 * other side changed since the base, and queues the merged Track and its pages. The fixture writes
 * each side to a memory store first and flushes the queue before it reads a merged Track back.
 * Refusals are expected to leave the queue empty.
 */
#include "dataset/track_merge/spatial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/pager/builds.h"
#include "dataset/schema.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/index_tree_fixture.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace spatial_test {

using test::error_text;
using test::hash_of;

// The bucket's address is the hash of its name, so equal names stand for the same bucket and
// different names for different content. No bucket object is stored; code that tries to read one
// of these entries' buckets will not find it.
SpatialBucketEntry entry(std::string_view key, std::string_view bucket, uint64_t t_start, uint64_t t_end,
                         std::optional<uint32_t> table = std::nullopt) {
  return SpatialBucketEntry{SpatialKey::from_base2(key).value(), t_start, t_end,       10,
                            hash_of(std::string(bucket)),        table,   std::nullopt};
}

// One cell (01) with two buckets, the bucket compacting them, a bucket
// appended to the cell later, and a bucket of another cell (10).
const SpatialBucketEntry kA1 = entry("01", "a1", 0, 10);
const SpatialBucketEntry kA2 = entry("01", "a2", 10, 20);
// Spans exactly what it replaces: [0, 10) of `kA1` and [10, 20) of `kA2` become [0, 20).
const SpatialBucketEntry kCompacted = entry("01", "c", 0, 20);
const SpatialBucketEntry kAppended = entry("01", "n", 20, 30);
const SpatialBucketEntry kX = entry("10", "x", 5, 15);

// An entry of the base survives only if both sides still have it, and an addition from either side
// is kept once. With base {A1, A2, X}, trunk {C, X} and an unchanged branch, A1 and A2 are gone
// from the trunk and so dropped, C is an addition, and the result is {C, X}.
TEST(MergePagedSpatial, ThreeWayEntryMerge) {
  struct Case {
    std::string name;
    std::vector<SpatialBucketEntry> base, trunk, branch;
    std::vector<SpatialBucketEntry> expected;
  };
  // The output order does not depend on the input order. In the last case cell 0 comes before cell
  // 01 although its t_start of 9 is the latest, because a prefix sorts first; within cell 01 the
  // entry at 3 precedes the one at 7.
  const std::vector<Case> cases = {
      {"a cell compacted on the trunk only", {kA1, kA2, kX}, {kCompacted, kX}, {kA1, kA2, kX}, {kCompacted, kX}},
      {"a cell compacted identically on both sides",
       {kA1, kA2, kX},
       {kCompacted, kX},
       {kX, kCompacted},
       {kCompacted, kX}},
      {"a branch append to a cell the trunk left alone",
       {kA1, kX},
       {kA1, kX},
       {kA1, kX, kAppended},
       {kA1, kAppended, kX}},
      {"a removal on one side wins", {kA1, kA2}, {kA1}, {kA1, kA2}, {kA1}},
      {"no baseline: every entry is an addition", {}, {kX, kA2}, {kA1}, {kA1, kA2, kX}},
      {"ordered by key bits, a prefix first, then t_start",
       {},
       {entry("1", "k", 0, 1), entry("01", "j", 7, 9)},
       {entry("0", "i", 9, 10), entry("01", "h", 3, 4)},
       {entry("0", "i", 9, 10), entry("01", "h", 3, 4), entry("01", "j", 7, 9), entry("1", "k", 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = track_merge::merge_paged_spatial(c.base, c.trunk, c.branch, "emb");
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(*merged, c.expected);
  }
}

// Two situations cannot be merged. Both sides may have removed base entries of a cell and added
// different sets; in the second case this holds even though the trunk's additions are a subset of
// the branch's. Or both may list the same bucket in the same cell with different details, where
// neither version can stand for the other.
TEST(MergePagedSpatial, Conflicts) {
  // Table 2 makes the message print `Some(2)`, while entries without a table print `None`.
  const SpatialBucketEntry a1 = entry("01", "a1", 0, 10, 2);
  const SpatialBucketEntry a2 = entry("01", "a2", 10, 20, 2);
  // The shared tail of the rewrite messages; it begins with the parenthesis that closes the table,
  // which each case supplies.
  const std::string rewrote =
      ") since the merge base, differently. Each rewrite covers the records it replaced, so keeping both would count "
      "them twice. Merge the branch before compacting that cell on both sides";
  struct Case {
    std::string name;
    std::vector<SpatialBucketEntry> base, trunk, branch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a cell compacted differently on both sides",
       {a1, a2},
       {entry("01", "c", 0, 20, 2)},
       {entry("01", "d", 0, 20, 2)},
       "union-merge of field `emb`: trunk and branch both rewrote Spatial Bucket cell SpatialKey(01) (table Some(2)" +
           rewrote},
      {"both removed the same entries but added different ones",
       {entry("1", "a", 0, 10)},
       {entry("1", "c", 0, 10)},
       {entry("1", "c", 0, 10), entry("1", "e", 10, 20)},
       "union-merge of field `emb`: trunk and branch both rewrote Spatial Bucket cell SpatialKey(1) (table None" +
           rewrote},
      {"a bucket re-declared with another t_end",
       {},
       {entry("01", "b", 0, 10)},
       {entry("01", "b", 0, 20)},
       "union-merge of field `emb`: trunk and branch declare Bucket " + hash_of("b").to_base32() +
           " in cell SpatialKey(01) (table None) differently; keeping either would discard the other's range or "
           "rerank sidecar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = track_merge::merge_paged_spatial(c.base, c.trunk, c.branch, "emb");
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(error_text(merged.error()), c.expected);
  }
}

constexpr std::string_view kSpatial = "embedding.f32.dim=4.bucketed";

// One side of a binding: its leaves (one leaf: a tree of height 1; several:
// a root over them), or its inline entries.
struct SideSpec {
  // An inline side ignores the division into leaves: `side` joins them into one list.
  std::vector<std::vector<SpatialBucketEntry>> leaves;
  bool paged = true;
  // Changes only what the Track and its entry declare. The pages are still written under the
  // fixture's own tag, so a differing modality stages a mismatch in the binding, not in the tree.
  std::string modality = std::string(kSpatial);
};
SideSpec paged(std::vector<std::vector<SpatialBucketEntry>> leaves) { return {std::move(leaves), true}; }
SideSpec inline_list(std::vector<SpatialBucketEntry> entries) { return {{std::move(entries)}, false}; }

class PagedSpatialMerge : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  ModalityTag tag = ModalityTag::parse(kSpatial).value();
  Manifest manifest;
  WriteQueue queue{"union-merge"};

  // The side's Track, its pages and the Track stored, with its entry.
  std::pair<LoadedTrack, TrackEntry> side(const SideSpec& spec, const Multihash& side_timeline) {
    // The coverage is computed over all leaves together, because the Track and its TrackEntry must
    // state one range for the whole side.
    std::vector<SpatialBucketEntry> all;
    for (const auto& leaf : spec.leaves) all.insert(all.end(), leaf.begin(), leaf.end());
    const auto [t_min, t_max] = track_merge::entries_coverage(all);
    ObjectIndex index{TrackEntries(all)};
    if (spec.paged) {
      std::vector<IndexChild> children;
      for (const auto& leaf : spec.leaves) {
        // Pages go under the fixture's Timeline even when `side_timeline` is another one, so such
        // a side's pages are not stored where its Track says it belongs. That is enough for cases
        // refused before a page is read.
        children.push_back(test::put_index_page(*store, timeline, tag,
                                                pager::spatial_leaf_page(std::string(kSpatial), leaf, leaf.size())));
      }
      index = ObjectIndex(test::put_two_level_tree(*store, timeline, tag, children));
    }
    const Track track{spec.modality, side_timeline, t_min, t_max, index, std::nullopt};
    // The Track has to be stored as well as returned: a MergeBinding carries only the base's
    // entry, so the merge can reach the base Track only through this address.
    const Multihash address = test::put_track(*store, track);
    TrackEntry entry = TrackEntry::create(side_timeline, "emb", spec.modality, address)
                           .value()
                           .with_kind("continuous", t_min, t_max)
                           .value();
    return {LoadedTrack{track, TrackKind::Continuous, ObjectKind::SpatialBucket, ModalityTag::parse(spec.modality).value()},
            std::move(entry)};
  }
  // The merged Track, once the queue is stored.
  Track stored_track(const MergedTrack& merged) {
    // The merge only queues its objects, so nothing can be decoded before this flush. EXPECT is
    // used since ASSERT needs a function returning void.
    EXPECT_TRUE(queue.flush(*store).has_value());
    return Track::decode(read(ObjectKey::track(timeline, tag, merged.address).to_path()).view(),
                         ObjectKind::SpatialBucket)
        .value();
  }
  // Every entry of `track`, in directory order.
  std::vector<SpatialBucketEntry> entries_of(const Track& track) {
    // An index that is not inline is taken to be paged, and its tree is walked from the root.
    if (const auto* entries = track.object_index.get<TrackEntries>()) {
      return *entries->get<std::vector<SpatialBucketEntry>>();
    }
    std::vector<SpatialBucketEntry> out;
    // Visits children depth first in the order their parent lists them, so leaves are appended in
    // directory order at whatever height the tree has. A std::function is needed because the
    // lambda calls itself.
    std::function<void(const Multihash&)> visit = [&](const Multihash& address) {
      const IndexPage page =
          IndexPage::decode(read(ObjectKey::track_index_page(timeline, tag, address).to_path()).view(),
                            ObjectKind::SpatialBucket)
              .value();
      if (const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries)) {
        for (const IndexChild& c : *children) visit(c.child_address);
        return;
      }
      const auto& leaf = std::get<std::vector<SpatialBucketEntry>>(page.entries);
      out.insert(out.end(), leaf.begin(), leaf.end());
    };
    visit(track.object_index.get<PagedReference>()->root);
    return out;
  }
  Bytes read(const std::string& path) { return store->get(path, std::nullopt).value().bytes; }
  // A bucket of cell `key` holding one record at each of `anchors` (ascending), stored; its entry.
  SpatialBucketEntry stored_bucket(std::string_view key, const std::vector<uint64_t>& anchors) {
    // Four f32 values, matching dim=4 in `kSpatial`, make 16 bytes. The records differ only in
    // their anchors.
    const std::vector<uint8_t> payload(16, 0);
    std::vector<BucketRecordInput> records;
    for (uint64_t a : anchors) records.emplace_back(ByteView(payload), a);
    const std::vector<uint8_t> bytes =
        SpatialBucket::encode(kSpatial, 24, hash_of("spatial index"), std::nullopt, records).value();
    const SpatialKey cell = SpatialKey::from_base2(key).value();
    const Multihash address = Multihash::hash_bytes(ByteView(bytes));
    test::put_object(*store, ObjectKey::spatial_bucket(timeline, tag, cell, address), ByteView(bytes));
    // `anchors` must not be empty. The end is exclusive, hence the last anchor plus one: {40, 45}
    // gives the span [40, 46). Size and address come from the encoded bytes, so the entry matches
    // an object that can really be read.
    return SpatialBucketEntry{cell, anchors.front(), anchors.back() + 1, bytes.size(), address, std::nullopt,
                              std::nullopt};
  }
};

TEST_F(PagedSpatialMerge, MergesOnlyTheCellsTheOtherSideChanged) {
  // Buckets added on opposite sides have spans that do not meet, for example [20, 30) against [40,
  // 50). The merge therefore has no reason to open them in search of shared anchors, which matters
  // as they are not stored.
  const SpatialBucketEntry trunk_own = entry("11", "t", 40, 50);
  const SpatialBucketEntry branch_own = entry("11", "r", 60, 70);
  struct Case {
    std::string name;
    std::optional<SideSpec> base;
    SideSpec trunk, branch;
    std::vector<SpatialBucketEntry> expected;
    std::pair<uint64_t, uint64_t> coverage;
    // Whether the merged Track keeps the target's directory as it is.
    bool kept;
  };
  // Coverage follows the merged entries: `kAppended` ends at 30 and `trunk_own` at 50, so that
  // case covers {0, 50}. With an inline trunk the paged branch is the target, and the trunk's new
  // entry at [80, 90) is merged into it. When nothing is left, the range is still {0, 1} and not
  // an empty one.
  const std::vector<Case> cases = {
      {"a cell compacted on the trunk, untouched on the branch",
       paged({{kA1, kA2}, {kX}}),
       paged({{kCompacted}, {kX}}),
       paged({{kA1, kA2}, {kX}}),
       {kCompacted, kX},
       {0, 20},
       true},
      {"a cell compacted identically on both sides",
       paged({{kA1, kA2}, {kX}}),
       paged({{kCompacted}, {kX}}),
       paged({{kCompacted}, {kX, branch_own}}),
       {kCompacted, kX, branch_own},
       {0, 70},
       false},
      {"a branch append to a cell the trunk left alone",
       paged({{kA1}, {kX}}),
       paged({{kA1}, {kX, trunk_own}}),
       paged({{kA1, kAppended}, {kX}}),
       {kA1, kAppended, kX, trunk_own},
       {0, 50},
       false},
      {"an inline trunk merged into the paged branch",
       inline_list({kA1, kX}),
       inline_list({kA1, kX, entry("10", "tn", 80, 90)}),
       paged({{kA1}, {kX, branch_own}}),
       {kA1, kX, entry("10", "tn", 80, 90), branch_own},
       {0, 90},
       false},
      {"no base binding: the other side's cells are all changed",
       std::nullopt,
       paged({{kA1}, {kX}}),
       paged({{kA1}, {kX, branch_own}}),
       {kA1, kX, branch_own},
       {0, 70},
       false},
      {"every entry removed on the branch", paged({{kA1}}), paged({{kA1}}), inline_list({}), {}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with an empty queue, so that what is flushed or found pending later belongs
    // to that case alone.
    queue = WriteQueue("union-merge");
    const auto [trunk, trunk_entry] = side(c.trunk, timeline);
    const auto [branch, branch_entry] = side(c.branch, timeline);
    MergeBinding binding{trunk_entry, branch_entry, std::nullopt};
    // A binding without a base stays at nullopt, and all cells of the other side then count as
    // changed.
    if (c.base) binding.base = side(*c.base, timeline).second;
    UnionMergeContext context(*ds, manifest, manifest, manifest, PageLedger::create(1000, 1 << 30), queue);

    auto merged = track_merge::merge_paged_spatial_tracks(trunk, branch, binding, context);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(std::pair(merged->t_min, merged->t_max), c.coverage);
    const Track track = stored_track(*merged);
    // The trunk is the target when it is paged; otherwise the branch is, and the inline trunk
    // supplies the changes.
    const LoadedTrack& target = c.trunk.paged ? trunk : branch;
    // Equality here means the target's directory was reused as it stood. It is expected only where
    // the other side changed nothing since the base; in the remaining cases a differing index
    // shows the directory was replaced.
    EXPECT_EQ(track.object_index == target.track.object_index, c.kept);
    EXPECT_EQ(entries_of(track), c.expected);
  }
}

// The refusals fall at different stages. A Timeline or modality mismatch is found from the
// bindings, with no page GET charged. Conflicts appear while comparing cells, and a budget of 2
// GETs runs out during that comparison, with exactly 2 charged. At whichever stage it happens,
// nothing may be queued.
TEST_F(PagedSpatialMerge, Refusals) {
  const std::string elsewhere =
      "not yet implemented (planned for #430): paged SpatialBucket union-merge across a trunk, branch or baseline "
      "bound under a different Timeline or modality";
  // Only the declared modality differs from `kSpatial`; the leaves are the same as those of the
  // other sides in that case.
  SideSpec other_modality = paged({{kA1}, {kX}});
  other_modality.modality = "embedding.f32.dim=4.bucketed.version=2";
  struct Case {
    std::string name;
    SideSpec base, trunk, branch;
    Multihash branch_timeline;
    uint64_t gets;
    std::string expected;
    // Page GETs charged before the refusal, where it matters.
    std::optional<uint64_t> gets_used;
  };
  const std::vector<Case> cases = {
      {"a branch bound under another Timeline", paged({{kA1}, {kX}}), paged({{kA1}, {kX}}),
       paged({{kA1}, {kX, entry("10", "y", 1, 2)}}), hash_of("another timeline"), 1000, elsewhere, 0},
      {"a baseline bound under another modality", other_modality, paged({{kA1}, {kX}}), paged({{kA1}, {kX}}), timeline,
       1000, elsewhere, 0},
      {"a cell compacted differently on both sides", paged({{kA1, kA2}, {kX}}), paged({{kCompacted}, {kX}}),
       paged({{entry("01", "d", 0, 20)}, {kX}}), timeline, 1000,
       "union-merge of field `emb`: trunk and branch both rewrote Spatial Bucket cell SpatialKey(01) (table None) "
       "since the merge base, differently. Each rewrite covers the records it replaced, so keeping both would count "
       "them twice. Merge the branch before compacting that cell on both sides",
       std::nullopt},
      {"a bucket re-declared with another t_end", paged({{kA1}, {kX}}), paged({{kA1}, {kX, entry("10", "b", 0, 10)}}),
       paged({{kA1}, {kX, entry("10", "b", 0, 20)}}), timeline, 1000,
       "union-merge of field `emb`: trunk and branch declare Bucket " + hash_of("b").to_base32() +
           " in cell SpatialKey(10) (table None) differently; keeping either would discard the other's range or "
           "rerank sidecar",
       std::nullopt},
      {"a page budget too small for the comparison", paged({{kA1}, {kX}}), paged({{kA1}, {kX}}),
       paged({{kA1}, {kX, entry("10", "y", 1, 2)}}), timeline, 2,
       "paged spatial maintenance budget exhausted while discovering changed cells: 2 of 2 page GETs", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue = WriteQueue("union-merge");
    const auto [trunk, trunk_entry] = side(c.trunk, timeline);
    const auto [branch, branch_entry] = side(c.branch, c.branch_timeline);
    const MergeBinding binding{trunk_entry, branch_entry, side(c.base, timeline).second};
    // Kept in a variable so that the GETs charged can be read after the merge has failed.
    const auto ledger = PageLedger::create(c.gets, 1 << 30);
    UnionMergeContext context(*ds, manifest, manifest, manifest, ledger, queue);

    auto merged = track_merge::merge_paged_spatial_tracks(trunk, branch, binding, context);
    ASSERT_FALSE(merged.has_value());
    // Compares only the start of the message, so text that follows the expected part does not fail
    // the case.
    EXPECT_THAT(error_text(merged.error()), ::testing::StartsWith(c.expected));
    if (c.gets_used) {
      EXPECT_EQ(ledger->usage().first, *c.gets_used);
    }
    EXPECT_TRUE(queue.pending().empty());
  }
}

// Entries that merge without conflict can still hold two samples at one anchor, because cells
// divide space and not time. The check thus compares additions across cells: anchor 45 in cell 11
// on one side clashes with 45 in cell 10 on the other, whichever side is the target.
TEST_F(PagedSpatialMerge, TwoSamplesAtOneAnchorAreRefused) {
  // Only the other side's changed cells are merged; a sample the target
  // added elsewhere still counts. Buckets whose spans miss the other side's
  // additions are never read (the unstored kX, kA1).
  const SpatialBucketEntry in_11 = stored_bucket("11", {40, 45});
  const SpatialBucketEntry in_10 = stored_bucket("10", {45, 47});
  // Its span [41, 47) overlaps the [40, 46) of `in_11`, yet no anchor is shared. The merge must
  // succeed, which shows that overlapping spans only lead to reading the buckets and are no
  // refusal in themselves.
  const SpatialBucketEntry in_10_not_45 = stored_bucket("10", {41, 46});
  // Together with `many_in_11` this shares three anchors, which exercises the plural wording and
  // the ascending list 40, 45, 46.
  const SpatialBucketEntry many_in_10 = stored_bucket("10", {40, 45, 46});
  const SpatialBucketEntry many_in_11 = stored_bucket("11", {40, 45, 46});
  const std::string two_samples =
      "union-merge of field `emb`: trunk and branch each wrote a sample at 1 anchor since the merge base (45). A field "
      "holds one sample per anchor, and keeping both would let reads and indexes answer with different ones; delete "
      "it on either side before merging";
  struct Case {
    std::string name;
    SideSpec base, trunk, branch;
    // Empty when the merge succeeds.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the paged trunk added the anchor in a cell the branch left alone", paged({{kA1}, {kX}}),
       paged({{kA1}, {kX}, {in_11}}), paged({{kA1}, {kX, in_10}}), two_samples},
      {"the paged branch added the anchor in a cell the inline trunk left alone", inline_list({kA1, kX}),
       inline_list({kA1, kX, in_10}), paged({{kA1}, {kX}, {in_11}}), two_samples},
      {"three anchors in one cell each side",
       paged({{kA1}, {kX}}), paged({{kA1}, {kX}, {many_in_11}}), paged({{kA1}, {kX, many_in_10}}),
       "union-merge of field `emb`: trunk and branch each wrote a sample at 3 anchors since the merge base (40, 45, "
       "46). A field holds one sample per anchor, and keeping both would let reads and indexes answer with different "
       "ones; delete them on either side before merging"},
      {"spans that overlap without a shared anchor", paged({{kA1}, {kX}}), paged({{kA1}, {kX}, {in_11}}),
       paged({{kA1}, {kX, in_10_not_45}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue = WriteQueue("union-merge");
    const auto [trunk, trunk_entry] = side(c.trunk, timeline);
    const auto [branch, branch_entry] = side(c.branch, timeline);
    const MergeBinding binding{trunk_entry, branch_entry, side(c.base, timeline).second};
    UnionMergeContext context(*ds, manifest, manifest, manifest, PageLedger::create(1000, 1 << 30), queue);

    auto merged = track_merge::merge_paged_spatial_tracks(trunk, branch, binding, context);
    // Success is the whole check here; the merged directory is compared entry by entry in
    // MergesOnlyTheCellsTheOtherSideChanged.
    if (c.refusal.empty()) {
      ASSERT_TRUE(merged.has_value()) << merged.error().display();
      continue;
    }
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(error_text(merged.error()), c.refusal);
    // The shared anchor must be found before anything is queued, or a later flush would store
    // parts of a refused merge.
    EXPECT_TRUE(queue.pending().empty());
  }
}

}  // namespace spatial_test
}  // namespace kelvora
