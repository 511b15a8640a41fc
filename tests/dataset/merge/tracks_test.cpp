/*
 * Runs merge::merge_tracks over Tracks kept in a memory store, for the Fragment, ScalarBucket and
 * SpatialBucket kinds. Each side is described by a SideSpec; the fixture's `put` stores it as a
 * Track, `merge` binds trunk, branch and optional base into one call, and `stored` flushes the
 * shared write queue and decodes the result. The refusal tests compare the exact error text and
 * require that the queue is still empty. The last tests cover paged Fragment trees, both as merge
 * input and through track_merge::flatten_fragments.
 */
#include "dataset/merge/tracks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/fetch/paged.h"
#include "dataset/pager/builds.h"
#include "dataset/schema.h"
#include "dataset/track_merge/lists.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/index_tree_fixture.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace tracks_test {

using test::error_text;
using test::hash_of;

// The modality string decides the track kind, which `put` resolves through the registry. Pairing
// kVideo with kScalar is therefore how a test gets two sides of different kinds.
constexpr std::string_view kVideo = "video.h264";
constexpr std::string_view kScalar = "scalar.i64.field=x";
constexpr std::string_view kSpatial = "embedding.f32.dim=4.bucketed";
constexpr std::string_view kImu = "sensor.imu.bucket=1000";

// Each Fragment spans 10 units from its start, and its hash comes from `name`. Passing another
// `byte_size` under the same name gives a second copy of one Fragment that can still be told apart
// in the result.
FragmentEntry frag(uint64_t t_start, std::string name, uint64_t byte_size = 100) {
  return FragmentEntry{t_start, t_start + 10, byte_size, hash_of(name), false, std::nullopt};
}

// The default bucket name gives many entries the same hash, so they are told apart by value.
// Entries that share a value but must count as different need an explicit name.
ScalarBucketEntry scalar(std::vector<uint8_t> value, uint64_t t, std::string bucket = "bucket") {
  return ScalarBucketEntry{Bytes::copy_from(ByteView(value)), t, t + 1, hash_of(bucket), std::nullopt, std::nullopt};
}

// The key is default-built in each entry, so the order of a merged list rests on `t` alone.
SpatialBucketEntry spatial(uint64_t t, std::string name) {
  return SpatialBucketEntry{SpatialKey{}, t, t + 1, 10, hash_of(name), std::nullopt, std::nullopt};
}

using Entries = std::variant<std::vector<FragmentEntry>, std::vector<ScalarBucketEntry>,
                             std::vector<SpatialBucketEntry>, std::vector<TimeBatchEntry>>;

// One side of a binding: an inline list, or a paged index (a stored tree or
// a bare reference that is never read).
struct SideSpec {
  std::string modality;
  // If `paged` is also set it wins and `entries` is ignored; if neither is set, `put` stores an
  // empty Fragment list.
  std::optional<Entries> entries;
  std::optional<PagedReference> paged;
  std::optional<Multihash> init_segment;
};

SideSpec inline_side(std::string_view modality, Entries entries) {
  return {std::string(modality), std::move(entries), std::nullopt, std::nullopt};
}
SideSpec paged_side(std::string_view modality, const PagedReference& reference) {
  return {std::string(modality), std::nullopt, reference, std::nullopt};
}

