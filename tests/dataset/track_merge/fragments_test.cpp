/*
 * Tests merging two paged Fragment tracks by adding to the trunk's tree the Fragments that the
 * branch alone has. Cases describe both trees as lists of leaves, the fixture writes them to the
 * in-memory store, and the merge stages new pages on a WriteQueue. The outcome is a tree reference
 * with its coverage, an empty optional when the merge declines, or an error when walking a tree
 * fails. A merged tree is read back after a flush, because until then its new pages exist in the
 * queue alone.
 */
#include "dataset/track_merge/fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/fetch/paged.h"
#include "dataset/pager/builds.h"
#include "dataset/schema.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/index_tree_fixture.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace fragments_test {

using test::error_text;
using test::hash_of;

constexpr std::string_view kVideo = "video.h264";

// The Fragment starting at `t_start`, named by its start unless `name` is
// given.
FragmentEntry frag(uint64_t t_start, uint64_t t_end, std::string name = "",
                   std::optional<uint32_t> pack_offset = std::nullopt) {
  // Entries with one start share an address by default even when their ends differ: frag(50, 60)
  // and frag(50, 61) are both named `f50` and count as one Fragment. Passing a name, as in
  // frag(40, 50, "other"), makes a different Fragment at the same start.
  return FragmentEntry{t_start, t_end,      100, hash_of(name.empty() ? "f" + std::to_string(t_start) : name),
                       false,   pack_offset};
}

using Leaf = std::vector<FragmentEntry>;

// A paged tree: its leaves under one root (one leaf: the root itself).
struct TreeSpec {
  std::vector<Leaf> leaves;
  // Stretches the first leaf's declared end past its entries.
  uint64_t widen = 0;
  // Added to the declared page_count and total_items.
  uint64_t extra_pages = 0;
  uint64_t extra_items = 0;
};

class PagedFragmentMergeTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  ModalityTag tag = ModalityTag::parse(kVideo).value();
  WriteQueue queue{"union-merge"};

  PagedReference tree(const TreeSpec& spec) {
    std::vector<IndexChild> children;
    for (size_t i = 0; i < spec.leaves.size(); ++i) {
      IndexPage leaf = pager::fragment_leaf_page(std::string(kVideo), spec.leaves[i], spec.leaves[i].size());
      // The entries stay as they are and the declared end alone moves: kL1 widened by 5 claims to
      // reach 25, past the start of kL2 at 20.
      if (i == 0) leaf.t_max += spec.widen;
      // Pages are addressed by content, so equal leaves in two trees land on one stored page. That
      // is how a branch comes to share pages with the trunk.
      children.push_back(test::put_index_page(*store, timeline, tag, leaf));
    }
    PagedReference reference = test::put_two_level_tree(*store, timeline, tag, children);
    reference.page_count += spec.extra_pages;
    reference.total_items += spec.extra_items;
    return reference;
  }
  LoadedTrack side(const PagedReference& reference, ObjectKind kind = ObjectKind::Fragment) const {
    // The extent of 0 to 1 is unrelated to the tree; the coverages expected below, such as 0 to
    // 50, have to come from the index.
    return LoadedTrack{Track{std::string(kVideo), timeline, 0, 1, ObjectIndex(reference), std::nullopt},
                       TrackKind::Continuous, kind, tag};
  }
  MergeBinding binding() const {
    const TrackEntry e = TrackEntry::create(timeline, "video", std::string(kVideo), hash_of("track"))
                             .value()
                             .with_kind("continuous", 0, 1)
                             .value();
    return {e, e, std::nullopt};
  }
  // Every entry of the tree `reference` names, once the queue is stored.
  std::vector<FragmentEntry> stored_entries(const PagedReference& reference) {
    EXPECT_TRUE(queue.flush(*store).has_value());
    std::vector<FragmentEntry> out;
    // The walk also compares the pages and entries it reads with the reference's page_count and
    // total_items, so a merged tree with wrong totals fails here.
    auto walked = fetch::walk_fragment_track(
        *ds, tag, reference,
        [&](const Multihash&, std::vector<FragmentEntry>& leaf) { out.insert(out.end(), leaf.begin(), leaf.end()); });
    EXPECT_TRUE(walked.has_value()) << walked.error().display();
    return out;
  }
};

// Three trunk leaves; branches below share some of them.
const Leaf kL1 = {frag(0, 10), frag(10, 20)};
const Leaf kL2 = {frag(20, 30), frag(30, 40)};
const Leaf kL3 = {frag(40, 50)};

