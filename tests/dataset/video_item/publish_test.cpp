/*
 * Publishes prepared VideoItems and checks what the store and the handle hold afterwards, for
 * accepted, refused and failed requests alike. The fixture tests publish through a handle on a
 * recording store, compare the logged calls, then read the item back through the key index, the
 * time index or a reopened handle. The failure and directory tests build their own store and
 * dataset. Paged and cache tests first plant a Track filled up to a size limit, so that one more
 * publish crosses it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "connector/verified_range.h"
#include "dataset/kinds/media/fragment_key.h"
#include "protocol/session/cache.h"
#include "support/forwarding_connector.h"
#include "support/test_bytes.h"
#include "support/video_item_publish_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace publish_test {

using test::init_segment::B;
// Lets a case put an item's end exactly on the last value a uint64_t holds, or one past it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The kind of each recorded put and flush, consecutive repeats folded;
// an object's Bao outboard counts with the payload it belongs to.
std::vector<std::string> write_kinds(const test::RecordingConnector& store) {
  // The log holds one string per call, the operation and its path separated by a blank. The
  // branches below sort the puts by path, and their order matters where a path could match more
  // than one.
  std::vector<std::string> out;
  for (const std::string& call : store.calls()) {
    std::string kind;
    // A flush has no path, so its entry ends right after the blank.
    if (call == "flush ") {
      kind = "flush";
    } else if (!call.starts_with("put ")) {
      // Reads are skipped without ending a run: a get between two index page puts still leaves one
      // folded entry.
      continue;
    } else if (call.find("bao-outboard/") != std::string::npos) {
      // Tested before the path segments below, so an outboard counts as payload whatever else its
      // path contains.
      kind = "payload";
    } else if (call.find("/video-item-key-index/") != std::string::npos) {
      kind = "key page";
    } else if (call.find("/index/") != std::string::npos) {
      kind = "index page";
    } else if (call.find("/init/") != std::string::npos) {
      kind = "init";
    } else if (call.find("/video-item/") != std::string::npos) {
      kind = "item";
    } else if (call.find("/track/") != std::string::npos) {
      kind = "track";
    } else if (call.starts_with("put manifests/")) {
      kind = "manifest";
    } else if (call.starts_with("put refs/")) {
      kind = "ref";
    } else {
      // Whatever matched nothing above counts as payload, so a put under an unfamiliar path still
      // shows up in the result.
      kind = "payload";
    }
    // Only neighbours are folded, so a kind may come back later: payload, payload, item, payload
    // gives payload, item, payload.
    if (out.empty() || out.back() != kind) out.push_back(kind);
  }
  return out;
}

using VideoItemPublish = test::VideoItemPublishFixture;

// Each case spoils one thing in a request that otherwise describes an item at [100, 110). The log
// must stay empty, which shows that the checks run before the head, the Track or any payload is
// touched.
TEST_F(VideoItemPublish, RefusalsBeforeAnyStoreCall) {
  struct Case {
    const char* name;
    std::function<void(VideoItemPublishRequest&)> edit;
    std::string error;
  };
  const std::string key_text = "config: VideoItem item_key must contain 1..=255 bytes";
  const std::string duration_text = "config: VideoItem placement must have a positive, representable duration";
  // The last two cases move one edge of the second Fragment by a single tick: its start to one
  // before the first one's end, or its end to one past the duration. Adjacent Fragments that end
  // exactly at the duration are the accepted form.
  const Case cases[] = {
      {"empty key", [](VideoItemPublishRequest& r) { r.item_key.clear(); }, key_text},
      {"256-byte key", [](VideoItemPublishRequest& r) { r.item_key.assign(256, 'k'); }, key_text},
      {"duration 0", [](VideoItemPublishRequest& r) { r.duration = 0; }, duration_text},
      {"end one past 2^64 - 1",
       [](VideoItemPublishRequest& r) {
         // kMax - 10 + 11 is 2^64, which wraps to 0 in 64 bits, so a plain sum would not reveal
         // the overflow.
         r.t_start = kMax - 10;
         r.duration = 11;
       },
       duration_text},
      {"undeclared field", [](VideoItemPublishRequest& r) { r.field = "nope"; },
       "schema mismatch: VideoItem publish: field `nope` is not declared in the Schema"},
      {"a field of another kind", [](VideoItemPublishRequest& r) { r.field = "caption"; },
       "schema mismatch: VideoItem publish: field `caption` is not declared as VideoItem"},
      {"a bad init",
       [](VideoItemPublishRequest& r) {
         // A complete box of 8 bytes, just its size and the type `free`, so the box itself parses
         // but there is no movie header behind it.
         r.init = Bytes(B{0, 0, 0, 8, 'f', 'r', 'e', 'e'});
       },
       "protocol: VideoItem init: "},
      {"an overlapping Fragment",
       [](VideoItemPublishRequest& r) { r.fragments[1].relative_start = r.fragments[0].relative_end - 1; },
       "protocol: VideoItem relative Fragments have an invalid or overlapping extent"},
      {"a Fragment past the duration", [](VideoItemPublishRequest& r) { r.fragments[1].relative_end += 1; },
       "protocol: VideoItem relative Fragments have an invalid or overlapping extent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoItemPublishRequest r = request(key("a"), 100, 10);
    c.edit(r);
    // Setup and building the request may have logged calls of their own, so the log is emptied
    // right before the publish.
    store->clear();
    // The poll form takes its WriteContext from the caller, which lets the test look at the
    // context after the refusal.
    WriteContext guard(store, "VideoItem publish");
    auto out = video_item_write::publish_prepared_video_item_poll(*ds, guard, std::move(r));
    ASSERT_FALSE(out.has_value());
    // Compared as a prefix because the init case gives just the fixed start of its message; the
    // parser's detail follows it.
    EXPECT_TRUE(out.error().display().starts_with(c.error)) << out.error().display();
    EXPECT_TRUE(store->calls().empty()) << store->calls().front();
    // The flag on the context must still be false, in step with the empty call log.
    EXPECT_FALSE(guard.direct_write.load());
  }
}

// The schema is changed in the handle's view: `clips` comes back with its required flag set to
// true. The request itself is valid, so the refusal can only come from that flag.
TEST_F(VideoItemPublish, RequiredItemFieldIsRefused) {
  test::install_edited_view(*ds, [](DatasetView& v) {
    v.schema.remove_field("clips");
    ASSERT_TRUE(v.schema.add_field({"clips", true, FieldKind::VideoItem{"h264"}}).has_value());
  });
  auto out = publish(request(key("a"), 100, 10));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "schema mismatch: Item-internal field `clips` must be optional: publish through its dedicated Item API");
}

// Takes the accepted side of each limit: keys of 1 and 255 bytes, and an end of kMax - 10 + 10,
// which is exactly kMax. The key bytes 0x00 and 0xff also show that keys are raw bytes and not
// text.
TEST_F(VideoItemPublish, KeyLengthsAndTheLastRepresentableEndAreAccepted) {
  struct Case {
    ItemKey key;
    uint64_t t_start;
    uint64_t duration;
  };
  const Case cases[] = {
      {ItemKey{0}, 0, 100},
      {ItemKey(255, 0xff), 100, 1},
      {key("end"), kMax - 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    const PublishedVideoItem out = published(request(c.key, c.t_start, c.duration));
    // The lookup goes through the key index, so it also shows that the tuple there carries the
    // same interval and address as the publish returned.
    const auto found = video_item_read::video_item_by_key(*ds, "clips", c.key).value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->t_start, c.t_start);
    EXPECT_EQ(found->duration, c.duration);
    EXPECT_EQ(found->item_address, out.item);
  }
  // The three items gather in one Track: [0, 100), [100, 101) and [kMax - 10, kMax). Its extent is
  // the hull from the first start to the last end, with the wide gap included.
  const KeyedTrack track = clips_track(*ds);
  EXPECT_EQ(track.t_min, 0u);
  EXPECT_EQ(track.t_max, kMax);
}

// Item "a" starts at [1000, 2000), "b" takes [3000, 4000), then "a" is published again at [5000,
// 5500). Both indexes must drop the old tuple of "a" along with its old interval.
TEST_F(VideoItemPublish, NewItemThenReplacementKeepsOneTuplePerKey) {
  const PublishedVideoItem first = published(request(key("a"), 1000, 1000, 1));
  published(request(key("b"), 3000, 1000, 3));

  // The handle that published must already show the Manifest the stored Ref names, without being
  // reopened.
  EXPECT_EQ(*ds->view()->current_manifest, *test::ref_head(*store->inner()));

  const PublishedVideoItem again = published(request(key("a"), 5000, 500, 9));
  // The second publish of "a" has another duration and other content, so it is a new object with a
  // new address.
  EXPECT_NE(again.item, first.item);
  EXPECT_EQ(*ds->view()->current_manifest, again.manifest);
  EXPECT_EQ(*test::ref_head(*store->inner()), again.manifest);
  EXPECT_EQ(ds->view()->field_tracks.at("clips").track, again.track);
  const Manifest head = this->head();
  EXPECT_NE(head.writer.find(";operation=video-item"), std::string::npos) << head.writer;
  // The Manifest binds the field to a Track, and its address and coverage must agree with what the
  // publish returned.
  const TrackEntry bound = test::active_binding(head, "clips");
  EXPECT_EQ(bound.address, again.track);
  // The lower bound is the start of "b", as 1000 went away with the old "a"; the upper bound is
  // 5000 + 500.
  EXPECT_EQ(bound.coverage, (std::pair<uint64_t, uint64_t>{3000, 5500}));

  // A fresh handle reads exactly one tuple per key, the old interval gone.
  reopen();
  const KeyedTrack track = clips_track(*ds);
  // Taking the vector alternative also checks that both indexes are still inline, since std::get
  // throws on a PagedReference.
  const auto& times = std::get<std::vector<VideoItemEntry>>(track.time_index);
  const auto& keys = std::get<std::vector<VideoItemKeyEntry>>(track.key_index);
  ASSERT_EQ(times.size(), 2u);
  ASSERT_EQ(keys.size(), 2u);
  // The time index is ordered by start, so the moved "a" now comes after "b". The key index is
  // ordered by key, so there "a" stays first.
  EXPECT_EQ(times[1].item_key, key("a"));
  EXPECT_EQ(times[1].t_start, 5000u);
  EXPECT_EQ(times[1].duration, 500u);
  EXPECT_EQ(times[1].item_address, again.item);
  EXPECT_EQ(keys[0].item_key, key("a"));
  EXPECT_EQ(keys[0].t_start, 5000u);
  EXPECT_EQ(keys[0].item_address, again.item);
  // 1500 lay inside the old interval of "a" and must now find nothing. 5499 is the last tick of
  // the new one, whose end 5500 is exclusive.
  EXPECT_EQ(video_item_read::video_item_at(*ds, "clips", 1500).value(), std::nullopt);
  EXPECT_EQ(video_item_read::video_item_at(*ds, "clips", 5499).value()->item_key, key("a"));
}

// "b" would cover [50, 150) and so collide with "a" at [0, 100). The same interval is then
// accepted for "a" itself, because its old tuple is taken out before the overlap counts.
TEST_F(VideoItemPublish, OverlappingIntervalIsRefusedAndTheRefStays) {
  published(request(key("a"), 0, 100));
  // Held by value, so that it still names the old head after the refused publish.
  const Multihash before = *test::ref_head(*store->inner());
  auto out = publish(request(key("b"), 50, 100));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "protocol: VideoItem time entries have an empty or overlapping interval");
  EXPECT_EQ(*test::ref_head(*store->inner()), before);
  // Replacing the item itself may move it anywhere, over its old interval too.
  published(request(key("a"), 50, 100));
}

// The old handle is kept alive while a fresh one publishes "b", so its view names a Manifest that
// is no longer the head. "c" overlaps neither item, so the moved Ref is the one reason left for
// the refusal.
TEST_F(VideoItemPublish, MovedRefFailsBeforeAnyWrite) {
  published(request(key("a"), 0, 100));
  const std::shared_ptr<Dataset> stale = ds;
  reopen();
  published(request(key("b"), 200, 100));
  // From here on the log covers the stale publish alone.
  store->clear();
  auto out = video_item_write::publish_prepared_video_item(*stale, request(key("c"), 400, 100));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), DatasetError::Kind::PublishConflict) << out.error().display();
  EXPECT_EQ(store->count("put"), 0u);
}

// A store that fails its next flushes or refuses Ref moves, as a full disk
// or another writer would.
class RefusingStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  // How many of the coming flushes fail; each failure counts it down, after which flushes reach
  // the inner store again.
  int failures = 0;
  // While set, a put under refs/ reports a lost compare-and-swap, and puts to other paths go
  // through.
  bool refuse_refs = false;
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    // This is a normal outcome and not a ConnectorError, and the body is dropped, so the stored
    // Ref keeps its value.
    if (refuse_refs && path.starts_with("refs/")) return PutOutcome::cas_failed();
    return inner_->put(path, std::move(body), precondition);
  }
  ConnectorResult flush() override {
    if (failures > 0) {
      --failures;
      // The inner flush is not called on this path; objects put earlier stay in the inner store.
      return std::unexpected(ConnectorError::backend("disk gone"));
    }
    return inner_->flush();
  }
};

// After a failed flush the publish drains the connector with a second one. One failure lets the
// drain succeed and reports the first error alone; two make the drain fail as well, and the
// message joins both. Both cases run on the same dataset, so the second also shows that a failed
// attempt leaves the handle usable.
TEST(VideoItemPublishFlush, FailedFlushLeavesTheRef) {
  auto store = std::make_shared<RefusingStore>(MemoryConnector::create());
  auto ds =
      test::create_dataset(store, test::schema_of({{"clips", false, FieldKind::VideoItem{"h264"}}}), test::Nonce{9});
  ASSERT_NE(ds, nullptr);
  // Both addresses are copies, so they can be compared with the view after the failed publish.
  const Multihash before = *ds->view()->current_manifest;
  const Multihash track_before = ds->view()->field_tracks.at("clips").track;
  VideoItemPublishRequest r;
  r.field = "clips";
  r.item_key = {'a'};
  r.duration = 10;
  r.init = Bytes(test::init_segment::good_h264());
  struct Case {
    int failures;
    std::string error;
  };
  const Case cases[] = {
      {1, "connector: VideoItem publish: flush referenced objects before Manifest: backend error: disk gone"},
      {2,
       "connector: VideoItem publish: connector: VideoItem publish: flush referenced objects before Manifest: "
       "backend error: disk gone; additionally, draining the connector after that failure failed: backend error: "
       "disk gone. Nothing was published and the ref did not move"},
  };
  for (const Case& c : cases) {
    store->failures = c.failures;
    auto out = video_item_write::publish_prepared_video_item(*ds, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.error);
    // The stored Ref and the handle's view are checked separately, since a handle that had moved
    // on alone would disagree with the store.
    EXPECT_EQ(*test::ref_head(*store), before);
    EXPECT_EQ(*ds->view()->current_manifest, before);
    EXPECT_EQ(ds->view()->field_tracks.at("clips").track, track_before);
  }
}

// Paged indexes: one full key leaf and one time leaf, both the root.
class VideoItemPublishPaged : public test::VideoItemPublishFixture {
 protected:
  // n items of 200-byte keys ordered by n, at [1000 + 20n, +10).
  static ItemKey numbered_key(uint32_t n) {
    ItemKey k(200, 'k');
    // The number goes into the first four bytes, highest byte first, so that byte order is number
    // order: 258 becomes 00 00 01 02, followed by 196 bytes of `k`.
    for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return k;
  }

  // Plants a Track whose key and time indexes are each one leaf holding as
  // many items as the key leaf takes under the page bound; returns the
  // item count.
  uint64_t plant_full_leaves(uint32_t key_fanout) {
    // The planted tuples all name this one object. That is enough for the index code, which works
    // on keys, times and addresses.
    const Multihash item = put_item_object(10);
    std::vector<VideoItemKeyEntry> keys;
    std::vector<VideoItemEntry> times;
    for (uint32_t n = 0;; ++n) {
      VideoItemKeyEntry e{numbered_key(n), 1000 + uint64_t{n} * 20, 10, item};
      keys.push_back(e);
      // The size that counts is that of the encoded page, so the leaf is encoded anew for each
      // added key. The key that first exceeds the bound is taken out before its time entry is
      // added, which keeps both lists equally long.
      if (VideoItemKeyPage::leaf(keys).encode().value().size() > pager::PAGE_BOUND) {
        keys.pop_back();
        break;
      }
      times.push_back(VideoItemEntry{e.item_key, e.t_start, e.duration, item});
    }
    const Multihash key_root = put_key_page(VideoItemKeyPage::leaf(keys));
    const IndexPage time_leaf = pager::video_item_time_leaf(std::string(clips_tag().text()), times);
    const Multihash time_root = put_time_page(time_leaf);
    const uint64_t n = keys.size();
    // After the root come the page count, the item count, the tree height and the fanout. Both
    // trees are a single leaf, so pages and height are 1; the caller's fanout goes to the key
    // index, while the time index declares 0.
    plant(KeyedTrack{"", timeline(), time_leaf.t_min, time_leaf.t_max, PagedReference{time_root, 1, n, 1, 0},
                     PagedReference{key_root, 1, n, 1, key_fanout}});
    return n;
  }
};

// The planted key leaf has no room left, so one more 200-byte key forces a split and a new root
// above the two halves.
TEST_F(VideoItemPublishPaged, RootSplitAddsOneLevelAndWritesInOrder) {
  struct Case {
    uint32_t declared_fanout;
    // A root over two leaves has two children, so a declared fanout of 1 must rise to 2, while 7
    // is already enough and stays.
    uint32_t expected_fanout;
  };
  for (const Case c : {Case{1, 2}, Case{7, 7}}) {
    SCOPED_TRACE(c.declared_fanout);
    store = std::make_shared<test::RecordingConnector>(MemoryConnector::create());
    // Called by hand so that each case gets a new dataset on the store just made, with nothing
    // left from the case before.
    SetUp();
    const uint64_t n = plant_full_leaves(c.declared_fanout);
    // Enough tiny packed Fragments that the item's own Fragment index is paged.
    VideoItemPublishRequest r = request(numbered_key(0xffffffff), 1000 + n * 20, 1'000'000);
    // The new key is the largest possible and its start lies behind the last planted item, so the
    // insertion is at the end of both trees.
    r.fragments.clear();
    // The extents join without gaps: 25,000 times 40 ticks is the duration of 1,000,000. The
    // payloads add up to 200,000 bytes, well below the pack size set after the loop.
    for (uint64_t i = 0; i < 25'000; ++i) {
      r.fragments.push_back(
          PreparedFragment{Bytes(std::vector<uint8_t>(8, static_cast<uint8_t>(i))), i * 40, i * 40 + 40});
    }
    r.fragment_pack_bytes = 1 << 20;
    // In the order expected below, the first index page belongs to the item's own Fragment index
    // and precedes the item that names it. The second belongs to the Track's time index and
    // precedes the Track.
    const PublishedVideoItem out = published(std::move(r));

    // The Manifest is staged before the flush that covers the objects and
    // it (the local store names it after them); then the Ref moves.
    EXPECT_EQ(write_kinds(*store), (std::vector<std::string>{"payload", "index page", "init", "item", "index page",
                                                             "key page", "track", "manifest", "flush", "ref"}));
    const KeyedTrack track = clips_track(*ds);
    const auto& keys = std::get<PagedReference>(track.key_index);
    // The planted tree had height 1, a root that was itself the leaf.
    EXPECT_EQ(keys.tree_height, 2u);
    EXPECT_EQ(keys.fanout, c.expected_fanout);
    EXPECT_EQ(keys.total_items, n + 1);
    EXPECT_EQ(keys.page_count, 3u);  // the root leaf replaced by two leaves and a root above them
    const auto& times = std::get<PagedReference>(track.time_index);
    EXPECT_EQ(times.total_items, n + 1);
    // The new item ends last, so its end becomes that of the Track.
    EXPECT_EQ(track.t_max, 1000 + n * 20 + 1'000'000);

    reopen();
    // The first and the last planted key and the new one, which between them reach both halves of
    // the split leaf.
    for (uint32_t k : {0u, static_cast<uint32_t>(n - 1), 0xffffffffu}) {
      const auto found = video_item_read::video_item_by_key(*ds, "clips", numbered_key(k)).value();
      ASSERT_TRUE(found.has_value()) << k;
      // The start found through the key index is looked up in the time index, so the two trees are
      // checked against each other.
      const auto at = video_item_read::video_item_at(*ds, "clips", found->t_start).value();
      ASSERT_TRUE(at.has_value()) << k;
      EXPECT_EQ(at->item_key, numbered_key(k));
    }
    EXPECT_EQ(video_item_read::video_item_by_key(*ds, "clips", numbered_key(0xffffffff)).value()->item_address,
              out.item);
  }
}

// Item 3 moves from [1060, 1070) to behind the last item. Its old tuple is removed and a new one
// added in both trees, so the totals stay at n.
TEST_F(VideoItemPublishPaged, ReplacementInAPagedTreeKeepsTheCount) {
  const uint64_t n = plant_full_leaves(0);
  const PublishedVideoItem out = published(request(numbered_key(3), 1000 + n * 20, 50));
  const KeyedTrack track = clips_track(*ds);
  EXPECT_EQ(std::get<PagedReference>(track.key_index).total_items, n);
  EXPECT_EQ(std::get<PagedReference>(track.time_index).total_items, n);
  // 1060 is the old start of item 3, and no neighbour covers it: item 2 ends at 1050 and item 4
  // starts at 1080.
  EXPECT_EQ(video_item_read::video_item_at(*ds, "clips", 1000 + 3 * 20).value(), std::nullopt);
  const auto moved = video_item_read::video_item_by_key(*ds, "clips", numbered_key(3)).value();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->t_start, 1000 + n * 20);
  EXPECT_EQ(moved->item_address, out.item);
  // An interval over another item is refused by the time tree's update.
  auto overlapping = publish(request(numbered_key(5), 1000 + 4 * 20 + 5, 10));
  // The request asks for [1085, 1095), which runs into item 4 at [1080, 1090). Item 5's own place
  // at [1100, 1110) plays no part, as it would be replaced.
  ASSERT_FALSE(overlapping.has_value());
  EXPECT_EQ(overlapping.error().kind(), DatasetError::Kind::Protocol) << overlapping.error().display();
}

// The Track a publish leaves in the handle's cache is the one its stored
// bytes decode to, and the next publish builds on it without reading it.
class VideoItemPublishCachedTrack : public VideoItemPublishPaged {
 protected:
  // Plants an inline Track of as many 200-byte-key items as the time index
  // holds inline; one more such item makes it paged. Returns the count.
  uint64_t plant_largest_inline() {
    // The limit is found by asking the pager itself, so the planted count follows the encoding and
    // the page bound.
    const Multihash item = put_item_object(10);
    const std::string modality(clips_tag().text());
    const auto times_of = [&](uint64_t n) {
      std::vector<VideoItemEntry> times;
      for (uint32_t i = 0; i < n; ++i)
        times.push_back(VideoItemEntry{numbered_key(i), 1000 + uint64_t{i} * 20, 10, item});
      return times;
    };
    // The builder returns a vector while the entries fit inline and a PagedReference once they do
    // not; which one it holds is the answer.
    const auto fits = [&](uint64_t n) {
      auto built = pager::build_video_item_time_index(modality, 1000, times_of(n), pager::VIDEO_ITEM_WRITE_FANOUT);
      return std::holds_alternative<std::vector<VideoItemEntry>>(built.value().index);
    };
    // hi doubles until it no longer fits, then the gap is halved with lo fitting and hi not. With
    // a limit of 100, hi stops at 128 and lo goes through 64 and 96 to 100.
    uint64_t lo = 1;
    uint64_t hi = 1;
    while (fits(hi)) hi *= 2;
    while (hi - lo > 1) (fits((lo + hi) / 2) ? lo : hi) = (lo + hi) / 2;
    std::vector<VideoItemEntry> times = times_of(lo);
    std::vector<VideoItemKeyEntry> keys;
    for (const VideoItemEntry& e : times) keys.push_back(VideoItemKeyEntry{e.item_key, e.t_start, e.duration, item});
    // Read before the vector is moved into the Track on the next line.
    const uint64_t t_max = times.back().t_start + 10;
    plant(KeyedTrack{"", timeline(), 1000, t_max, std::move(times), std::move(keys)});
    return lo;
  }

  // Publishes `r` reading no Track object when the handle cached the one it
  // builds on, then holds the cached result to the stored one.
  PublishedVideoItem publish_and_check(VideoItemPublishRequest r, bool track_cached) {
    // The address the field is bound to before the publish, which is the Track the publish builds
    // on.
    const Multihash replaced = ds->view()->field_tracks.at("clips").track;
    if (track_cached) {
      EXPECT_NE(ds->view()->cache->get<KeyedTrack>(replaced), nullptr);
    }
    // Empties the log so that the count of Track reads below belongs to this publish.
    store->clear();
    const PublishedVideoItem out = published(std::move(r));
    if (track_cached) {
      EXPECT_EQ(gets_of("/track/"), 0u);
    }
    // The Track the publish replaced no longer takes room in the cache.
    EXPECT_NE(replaced, out.track);
    EXPECT_EQ(ds->view()->cache->get<KeyedTrack>(replaced), nullptr);
    const std::shared_ptr<const KeyedTrack> cached = ds->view()->cache->get<KeyedTrack>(out.track);
    EXPECT_NE(cached, nullptr);
    const ResolvedTrackEntry entry = ds->resolve_track_entry(out.track).value();
    // Read from the inner store, past both the recorder and the handle's cache, so that the
    // comparison is with the stored bytes.
    const auto stored =
        store->inner()->get(ObjectKey::track(timeline(), clips_tag(), out.track).to_path(), std::nullopt).value();
    const auto decoded = Track::decode_keyed(entry, stored.bytes.view());
    EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
    // The checks above do not end the function, because ASSERT macros need a void return type;
    // hence this guard before both pointers are followed.
    if (cached != nullptr && decoded) {
      EXPECT_TRUE(*cached == *decoded);
    }
    return out;
  }
};

TEST_F(VideoItemPublishCachedTrack, CachedTrackIsTheStoredOne) {
  struct Step {
    const char* what;
    ItemKey key;
    uint64_t t_start;
    bool paged_after;
  };
  struct Case {
    const char* what;
    bool plant_full;
    std::vector<Step> steps;
  };
  // The first case stays inline throughout. The second starts at the largest inline Track, so its
  // first new key makes the index paged, and the next two steps replace and add in the tree. The
  // zero starts there are unused.
  const Case cases[] = {
      {"inline",
       false,
       {{"first item", key("a"), 1000, false},
        {"second item", key("b"), 3000, false},
        {"replaced key", key("a"), 5000, false}}},
      {"crossing",
       true,
       {{"crosses to paged", numbered_key(0xffffffff), 0, true},
        {"replaced key in the tree", numbered_key(0), 0, true},
        {"after the tree", numbered_key(0xfffffffe), 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store = std::make_shared<test::RecordingConnector>(MemoryConnector::create());
    SetUp();
    uint64_t next_start = c.plant_full ? 1000 + plant_largest_inline() * 20 : 0;
    // The first publish may have to read its Track from the store; later steps build on the one
    // the step before left in the cache.
    bool track_cached = false;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      // Hands out the next free slot and moves on by 20, so the 10-tick items do not overlap the
      // planted ones or one another.
      const uint64_t t_start = c.plant_full ? std::exchange(next_start, next_start + 20) : step.t_start;
      const PublishedVideoItem out = publish_and_check(request(step.key, t_start, 10), track_cached);
      track_cached = true;
      const KeyedTrack track = clips_track(*ds);
      EXPECT_EQ(std::holds_alternative<PagedReference>(track.time_index), step.paged_after);
      EXPECT_EQ(video_item_read::video_item_by_key(*ds, "clips", step.key).value()->item_address, out.item);
    }
  }
}

// A failed publish caches no Track: the same publish through another handle
// then writes the very Track the failed one did, and only that handle holds it.
TEST(VideoItemPublishCache, FailedPublishCachesNoTrack) {
  struct Case {
    const char* what;
    int failing_flushes;
    bool refuse_refs;
    DatasetError::Kind kind;
  };
  // The two cases stop at different points: at the flush before the Ref move, and at the Ref move
  // itself, after a flush that succeeded.
  const Case cases[] = {
      {"flush fails", 1, false, DatasetError::Kind::Connector},
      {"ref move refused", 0, true, DatasetError::Kind::PublishConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<RefusingStore>(MemoryConnector::create());
    auto ds =
        test::create_dataset(store, test::schema_of({{"clips", false, FieldKind::VideoItem{"h264"}}}), test::Nonce{9});
    ASSERT_NE(ds, nullptr);
    VideoItemPublishRequest r;
    r.field = "clips";
    r.item_key = {'a'};
    r.duration = 10;
    r.init = Bytes(test::init_segment::good_h264());
    // Switched on after the dataset exists, since creating it writes a Ref as well.
    store->failures = c.failing_flushes;
    store->refuse_refs = c.refuse_refs;
    auto failed = video_item_write::publish_prepared_video_item(*ds, r);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().display();
    store->failures = 0;
    store->refuse_refs = false;

    std::vector<std::string> written;
    // Listed before the second publish, so a path found here was written by the failed one.
    const std::vector<ListEntry> listed = store->list("").value();
    for (const ListEntry& e : listed) written.push_back(e.path);

    auto other = test::open_dataset(store);
    ASSERT_NE(other, nullptr);
    const PublishedVideoItem done = video_item_write::publish_prepared_video_item(*other, r).value();
    const std::string track_path =
        ObjectKey::track(other->view()->timeline, test::field_tag(*other, "clips"), done.track).to_path();
    // The same request on the same head gives the same bytes and so the same address. That makes
    // the Track named by the second publish the right one to look for.
    EXPECT_NE(std::find(written.begin(), written.end(), track_path), written.end()) << track_path;
    // The failed handle shares the store with the other one but has its own cache, which must not
    // hold the Track.
    EXPECT_EQ(ds->view()->cache->get<KeyedTrack>(done.track), nullptr);
    EXPECT_NE(other->view()->cache->get<KeyedTrack>(done.track), nullptr);
  }
}

// The start lies 17 past the third minute, so the payload path must carry minute 3. It follows
// from the item's absolute start and not from the Fragment's relative one.
TEST_F(VideoItemPublish, PayloadsGoUnderTheMinuteOfTheItemStart) {
  const uint64_t start = 3 * cmaf::kNanosPerMinute + 17;
  VideoItemPublishRequest r = request(key("m"), start, 10);
  // Kept before the request is moved away, as the expected key needs the hash of this payload.
  const Bytes first = r.fragments[0].data;
  published(std::move(r));
  const ObjectKey expected = cmaf::fragment_key(timeline(), clips_tag(), start, Multihash::hash_bytes(first));
  EXPECT_EQ(store->count("put", expected.to_path()), 1u) << expected.to_path();
  EXPECT_NE(expected.to_path().find("/0000000000000003/"), std::string::npos) << expected.to_path();
}

// On a local directory store: a pack's members read back by Bao-verified
// ranges under the key the publish derived, and the item found by a handle
// that opened the store afresh.
TEST(VideoItemPublishFiles, PackMembersReadBackVerifiedFromADirectory) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-video-item-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so from here on the string holds the
  // real path.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Removes the directory on every way out, a failed ASSERT included. It is declared before the
  // store and the handles, so it is destroyed after them.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmpl};
  ConnectorHandle store = FsConnector::open_root(tmpl).value();
  auto ds =
      test::create_dataset(store, test::schema_of({{"clips", false, FieldKind::VideoItem{"h264"}}}), test::Nonce{3});
  ASSERT_NE(ds, nullptr);
  const uint64_t start = 90 * cmaf::kNanosPerMinute;
  VideoItemPublishRequest r;
  r.field = "clips";
  r.item_key = {'f'};
  r.t_start = start;
  r.duration = 30;
  r.init = Bytes(test::init_segment::good_h264());
  std::vector<std::vector<uint8_t>> members;
  for (uint32_t i = 0; i < 3; ++i) {
    // Sizes of 1500, 1501 and 1502 bytes with different patterns, so a wrong offset or length
    // cannot give the right bytes by chance.
    members.push_back(test::pattern_bytes(1500 + i, i));
    r.fragments.push_back(PreparedFragment{Bytes::copy_from(ByteView(members.back())), i * 10, i * 10 + 10});
  }
  // The three members come to 4503 bytes, so they fit in one pack.
  r.fragment_pack_bytes = 8192;
  auto out = video_item_write::publish_prepared_video_item(*ds, std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().display();

  // A second connector and handle on the same directory, so what they return comes from the files.
  ConnectorHandle reopened = FsConnector::open_root(tmpl).value();
  auto fresh = test::open_dataset(reopened);
  ASSERT_NE(fresh, nullptr);
  const auto found = video_item_read::video_item_by_key(*fresh, "clips", {'f'}).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->item_address, out->item);
  EXPECT_EQ(found->init_address, Multihash::hash_bytes(test::init_segment::good_h264()));

  const auto resolved = video_item_read::resolve_video_item_track(*fresh, "clips").value();
  const auto item = fetch::load_video_item(*fresh, resolved.track.entry, resolved.tag,
                                           VideoItemEntry{{'f'}, found->t_start, found->duration, found->item_address})
                        .value();
  const auto& entries = std::get<std::vector<FragmentEntry>>(item.item->fragments);
  ASSERT_EQ(entries.size(), 3u);
  // Members of a pack carry the pack's address, so the first entry is enough to derive the path
  // for all three.
  const std::string pack =
      cmaf::fragment_key(fresh->view()->timeline, resolved.tag, start, entries[0].fragment_address).to_path();
  for (size_t i = 0; i < entries.size(); ++i) {
    const FragmentEntry& e = entries[i];
    ASSERT_TRUE(e.pack_offset.has_value());
    // The range is half-open and starts at the member's offset in the pack, so each read covers
    // that member's bytes and nothing of its neighbours.
    auto bytes = verified_range::get_verified_range(*reopened, pack, e.fragment_address,
                                                    ByteRange{*e.pack_offset, *e.pack_offset + e.byte_size});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size()), members[i]) << i;
  }
}

}  // namespace publish_test
}  // namespace kelvora
