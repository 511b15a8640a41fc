// The collector's walks of Track object indexes over a memory store: paged
// trees (bounds, counts, the shared-subtree memo), scalar B-trees, hot
// overlays, VideoItem Tracks and geometry Tracks, on writers' objects and
// damaged copies of them.
#include "dataset/gc/index.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/geometry/publish.h"
#include "dataset/pager/builds.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/tree.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/index_page.h"
#include "support/dataset_fixture.h"
#include "support/gc_fixture.h"
#include "support/geometry_records.h"
#include "support/index_tree_fixture.h"
#include "support/video_item_publish_fixture.h"

namespace kelvora {
namespace gc_index_test {

using test::hash_of;

// Builds index objects in a store, walks them with the collector's functions and checks three
// things: which addresses end up marked, the full text of a refusal, and how many reads a walk
// made. Pages are content-addressed, so children are stored first and their addresses go into the
// parent. A MarkRun carries the connector to read from, the marks and the memo of finished
// subtrees; tests reset it or make a new one when a case must not see earlier results, and keep it
// when the memo is under test. Damage is made by storing other bytes under an intact object's
// path.
constexpr std::string_view kVideo = "video.h264";

// A leaf of `n` Fragments from `t0`, their payloads named "<name><i>".
IndexPage leaf(uint64_t t0, size_t n, const std::string& name, bool chunked = false) {
  // Fragments are 10 ticks long and adjoin: leaf(20, 2, "two") gives 20 to 30 and 30 to 40 with
  // payloads "two0" and "two1". The payloads are hashes only; no payload object is stored.
  std::vector<FragmentEntry> entries;
  for (size_t i = 0; i < n; ++i) {
    // With `chunked` set, the walk takes the payload hash as the address of an ItemManifest and
    // tries to read it, instead of marking it as a plain Fragment.
    entries.push_back(FragmentEntry{t0 + 10 * i, t0 + 10 * i + 10, 100, hash_of(name + std::to_string(i)), chunked,
                                    std::nullopt});
  }
  return pager::fragment_leaf_page(std::string(kVideo), entries, entries.size());
}

// Paged tree walks over one in-memory store. The run is a member, so its marks and memo last
// across several walk() calls within a test until reset() is called; the shared-subtree test
// depends on that.
class GcPagedWalk : public ::testing::Test {
 protected:
  test::MarkRun run;
  const Multihash timeline = hash_of("timeline");
  const ModalityTag tag = ModalityTag::parse(kVideo).value();
  // Members are initialized in declaration order, so `timeline` must stay above this one, which
  // reads it.
  const ResolvedTrackEntry entry =
      ResolvedTrackEntry::create(RegistryView{}, std::string(kVideo), hash_of("track"), timeline, "continuous", {0, 1})
          .value();

