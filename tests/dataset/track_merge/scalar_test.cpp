/*
 * Checks how a union-merge treats two versions of one scalar Track. `prepare_scalar` first
 * compares the registry bindings of trunk and branch, refuses pairs that cannot be merged, and
 * under a B-tree index turns paged sides into inline entry lists in place. Once the lists are
 * merged, `rebuild_scalar` builds a new tree and leaves its pages in a WriteQueue, which must be
 * flushed before the tree can be read back from the store. The fixture holds the store, Timeline,
 * tag, ledger and queue that these steps share, because pages are keyed by the Timeline and tag
 * they were written with.
 */
#include "dataset/track_merge/scalar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/schema.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/index_tree_fixture.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace scalar_test {

using test::error_text;
using test::hash_of;

constexpr std::string_view kScalar = "scalar.i64.field=x";

// The value is encoded as a CBOR unsigned integer (major type 0) and the span is the single tick
// [t, t + 1), so `int_entry(5, 1)` is value 5 over [1, 2). All entries share one bucket address;
// tests tell them apart by value and time.
ScalarBucketEntry int_entry(uint64_t v, uint64_t t) {
  std::vector<uint8_t> value;
  cbor::append_head(value, 0, v);
  return ScalarBucketEntry{Bytes::copy_from(ByteView(value)), t, t + 1, hash_of("bucket"), std::nullopt, std::nullopt};
}

// Only `leaf` varies between callers, so two indexes made here can differ in nothing but the leaf
// fan-out. The default of 2 agrees with the fan-out that `btree_side` builds its trees with.
ScalarIndex btree_index(uint32_t leaf = 2) {
  ScalarIndex index = ScalarIndex::default_btree(kBTreeInt64Algorithm, "x");
  index.params = BTreeParams{1, leaf, 2};
  return index;
}

class ScalarMergeTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  ModalityTag tag = ModalityTag::parse(kScalar).value();
  std::shared_ptr<PageLedger> ledger = PageLedger::create(100, 1 << 20);
  WriteQueue queue{"union-merge"};

  // A Manifest whose registry binds the scalar modality to `index`; none
  // binds nothing.
  Manifest manifest(const std::optional<ScalarIndex>& index) {
    Manifest m;
    if (index) test::bind_scalar_index(*store, m, std::string(kScalar), *index);
    return m;
  }
  TrackEntry entry() const {
    return TrackEntry::create(timeline, "x", std::string(kScalar), hash_of("track"))
        .value()
        .with_kind("event", 0, 100)
        .value();
  }
  // `kind` is set independently of the entries, so a side can be marked Unbucketed while still
  // carrying scalar entries.
  static LoadedTrack inline_side(std::vector<ScalarBucketEntry> entries, ObjectKind kind = ObjectKind::ScalarBucket) {
    return LoadedTrack{Track{std::string(kScalar), hash_of("timeline"), 0, 100,
                             ObjectIndex(TrackEntries(std::move(entries))), std::nullopt},
                       TrackKind::Event, kind, ModalityTag::parse(kScalar).value()};
  }
  // A side in B-tree form over `entries`, its pages stored.
  LoadedTrack btree_side(std::vector<ScalarBucketEntry> entries) {
    // The entries may come in any order: the tree holds them sorted by value, which the expected
    // orders in PrepareFlattensBTreeSidesOnly rely on.
    const scalar_btree::BuiltTree tree = scalar_btree::build(kBTreeInt64Algorithm, 2, 2, std::move(entries)).value();
    for (const scalar_btree::BuiltPage& p : tree.pages) {
      test::put_object(*store, ObjectKey::track_index_page(timeline, tag, p.address), p.bytes);
    }
    // Starting from an empty inline side and swapping in the reference leaves no entries in the
    // Track itself, so they can be reached only through the stored pages.
    LoadedTrack side = inline_side({});
    side.track.object_index = ObjectIndex(tree.reference);
    return side;
  }
  // Returns null when the index is not inline or its entries are of another type, so a non-null
  // result means the side was flattened or was inline from the start.
  static const std::vector<ScalarBucketEntry>* inline_entries(const LoadedTrack& side) {
    const TrackEntries* entries = side.track.object_index.get<TrackEntries>();
    return entries == nullptr ? nullptr : entries->get<std::vector<ScalarBucketEntry>>();
  }
};

