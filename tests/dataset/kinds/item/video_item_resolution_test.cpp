/*
 * Checks how a VideoItem Track is resolved, by time anchor and by item key, when its two outer
 * indexes sit inline and when they are split into pages. The fixture writes objects straight into
 * the in-memory connector, binds a KeyedTrack through a manifest and opens a Dataset on the
 * recording wrapper around that connector. The tests pass the manifest address to video_item_track
 * and hand the resolved entry and track to the index walks. Because setup goes past the wrapper
 * and reads go through it, page fetches can be counted, which tells a cached page from one read
 * again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/pager/video_item.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/video_item_fixture.h"

namespace kelvora {
namespace video_item_resolution_test {

using test::hash_of;
using test::keyed;

// Protocol errors give their bare text, without what display() adds, so a test can compare the
// whole message exactly. Other kinds fall back to display(), which keeps a wrong error kind
// readable in the failure output.
std::string text(const DatasetError& e) {
  if (const auto* p = e.get<DatasetError::Protocol>()) return p->text();
  return e.display();
}

ItemKey key(std::string_view s) { return ItemKey(s.begin(), s.end()); }

// A key of `length` bytes that sorts by `n`.
ItemKey numbered_key(uint32_t n) {
  // The first four bytes hold n with the high byte first, so byte order equals numeric order: 1234
  // becomes 00 00 04 d2. The padding to 200 bytes makes 5000 entries carry 1,000,000 bytes of
  // keys, and paged_track expects both indexes of that size to be paged.
  ItemKey k(200, 'k');
  for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return k;
}

class VideoItemResolution : public ::testing::Test {
 public:
  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  Multihash timeline = hash_of("timeline");
  std::string modality = video_item::modality_for_codec("h264");
  // Members are initialised in declaration order, so modality has to stay above tag.
  ModalityTag tag = ModalityTag::parse(modality).value();
  Multihash item = hash_of("placeholder");  // one stored VideoItem of duration 10 that every entry names

  // The address is the hash of the encoded bytes, so the placeholder can be replaced only after
  // encoding. The duration of 10 matches the entries the tests build.
  VideoItemResolution() {
    const VideoItem object{modality, 10, hash_of("init"), std::vector<FragmentEntry>{}};
    const auto bytes = object.encode().value();
    item = Multihash::hash_bytes(bytes);
    put(ObjectKey::video_item(timeline, tag, item).to_path(), bytes);
  }

  // ASSERT_TRUE needs a function that returns void, and a failure leaves just this helper: the
  // calling test runs on, marked as failed.
  void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Key pages and time pages live under different paths, so a wrong flag would store pages where
  // the walk does not look.
  void put_pages(const std::vector<pager::PageBody>& pages, bool key_tree) {
    for (const auto& p : pages) {
      put(key_tree ? ObjectKey::video_item_key_index(timeline, tag, p.address).to_path()
                   : ObjectKey::track_index_page(timeline, tag, p.address).to_path(),
          p.bytes);
    }
  }
  // Stores one hand-built page and returns its address for a parent page or a PagedReference to
  // name. Children therefore have to be written before their parents.
  Multihash put_key_page(const VideoItemKeyPage& page) {
    const auto bytes = page.encode().value();
    const Multihash a = Multihash::hash_bytes(bytes);
    put(ObjectKey::video_item_key_index(timeline, tag, a).to_path(), bytes);
    return a;
  }
  // A handle whose Manifest binds field "clips" to `track`.
  std::pair<std::unique_ptr<Dataset>, Multihash> handle(KeyedTrack track) {
    // The manifest goes into the inner store, while the Dataset reads through the recorder. The
    // returned address is what the fetch functions take to find the Track.
    const auto [manifest, address] = test::put_video_item_manifest(*store->inner(), timeline, modality, track);
    return {test::handle_on(store, Schema{}, timeline, manifest), address};
  }
  // Item n covers [1000 + 20n, 1010 + 20n), which leaves a gap of 10 before the next one. Item
  // 4999, for example, runs from 100980 up to 100990.
  std::vector<VideoItemEntry> items(uint32_t count) {
    std::vector<VideoItemEntry> out;
    for (uint32_t n = 0; n < count; ++n)
      out.push_back(VideoItemEntry{numbered_key(n), 1000 + uint64_t{n} * 20, 10, item});
    return out;
  }
  // A Track over `entries` with both indexes paged.
  KeyedTrack paged_track(const std::vector<VideoItemEntry>& by_time, const std::vector<VideoItemEntry>& by_key) {
    // The time index and the key index come from separate lists so that a test can make them
    // disagree on purpose. Both lists must be non-empty and sorted, since front() and back()
    // supply the coverage.
    auto time = pager::build_video_item_time_index(modality, by_time.front().t_start, by_time, 256).value();
    auto keys = pager::build_video_item_key_index(keyed(by_key), by_key.front().t_start, 256).value();
    // An inline index here would let the page walk tests pass without reading a page.
    EXPECT_TRUE(std::holds_alternative<PagedReference>(time.index));
    EXPECT_TRUE(std::holds_alternative<PagedReference>(keys.index));
    put_pages(time.pages, false);
    put_pages(keys.pages, true);
    return KeyedTrack{modality,   timeline,  by_time.front().t_start, by_time.back().t_start + by_time.back().duration,
                      time.index, keys.index};
  }
  size_t key_reads() const {
    return store->count("get", timeline.to_base32() + "/" + modality + "/video-item-key-index/");
  }
};

TEST_F(VideoItemResolution, InlineAnchorsAndKeys) {
  const std::vector<VideoItemEntry> entries = {
      {key("a"), 100, 10, item}, {key("b"), 120, 10, item}, {key("c"), 130, 10, item}};
  // The declared end of 140 is the last start, 130, plus its duration of 10.
  auto [ds, address] = handle(KeyedTrack{modality, timeline, 100, 140, entries, keyed(entries)});
  const auto track = fetch::video_item_track(*ds, address, tag).value();
  struct Case {
    uint64_t anchor;
    std::optional<std::string> key;
  };
  // Intervals are half-open: item a covers 100 to 109, and 110 already lies in the gap before 120.
  // Item b ends at 130, exactly where c begins, so 130 belongs to c.
  const std::vector<Case> cases = {{99, std::nullopt}, {100, "a"}, {109, "a"}, {110, std::nullopt},
                                   {120, "b"},         {130, "c"}, {139, "c"}, {140, std::nullopt}};
  for (const Case& c : cases) {
    // A gap is a successful result holding an empty optional, so value() must not fail for anchors
    // that hit nothing.
    const auto found = fetch::walk_video_time_index(*ds, track.entry, *track.track, c.anchor).value();
    EXPECT_EQ(found.has_value(), c.key.has_value()) << c.anchor;
    if (found && c.key) {
      EXPECT_EQ(found->item_key, key(*c.key)) << c.anchor;
    }
  }
  const auto loaded = fetch::video_item_by_key(*ds, address, tag, key("b")).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->entry.t_start, 120u);
  EXPECT_EQ(loaded->item->duration, 10u);
  // "ab" sorts between "a" and "b", so a lookup that settled for the nearest key would be caught
  // here.
  EXPECT_FALSE(fetch::video_item_by_key(*ds, address, tag, key("ab")).value().has_value());

  const ModalityTag other = ModalityTag::parse(video_item::modality_for_codec("vp9")).value();
  auto wrong = fetch::video_item_track(*ds, address, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(text(wrong.error()), "VideoItem Track handle uses modality `" + modality + "`, caller addressed `" +
                                     std::string(other.text()) + "`");
}

TEST_F(VideoItemResolution, PagedWalksFindItemsAndGaps) {
  const auto entries = items(5000);
  auto [ds, address] = handle(paged_track(entries, entries));
  const auto track = fetch::video_item_track(*ds, address, tag).value();
  // First, middle and last item, so the walk also descends along both edges of the tree.
  for (uint32_t n : {0u, 1234u, 4999u}) {
    const auto& e = entries[n];
    const auto by_key = fetch::walk_video_key_index(*ds, track.entry, *track.track, e.item_key).value();
    ASSERT_TRUE(by_key.has_value()) << n;
    EXPECT_EQ(*by_key, e);
    EXPECT_EQ(fetch::walk_video_time_index(*ds, track.entry, *track.track, e.t_start).value(), e) << n;
    // With a duration of 10, start + 9 is the last instant inside the item and start + 10 the
    // first one in the gap.
    EXPECT_EQ(fetch::walk_video_time_index(*ds, track.entry, *track.track, e.t_start + 9).value(), e) << n;
    EXPECT_FALSE(fetch::walk_video_time_index(*ds, track.entry, *track.track, e.t_start + 10).value()) << n;
  }
  EXPECT_FALSE(fetch::walk_video_time_index(*ds, track.entry, *track.track, 999).value());
  // Absent keys: inside a child's range, between children, and outside all.
  ItemKey inside = entries[10].item_key;
  // A longer key sorts right after its own prefix, so this one falls between items 10 and 11.
  inside.push_back('x');
  for (const ItemKey& absent : {inside, key("\x01"), ItemKey(3, 0xff)}) {
    EXPECT_FALSE(fetch::walk_video_key_index(*ds, track.entry, *track.track, absent).value());
  }
  const auto loaded = fetch::video_item_by_key(*ds, address, tag, entries[77].item_key).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->entry, entries[77]);
  // Pages read once stay cached.
  const size_t before = key_reads();
  ASSERT_TRUE(fetch::walk_video_key_index(*ds, track.entry, *track.track, entries[77].item_key).value());
  EXPECT_EQ(key_reads(), before);
}

TEST_F(VideoItemResolution, PagedRefusals) {
  const auto entries = items(5000);
  // The key index maps item 7 to an item the time index knows under another key.
  auto by_key = entries;
  by_key[7].item_key = numbered_key(7);
  auto by_time = entries;
  by_time[7].item_key = numbered_key(7);
  // Changing the last byte from k to z keeps the key between items 6 and 8, so the time list stays
  // sorted and just the name of item 7 differs.
  by_time[7].item_key.back() = 'z';
  auto [ds, address] = handle(paged_track(by_time, by_key));
  // The key index leads to the item starting at 1140, but the time index has that item under the
  // key ending in z, and the error quotes that key.
  auto disagree = fetch::video_item_by_key(*ds, address, tag, numbered_key(7));
  ASSERT_FALSE(disagree);
  EXPECT_EQ(text(disagree.error()),
            "VideoItem outer indexes disagree for key " + video_item::key_text(by_time[7].item_key));

  KeyedTrack track = paged_track(entries, entries);
  struct Case {
    const char* name;
    KeyedTrack track;
    bool walk_keys;
    std::string error;
  };
  KeyedTrack wider = track;
  wider.t_max += 1;
  // Both indexes must declare one count for the Track to decode.
  const auto declare = [](KeyedTrack t, uint64_t total) {
    std::get<PagedReference>(t.time_index).total_items = total;
    if (auto* r = std::get_if<PagedReference>(&t.key_index)) r->total_items = total;
    return t;
  };
  KeyedTrack more = declare(track, 5001);
  // A leaf root under a declared height of 2, and an internal page at depth 1.
  const auto leaf = VideoItemKeyPage::leaf(keyed({entries[0], entries[1]}));
  const Multihash leaf_address = put_key_page(leaf);
  const Multihash middle =
      put_key_page(VideoItemKeyPage::internal({{entries[0].item_key, entries[1].item_key, 2, leaf_address}}));
  const Multihash top =
      put_key_page(VideoItemKeyPage::internal({{entries[0].item_key, entries[1].item_key, 2, middle}}));
  KeyedTrack leaf_root = track;
  leaf_root.key_index = PagedReference{leaf_address, 1, 2, 2, 1};
  // The total matches the two items the leaf holds, so the count check passes and the page's shape
  // is what gets refused.
  leaf_root = declare(leaf_root, 2);
  KeyedTrack deep = track;
  deep.key_index = PagedReference{top, 3, 2, 2, 1};
  // Under a height of 2 the level below the root must be leaves, but the walk from top arrives at
  // middle, which is internal.
  deep = declare(deep, 2);
  // A root of two children under a declared fanout of one.
  const Multihash right = put_key_page(VideoItemKeyPage::leaf(keyed({entries[2], entries[3]})));
  const Multihash two = put_key_page(VideoItemKeyPage::internal(
      {{entries[0].item_key, entries[1].item_key, 2, leaf_address},
       {entries[2].item_key, entries[3].item_key, 2, right}}));
  KeyedTrack too_wide = track;
  too_wide.key_index = PagedReference{two, 3, 4, 2, 1};
  // The two children hold 2 + 2 = 4 items, so the count agrees and the width alone is at fault.
  too_wide = declare(too_wide, 4);
  const std::vector<Case> cases = {
      {"time root coverage", wider, false,
       "VideoItem time root covers (" + std::to_string(track.t_min) + ", " + std::to_string(track.t_max) +
           ") but the Track declares (" + std::to_string(track.t_min) + ", " + std::to_string(wider.t_max) + ")"},
      {"key root total", more, true, "VideoItem key root describes 5000 items but the Track declares 5001"},
      {"leaf before the leaf level", leaf_root, true, "VideoItem key page is a leaf before the declared leaf level"},
      {"internal at the leaf level", deep, true, "VideoItem key page is internal at the declared leaf level"},
      {"wider than the fanout", too_wide, true, "VideoItem key page " + two.to_base32() + " exceeds fanout=1"},
  };
  for (const Case& c : cases) {
    auto [handle_of, at] = handle(c.track);
    const auto resolved = fetch::video_item_track(*handle_of, at, tag);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().display();
    const size_t before = key_reads();
    // Item 0 is present in every one of these trees, so an error comes from the tree's structure
    // and not from a missing key.
    auto r = c.walk_keys
                 ? fetch::walk_video_key_index(*handle_of, resolved->entry, *resolved->track, entries[0].item_key)
                 : fetch::walk_video_time_index(*handle_of, resolved->entry, *resolved->track, entries[0].t_start);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), c.error) << c.name;
    if (std::string(c.name) == "key root total") {
      // One fetch means the count was compared on the root page, before descending to a child.
      EXPECT_EQ(key_reads() - before, 1u);
    }
  }
}

TEST_F(VideoItemResolution, CachedPagesUnderAnotherModalityAreReadAgain) {
  const auto entries = items(5000);
  auto [ds, address] = handle(paged_track(entries, entries));
  const auto track = fetch::video_item_track(*ds, address, tag).value();
  // Fills the cache with the pages on the path to item 5 under the first modality.
  ASSERT_TRUE(fetch::walk_video_key_index(*ds, track.entry, *track.track, entries[5].item_key).value());

  // The same key pages (their bytes name no modality) reached through a
  // Track of another modality: the cached copies are not reused.
  const std::string vp9 = video_item::modality_for_codec("vp9");
  const ModalityTag vp9_tag = ModalityTag::parse(vp9).value();
  // Building from the same entries yields the same pages and addresses again, which is needed
  // because paged_track returns the Track without its page bodies.
  const auto keys = pager::build_video_item_key_index(keyed(entries), entries.front().t_start, 256).value();
  for (const auto& p : keys.pages)
    put(ObjectKey::video_item_key_index(timeline, vp9_tag, p.address).to_path(), p.bytes);
  // Entry and track both switch modality, while the index reference and its root address stay the
  // same. Only the modality can therefore keep the cached pages from matching.
  ResolvedTrackEntry other_entry = track.entry;
  other_entry.modality = vp9;
  other_entry.tag = vp9_tag;
  KeyedTrack other = *track.track;
  other.modality = vp9;
  const std::string vp9_pages = timeline.to_base32() + "/" + vp9 + "/video-item-key-index/";
  const size_t before = store->count("get", vp9_pages);
  const size_t same_before = key_reads();
  EXPECT_EQ(fetch::walk_video_key_index(*ds, other_entry, other, entries[5].item_key).value(), entries[5]);
  // A cold walk fetches one page per level, so the count equals the tree height. The unchanged
  // count under the first modality shows that nothing was read from there instead.
  EXPECT_EQ(store->count("get", vp9_pages) - before, std::get<PagedReference>(other.key_index).tree_height);
  EXPECT_EQ(key_reads(), same_before);
}

}  // namespace video_item_resolution_test
}  // namespace kelvora