  // The returned IndexChild holds the page's address and time bounds, ready to be listed by a
  // parent, so a tree has to be stored from the leaves up.
  IndexChild put(const IndexPage& page) { return test::put_index_page(*run.raw, timeline, tag, page); }
  // An internal page over `children`.
  IndexChild internal(const std::vector<IndexChild>& children) {
    // The bounds start inverted so that the first child replaces both. Children covering 0 to 20
    // and 40 to 60 give a page of 0 to 60; gaps between children are kept inside the bounds. An
    // empty list would leave lo above hi, so callers pass at least one child.
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    for (const IndexChild& c : children) {
      lo = std::min(lo, c.t_start);
      hi = std::max(hi, c.t_end);
    }
    return put(IndexPage{children, std::string(kVideo), lo, hi});
  }
  // The tests write the reference as root address, page_count, total_items, tree_height and a last
  // value that stays 256 throughout. The first three numbers are what the walk's totals and depth
  // are held against.
  gc::GcResult walk(const PagedReference& reference) {
    return gc::walk_paged_index(run.walk(), gc::TrackContext{entry, tag}, reference);
  }
};

TEST_F(GcPagedWalk, DepthAndCountsAreChecked) {
  // root -> a -> b -> leaf: pages at depths 0 to 3.
  const IndexChild l = put(leaf(0, 2, "chain"));
  // Each page wraps the one below it, so the chain adds depth without adding items: still one leaf
  // with two Fragments.
  const IndexChild b = internal({l});
  const IndexChild a = internal({b});
  const IndexChild root = internal({a});
  // One more page above `root` pushes the leaf from depth 3 to depth 4 and the page count from 4
  // to 5.
  const IndexChild top = internal({root});
  // Kept as a named string because the loop below also compares against it to pick out the one
  // case whose marks are checked.
  const std::string incomplete =
      "[gc] paged track walk is incomplete (modality=video.h264): visited 4 pages / 2 leaf entries, but the index "
      "declares page_count=5 total_items=2. Aborting before delete - sweeping now would treat the unvisited leaves' "
      "Objects as orphans and delete live data.";
  struct Case {
    std::string name;
    PagedReference reference;
    std::string abort;
  };
  // The depth limit is tree_height plus 2, so under height 1 a page at depth 3 passes and one at
  // depth 4 is refused. The counts must match exactly in both directions. With page_count=3 the
  // report says 4 pages and 0 leaf entries: the walk stops at the page that passes the declared
  // count, before that leaf's two entries are added.
  const Case cases[] = {
      {"pages at depth 3 under tree_height 1", {root.child_address, 4, 2, 1, 256}, ""},
      {"a page at depth 4 under tree_height 1", {top.child_address, 5, 2, 1, 256},
       "[gc] paged track tree exceeded declared tree_height=1 +2 safety margin at depth 4 (modality=video.h264); "
       "aborting before delete"},
      {"one page more declared than reached", {root.child_address, 5, 2, 1, 256}, incomplete},
      {"one item more declared than reached", {root.child_address, 4, 3, 1, 256},
       "[gc] paged track walk is incomplete (modality=video.h264): visited 4 pages / 2 leaf entries, but the index "
       "declares page_count=4 total_items=3. Aborting before delete - sweeping now would treat the unvisited "
       "leaves' Objects as orphans and delete live data."},
      {"fewer pages declared than reached", {root.child_address, 3, 2, 1, 256},
       "[gc] paged track walk is incomplete (modality=video.h264): visited 4 pages / 0 leaf entries, but the index "
       "declares page_count=3 total_items=2. Aborting before delete - sweeping now would treat the unvisited "
       "leaves' Objects as orphans and delete live data."},
      // Counts no store holds: the walk must not size anything by them.
      {"2^40 pages and items declared", {root.child_address, uint64_t{1} << 40, uint64_t{1} << 40, 1, 256},
       "[gc] paged track walk is incomplete (modality=video.h264): visited 4 pages / 2 leaf entries, but the index "
       "declares page_count=1099511627776 total_items=1099511627776. Aborting before delete - sweeping now would "
       "treat the unvisited leaves' Objects as orphans and delete live data."},
      {"the largest counts declared", {root.child_address, UINT64_MAX, UINT64_MAX, 1, 256},
       "[gc] paged track walk is incomplete (modality=video.h264): visited 4 pages / 2 leaf entries, but the index "
       "declares page_count=18446744073709551615 total_items=18446744073709551615. Aborting before delete - "
       "sweeping now would treat the unvisited leaves' Objects as orphans and delete live data."},
  };
  for (const Case& c : cases) {
    // The stored pages survive the reset, but marks from the previous case do not, so the marks
    // checked below can only come from this case's walk.
    run.reset();
    auto walked = walk(c.reference);
    // An empty `abort` stands for a walk that must succeed; otherwise the text has to match in
    // full, numbers included.
    if (c.abort.empty()) {
      ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    } else {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
    }
    // An incomplete walk still marked everything it reached.
    if (c.abort == incomplete) {
      // Just the case declaring 5 pages and 2 items has this exact text. The walk reached the
      // whole chain before finding the total short, so its four pages and both payloads are marked
      // although the result is an error.
      for (const IndexChild& page : {root, a, b, l}) EXPECT_TRUE(run.marked(page.child_address)) << c.name;
      EXPECT_TRUE(run.marked(hash_of("chain0")) && run.marked(hash_of("chain1"))) << c.name;
    }
  }
}

// Two roots share one subtree in a single run. The read counter shows what the memo saves, while
// the declared totals show that skipped pages are still added up.
TEST_F(GcPagedWalk, SharedSubtreeIsFetchedOncePerRun) {
  const IndexChild l1 = put(leaf(0, 2, "one"));
  const IndexChild l2 = put(leaf(20, 2, "two"));
  const IndexChild l3 = put(leaf(40, 2, "three"));
  // This subtree is 3 pages and 4 items: itself, l1 and l2. Those are the amounts the memo has to
  // contribute when the subtree is met again.
  const IndexChild shared = internal({l1, l2});
  const IndexChild first = internal({shared, l3});
  const IndexChild l4 = put(leaf(40, 3, "four"));
  const IndexChild second = internal({shared, l4});

  // Five pages are `first`, `shared`, l1, l2 and l3, with 2 + 2 + 2 = 6 items. Nothing is memoized
  // yet, so each page costs one read.
  ASSERT_TRUE(walk({first.child_address, 5, 6, 3, 256}).has_value());
  EXPECT_EQ(run.gets(), 5U);
  // The second tree is also 5 pages, with 2 + 2 + 3 = 7 items. Three of the pages come from the
  // memo, so reads go from 5 to 7.
  auto again = walk({second.child_address, 5, 7, 3, 256});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(run.gets(), 7U) << "only the second root and its own leaf";
  EXPECT_TRUE(run.marked(hash_of("four2")));
  // The totals still count the shared subtree.
  auto short_count = walk({second.child_address, 4, 7, 3, 256});
  // The tree is 1 + 3 + 1 = 5 pages, one more than the 4 declared. If the memoized subtree counted
  // for nothing, the mismatch would look quite different and correct trees that share pages would
  // be refused.
  ASSERT_FALSE(short_count.has_value());
  // A memoized subtree reached deeper than the declared height allows is
  // refused without being read: third -> z -> y -> shared -> leaves.
  const IndexChild y = internal({shared});
  const IndexChild z = internal({y});
  const IndexChild third = internal({z});
  // Taken before the walk because the earlier walks of this run have already added to the counter.
  const size_t before = run.gets();
  // The reference declares the true 6 pages and 4 items, so nothing but the depth can be refused:
  // `third` is at 0, z at 1, y at 2, `shared` at 3 and its leaves at 4, past the limit of 1 + 2.
  auto too_deep = walk({third.child_address, 6, 4, 1, 256});
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().display(),
            "[gc] paged track tree exceeded declared tree_height=1 +2 safety margin at depth 4 (modality=video.h264); "
            "aborting before delete");
  // The three reads are `third`, z and y. `shared` itself lies within the limit, so refusing it
  // unread takes knowledge of how deep its subtree goes as well as its counts.
  EXPECT_EQ(run.gets() - before, 3U);