// Two scalar sides must bind equal indexes, so a changed fan-out or field name alone is enough to
// refuse. A branch of another object kind is refused even though both registries bind the same
// index. The unsupported algorithm is bound on both sides, so the indexes agree and the refusal
// comes from the algorithm itself.
TEST_F(ScalarMergeTest, PrepareRefusesSidesThatDisagree) {
  ScalarIndex unknown = btree_index();
  unknown.algorithm = "kelvora.rtree-int64";
  unknown.params = ScalarIndexParams::raw(CborValue::null());
  ScalarIndex renamed = btree_index();
  renamed.field_name = "y";
  struct Case {
    std::string name;
    std::optional<ScalarIndex> trunk;
    std::optional<ScalarIndex> branch;
    ObjectKind branch_kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no scalar side on the branch", btree_index(), btree_index(), ObjectKind::Unbucketed,
       "cannot merge bitmap and B-tree versions of one scalar binding"},
      {"bitmap against B-tree", btree_index(), ScalarIndex::default_bitmap("x"), ObjectKind::ScalarBucket,
       "cannot merge scalar B-trees with different ScalarIndex Objects"},
      {"another leaf fan-out", btree_index(2), btree_index(3), ObjectKind::ScalarBucket,
       "cannot merge scalar B-trees with different ScalarIndex Objects"},
      {"another field name", btree_index(), renamed, ObjectKind::ScalarBucket,
       "cannot merge scalar B-trees with different ScalarIndex Objects"},
      {"an unsupported algorithm", unknown, unknown, ObjectKind::ScalarBucket,
       "unsupported scalar index algorithm `kelvora.rtree-int64`"},
      {"no registry binding on the branch", btree_index(), std::nullopt, ObjectKind::ScalarBucket,
       "scalar modality `scalar.i64.field=x` has no registry binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifest trunk_m = manifest(c.trunk);
    const Manifest branch_m = manifest(c.branch);
    const Manifest base_m;
    const UnionMergeContext context(*ds, trunk_m, branch_m, base_m, ledger, queue);
    // The sides are made anew for each case because `prepare_scalar` may replace their index in
    // place.
    LoadedTrack trunk = inline_side({int_entry(1, 1)});
    LoadedTrack branch = inline_side({int_entry(2, 2)}, c.branch_kind);
    auto state = track_merge::prepare_scalar(context, entry(), entry(), trunk, branch);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(error_text(state.error()), c.expected);
  }
}

// A B-tree binding yields state whether the sides are paged or inline, since the merged list has
// to become a tree again. A bitmap binding, or none, succeeds with an empty optional, so success
// alone does not mean there is something to rebuild.
TEST_F(ScalarMergeTest, PrepareFlattensBTreeSidesOnly) {
  const std::vector<ScalarBucketEntry> ours = {int_entry(5, 1), int_entry(1, 2), int_entry(3, 3)};
  const std::vector<ScalarBucketEntry> theirs = {int_entry(4, 4), int_entry(2, 5), int_entry(6, 6)};
  struct Case {
    std::string name;
    std::optional<ScalarIndex> index;
    bool trunk_btree;
    bool branch_btree;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"bitmap, both inline", ScalarIndex::default_bitmap("x"), false, false, false},
      {"not a scalar binding", std::nullopt, false, false, false},
      {"B-tree, trunk paged", btree_index(), true, false, true},
      {"B-tree, both paged", btree_index(), true, true, true},
      {"B-tree, both inline", btree_index(), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifest side_m = manifest(c.index);
    const Manifest base_m;
    const UnionMergeContext context(*ds, side_m, side_m, base_m, ledger, queue);
    // Without a binding the sides must not be marked as scalar buckets: a scalar branch that lacks
    // a registry binding is an error, as the refusal cases show.
    const ObjectKind kind = c.index ? ObjectKind::ScalarBucket : ObjectKind::Unbucketed;
    LoadedTrack trunk = c.trunk_btree ? btree_side(ours) : inline_side(ours, kind);
    LoadedTrack branch = c.branch_btree ? btree_side(theirs) : inline_side(theirs, kind);
    auto state = track_merge::prepare_scalar(context, entry(), entry(), trunk, branch);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    EXPECT_EQ(state->has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ((*state)->params, (BTreeParams{1, 2, 2}));
    }
    // Flattened sides hold the tree's entries in tree order (by value).
    const auto* trunk_entries = inline_entries(trunk);
    const auto* branch_entries = inline_entries(branch);
    ASSERT_NE(trunk_entries, nullptr);
    ASSERT_NE(branch_entries, nullptr);
    // Lists t_start because it is distinct for each entry and so identifies it. By value, `ours`
    // (5 at 1, 1 at 2, 3 at 3) runs 1, 3, 5, which gives the times 2, 3, 1; `theirs` likewise
    // gives 5, 4, 6.
    const auto values = [](const std::vector<ScalarBucketEntry>& es) {
      std::vector<uint64_t> starts;
      for (const ScalarBucketEntry& e : es) starts.push_back(e.t_start);
      return starts;
    };
    EXPECT_EQ(values(*trunk_entries), c.trunk_btree ? (std::vector<uint64_t>{2, 3, 1}) : values(ours));
    EXPECT_EQ(values(*branch_entries), c.branch_btree ? (std::vector<uint64_t>{5, 4, 6}) : values(theirs));
  }
  // Preparing queues no writes; the queue is shared by all the cases, so one check after the loop
  // covers them.
  EXPECT_TRUE(queue.pending().empty());
}

