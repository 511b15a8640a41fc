// The merge verbs over datasets made by Dataset::create on a memory store:
// fast-forward, union-merge and merge_many with their refusals, and the
// tombstone fold that keeps repeated merges readable.
#include "dataset/merge/verbs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/evolve.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/fetch/verified.h"
#include "dataset/merge/tombstones.h"
#include "dataset/meta.h"
#include "dataset/open.h"
#include "dataset/refs.h"
#include "dataset/schema.h"
#include "dataset/tombstone/delete.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/set.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/session/cache.h"
#include "protocol/session/session.h"
#include "support/ref_store_fixture.h"

namespace kelvora {
namespace verbs_test {

using test::Backend;
using test::outcome;

// Strategies are passed to merge::merge as plain numbers. Value 1 has no constant here and is used
// once, in the test of equal tips.
constexpr uint8_t kFastForward = 0;
constexpr uint8_t kUnion = 2;

// The helpers commit through whichever handle they are given and return that handle's new tip. A
// test can therefore move trunk and branch apart by calling the same helper on `*ds` and on a
// branch handle.
class MergeVerbsTest : public test::RefStoreTest {
 public:
  // Branches from the current state of `ds`, so where the call stands decides what the merge base
  // will be. A failure is recorded and null is returned, so callers that dereference the handle
  // rely on success.
  std::unique_ptr<Dataset> branch(std::string_view name) {
    auto b = snapshot::branch(*ds, name);
    EXPECT_TRUE(b.has_value()) << outcome(b);
    return b ? std::move(*b) : nullptr;
  }
  // A commit through `handle` changing registry key `key`.
  static Multihash note(Dataset& handle, std::string_view key, std::string value) {
    auto set = meta::set_meta(handle, key, CborValue::text(std::move(value)));
    EXPECT_TRUE(set.has_value()) << outcome(set);
    return *handle.view()->current_manifest;
  }
  // A commit through `handle` appending values to field `n`.
  static Multihash append(Dataset& handle, std::vector<int64_t> values) {
    std::vector<Sample> samples;
    // Each value becomes its own sample, so appending {1, 2} adds two samples in one commit.
    for (int64_t v : values) samples.push_back(test::int_sample(v));
    auto appended = handle.append(std::move(samples));
    EXPECT_TRUE(appended.has_value()) << outcome(appended);
    return *handle.view()->current_manifest;
  }
  static Multihash remove(Dataset& handle, std::vector<uint64_t> anchors) {
    auto removed = tombstone::delete_anchors(handle, anchors, std::nullopt);
    EXPECT_TRUE(removed.has_value()) << outcome(removed);
    return *handle.view()->current_manifest;
  }
  // Writes the body as given, directly under refs/, so a test can store one of the wrong length or
  // with a bad first byte.
  void put_ref(std::string_view name, const std::vector<uint8_t>& body) {
    test::put_raw(*inner, text::cat("refs/", name), body);
  }
  // A ref body is just the bytes of the Manifest hash, with nothing around them.
  void point_ref(std::string_view name, const Multihash& at) {
    const ByteView bytes = at.as_bytes();
    put_ref(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // An empty list also comes back when the read fails, but that failure has then been recorded by
  // the EXPECT.
  std::vector<uint64_t> tombstoned(const Dataset& handle) {
    auto set = handle.tombstones();
    EXPECT_TRUE(set.has_value()) << outcome(set);
    return set ? (*set)->anchors() : std::vector<uint64_t>{};
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, MergeVerbsTest, ::testing::Values(Backend::Memory), test::backend_name);

TEST_P(MergeVerbsTest, RefusesBadSourcesBeforeAnyWrite) {
  std::vector<uint8_t> short_body(32, 0x1e);
  put_ref("short", short_body);
  // This body has the right length of 33 bytes, so it passes the length check that stops `short`
  // and fails only when its first byte, 0x1f, is decoded.
  std::vector<uint8_t> wrong_tag(33, 0x00);
  wrong_tag[0] = 0x1f;
  put_ref("wrongtag", wrong_tag);
  struct Case {
    std::string name;
    uint8_t strategy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", kFastForward, "config: merge source must not be empty"},
      {"Main", kUnion, "config: merge source `Main` is not a valid ref name (spec/0002 \u00a710)"},
      {"short", kFastForward, "protocol: ref `short` body is 32 bytes; expected 33"},
      {"wrongtag", kUnion, "protocol: decode other ref hash: "},
  };
  // Taken after the two refs are put, so that only writes made by the merges themselves would show
  // up.
  const size_t before = writes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(merge::merge(*ds, c.name, c.strategy));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
  // The unknown tag is named in two hex digits.
  EXPECT_NE(outcome(merge::merge(*ds, "wrongtag", kFastForward)).find("1f"), std::string::npos);
  // rfind with position 0 can match only at the very start, so comparing it with 0 is a prefix
  // test. The rest of the message is the connector's own.
  EXPECT_EQ(outcome(merge::merge(*ds, "missing", kFastForward)).rfind("connector: GET other ref: ", 0), 0u);
  // The source here is `ds` itself, whose tip equals the current one. Such a merge would otherwise
  // succeed without doing anything, so these errors show that the options are checked first.
  MergeOptions none;
  none.paged_spatial_page_gets = 0;
  EXPECT_EQ(outcome(merge::merge(*ds, "ds", kUnion, none)),
            "config: merge options: paged_spatial_page_gets must be at least 1");
  // Restores the defaults so that only the second limit is zero; with both at zero, the first
  // message would appear again.
  none = MergeOptions{};
  none.paged_spatial_page_bytes = 0;
  EXPECT_EQ(outcome(merge::merge(*ds, "ds", kUnion, none)),
            "config: merge options: paged_spatial_page_bytes must be at least 1");
  EXPECT_EQ(writes(), before);
}

TEST_P(MergeVerbsTest, EqualTipsChangeNothing) {
  auto b = branch("b");
  const Multihash tip = *ds->view()->current_manifest;
  const size_t before = writes();
  // All three strategies return the current tip, and none of them writes, not even union, which
  // otherwise publishes a new Manifest.
  for (uint8_t strategy : {kFastForward, uint8_t{1}, kUnion}) {
    EXPECT_EQ(merge::merge(*ds, "b", strategy).value(), tip);
  }
  EXPECT_EQ(writes(), before);
}

TEST_P(MergeVerbsTest, FastForwardFollowsFirstParentsOnly) {
  // ds: T0 -> T1. x: T0 -> X1 -> X2 = merge(X1, Y1); y: T1 -> Y1.
  auto x = branch("x");
  append(*ds, {1});
  auto y = branch("y");
  append(*y, {2});
  append(*x, {3});
  ASSERT_TRUE(merge::merge(*x, "y", kUnion).has_value());
  // The parents of X2 are X1 and Y1. T1 is reachable from X2, but only through the second parent,
  // Y1; the first-parent walk goes X2, X1, T0 and misses it, so the fast-forward is refused.
  EXPECT_EQ(outcome(merge::merge(*ds, "x", kFastForward)),
            "config: fast-forward not possible: `x` is not a descendant of current tip (history diverged or other "
            "is older). Use a different strategy.");

  // A merge Manifest whose parents name the current tip directly.
  auto z = branch("z");
  append(*z, {4});
  // `w` starts at T1 and makes no commit of its own. The union therefore places the new tip of
  // `ds` as the second parent, where a walk along first parents alone would not find it.
  auto w = branch("w");
  append(*ds, {5});
  ASSERT_TRUE(merge::merge(*w, "ds", kUnion).has_value());
  // w's tip has parents [w's old tip, ds's tip]: a fast-forward onto it works.
  const Multihash target = *w->view()->current_manifest;
  EXPECT_EQ(merge::merge(*ds, "w", kFastForward).value(), target);
  // The stored ref and the open handle must both have moved; a handle left behind would go on
  // writing from the old tip.
  EXPECT_EQ(ref("ds"), target);
  EXPECT_EQ(ds->view()->current_manifest, target);

  // An older Ref: an ancestor of the current tip.
  EXPECT_EQ(outcome(merge::merge(*ds, "z", kFastForward)).rfind("config: fast-forward not possible: `z`", 0), 0u);
}

TEST_P(MergeVerbsTest, FastForwardWalkIsBounded) {
  const Multihash t0 = *ds->view()->current_manifest;
  append(*ds, {1});
  const Multihash t2 = append(*ds, {2});
  // The walk gets a session with a new, empty cache over the same connector, so it does not depend
  // on what `ds` has already loaded.
  Session walk(ds->view()->connector, std::make_shared<ObjectCache>());
  // t2's parent is t1, whose parent is t0: two steps reach it.
  EXPECT_FALSE(merge::reaches_on_first_parents(walk, t2, t0, 1).value());
  EXPECT_TRUE(merge::reaches_on_first_parents(walk, t2, t0, 2).value());
  // The walk goes only towards older Manifests. Starting at t0 it can never meet t2, and the
  // answer is a plain false, just as when the step limit is reached.
  EXPECT_FALSE(merge::reaches_on_first_parents(walk, t0, t2).value());
}

TEST_P(MergeVerbsTest, FastForwardRefusesALegacyTarget) {
  // The Legacy Manifest names the current tip as its parent, so by ancestry alone the fast-forward
  // would be allowed. The refusal must come from its kind.
  const Multihash legacy = test::put_manifest_bytes(
      *inner, test::read_only_manifest(test::legacy_tracks(), {*ds->view()->current_manifest}, 1));
  point_ref("old", legacy);
  const Multihash before = *ds->view()->current_manifest;
  EXPECT_EQ(outcome(merge::merge(*ds, "old", kFastForward)),
            text::cat("connector: fast-forward target: fast-forward target ", legacy.to_base32(),
                      " is a Legacy Manifest, which has no writer; advancing `ds` onto it would leave the Space "
                      "uncontinuable"));
  // The check has to come before the ref moves, since a ref already advanced onto this Manifest
  // could not be continued.
  EXPECT_EQ(ref("ds"), before);
  EXPECT_EQ(outcome(merge::merge(*ds, "old", kUnion)),
            text::cat("union-merge: manifest ", legacy.to_base32(),
                      " is Legacy. This Space must be migrated before it can be written to"));
}

TEST_P(MergeVerbsTest, FastForwardTakesUpTheTargetsSchema) {
  auto b = branch("b");
  // Only the branch publishes field `m`, so `ds` can learn of it only by taking up the schema of
  // the Manifest it moves to.
  ASSERT_TRUE(evolve::add_field_and_publish(*b, test::scalar_field("m", ScalarType::Int, false)).has_value());
  ASSERT_TRUE(merge::merge(*ds, "b", kFastForward).has_value());
  EXPECT_TRUE(ds->view()->schema.field("m") != nullptr);
  // A Schema-rewriting write after the fast-forward keeps the branch's field.
  ASSERT_TRUE(evolve::add_field_and_publish(*ds, test::scalar_field("k", ScalarType::Int, false)).has_value());
  // Opening afresh reads the schema from the store, which shows that both fields were published
  // and not merely remembered by the open handle. Had `ds` kept its old schema, adding `k` would
  // have written one without `m`.
  auto reopened = Dataset::open_inferred("ds", store);
  ASSERT_TRUE(reopened.has_value()) << outcome(reopened);
  EXPECT_TRUE((*reopened)->view()->schema.field("m") != nullptr);
  EXPECT_TRUE((*reopened)->view()->schema.field("k") != nullptr);
}

TEST_P(MergeVerbsTest, UnionMergeOfTracksPublishesATwoParentManifest) {
  // These two samples are committed before the branch is made and so belong to both sides; 3 is
  // then added on the trunk alone, 4 and 5 on the branch alone.
  append(*ds, {1, 2});
  auto b = branch("b");
  const Multihash trunk = append(*ds, {3});
  const Multihash tip = append(*b, {4, 5});
  const Multihash merged = merge::merge(*ds, "b", kUnion).value();
  EXPECT_EQ(ref("ds"), merged);
  const Manifest manifest = fetch::get_manifest(*ds->view(), merged).value();
  // The order is fixed, trunk first. Fast-forward follows first parents, so this order keeps the
  // trunk's own history on that path.
  EXPECT_EQ(manifest.parents, (std::vector<Multihash>{trunk, tip}));
  EXPECT_NE(manifest.writer.find("union-merge"), std::string::npos);
  // One value from each side must be found exactly once, through the open handle and without
  // reopening it.
  EXPECT_EQ(ds->query_scalar("n", std::vector{ScalarValue::integer(4)}).value().size(), 1u);
  EXPECT_EQ(ds->query_scalar("n", std::vector{ScalarValue::integer(3)}).value().size(), 1u);
}

TEST_P(MergeVerbsTest, UnionMergeRefusesDisputedRegistryKeys) {
  auto b = branch("b");
  note(*b, "kelvora.zeta", "b");
  // A key set on one side only already counts as a disagreement; the trunk simply lacks it.
  EXPECT_EQ(outcome(merge::merge(*ds, "b", kUnion)),
            "protocol: union-merge: trunk and branch disagree about registry key (kelvora.zeta). A union-merge "
            "reconciles Tracks and the tombstone set; every other registry key has no merge rule, and picking a side "
            "would silently discard the other's. Reconcile them before merging");
  // Now each side holds a key the other lacks. Both are named, in alphabetical order although zeta
  // was set first, and the wording turns plural.
  note(*ds, "kelvora.alpha", "a");
  const size_t before = writes();
  EXPECT_EQ(outcome(merge::merge(*ds, "b", kUnion)),
            "protocol: union-merge: trunk and branch disagree about registry keys (kelvora.alpha, kelvora.zeta). A "
            "union-merge reconciles Tracks and the tombstone set; every other registry key has no merge rule, and "
            "picking a side would silently discard the other's. Reconcile them before merging");
  EXPECT_EQ(writes(), before);
}

// Both sides grow the same layer over one parent field: the fused Track
// derives from that parent.
TEST_P(MergeVerbsTest, UnionMergeOfTwoLayersOverOneParent) {
  append(*ds, {10, 20});
  auto b = branch("b");
  // The two layers use the same name, parent field and type but cover different anchors, 0 on the
  // trunk and 1 on the branch, so no sample has to be chosen over another.
  const std::vector<ScalarLayerSample> ours = {{0, ScalarValue::integer(7)}};
  const std::vector<ScalarLayerSample> theirs = {{1, ScalarValue::integer(8)}};
  ASSERT_TRUE(ds->add_scalar_layer("score", "n", ScalarType::Int, ours).has_value());
  ASSERT_TRUE(b->add_scalar_layer("score", "n", ScalarType::Int, theirs).has_value());
  auto merged = merge::merge(*ds, "b", kUnion);
  ASSERT_TRUE(merged.has_value()) << outcome(merged);
  // Each value is looked up by its anchor: 7 must still answer 0 and 8 must answer 1, so both
  // sides survive and neither anchor has shifted.
  EXPECT_EQ(ds->query_scalar("score", std::vector{ScalarValue::integer(7)}).value(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(ds->query_scalar("score", std::vector{ScalarValue::integer(8)}).value(), (std::vector<uint64_t>{1}));
}

TEST_P(MergeVerbsTest, UnionMergeRefusesAPendingHotShard) {
  auto b = branch("b");
  // Enables the hot path on the branch handle only. The sample appended below stays pending there,
  // as nothing calls flush_hot.
  b->configure_hot_shard(1000, 3600);
  Sample sample = test::int_sample(7);
  sample.anchor = 100;
  auto hot = b->append_hot_with_embedding_specs({sample}, {});
  ASSERT_TRUE(hot.has_value()) << outcome(hot);
  // The merge is started from `ds` and is given just the name `b`, so it has to notice samples
  // pending on the other side as well as its own. Merging without them would leave them out of the
  // union.
  EXPECT_EQ(outcome(merge::merge(*ds, "b", kUnion)),
            "config: flush_hot before union merge on branch: typed scalar HotShard is pending");
}

TEST_P(MergeVerbsTest, UnionMergeRefusesUnrelatedHistories) {
  // The schema is the same as that of `ds`, so the refusal must come from the search for a shared
  // ancestor and not from a mismatch of fields.
  auto other = test::create_dataset(store, test::schema_of({test::scalar_field("n", ScalarType::Int, false)}),
                                    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, "other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(outcome(merge::merge(*ds, "other", kUnion)).rfind("protocol: union-merge: resolve merge base: ", 0), 0u);
}

TEST_P(MergeVerbsTest, TombstonesDeletedOnOneSideAreTakenAsTheyAre) {
  append(*ds, {1, 2, 3});
  auto b = branch("b");
  remove(*b, {1});
  // Counts the stored tombstone objects after the branch's delete. The merge must not raise this
  // number: only one side has a head, so it is taken over as it is and no folded index is written.
  const size_t tombstone_objects = inner->list("tombstones/").value().size();
  ASSERT_TRUE(merge::merge(*ds, "b", kUnion).has_value());
  EXPECT_EQ(tombstoned(*ds), (std::vector<uint64_t>{1}));
  EXPECT_EQ(inner->list("tombstones/").value().size(), tombstone_objects);
}

// Deletes on both sides, merged again and again: reads keep working and the
// head stays one index object of the Timeline with no parents.
TEST_P(MergeVerbsTest, RepeatedMergesWithDeletesFoldIntoOneIndex) {
  // 600 rounds with two deletes each remove 1200 anchors, 0 to 1199, which is why twice as many
  // values as rounds are appended first.
  constexpr uint64_t kRounds = 600;
  std::vector<int64_t> values;
  for (uint64_t i = 0; i < 2 * kRounds; ++i) values.push_back(static_cast<int64_t>(i));
  append(*ds, values);
  auto b = branch("b");
  std::vector<uint64_t> expected;
  // Round r deletes 2r on the trunk and 2r + 1 on the branch, so round 0 gives {0, 1} and
  // `expected` grows in ascending order. The trunk is not merged back into the branch: the branch
  // head holds only its own deletes, while the trunk's already contains every earlier fold.
  for (uint64_t round = 0; round < kRounds; ++round) {
    remove(*ds, {2 * round});
    remove(*b, {2 * round + 1});
    expected.push_back(2 * round);
    expected.push_back(2 * round + 1);
    auto merged = merge::merge(*ds, "b", kUnion);
    ASSERT_TRUE(merged.has_value()) << "round " << round << ": " << outcome(merged);
  }
  EXPECT_EQ(tombstoned(*ds), expected);
  const Manifest manifest = fetch::get_manifest(*ds->view(), *ds->view()->current_manifest).value();
  const Multihash head = tombstone::registry_head(manifest.registry).value().value();
  const TombstoneIndex index =
      TombstoneIndex::decode(tombstone_index::load_object(*inner, head).value().view()).value();
  // If each merge linked the two old heads as parents, the chain to be read would grow with every
  // round. No parents and a root count of 1200 show that all entries sit in this one index.
  EXPECT_TRUE(index.parents().empty());
  EXPECT_EQ(index.root()->count, 2 * kRounds);
}

TEST_P(MergeVerbsTest, MergeManyReportsHowFarItGot) {
  EXPECT_EQ(outcome(merge::merge_many(*ds, {})), "config: merge_many requires at least one branch");
  auto a = branch("a");
  append(*a, {1});
  auto c = branch("c");
  append(*c, {2});
  const size_t before = writes();
  const std::vector<std::string> invalid = {"a", "Bad", "c"};
  // `a` is valid and comes before `Bad`, yet it is not merged: every name is checked before the
  // first merge begins.
  EXPECT_EQ(outcome(merge::merge_many(*ds, invalid)), "config: branch name `Bad` is not a valid ref name");
  EXPECT_EQ(writes(), before);

  const std::vector<std::string> first_fails = {"missing", "a"};
  // When the first branch fails, nothing has been merged, so the plain error comes through without
  // the progress report expected below.
  EXPECT_EQ(outcome(merge::merge_many(*ds, first_fails)).rfind("connector: GET other ref: ", 0), 0u);

  const std::vector<std::string> names = {"a", "missing", "c"};
  // `a` is merged and stays merged, `missing` fails, and `c` is not attempted. There is no
  // rollback, so the error names the branches already done and the tip they left.
  auto got = merge::merge_many(*ds, names);
  ASSERT_FALSE(got.has_value());
  const Multihash tip = *ds->view()->current_manifest;
  EXPECT_EQ(ref("ds"), tip);
  EXPECT_EQ(got.error().display().rfind(text::cat("merge_many merged 1 branch(es) (a) and left `", tip.to_base32(),
                                                  "` durable, then failed on `missing`: "),
                                        0),
            0u)
      << got.error().display();

  // The rest can be merged in a second call. Its first parent is the tip left by the failed one,
  // so the earlier merge of `a` is built upon and not repeated.
  const std::vector<std::string> rest = {"c"};
  const Multihash last = merge::merge_many(*ds, rest).value();
  EXPECT_EQ(ds->view()->current_manifest, last);
  EXPECT_EQ(fetch::get_manifest(*ds->view(), last).value().parents.front(), tip);
}

}  // namespace verbs_test
}  // namespace kelvora