  // Leaves whose Fragments needed their ItemManifest read are walked again.
  run.reset();
  // The hash "chunked0" names an ItemManifest that is not stored. That is recorded as a gap and
  // does not end the walk, which is why both walks below succeed.
  const IndexChild chunked = put(leaf(0, 1, "chunked", true));
  const IndexChild root_a = internal({chunked, l3});
  const IndexChild root_b = internal({chunked, l4});
  // Three pages, with 1 item in the chunked leaf and 2 in l3.
  ASSERT_TRUE(walk({root_a.child_address, 3, 3, 2, 256}).has_value());
  const size_t gets = run.gets();
  ASSERT_TRUE(walk({root_b.child_address, 3, 4, 2, 256}).has_value());
  EXPECT_EQ(run.gets(), gets + 4) << "root, chunked leaf, its ItemManifest (missing) and the new leaf";
  // One gap per walk. Had the chunked leaf been answered from the memo, the second walk would have
  // made two reads fewer and left one gap in total.
  EXPECT_EQ(run.state.closure_gaps.size(), 2U);
}

// Over a local-directory store, whose reads hash the bytes as they come
// in: a page stored under another page's address is still refused, and the
// walk of the intact tree marks everything it names.
TEST(GcPagedWalkOnDisk, SubstitutedPageIsRefused) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and is not
  // const.
  std::string dir = (std::filesystem::temp_directory_path() / "kelvora-gc-walk-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::shared_ptr<FsConnector> fs = FsConnector::open_root(dir).value();
  const Multihash timeline = hash_of("timeline");
  const ModalityTag tag = ModalityTag::parse(kVideo).value();
  const ResolvedTrackEntry entry =
      ResolvedTrackEntry::create(RegistryView{}, std::string(kVideo), hash_of("track"), timeline, "continuous", {0, 1})
          .value();
  // The page objects are kept after storing because the first one's encoding is used later as the
  // wrong content for the second address.
  const IndexPage first = leaf(0, 2, "first");
  const IndexPage second = leaf(20, 2, "second");
  const IndexChild a = test::put_index_page(*fs, timeline, tag, first);
  const IndexChild b = test::put_index_page(*fs, timeline, tag, second);
  const PagedReference reference = test::put_two_level_tree(*fs, timeline, tag, {a, b});
  // The path is derived from b's address and not from what lies there, so writing to it leaves the
  // parent page and its reference untouched.
  const std::string b_path = ObjectKey::track_index_page(timeline, tag, b.child_address).to_path();
  struct Case {
    std::string name;
    // Bytes stored under b's address first, when set.
    std::optional<std::vector<uint8_t>> at_b;
    std::string abort;
  };
  // The intact tree has to come first: the second case overwrites b's file and nothing puts it
  // back. The replacement bytes are a valid leaf page, so decoding alone would accept them and the
  // hash is what gives them away.
  const Case cases[] = {
      {"the intact tree", std::nullopt, ""},
      {"the first leaf's bytes under the second's address", first.encode().value(),
       "Track bytes hash to " + a.child_address.to_base32() + " but the Manifest entry addressed " +
           b.child_address.to_base32()},
  };
  for (const Case& c : cases) {
    if (c.at_b) test::put_raw(*fs, b_path, *c.at_b);
    // A new run for each case keeps the memo of the intact walk from answering for the damaged
    // leaf without reading it.
    test::MarkRun run(fs);
    auto walked = gc::walk_paged_index(run.walk(), gc::TrackContext{entry, tag}, reference);
    if (c.abort.empty()) {
      ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
      // Two payloads from each leaf show that the walk went through both children of the root.
      for (const char* payload : {"first0", "first1", "second0", "second1"}) {
        EXPECT_TRUE(run.marked(hash_of(payload))) << c.name << ": " << payload;
      }
    } else {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// Scalar B-tree walks over a small tree from the real builder, plus hand-made pages for shapes the
// builder does not produce. As in the paged fixture, `entry` uses `timeline` and must be declared
// after it.
class GcScalarBTreeWalk : public ::testing::Test {
 protected:
  test::MarkRun run;
  const Multihash timeline = hash_of("timeline");
  static constexpr std::string_view kScalar = "scalar.i64.field=x";
  const ModalityTag tag = ModalityTag::parse(kScalar).value();
  const ResolvedTrackEntry entry =
      ResolvedTrackEntry::create(RegistryView{}, std::string(kScalar), hash_of("track"), timeline, "event", {0, 100})
          .value();

  // The value is written as a CBOR head of major type 0, an unsigned integer; v = 1 becomes the
  // single byte 0x01. The bucket is a bare hash with no object behind it.
  static ScalarBucketEntry int_entry(uint64_t v) {
    std::vector<uint8_t> value;
    cbor::append_head(value, 0, v);
    return ScalarBucketEntry{Bytes::copy_from(ByteView(value)), v, v + 1, hash_of("bucket" + std::to_string(v)),
                             std::nullopt, std::nullopt};
  }
  // A tree over values 1 to 5 with fan-outs of 2, its pages stored.
  scalar_btree::BuiltTree tree() {
    // Five entries at two per page need three leaves, two pages above them and a root: 3 + 2 + 1 =
    // 6 pages on 3 levels. The case table is written for this shape.
    std::vector<ScalarBucketEntry> entries;
    for (uint64_t v = 1; v <= 5; ++v) entries.push_back(int_entry(v));
    scalar_btree::BuiltTree built = scalar_btree::build(kBTreeInt64Algorithm, 2, 2, std::move(entries)).value();
    // The builder returns pages in memory with their addresses; a walk can find them only once
    // they are stored under the index page key.
    for (const scalar_btree::BuiltPage& p : built.pages) {
      run.put(ObjectKey::track_index_page(timeline, tag, p.address), p.bytes);
    }
    return built;
  }
  // The key is the hash of the encoded page, so pages stored this way pass the address check and a
  // refusal has to come from their content or the reference.
  Multihash put_page(const ScalarBTreePage& page) {
    const std::vector<uint8_t> bytes = ScalarBTreePage::to_canonical_cbor(page).value();
    return run.put(ObjectKey::track_index_page(timeline, tag, Multihash::hash_bytes(bytes)), bytes);
  }
  gc::GcResult walk(const ScalarBTreeReference& reference) {
    return gc::walk_scalar_btree(run.walk(), gc::TrackContext{entry, tag}, reference);
  }
};

TEST_F(GcScalarBTreeWalk, TextsOfEveryRefusal) {
  const scalar_btree::BuiltTree built = tree();
  const ScalarBTreeReference ref = built.reference;
  // The cases below hard-code 6 pages, 5 entries and height 3. These checks stop the test here if
  // the builder ever gives another shape, before the cases fail in confusing ways.
  ASSERT_EQ(ref.page_count, 6U);
  ASSERT_EQ(ref.tree_height, 3U);
  // An internal page naming one leaf twice.
  const Multihash first_leaf = built.pages.front().address;
  // Two distinct eight-byte keys, 1 and 2 in the last byte, keep the two rows apart and in order
  // while both name the same leaf.
  std::vector<uint8_t> key1(8, 0);
  std::vector<uint8_t> key2(8, 0);
  key1[7] = 1;
  key2[7] = 2;
  // The closing 1 is the page's level. Leaves are level 0, so a reference to this root has to
  // declare height 2 to get as far as the repeated child.
  const ScalarBTreePage twice{
      std::vector<ScalarBTreeInternalEntry>{{Bytes::copy_from(ByteView(key1)), Bytes::copy_from(ByteView(key1)), first_leaf},
                                            {Bytes::copy_from(ByteView(key2)), Bytes::copy_from(ByteView(key2)), first_leaf}},
      std::string(kBTreeInt64Algorithm), 1};
  const Multihash twice_root = put_page(twice);
  // A page stored under another page's address.
  const Multihash substituted = built.pages[1].address;

  // `gets` is the number of reads the walk may make before it ends, which pins down how early each
  // refusal happens.
  struct Case {
    std::string name;
    ScalarBTreeReference reference;
    std::string abort;
    size_t gets;
  };
  // A zero count is refused before any read. The repeated leaf ends the walk after the root and
  // its first visit, 2 reads; page_count 3 ends it before the fourth page is read. Height 4
  // expects the root at level 3 but finds 2, after 1 read. Totals that are merely too high show up
  // once the six pages have been read.
  const Case cases[] = {
      {"the built tree", ref, "", 6},
      {"zero pages", {ref.root, 0, 5, 3}, "[gc] scalar B-tree reference contains a zero count", 0},
      {"zero height", {ref.root, 6, 5, 0}, "[gc] scalar B-tree reference contains a zero count", 0},
      {"a repeated page", {twice_root, 3, 4, 2}, "[gc] scalar B-tree repeats a page address", 2},
      {"a fourth page under page_count 3", {ref.root, 3, 5, 3}, "[gc] scalar B-tree exceeds its declared page_count",
       3},
      {"a level other than expected", {ref.root, 6, 5, 4}, "[gc] scalar B-tree page level 2 does not match expected 3",
       1},
      {"one entry more declared", {ref.root, 6, 6, 3},
       "[gc] scalar B-tree walk is incomplete: visited 6 pages / 5 entries, declared 6 / 6", 6},
      {"one page more declared", {ref.root, 7, 5, 3},
       "[gc] scalar B-tree walk is incomplete: visited 6 pages / 5 entries, declared 7 / 5", 6},
      {"substituted page", {substituted, 1, 2, 1},
       "[gc] scalar B-tree page " + substituted.to_base32() + " failed hash verification", 1},
  };
  // The replacement is a well-formed B-tree page, so the refusal cannot come from decoding.
  const std::vector<uint8_t> other = ScalarBTreePage::to_canonical_cbor(twice).value();
  for (const Case& c : cases) {
    run.reset();
    // The built tree contains this page and the reset does not bring its bytes back, so this case
    // has to stay last in the table.
    if (c.name == "substituted page") run.put(ObjectKey::track_index_page(timeline, tag, substituted).to_path(), other);
    // The difference covers this walk alone, whatever the counter held before.
    const size_t before = run.gets();
    auto walked = walk(c.reference);
    EXPECT_EQ(run.gets() - before, c.gets) << c.name;
    if (c.abort.empty()) {
      ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
      // The buckets are marked from the leaf entries alone: the six reads allowed for this case
      // are used up by the six pages.
      for (uint64_t v = 1; v <= 5; ++v) EXPECT_TRUE(run.marked(hash_of("bucket" + std::to_string(v)))) << c.name;
      for (const scalar_btree::BuiltPage& p : built.pages) EXPECT_TRUE(run.marked(p.address)) << c.name;
    } else {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
    }
  }
}

// A dataset with one categorical field, "label", holding a single sample at anchor 20. That append
// makes the cold Track over which the tests publish hot overlays.
class GcHotOverlay : public test::DatasetFixture {
 protected:
  void SetUp() override {
    create(test::schema_of({test::scalar_field("label", ScalarType::Categorical, false)}),
           test::Nonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3});
    Sample s;
    s.anchor = 20;
    s.fields.emplace("label", SampleValue::Scalar{ScalarValue::categorical("cold")});
    auto appended = ds->append({s});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  // Checks the overlay "label" is bound to in the handle's current Manifest.
  gc::GcResult check(test::MarkRun& run, std::optional<std::vector<uint8_t>> overlay_bytes = std::nullopt) {
    // Does the caller's part by hand: take the active binding, read its Track and decode it, then
    // hand both the bytes and the decoded references to the check. "label" must be bound to an
    // overlay by now, since the overlay reference is dereferenced at the end.
    const std::shared_ptr<const Manifest> manifest = ds->load_current_manifest().value().manifest;
    const TrackEntry binding = test::active_binding(*manifest, "label");
    const ResolvedTrackEntry resolved = ResolvedTrackEntry::from_entry(manifest->registry, binding).value();
    const ModalityTag t = tag("label");
    const Bytes bytes =
        store->inner()->get(ObjectKey::track(binding.timeline, t, binding.address).to_path(), std::nullopt)->bytes;
    // The stored bytes are decoded here even when other bytes were passed in, so `overlay_bytes`
    // changes what the check hashes but not the base and shard it is told about.
    const Track track = Track::decode_verified(resolved, bytes.view()).value();
    const std::vector<uint8_t> given = overlay_bytes.value_or(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // A default MarkRun reads from a memory store of its own; the dataset's objects are in the
    // fixture's store, so the connector has to be replaced.
    run.connector = store->inner();
    return gc::check_hot_overlay(run.walk(), manifest, gc::TrackContext{resolved, t}, given,
                                 *track.object_index.get<ObjectIndex::HotOverlay>());
  }
};

TEST_F(GcHotOverlay, BaseAndShardAreCheckedThenMarked) {
  // Has to be taken before overlay() runs, because afterwards the active entry of "label" is the
  // overlay and no longer the cold Track.
  const TrackEntry cold = active_entry("label");
  overlay("label", {{30, "hot"}});
  const Track overlay_track = *test::field_track(*ds, "label");
  const ObjectIndex::HotOverlay refs = *overlay_track.object_index.get<ObjectIndex::HotOverlay>();
  {
    test::MarkRun run;
    auto checked = check(run);
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    EXPECT_TRUE(run.marked(cold.address));
    EXPECT_TRUE(run.marked(refs.hot_shard));
  }
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string abort;
    bool other_overlay_bytes = false;
  };
  // The paths and original bytes are collected while the dataset is intact; the damage below
  // overwrites the objects and also changes the Manifest.
  const std::string shard_path = ObjectKey::hot_shard(ds->view()->timeline, tag("label"), refs.hot_shard).to_path();
  const std::string base_path = ObjectKey::track(ds->view()->timeline, tag("label"), cold.address).to_path();
  const Bytes shard_bytes = store->inner()->get(shard_path, std::nullopt)->bytes;
  const Bytes base_bytes = store->inner()->get(base_path, std::nullopt)->bytes;
  const std::vector<uint8_t> junk = {1, 2, 3};
  // Writes both objects back, whichever was damaged. It does not undo install(), so the case that
  // changes the Manifest must stay last.
  const auto restore = [&] {
    test::put_raw(*store->inner(), shard_path, shard_bytes.view());
    test::put_raw(*store->inner(), base_path, base_bytes.view());
  };
  // The first case hands over the cold Track's bytes, which are a valid Track with a different
  // hash. The last leaves the stored bytes alone and empties the lineage: the base can still be
  // read, but the Manifest no longer lists it.
  const Case cases[] = {
      {"overlay bytes of another Track", [] {}, "hot overlay Track content hash mismatch", true},
      {"base substituted", [&] { test::put_raw(*store->inner(), base_path, junk); }, "hot overlay base hash mismatch"},
      {"shard substituted", [&] { test::put_raw(*store->inner(), shard_path, junk); },
       "typed hot shard hash mismatch"},
      {"base not retained", [&] { install([](Manifest& m) { m.tracks.as_lineage()->lineage.clear(); }); },
       "hot overlay cold base is not retained by the Manifest"},
  };
  for (const Case& c : cases) {
    c.damage();
    test::MarkRun run;
    auto checked = check(run, c.other_overlay_bytes ? std::optional(std::vector<uint8_t>(base_bytes.begin(), base_bytes.end()))
                                                    : std::nullopt);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().display(), c.abort) << c.name;
    restore();
  }
}

TEST_F(GcHotOverlay, OverlayOverAnOverlayIsRefused) {
  overlay("label", {{30, "hot"}});
  // The first overlay is the active binding by now, so the second is laid over it. The check
  // accepts one overlay over a cold Track but not a chain of them.
  overlay("label", {{31, "hotter"}});
  test::MarkRun run;
  auto checked = check(run);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().display(), "hot overlay requires a cold scalar base, not another overlay");
}

// Takes the KeyedTrack as an argument instead of reading it from the store, so that a test can
// exchange the published inline indexes for paged ones. The entry still comes from the head
// Manifest.
class GcVideoItemTrack : public test::VideoItemPublishFixture {
 protected:
  gc::GcResult walk(test::MarkRun& run, const KeyedTrack& keyed) {
    const Manifest m = head();
    const ResolvedTrackEntry entry = ResolvedTrackEntry::from_entry(m.registry, test::active_binding(m, "clips")).value();
    const ModalityTag t = clips_tag();
    run.connector = store->inner();
    return gc::walk_video_item_track(run.walk(), gc::TrackContext{entry, t}, keyed);
  }
};

TEST_F(GcVideoItemTrack, PagedIndexesAreWalkedAndTheirPagesChecked) {
  // The items cover 0 to 1000 and 2000 to 3000, which is where the time page's bounds of 0 and
  // 3000 come from.
  const PublishedVideoItem a = published(request(key("a"), 0, 1000, 1));
  const PublishedVideoItem b = published(request(key("b"), 2000, 1000, 3));
  const KeyedTrack track = clips_track(*ds);
  // std::get throws unless the time index is inline, so this relies on two items being few enough
  // for the publisher to keep it that way.
  const auto& time_entries = std::get<std::vector<VideoItemEntry>>(track.time_index);
  std::vector<VideoItemKeyEntry> key_entries;
  // The key page is made from the same entries as the time page, so both indexes name the same two
  // items and the same durations.
  for (const VideoItemEntry& e : time_entries) {
    key_entries.push_back(VideoItemKeyEntry{e.item_key, e.t_start, e.duration, e.item_address});
  }
  const Multihash key_page = put_key_page(VideoItemKeyPage::leaf(key_entries));
  const Multihash time_page = put_time_page(IndexPage{time_entries, std::string(clips_tag().text()), 0, 3000});
  const std::string key_path = ObjectKey::video_item_key_index(timeline(), clips_tag(), key_page).to_path();

  KeyedTrack paged = track;
  paged.time_index = PagedReference{time_page, 1, 2, 1, 256};
  paged.key_index = PagedReference{key_page, 1, 2, 1, 256};
  // Differs from `paged` in one number, 3 items where the page holds 2, so the refusal must come
  // from the key index's count.
  KeyedTrack short_key = paged;
  short_key.key_index = PagedReference{key_page, 1, 3, 1, 256};
  struct Case {
    std::string name;
    KeyedTrack track;
    bool substitute_key_page;
    std::string abort;
  };
  // The substituted page has an empty `abort` but is not expected to pass; the loop recognizes it
  // by its flag and builds the expected error there.
  const Case cases[] = {
      {"inline indexes", track, false, ""},
      {"paged indexes", paged, false, ""},
      {"key index declaring one item more", short_key, false,
       "[gc] VideoItem key index walk is incomplete: visited 1 pages / 2 items, declared page_count=1 total_items=3"},
      {"substituted key page", paged, true, ""},
  };
  const Bytes key_bytes = store->inner()->get(key_path, std::nullopt)->bytes;
  // A valid key page with one of the two entries. It would decode, and walking it would quietly
  // drop an item.
  const std::vector<uint8_t> other = VideoItemKeyPage::leaf({key_entries[0]}).encode().value();
  for (const Case& c : cases) {
    test::MarkRun run;
    if (c.substitute_key_page) test::put_raw(*store->inner(), key_path, other);
    auto walked = walk(run, c.track);
    // Put back right after the walk and before any assertion or `continue`, so the damage never
    // reaches the next case. For undamaged cases it rewrites the same bytes.
    test::put_raw(*store->inner(), key_path, key_bytes.view());
    if (c.substitute_key_page) {
      // The key page is checked against its address like the time pages.
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(),
                TrackResolutionError::address(key_page.to_base32(), Multihash::hash_bytes(other).to_base32()).display())
          << c.name;
      continue;
    }
    if (!c.abort.empty()) {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    EXPECT_TRUE(run.marked(a.item) && run.marked(b.item)) << c.name;
    // The init object is named inside the VideoItems and not in either index, so this mark shows
    // that the walk went on into the items.
    EXPECT_TRUE(run.marked(Multihash::hash_bytes(init_bytes()))) << c.name;
  }
}

// A page of the time index read back as other bytes ends the walk naming
// both addresses, as a key page does.
TEST_F(GcVideoItemTrack, TimePageReadAsOtherBytesEndsTheWalk) {
  published(request(key("a"), 0, 1000, 1));
  KeyedTrack paged = clips_track(*ds);
  const auto& entries = std::get<std::vector<VideoItemEntry>>(paged.time_index);
  const Multihash time_page = put_time_page(IndexPage{entries, std::string(clips_tag().text()), 0, 1000});
  // The key index stays inline and intact, which leaves the time page as the one damaged object.
  paged.time_index = PagedReference{time_page, 1, 1, 1, 256};
  const std::vector<uint8_t> other = {1, 2, 3};
  // Three bytes that are no index page. The expected error still speaks of hashes, so the address
  // is checked before the page is decoded.
  test::put_raw(*store->inner(), ObjectKey::track_index_page(timeline(), clips_tag(), time_page).to_path(), other);
  test::MarkRun run;
  auto walked = walk(run, paged);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(), "Track bytes hash to " + Multihash::hash_bytes(other).to_base32() +
                                          " but the Manifest entry addressed " + time_page.to_base32());
}

class GcGeometryTrack : public test::DatasetFixture {
 protected:
  void SetUp() override {
    create(test::schema_of({SchemaField{"pts", false, FieldKind::Geometry{GeometryFamily::Point}},
                            SchemaField{"mesh", false, FieldKind::Geometry{GeometryFamily::Mesh}}}),
           test::Nonce{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5});
  }
  // The decoded geometry Track of `field` and its resolved entry.
  std::pair<GeometryTrack, ResolvedTrackEntry> geometry_track(std::string_view field) {
    // The Track is decoded with the entry resolved from the same Manifest; both are returned
    // because the walk needs the entry in its context and the test changes the decoded Track.
    const Manifest m = head();
    const TrackEntry binding = test::active_binding(m, field);
    const ResolvedTrackEntry resolved = ResolvedTrackEntry::from_entry(m.registry, binding).value();
    const Bytes bytes =
        store->inner()->get(ObjectKey::track(binding.timeline, tag(field), binding.address).to_path(), std::nullopt)->bytes;
    return {track::decode_geometry(resolved, bytes.view()).value(), resolved};
  }
};

TEST_F(GcGeometryTrack, EachFamilyMarksItsItemsObjects) {
  std::vector<uint8_t> records;
  // The first values are 0, 9000, 18000 and 27000, which fit in 16 bits and set the four points
  // well apart.
  for (uint16_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> r = test::point_record(static_cast<uint16_t>(i * 9000), 100, 200, i);
    records.insert(records.end(), r.begin(), r.end());
  }
  const Multihash points = geometry::publish_geometry_cells(*ds, "pts", 5, {0, 0, 0}, {0.01, 0.01, 0.01}, "m", 2,
                                                            ByteView(records))
                               .value();
  // Thirty bytes: three records of 6 bytes, then 12 bytes. Setting bytes 22 and 26 makes that tail
  // read 0, 1, 2 as little-endian 32-bit numbers, one triangle over the three vertices.
  std::vector<uint8_t> mesh_bytes(6 * 3 + 12, 0);
  mesh_bytes[6 * 3 + 4] = 1;
  mesh_bytes[6 * 3 + 8] = 2;
  const Multihash mesh =
      geometry::publish_geometry_mesh(*ds, "mesh", 6, {0, 0, 0}, {0.01, 0.01, 0.01}, "m",
                                      {MeshLevelInput{1, 3, 1, Bytes(std::move(mesh_bytes))}})
          .value();
  for (const auto& [field, item] : {std::pair{"pts", points}, std::pair{"mesh", mesh}}) {
    auto [geometry, resolved] = geometry_track(field);
    test::MarkRun run;
    run.connector = store->inner();
    const ModalityTag t = tag(field);
    auto walked = gc::walk_geometry_track(run.walk(), gc::TrackContext{resolved, t}, geometry);
    ASSERT_TRUE(walked.has_value()) << field << ": " << walked.error().display();
    // Decoded apart from the walk to get the list of objects the item refers to, which the marks
    // are then compared with.
    const GeometryIndex index = GeometryIndex::decode(store->inner(), item, geometry.items[0].index_length).value();
    EXPECT_TRUE(run.marked(item)) << field;
    // Without this an empty list would let the loop below pass while checking nothing.
    EXPECT_FALSE(index.visited.empty());
    for (const Multihash& m : index.visited) EXPECT_TRUE(run.marked(m)) << field;
  }

  // A mesh Item listed by the point Track.
  auto [point_track, point_entry] = geometry_track("pts");
  auto [mesh_track, mesh_entry] = geometry_track("mesh");
  // The entry and tag stay those of "pts" and the item itself is intact, so the family it declares
  // is the one thing that disagrees.
  point_track.items = mesh_track.items;
  test::MarkRun run;
  run.connector = store->inner();
  const ModalityTag t = tag("pts");
  auto walked = gc::walk_geometry_track(run.walk(), gc::TrackContext{point_entry, t}, point_track);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(), "geometry family/modality mismatch");
}

}  // namespace gc_index_test
}  // namespace kelvora