// Members are initialised in the order they are declared, and later ones depend on earlier ones:
// `ds` is opened on `store` and `timeline`, and scalar_manifest() writes to `store`. Moving
// `store` below them would use it before it exists.
class TrackMergeTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  Manifest manifest = scalar_manifest();
  // Merges leave their objects here until `stored` flushes them. That delay lets a refusal test
  // show, through pending(), that nothing was queued.
  WriteQueue queue{"union-merge"};

  // Binds the scalar modality to a bitmap ScalarIndex.
  Manifest scalar_manifest() {
    Manifest m;
    test::bind_scalar_index(*store, m, std::string(kScalar), ScalarIndex::default_bitmap("x"));
    return m;
  }

  // A paged Fragment tree over `leaves`, stored.
  PagedReference fragment_tree(const std::vector<std::vector<FragmentEntry>>& leaves) {
    const ModalityTag tag = ModalityTag::parse(kVideo).value();
    std::vector<IndexChild> children;
    // One leaf page per inner vector, so {{a}, {b}} gives two children under the root, and a
    // single inner vector still gives a root above one leaf.
    for (const auto& leaf : leaves) {
      children.push_back(
          test::put_index_page(*store, timeline, tag, pager::fragment_leaf_page(std::string(kVideo), leaf, leaf.size())));
    }
    return test::put_two_level_tree(*store, timeline, tag, children);
  }

  // Stores one side as a Track and returns the entry that points at it. The range 0 to 100 is
  // fixed whatever the entries hold: the entries of the large paged test run to 400000. Coverage
  // must therefore come from the entries, not from this declared range.
  TrackEntry put(const SideSpec& spec, std::string_view field = "f") {
    // std::visit needs one return type for all alternatives, so the lambda wraps whichever vector
    // is held into an ObjectIndex.
    ObjectIndex index = spec.paged ? ObjectIndex(*spec.paged)
                                   : std::visit([](const auto& v) { return ObjectIndex(TrackEntries(v)); },
                                                spec.entries.value_or(std::vector<FragmentEntry>{}));
    const Track track{spec.modality, timeline, 0, 100, std::move(index), spec.init_segment};
    return TrackEntry::create(timeline, std::string(field), spec.modality, test::put_track(*store, track))
        .value()
        .with_kind(std::string(TrackTypeRegistry::resolve_kinds(manifest.registry, spec.modality)
                                   .value()
                                   .track_kind.as_wire_str()),
                   0, 100)
        .value();
  }

  // Every side is put under the default field name, which is why the refusal texts speak of field
  // `f`. A missing base stays std::nullopt in the binding instead of becoming an empty Track.
  Result<MergedTrack, DatasetError> merge(const SideSpec& trunk, const SideSpec& branch,
                                          const std::optional<SideSpec>& base = std::nullopt) {
    MergeBinding binding{put(trunk), put(branch), base ? std::optional(put(*base)) : std::nullopt};
    // One manifest fills all three manifest positions, so registries do not differ in these tests.
    // The ledger is made anew for each call, while the queue is shared by the whole test.
    UnionMergeContext context(*ds, manifest, manifest, manifest, PageLedger::create(1000, 1 << 30), queue);
    return merge::merge_tracks(context, binding);
  }

  // The merged Track as stored once the queue is flushed.
  Track stored(const MergedTrack& merged, std::string_view modality, ObjectKind kind) {
    // The flush has to come first: the merged Track is read back by the key built from its
    // address, and until then it exists only in the queue.
    EXPECT_TRUE(queue.flush(*store).has_value());
    const std::string key =
        ObjectKey::track(timeline, ModalityTag::parse(modality).value(), merged.address).to_path();
    return Track::decode(store->get(key, std::nullopt).value().bytes.view(), kind).value();
  }
  template <class Entry>
  static std::vector<Entry> inline_entries(const Track& track) {
    // Call this only for a Track that is inline and holds this entry type, as both lookups are
    // dereferenced directly. A Track that may be paged needs the pointer check used in the large
    // paged test.
    return *track.object_index.get<TrackEntries>()->get<std::vector<Entry>>();
  }
};