// The registry binding decides, not the form of the Track: under a bitmap index a paged trunk
// keeps its tree reference and no state is returned.
TEST_F(ScalarMergeTest, PrepareLeavesABTreeUnderABitmapIndexAlone) {
  const Manifest side_m = manifest(ScalarIndex::default_bitmap("x"));
  const Manifest base_m;
  const UnionMergeContext context(*ds, side_m, side_m, base_m, ledger, queue);
  LoadedTrack trunk = btree_side({int_entry(1, 1), int_entry(2, 2), int_entry(3, 3)});
  LoadedTrack branch = inline_side({int_entry(4, 4)});
  auto state = track_merge::prepare_scalar(context, entry(), entry(), trunk, branch);
  ASSERT_TRUE(state.has_value()) << state.error().display();
  EXPECT_FALSE(state->has_value());
  EXPECT_NE(trunk.track.object_index.get<ScalarBTreeReference>(), nullptr);
}

TEST_F(ScalarMergeTest, RebuildQueuesAFreshTreeOverTheMergedList) {
  const std::vector<ScalarBucketEntry> merged = {int_entry(1, 2), int_entry(2, 5), int_entry(3, 3), int_entry(4, 4),
                                                 int_entry(5, 1)};
  // These are pointers into `merged`, which must stay alive and unresized until the rebuild has
  // returned.
  std::vector<const ScalarBucketEntry*> in_place;
  for (const ScalarBucketEntry& e : merged) in_place.push_back(&e);
  auto reference = track_merge::rebuild_scalar(
      in_place, track_merge::ScalarBTreeIndex{btree_index(), BTreeParams{1, 2, 2}}, timeline, tag, queue);
  ASSERT_TRUE(reference.has_value()) << reference.error().display();
  EXPECT_EQ(reference->total_entries, merged.size());
  ASSERT_EQ(queue.pending().size(), reference->page_count);
  // Until this flush the pages exist only in the queue, and the walk below reads from the store.
  ASSERT_TRUE(queue.flush(*store).has_value());
  // A new cache holds no pages yet, so the walk has to fetch what was flushed.
  ObjectCache cache;
  const scalar_btree::TreeSource source{cache, *store, timeline, tag};
  auto walked = scalar_btree::walk(source, kBTreeInt64Algorithm, BTreeParams{1, 2, 2}, *reference,
                                   scalar_btree::kNoPredicate, {});
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  EXPECT_EQ(*walked, merged);
}

// Replaces the address of the second page to force a mismatch between the page's content hash and
// the address the tree uses for it. The check comes after the page is queued, so both pages are
// still pending on refusal; the queue is not rolled back.
TEST_F(ScalarMergeTest, QueuedPagesMustLandWhereTheTreeNamesThem) {
  scalar_btree::BuiltTree tree =
      scalar_btree::build(kBTreeInt64Algorithm, 2, 2, {int_entry(1, 1), int_entry(2, 2), int_entry(3, 3)}).value();
  ASSERT_GE(tree.pages.size(), 2U);
  const Multihash queued = tree.pages[1].address;
  const Multihash named = hash_of("what the tree names");
  tree.pages[1].address = named;
  auto refused = scalar_btree::queue_pages(queue, tree.pages, timeline, tag);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "scalar B-tree page queued as " + queued.to_base32() + ", expected " + named.to_base32());
  EXPECT_EQ(queue.pending().size(), 2U);
}

}  // namespace scalar_test
}  // namespace kelvora
