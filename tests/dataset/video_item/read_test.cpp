/*
 * Exercises the two ways to find a video item, by an anchor time and by its key, against a dataset
 * built by the fixture. The lookup tests publish three items, reopen the dataset and run one
 * shared set of checks, first with inline indexes and then with the same entries planted as paged
 * leaves. The remaining tests cover refusals: key length, field binding, a foreign Timeline, and
 * time and key indexes that contradict each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/video_item_publish_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace read_test {

class VideoItemLookup : public test::VideoItemPublishFixture {
 protected:
  // Items "a" at [100, 200), "b" at [200, 250) and "c" at [400, 500).
  void publish_three() {
    a = published(request(key("a"), 100, 100, 1));
    b = published(request(key("b"), 200, 50, 3));
    c = published(request(key("c"), 400, 100, 5));
  }
  // The keys the anchors find, and that the key lookups find each item
  // with its tuple.
  void check_lookups() {
    // An empty key means that no item covers the anchor, which is a successful answer and not an
    // error.
    struct AtCase {
      uint64_t anchor;
      std::optional<std::string> key;
    };
    // Each item covers a half-open range, so both edges are probed. "a" starts at 100 and lasts
    // 100, so 199 still finds it and 200 already belongs to "b". "b" ends at 200 + 50 = 250, which
    // opens a gap up to 399.
    const AtCase at_cases[] = {
        {99, std::nullopt},
        {100, "a"},
        {199, "a"},
        {200, "b"},
        {249, "b"},
        {250, std::nullopt},
        {399, std::nullopt},
        {400, "c"},
        {499, "c"},
        {500, std::nullopt},
        {std::numeric_limits<uint64_t>::max(), std::nullopt},
    };
    for (const AtCase& k : at_cases) {
      SCOPED_TRACE(k.anchor);
      const auto found = video_item_read::video_item_at(*ds, "clips", k.anchor);
      // The result has two layers: the outer one fails on an error, the inner optional is empty
      // when nothing covers the anchor.
      ASSERT_TRUE(found.has_value()) << found.error().display();
      ASSERT_EQ(found->has_value(), k.key.has_value());
      if (k.key) {
        EXPECT_EQ((*found)->item_key, key(*k.key));
      }
    }
    const std::string modality(clips_tag().text());
    const Multihash init = Multihash::hash_bytes(init_bytes());
    const VideoItemRecord expected[] = {
        {modality, key("a"), 100, 100, a.item, init},
        {modality, key("b"), 200, 50, b.item, init},
        {modality, key("c"), 400, 100, c.item, init},
    };
    for (const VideoItemRecord& e : expected) {
      const auto by_key = video_item_read::video_item_by_key(*ds, "clips", e.item_key);
      ASSERT_TRUE(by_key.has_value()) << by_key.error().display();
      EXPECT_EQ(*by_key, e);
      EXPECT_EQ(video_item_read::video_item_at(*ds, "clips", e.t_start).value(), e);
    }
    // "ab" sorts between "a" and "b", while 255 times 'z' sorts after "c" and has the greatest
    // legal length. Both must come back as absent, not as errors.
    EXPECT_EQ(video_item_read::video_item_by_key(*ds, "clips", key("ab")).value(), std::nullopt);
    EXPECT_EQ(video_item_read::video_item_by_key(*ds, "clips", ItemKey(255, 'z')).value(), std::nullopt);
  }

  // Placeholder hashes until publish_three assigns the real results. check_lookups reads the item
  // address of all three, so publish_three has to run first.
  PublishedVideoItem a{Multihash::hash_bytes({}), Multihash::hash_bytes({}), Multihash::hash_bytes({})};
  PublishedVideoItem b = a;
  PublishedVideoItem c = a;
};

TEST_F(VideoItemLookup, InlineIndexes) {
  publish_three();
  reopen();
  check_lookups();
}

TEST_F(VideoItemLookup, PagedIndexes) {
  publish_three();
  // The same three items behind one time leaf and one key leaf.
  KeyedTrack track = clips_track(*ds);
  // std::get throws unless the published track still holds its indexes inline, so this test relies
  // on three items being few enough for that.
  const auto times = std::get<std::vector<VideoItemEntry>>(track.time_index);
  const auto keys = std::get<std::vector<VideoItemKeyEntry>>(track.key_index);
  const Multihash time_root = put_time_page(pager::video_item_time_leaf(track.modality, times));
  const Multihash key_root = put_key_page(VideoItemKeyPage::leaf(keys));
  // One page, three items, a tree of height one and a fanout of 0, as the root is itself the leaf.
  track.time_index = PagedReference{time_root, 1, 3, 1, 0};
  track.key_index = PagedReference{key_root, 1, 3, 1, 0};
  plant(std::move(track));
  reopen();
  // Without this check the lookups could pass on inline indexes again and prove nothing about
  // pages.
  ASSERT_TRUE(std::holds_alternative<PagedReference>(clips_track(*ds).time_index));
  check_lookups();
}

// The field "nope" is not bound either, so getting the length error shows which check comes first,
// and the empty call list shows that the store was not touched.
TEST_F(VideoItemLookup, KeyLengthIsCheckedBeforeTheFieldIsResolved) {
  for (const ItemKey& k : {ItemKey{}, ItemKey(256, 'k')}) {
    store->clear();
    auto out = video_item_read::video_item_by_key(*ds, "nope", k);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "config: VideoItem item_key must contain 1..=255 bytes");
    EXPECT_TRUE(store->calls().empty());
  }
  // 255 bytes is the inclusive upper limit, so this key passes the length check and is merely
  // absent.
  EXPECT_EQ(video_item_read::video_item_by_key(*ds, "clips", ItemKey(255, 'k')).value(), std::nullopt);
}

TEST_F(VideoItemLookup, FieldResolutionRefusals) {
  struct Case {
    const char* field;
    std::string error;
  };
  const Case cases[] = {
      {"nope", "config: VideoItem field `nope` is not bound"},
      {"caption", "config: VideoItem field `caption` is not bound"},
      {"frames", "schema mismatch: field `frames` is not bound to a Continuous/VideoItem Track"},
  };
  for (const Case& k : cases) {
    auto at = video_item_read::video_item_at(*ds, k.field, 0);
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error().display(), k.error);
  }
  // A handle on another Timeline than the field's.
  const Multihash bound = timeline();
  // Hashing the bytes of the bound Timeline gives a well-formed address that differs from it.
  const Multihash other = Multihash::hash_bytes(ByteView(bound.as_bytes()));
  test::replace_timeline(*ds, other);
  auto at = video_item_read::video_item_at(*ds, "clips", 0);
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().display(), "protocol: VideoItem field `clips` belongs to Timeline " + bound.to_base32() +
                                      ", Dataset uses " + other.to_base32());
}

TEST_F(VideoItemLookup, TimeEntryWithoutKeyCounterpartIsAnError) {
  publish_three();
  KeyedTrack track = clips_track(*ds);
  auto keys = std::get<std::vector<VideoItemKeyEntry>>(track.key_index);
  // Entry 1 is "b", and "bb" still sorts between "a" and "c", so the leaf stays in order and only
  // the agreement with the time index is broken.
  keys[1].item_key = key("bb");  // the key index names "b" otherwise
  track.key_index = PagedReference{put_key_page(VideoItemKeyPage::leaf(keys)), 1, 3, 1, 0};
  plant(std::move(track));
  // 210 lies inside [200, 250), so the time index does find an entry; the lookup fails on the key
  // side and reports the start of the item, not the anchor.
  auto at = video_item_read::video_item_at(*ds, "clips", 210);
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().display(), "protocol: VideoItem at 200 has no key-index counterpart");
  auto by_key = video_item_read::video_item_by_key(*ds, "clips", key("bb"));
  ASSERT_FALSE(by_key.has_value());
  // The message prints the key as a list of bytes. 98 is 'b', so it names the key "b" and not the
  // requested "bb", which would be [98, 98].
  EXPECT_EQ(by_key.error().display(), "protocol: VideoItem outer indexes disagree for key [98]");
}

}  // namespace read_test
}  // namespace kelvora