TEST_F(TrackMergeTest, FragmentUnionsAreThreeWay) {
  struct Case {
    std::string name;
    std::vector<FragmentEntry> base, trunk, branch, merged;
  };
  // The spans are a 0-10, c 10-20 and b 20-30, so a merged list in start order reads a, c, b.
  const FragmentEntry a = frag(0, "a"), b = frag(20, "b"), c = frag(10, "c");
  // Each outcome follows from the base. With base {a, b}, trunk {a} and branch {a, b, c}, b is
  // dropped because the trunk removed it and c is kept because the base lacks it, giving {a, c}.
  // In the first case the branch's b has size 999, and the expected b has size 100, the trunk's.
  // In the last, a2 takes the place of a at start 0 while the branch's untouched a counts as
  // removed, so one sample is left at that anchor.
  const std::vector<Case> cases = {
      {"no base: union ordered by start, the trunk's copy of a shared Fragment kept",
       {},
       {b, a},
       {frag(20, "b", 999), c},
       {a, c, b}},
      {"removed on the branch since the base: stays removed", {a, b}, {a, b}, {a}, {a}},
      {"removed on the trunk since the base: stays removed", {a, b}, {a}, {a, b, c}, {a, c}},
      {"removed on both sides", {a}, {}, {}, {}},
      {"re-added by one side after the base lacked it", {a}, {a, b}, {a}, {a, b}},
      {"a side's repeats of one Fragment kept once", {}, {a, b, a}, {c, c, b}, {a, c, b}},
      {"equal spans keep the trunk's order", {}, {b, frag(0, "q"), a}, {a}, {frag(0, "q"), a, b}},
      {"a base Fragment replaced at its anchor on one side", {a}, {frag(0, "a2")}, {a, c}, {frag(0, "a2"), c}},
  };
  // Inside the loop `c` is the case and hides the Fragment of the same name above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `base` means that no baseline is passed at all, so this table cannot express a
    // baseline that exists but has no entries.
    const std::optional<SideSpec> base =
        c.base.empty() ? std::nullopt : std::optional(inline_side(kVideo, c.base));
    const MergedTrack merged = merge(inline_side(kVideo, c.trunk), inline_side(kVideo, c.branch), base).value();
    const Track track = stored(merged, kVideo, ObjectKind::Fragment);
    const std::vector<FragmentEntry> got = inline_entries<FragmentEntry>(track);
    ASSERT_EQ(got, c.merged);
    // Coverage is checked in both places that carry it, the returned MergedTrack and the stored
    // Track, and also for the case whose merged list is empty.
    const auto coverage = track_merge::entries_coverage(c.merged);
    EXPECT_EQ(std::pair(merged.t_min, merged.t_max), coverage);
    EXPECT_EQ(std::pair(track.t_min, track.t_max), coverage);
  }
}