TEST_F(PagedFragmentMergeTest, AppendsBranchOnlyFragmentsCopyOnWrite) {
  // Same start, and so same address, as frag(30, 40) in kL2. The differing end and size do not
  // make it a new Fragment.
  FragmentEntry longer = frag(30, 45);
  longer.byte_size = 7;
  struct Case {
    std::string name;
    TreeSpec branch;
    // None: the trunk's own reference comes back.
    std::optional<Leaf> appended;
    std::pair<uint64_t, uint64_t> coverage;
    std::vector<Leaf> trunk = {kL1, kL2, kL3};
  };
  // The last case needs its fourth trunk leaf. frag(5, 6) falls in the first leaf and frag(80, 90)
  // goes after the last, so two of four leaves change, which is accepted; two of three is declined
  // in the next test.
  const std::vector<Case> cases = {
      {"only pages shared with the trunk", {{kL1, kL2, kL3}}, std::nullopt, {0, 50}},
      {"new Fragments after the trunk's last",
       {{kL1, kL2, {frag(40, 50), frag(50, 60), frag(60, 75)}}},
       Leaf{frag(50, 60), frag(60, 75)},
       {0, 75}},
      {"a repeat differing in t_end and byte_size is present",
       {{kL1, {frag(20, 30), longer}, kL3}},
       std::nullopt,
       {0, 50}},
      {"a Fragment repeated on the branch is appended once",
       {{kL1, kL2, kL3, {frag(50, 60)}, {frag(50, 61), frag(60, 70, "other")}}},
       Leaf{frag(50, 60), frag(60, 70, "other")},
       {0, 70}},
      {"new Fragments in exactly half the trunk's leaves",
       {{{frag(0, 10), frag(5, 6), frag(10, 20)}, kL2, kL3, {frag(60, 70), frag(80, 90)}}},
       Leaf{frag(5, 6), frag(80, 90)},
       {0, 90},
       {kL1, kL2, kL3, {frag(60, 70)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue per case, so the pending checks see just the pages this merge staged. tree()
    // writes straight to the store, not through the queue.
    queue = WriteQueue("union-merge");
    const PagedReference trunk = tree({c.trunk});
    const PagedReference branch = tree(c.branch);
    auto merged = track_merge::merge_paged_fragments(*ds, side(trunk), side(branch), binding(), queue);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    ASSERT_TRUE(merged->has_value());
    EXPECT_EQ((*merged)->coverage, c.coverage);
    if (!c.appended) {
      EXPECT_EQ((*merged)->reference, trunk);
      EXPECT_TRUE(queue.pending().empty());
      continue;
    }
    Leaf expected = *c.appended;
    for (const Leaf& l : c.trunk) expected.insert(expected.end(), l.begin(), l.end());
    // The merged tree is expected in time order, so frag(5, 6) belongs between frag(0, 10) and
    // frag(10, 20) although it came from the branch.
    std::ranges::stable_sort(expected, {}, [](const FragmentEntry& e) { return std::pair(e.t_start, e.t_end); });
    EXPECT_FALSE(queue.pending().empty());
    EXPECT_EQ(stored_entries((*merged)->reference), expected);
  }
}

TEST_F(PagedFragmentMergeTest, DeclinesWhatCopyOnWriteCannotMergeSafely) {
  struct Case {
    std::string name;
    TreeSpec trunk, branch;
    ObjectKind branch_kind = ObjectKind::Fragment;
  };
  // In the pack offset case `f40` is the default name for that start, so the branch entry matches
  // the trunk's in address and extent and differs in pack_offset alone; an offset of 0 is not the
  // same as none.
  const std::vector<Case> cases = {
      {"a single-leaf trunk", {{kL1}}, {{kL1, {frag(20, 30)}}}},
      {"another Fragment at a trunk start", {{kL1, kL2, kL3}}, {{kL1, kL2, {frag(40, 50, "other")}}}},
      {"a pack offset on the branch only", {{kL1, kL2, kL3}}, {{kL1, kL2, {frag(40, 50, "f40", 0)}}}},
      {"a trunk out of order", {{kL1, {frag(30, 40), frag(20, 30)}, kL3}}, {{kL1, kL2, kL3, {frag(60, 70)}}}},
      {"a trunk repeating a Fragment", {{kL1, {frag(20, 30), frag(20, 35)}, kL3}}, {{kL1, kL2, kL3}}},
      {"a trunk page declaring a wider extent", {{kL1, kL2, kL3}, 5}, {{kL1, kL2, kL3}}},
      {"new Fragments in more than half the trunk's leaves",
       {{kL1, kL2, kL3}},
       {{{frag(0, 10), frag(5, 6)}, {frag(20, 30), frag(25, 26)}, kL3}}},
      {"a branch of another Object kind", {{kL1, kL2, kL3}}, {{kL1, kL2, kL3}}, ObjectKind::SpatialBucket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue = WriteQueue("union-merge");
    auto merged = track_merge::merge_paged_fragments(*ds, side(tree(c.trunk)), side(tree(c.branch), c.branch_kind),
                                                     binding(), queue);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    // A decline is a successful call with no value, and it must leave the queue empty so that
    // nothing half merged can be stored.
    EXPECT_FALSE(merged->has_value());
    EXPECT_TRUE(queue.pending().empty());
  }

  // An inline side declines too.
  LoadedTrack inline_branch = side(tree({{kL1}}));
  inline_branch.track.object_index = ObjectIndex(TrackEntries(kL1));
  auto merged = track_merge::merge_paged_fragments(*ds, side(tree({{kL1, kL2}})), inline_branch, binding(), queue);
  ASSERT_TRUE(merged.has_value());
  EXPECT_FALSE(merged->has_value());
}

TEST_F(PagedFragmentMergeTest, WalkFailuresEndTheMerge) {
  struct Case {
    std::string name;
    TreeSpec trunk, branch;
    std::string expected;
  };
  // Two leaves and their root make 3 pages, and one extra gives the declared 4; two leaves of two
  // entries make 4, and two extra give 6. In the second case the branch's pages are all the
  // trunk's too, yet they still count towards the branch's own total.
  const std::vector<Case> cases = {
      {"a trunk declaring more pages than it links",
       {{kL1, kL2}, 0, 1},
       {{kL1, kL2}},
       "paged track walk read 3 index pages but the track declares page_count=4; the B-tree is incomplete or "
       "malformed"},
      {"a branch declaring more entries than it holds",
       {{kL1, kL2}},
       {{kL1, kL2}, 0, 0, 2},
       "paged track walk collected 4 entries but the index declares total_items=6; the B-tree is incomplete or "
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = track_merge::merge_paged_fragments(*ds, side(tree(c.trunk)), side(tree(c.branch)), binding(), queue);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(error_text(merged.error()), c.expected);
  }
}

}  // namespace fragments_test
}  // namespace kelvora