TEST_F(TrackMergeTest, TwoFragmentsAtOneAnchorAreRefused) {
  struct Case {
    std::string name;
    std::vector<FragmentEntry> base, trunk, branch;
    std::string anchors;
  };
  const FragmentEntry a = frag(0, "a"), b = frag(20, "b");
  // Only Fragments new since the base count. In the second case a is shared and harmless, while q
  // on the trunk meets r and p on the branch, all starting at 0; the message still counts one
  // anchor and lists 0 once.
  const std::vector<Case> cases = {
      {"one anchor written on both sides", {}, {frag(0, "q")}, {frag(0, "r")}, "1 anchor since the merge base (0)"},
      {"equal spans on both sides",
       {},
       {b, frag(0, "q"), a},
       {frag(0, "r"), a, frag(0, "p")},
       "1 anchor since the merge base (0)"},
      {"base Fragments replaced differently on both sides",
       {a, b},
       {frag(0, "a2"), frag(20, "b2")},
       {frag(0, "a3"), frag(20, "b3")},
       "2 anchors since the merge base (0, 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SideSpec> base =
        c.base.empty() ? std::nullopt : std::optional(inline_side(kVideo, c.base));
    auto got = merge(inline_side(kVideo, c.trunk), inline_side(kVideo, c.branch), base);
    ASSERT_FALSE(got.has_value());
    // The trailing space matters: it keeps a count such as 10 from being read as the singular.
    const bool one = c.anchors.starts_with("1 ");
    EXPECT_EQ(error_text(got.error()),
              "union-merge of field `f`: trunk and branch each wrote a sample at " + c.anchors +
                  ". A field holds one sample per anchor, and keeping both would let reads and indexes answer with "
                  "different ones; delete " +
                  (one ? "it" : "them") + " on either side before merging");
    EXPECT_TRUE(queue.pending().empty());
  }
}

TEST_F(TrackMergeTest, APagedFragmentBaselineIsFlattened) {
  const FragmentEntry a = frag(0, "a"), b = frag(20, "b");
  // The baseline's entries lie in two leaves. Only by reading both can the merge see that b was
  // there before and that the branch removed it; without a base, the trunk's b would be kept as an
  // addition.
  const PagedReference base = fragment_tree({{a}, {b}});
  const MergedTrack merged =
      merge(inline_side(kVideo, std::vector{a, b}), inline_side(kVideo, std::vector{a}), paged_side(kVideo, base))
          .value();
  EXPECT_EQ(inline_entries<FragmentEntry>(stored(merged, kVideo, ObjectKind::Fragment)), (std::vector{a}));
}

TEST_F(TrackMergeTest, ScalarBucketUnionsOrderByValueBytesThenStart) {
  // Value 0x01 appears twice, and the second entry names another bucket so that it is not taken
  // for a repeat of the first.
  const ScalarBucketEntry one_late = scalar({0x01}, 9), one_early = scalar({0x01}, 3, "other");
  const ScalarBucketEntry longer = scalar({0x01, 0x00}, 1), high = scalar({0xf0}, 0);
  // Bytes are compared before start: {0x01, 0x00} begins at 1, yet it follows both {0x01} entries,
  // at 3 and 9, because a prefix sorts first. {0xf0} begins at 0 and still comes last.
  const MergedTrack merged = merge(inline_side(kScalar, std::vector{high, one_late}),
                                   inline_side(kScalar, std::vector{longer, one_early, scalar({0xf0}, 5)}))
                                 .value();
  // {0xf0} at 5 names the same bucket as `high`: the trunk's copy is kept.
  EXPECT_EQ(inline_entries<ScalarBucketEntry>(stored(merged, kScalar, ObjectKind::ScalarBucket)),
            (std::vector{one_early, one_late, longer, high}));
}

TEST_F(TrackMergeTest, ScalarBucketRemovalOnOneSideIsHonoured) {
  // A value compacted on the trunk: its old bucket is gone there and must not
  // come back from the branch.
  const ScalarBucketEntry old_bucket = scalar({0x05}, 0, "old"), compacted = scalar({0x05}, 0, "new");
  const ScalarBucketEntry added = scalar({0x06}, 1);
  // Old and new entries agree in value and start and differ only in bucket hash, so the hash must
  // be part of what identifies an entry. The old one is in the base and on the branch but not on
  // the trunk, hence removed; {0x06} is in neither base nor trunk, hence added.
  const MergedTrack merged = merge(inline_side(kScalar, std::vector{compacted}),
                                   inline_side(kScalar, std::vector{old_bucket, added}),
                                   inline_side(kScalar, std::vector{old_bucket}))
                                 .value();
  EXPECT_EQ(inline_entries<ScalarBucketEntry>(stored(merged, kScalar, ObjectKind::ScalarBucket)),
            (std::vector{compacted, added}));
}

TEST_F(TrackMergeTest, InlineSpatialBucketsWithoutABaseAreAllAdded) {
  const MergedTrack merged = merge(inline_side(kSpatial, std::vector{spatial(5, "a")}),
                                   inline_side(kSpatial, std::vector{spatial(1, "b")}))
                                 .value();
  EXPECT_EQ(inline_entries<SpatialBucketEntry>(stored(merged, kSpatial, ObjectKind::SpatialBucket)),
            (std::vector{spatial(1, "b"), spatial(5, "a")}));
}

TEST_F(TrackMergeTest, Refusals) {
  // No object is stored under this root hash. Each refusal must come before any attempt to read
  // the tree, or the error text would be a different one.
  const PagedReference bare{hash_of("root"), 1, 1, 1, 256};
  const std::string over_paged = "not yet implemented (planned for B2+): union-merge over paged track object_index";
  struct Case {
    std::string name;
    SideSpec trunk, branch;
    std::optional<SideSpec> base;
    std::string text;
  };
  // The last case has two ordinary inline sides, and only its baseline is paged. Fragments accept
  // such a baseline by flattening it; inline Spatial Buckets refuse it.
  const std::vector<Case> cases = {
      {"paged time-batch trunk", paged_side(kImu, bare),
       inline_side(kImu, std::vector<TimeBatchEntry>{}), std::nullopt, over_paged},
      {"paged time-batch branch", inline_side(kImu, std::vector<TimeBatchEntry>{}),
       paged_side(kImu, bare), std::nullopt, over_paged},
      {"Fragment against ScalarBucket", inline_side(kVideo, std::vector{frag(0, "a")}),
       inline_side(kScalar, std::vector{scalar({1}, 0)}), std::nullopt,
       "not yet implemented (planned for B2+): union-merge supports SpatialBucket, Fragment, and ScalarBucket inline "
       "tracks only (got a mismatched or unsupported track kind)"},
      {"inline SpatialBuckets over a paged baseline", inline_side(kSpatial, std::vector{spatial(1, "a")}),
       inline_side(kSpatial, std::vector{spatial(2, "b")}), paged_side(kSpatial, bare),
       "not yet implemented (planned for B2+): union-merge of inline Spatial Bucket Tracks whose baseline is not an "
       "inline Spatial Bucket Track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = merge(c.trunk, c.branch, c.base);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(error_text(got.error()), c.text);
    EXPECT_TRUE(queue.pending().empty());
  }
}

TEST_F(TrackMergeTest, InitSegmentFromTheTrunkElseTheBranch) {
  struct Case {
    std::optional<Multihash> trunk, branch, merged;
  };
  const Multihash x = hash_of("init-x"), y = hash_of("init-y");
  // Two different init segments are not a conflict: {x, y} gives x. The Fragments cover 0-10 and
  // 5-15; they overlap, but their anchors 0 and 5 differ, so the union itself goes through.
  for (const Case& c : std::vector<Case>{{x, y, x}, {std::nullopt, y, y}, {std::nullopt, std::nullopt, std::nullopt}}) {
    SideSpec trunk = inline_side(kVideo, std::vector{frag(0, "a")});
    SideSpec branch = inline_side(kVideo, std::vector{frag(5, "b")});
    trunk.init_segment = c.trunk;
    branch.init_segment = c.branch;
    const MergedTrack merged = merge(trunk, branch).value();
    EXPECT_EQ(stored(merged, kVideo, ObjectKind::Fragment).init_segment, c.merged);
  }
}

TEST_F(TrackMergeTest, OneSidedPagedFragmentsAreFlattenedAndPagedOnlyWhenLarge) {
  // Paged on the branch, small: flattened, merged, inline again.
  const PagedReference small = fragment_tree({{frag(10, "b"), frag(20, "c")}, {frag(30, "d")}});
  const MergedTrack merged =
      merge(inline_side(kVideo, std::vector{frag(0, "a")}), paged_side(kVideo, small))
          .value();
  EXPECT_EQ(inline_entries<FragmentEntry>(stored(merged, kVideo, ObjectKind::Fragment)),
            (std::vector{frag(0, "a"), frag(10, "b"), frag(20, "c"), frag(30, "d")}));

  // Past 1 MiB inline: paged, and every entry is reachable.
  std::vector<FragmentEntry> many;
  // At 33 bytes per hash, 40000 entries hold 1320000 bytes of hashes alone, already more than the
  // 1048576 bytes of 1 MiB.
  for (uint64_t i = 0; i < 40000; ++i) many.push_back(frag(i * 10, "m" + std::to_string(i)));
  // The first 20000 entries go inline on the trunk and the rest form a single leaf on the branch,
  // so the expected union is exactly `many`, in its order.
  const std::vector<FragmentEntry> half(many.begin(), many.begin() + 20000);
  const PagedReference big = fragment_tree({std::vector(many.begin() + 20000, many.end())});
  const MergedTrack large =
      merge(inline_side(kVideo, half), paged_side(kVideo, big)).value();
  // `reference` below points into this Track, so the Track must stay in a named variable while the
  // reference is used.
  const Track track = stored(large, kVideo, ObjectKind::Fragment);
  const PagedReference* reference = track.object_index.get<PagedReference>();
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->total_items, many.size());
  EXPECT_EQ(track_merge::flatten_fragments(*ds, ModalityTag::parse(kVideo).value(), *reference).value(), many);
}

TEST_F(TrackMergeTest, FlatteningTrustsNoDeclaredCount) {
  const ModalityTag tag = ModalityTag::parse(kVideo).value();
  // The tree really holds two entries. The count is then raised to 1 << 60, which is the
  // 1152921504606846976 expected in the error.
  PagedReference huge = fragment_tree({{frag(0, "a")}, {frag(10, "b")}});
  huge.total_items = uint64_t{1} << 60;
  auto got = track_merge::flatten_fragments(*ds, tag, huge);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(error_text(got.error()).find("declares total_items=1152921504606846976"), std::string::npos)
      << error_text(got.error());

  // Three leaves and the root make four pages, so a declared count of 3 is one short and must be
  // refused, even though the entries themselves are in order.
  PagedReference short_count = fragment_tree({{frag(0, "a")}, {frag(10, "b")}, {frag(20, "c")}});
  short_count.page_count = 3;
  got = track_merge::flatten_fragments(*ds, tag, short_count);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(error_text(got.error()).find("page_count=3"), std::string::npos) << error_text(got.error());
}

}  // namespace tracks_test
}  // namespace kelvora
