/*
 * Reads relative time ranges of one stored VideoItem and checks which Fragments come back, which
 * objects are fetched and which stored faults are refused. The fixture publishes item "a"; tests
 * then store an edited object, bind the field to a Track naming it and reopen the handle. One
 * table of ranges runs over standalone, packed and paged Fragments, as the layout must not change
 * the answer. Tests that count gets empty the log right before the read.
 */
#include "dataset/video_item/range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/kinds/item/video_item.h"
#include "dataset/kinds/media/fragment_key.h"
#include "protocol/track/item_manifest.h"
#include "support/video_item_publish_fixture.h"

namespace kelvora {
namespace range_test {

namespace seg = test::init_segment;

// Differs from 0 so that absolute and relative times cannot be confused: ranges are given from the
// item's start, so [0, 400) is the whole item.
constexpr uint64_t kStart = 1000;
constexpr uint64_t kDuration = 400;

// Publishing, editing and reading back item "a". The helpers that take the inline alternative of
// an index throw on a paged one, so they suit Tracks and objects small enough to stay inline.
class VideoItemRangeRead : public test::VideoItemPublishFixture {
 protected:
  // Item "a" at [1000, 1400): Fragments of 100 bytes filled with 1..4 at
  // [0, 100), [100, 200), [250, 300) and [300, 400), a gap before the third.
  // With `pack_bytes` 200 the Fragments pair up into two FragmentPacks.
  void publish_a(uint64_t pack_bytes = 0) {
    VideoItemPublishRequest r = request(key("a"), kStart, kDuration);
    r.fragments.clear();
    const uint64_t extents[][2] = {{0, 100}, {100, 200}, {250, 300}, {300, 400}};
    // The fill byte is the Fragment's number from 1, which lets a test tell from the bytes which
    // Fragment it got.
    for (uint8_t i = 0; i < 4; ++i) {
      r.fragments.push_back(PreparedFragment{fill(i + 1), extents[i][0], extents[i][1]});
    }
    r.fragment_pack_bytes = pack_bytes;
    published(std::move(r));
  }
  static Bytes fill(uint8_t v, size_t n = 100) { return Bytes(std::vector<uint8_t>(n, v)); }

  Result<std::optional<VideoItemRange>, DatasetError> read(uint64_t start, uint64_t end, std::string_view k = "a") {
    return video_item_read::read_video_item_range(*ds, "clips", key(k), start, end);
  }
  VideoItemRange read_ok(uint64_t start, uint64_t end) {
    auto out = read(start, end);
    if (!out.has_value()) ADD_FAILURE() << out.error().display();
    // The outer value is the result, the inner one the optional, so an absent key fails here too,
    // by exception.
    return std::move(out.value().value());
  }
  std::string read_error(uint64_t start, uint64_t end) {
    auto out = read(start, end);
    EXPECT_FALSE(out.has_value());
    // A read that succeeds gives a fixed text, so the caller's comparison fails with a readable
    // message and does not touch an absent error.
    return out.has_value() ? std::string("no error") : out.error().display();
  }

  // The stored VideoItem object of "a".
  VideoItem stored_a() {
    const ResolvedVideoItemTrack resolved = video_item_read::resolve_video_item_track(*ds, "clips").value();
    return *fetch::video_item_by_key(*ds, resolved.binding.track, resolved.tag, key("a")).value()->item;
  }
  std::vector<FragmentEntry> stored_entries() { return std::get<std::vector<FragmentEntry>>(stored_a().fragments); }

  // Stores `object` and binds "clips" to a Track whose item "a" names it.
  void plant_a(const VideoItem& object) {
    // The address is the hash of the encoded bytes, so an edited object gets its own address and
    // the published one stays in place.
    const std::vector<uint8_t> bytes = object.encode().value();
    const Multihash address =
        put_object(ObjectKey::video_item(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
    KeyedTrack track = clips_track(*ds);
    auto times = std::get<std::vector<VideoItemEntry>>(track.time_index);
    auto keys = std::get<std::vector<VideoItemKeyEntry>>(track.key_index);
    // Only the address changes; key, start and duration stay as published, so an edited object has
    // to keep agreeing with them. Both indexes are updated so that they name the same object.
    for (auto& e : times) e.item_address = e.item_key == key("a") ? address : e.item_address;
    for (auto& e : keys) e.item_address = e.item_key == key("a") ? address : e.item_address;
    track.time_index = times;
    track.key_index = keys;
    plant(std::move(track));
    // A new handle starts from the planted Track and not from what the old one had loaded.
    reopen();
  }
  void plant_entries(std::vector<FragmentEntry> entries) {
    // Starts from the object now stored, so the init and the duration carry over and the entries
    // are all that changes.
    VideoItem object = stored_a();
    object.fragments = std::move(entries);
    plant_a(object);
  }
  // A standalone Fragment object of `bytes` stored where the reader looks.
  Multihash put_fragment(const Bytes& bytes) {
    const Multihash address = Multihash::hash_bytes(bytes.view());
    // The reader derives the path from the item's start, so the object must be keyed with kStart
    // as well.
    return put_object(cmaf::fragment_key(timeline(), clips_tag(), kStart, address), bytes.view());
  }
  std::string fragment_path(const Multihash& address) {
    return cmaf::fragment_key(timeline(), clips_tag(), kStart, address).to_path();
  }
  size_t exact_gets(const std::string& path) {
    size_t n = 0;
    // Compares the whole path, so a get of the payload's outboard under another path is not
    // counted.
    for (const std::string& call : store->calls()) n += call == "get " + path;
    return n;
  }

  // The Fragments a read returned, as (t_start, fill byte) pairs.
  static std::vector<std::pair<uint64_t, uint8_t>> shape(const VideoItemRange& r) {
    std::vector<std::pair<uint64_t, uint8_t>> out;
    for (const RangeFragment& f : r.fragments) {
      EXPECT_FALSE(f.bytes.empty());
      // Times are relative to the item's start, and the first byte stands for the Fragment.
      out.emplace_back(f.t_start, f.bytes.empty() ? 0 : f.bytes.view()[0]);
    }
    return out;
  }
  using Shape = std::vector<std::pair<uint64_t, uint8_t>>;

  // Which Fragments each range returns, on whatever index "a" now has.
  void check_overlaps() {
    struct Case {
      uint64_t start, end;
      Shape fragments;
    };
    // Both the ranges and the extents are half-open: a Fragment is returned when it starts before
    // the range ends and ends after the range starts. So [0, 100) leaves out the one at 100, and
    // [200, 250) returns no Fragments but is still a success.
    const Case cases[] = {
        {0, 1, {{0, 1}}},
        {40, 60, {{0, 1}}},                // inside one Fragment: the whole Fragment
        {0, 100, {{0, 1}}},                // ends where the next starts
        {100, 101, {{100, 2}}},            // starts where the previous ends
        {200, 250, {}},                    // the gap
        {199, 251, {{100, 2}, {250, 3}}},  // across the gap
        {399, 400, {{300, 4}}},            // up to the duration
        {0, 400, {{0, 1}, {100, 2}, {250, 3}, {300, 4}}},
    };
    const Bytes init(init_bytes());
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "[" << k.start << ", " << k.end << ")");
      const VideoItemRange r = read_ok(k.start, k.end);
      EXPECT_EQ(shape(r), k.fragments);
      // The result repeats the requested range as given, not widened to the Fragments it returns,
      // while the item entry keeps its absolute start.
      EXPECT_EQ(r.range_start, k.start);
      EXPECT_EQ(r.range_end, k.end);
      EXPECT_EQ(r.item.item_key, key("a"));
      EXPECT_EQ(r.item.t_start, kStart);
      EXPECT_TRUE(r.init == init);
      for (const RangeFragment& f : r.fragments) {
        // Fragments come back whole: [40, 60) still yields all 100 bytes of the first one.
        EXPECT_EQ(f.bytes.size(), 100u);
        EXPECT_TRUE(f.bytes == fill(f.bytes.view()[0]));
      }
    }
  }
};

TEST_F(VideoItemRangeRead, ArgumentsAreCheckedBeforeAnyRead) {
  publish_a();
  struct Case {
    ItemKey item_key;
    uint64_t start, end;
    std::string error;
  };
  const Case cases[] = {
      {ItemKey{}, 0, 1, "config: VideoItem item_key must contain 1..=255 bytes"},
      {ItemKey(256, 'k'), 0, 1, "config: VideoItem item_key must contain 1..=255 bytes"},
      {key("a"), 5, 5, "config: VideoItem relative range [5, 5) is empty or reversed"},
      {key("a"), 6, 5, "config: VideoItem relative range [6, 5) is empty or reversed"},
  };
  for (const Case& k : cases) {
    store->clear();
    // The field is not declared either, yet the error is about the key or the range, which shows
    // that those are checked first.
    auto out = video_item_read::read_video_item_range(*ds, "nope", k.item_key, k.start, k.end);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
    EXPECT_TRUE(store->calls().empty());
  }
  // An absent key is no item, whatever the range; a range past the found
  // item's duration is the caller's error.
  auto absent = read(0, UINT64_MAX, "b");
  // With no item there is no duration to hold the range against, so even the largest end is
  // accepted.
  ASSERT_TRUE(absent.has_value()) << absent.error().display();
  EXPECT_EQ(*absent, std::nullopt);
  // One tick past the duration is refused rather than cut down to 400.
  EXPECT_EQ(read_error(0, 401), "config: VideoItem relative range [0, 401) is outside duration 400");
}

TEST_F(VideoItemRangeRead, OverlapsOfStandaloneFragments) {
  publish_a();
  reopen();
  check_overlaps();
}

TEST_F(VideoItemRangeRead, OverlapsOfPackedFragments) {
  // 200 bytes hold two Fragments, so the packs are {1, 2} and {3, 4}, and a range across the gap
  // needs both.
  publish_a(200);
  reopen();
  check_overlaps();
}

TEST_F(VideoItemRangeRead, PackedNeighboursAreOneRangedRead) {
  // All four Fragments, 400 bytes together, go into one pack.
  publish_a(1 << 20);
  reopen();
  const std::vector<FragmentEntry> entries = stored_entries();
  ASSERT_EQ(entries.size(), 4u);
  const Multihash pack = entries[0].fragment_address;
  for (const FragmentEntry& e : entries) ASSERT_EQ(e.fragment_address, pack);
  store->clear();
  // The range ends at 260 and so reaches the third Fragment at 250. The gap in time does not
  // matter here: in the pack the three lie side by side at bytes 0 to 300, so one get covers them.
  EXPECT_EQ(shape(read_ok(0, 260)), (Shape{{0, 1}, {100, 2}, {250, 3}}));
  EXPECT_EQ(exact_gets(fragment_path(pack)), 1u);

  // The middle Fragment in another object breaks the run: three reads.
  std::vector<FragmentEntry> split = entries;
  // The same extent and content as before, but as an object of its own without a pack offset. The
  // pack is then needed at [0, 100) and [200, 300), which no longer touch.
  split[1] = FragmentEntry{100, 200, 100, put_fragment(fill(2)), false, std::nullopt};
  plant_entries(split);
  store->clear();
  EXPECT_EQ(shape(read_ok(0, 260)), (Shape{{0, 1}, {100, 2}, {250, 3}}));
  EXPECT_EQ(exact_gets(fragment_path(pack)), 2u);
  EXPECT_EQ(exact_gets(fragment_path(split[1].fragment_address)), 1u);
}

TEST_F(VideoItemRangeRead, StoredEntryFaults) {
  publish_a(1 << 20);
  const std::vector<FragmentEntry> packed = stored_entries();
  const Multihash pack = packed[0].fragment_address;
  // 100 bytes, one more than the entry that names it below declares.
  const Multihash lone = put_fragment(fill(9));

  // A chunked Fragment of two chunks, 60 + 40 bytes.
  const Bytes c1 = fill(7, 60), c2 = fill(8, 40);
  const Multihash h1 = Multihash::hash_bytes(c1.view()), h2 = Multihash::hash_bytes(c2.view());
  put_object(ObjectKey::fragment(timeline(), clips_tag(), 0, h1), c1.view());
  put_object(ObjectKey::fragment(timeline(), clips_tag(), 0, h2), c2.view());
  // Manifests are addressed by the hash of their canonical encoding, so the sizes they declare can
  // be wrong while the address is right.
  const auto put_manifest = [&](const ItemManifest& m) {
    const std::vector<uint8_t> bytes = m.to_canonical_cbor().value();
    return put_object(ObjectKey::items(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
  };
  const Multihash chunked = put_manifest(ItemManifest{100, {{60, h1}, {40, h2}}});
  // The sizes add up to 90 and the entry declares 90 too, so the manifest agrees with itself. The
  // fault shows when the first chunk turns out to hold 60 bytes and not 50.
  const Multihash short_chunk = put_manifest(ItemManifest{90, {{50, h1}, {40, h2}}});
  const Bytes junk = fill(3, 10);
  const Multihash not_a_manifest =
      put_object(ObjectKey::items(timeline(), clips_tag(), Multihash::hash_bytes(junk.view())), junk.view());

  struct Case {
    const char* name;
    std::vector<FragmentEntry> entries;
    std::string error;    // empty: the read succeeds
    int chunk_gets = -1;  // reads of the first chunk; -1: not counted
  };
  const std::string first_chunk = ObjectKey::fragment(timeline(), clips_tag(), 0, h1).to_path();
  // Each faulty entry reaches a different check. A chunked Fragment of the wrong total is refused
  // from its manifest, before a chunk is read. A member of size 0 at offset 5 gives the empty
  // range [5, 5), and one at 350 would end at 450 in a pack of 400 bytes.
  const Case cases[] = {
      {"chunked", {{0, 100, 100, chunked, true, std::nullopt}}, "", 1},
      {"standalone longer than declared",
       {{0, 100, 99, lone, false, std::nullopt}},
       "protocol: VideoItem Fragment declares 99 bytes but contains 100"},
      {"chunked longer than declared",
       {{0, 100, 99, chunked, true, std::nullopt}},
       "protocol: VideoItem Fragment declares 99 bytes but its ItemManifest declares 100",
       0},
      {"chunk of another size than declared",
       {{0, 100, 90, short_chunk, true, std::nullopt}},
       "protocol: VideoItem Fragment chunk declares 50 bytes but contains 60"},
      {"undecodable ItemManifest",
       {{0, 100, 100, not_a_manifest, true, std::nullopt}},
       "protocol: decode VideoItem ItemManifest: "},
      {"zero-size pack member",
       {{0, 100, 0, pack, false, 5}},
       "protocol: invalid byte range: end (5) must be > start (5)"},
      {"pack slice beyond the pack", {{0, 100, 100, pack, false, 350}}, "verified VideoItem FragmentPack range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    plant_entries(k.entries);
    // Planting reads and writes objects itself, so the log is emptied after it.
    store->clear();
    if (k.error.empty()) {
      const VideoItemRange r = read_ok(0, 400);
      ASSERT_EQ(r.fragments.size(), 1u);
      // The chunks must be joined in manifest order: 60 bytes of 7, then 40 of 8.
      std::vector<uint8_t> joined(60, 7);
      joined.insert(joined.end(), 40, 8);
      EXPECT_TRUE(r.fragments[0].bytes == Bytes(std::move(joined)));
    } else {
      // The streamed text is evaluated only when the check fails, so on success one read has run
      // and the count below is exact.
      EXPECT_NE(read_error(0, 400).find(k.error), std::string::npos) << read_error(0, 400);
    }
    if (k.chunk_gets >= 0) {
      EXPECT_EQ(exact_gets(first_chunk), static_cast<size_t>(k.chunk_gets));
    }
  }
}

TEST_F(VideoItemRangeRead, SubstitutedPayloadsAreRefused) {
  publish_a();
  const std::vector<FragmentEntry> entries = stored_entries();
  // Other bytes under the first Fragment's key.
  put_object(cmaf::fragment_key(timeline(), clips_tag(), kStart, entries[0].fragment_address), fill(5).view());
  // The new handle has no copy of the published payload and must fetch the replaced one.
  reopen();
  // The replacement also has 100 bytes, so its length gives nothing away; its hash does not match
  // the address in the entry.
  EXPECT_TRUE(read_error(0, 100).starts_with("protocol: ")) << read_error(0, 100);
  // The next Fragment still reads, because a range fetches and checks just the Fragments it
  // overlaps.
  EXPECT_EQ(shape(read_ok(100, 200)), (Shape{{100, 2}}));
}

TEST_F(VideoItemRangeRead, InitIsCheckedAgainstTheFieldCodec) {
  publish_a();
  // An init segment with an hvc1 sample entry. It is stored under its own hash, so the refusal
  // comes from its content and not from its address.
  const std::vector<uint8_t> hevc =
      seg::init_with(seg::video_trak(seg::stsd(1, seg::sample_entry("hvc1", seg::box("hvcC", seg::hvcc())))));
  VideoItem object = stored_a();
  object.init = put_object(ObjectKey::init(timeline(), clips_tag(), Multihash::hash_bytes(hevc)), hevc);
  plant_a(object);
  const std::string error = read_error(0, 100);
  EXPECT_TRUE(error.starts_with("protocol: VideoItem init")) << error;
}

// "a" behind a two-level Fragment tree: leaves {f0, f1} and {f2, f3}.
class VideoItemRangePaged : public VideoItemRangeRead {
 protected:
  // The order matters: the entries exist once "a" is published, and the pages are built from the
  // entries.
  void SetUp() override {
    VideoItemRangeRead::SetUp();
    publish_a();
    entries = stored_entries();
    left = leaf_page(0, 2);
    right = leaf_page(2, 4);
  }
  IndexPage leaf_page(size_t from, size_t to) {
    std::vector<FragmentEntry> part(entries.begin() + from, entries.begin() + to);
    // The page's extent runs from its first start to its last end: [0, 200) on the left and [250,
    // 400) on the right, so the gap falls between the leaves.
    return IndexPage{part, std::string(clips_tag().text()), part.front().t_start, part.back().t_end};
  }
  // Stores the page as well as describing it, so each child in a planted root leads to a real
  // object.
  IndexChild child(const IndexPage& page) { return *page.child_summary(put_time_page(page)); }
  // Plants the tree with `children` under the root and `reference`'s other
  // fields.
  void plant_tree(std::vector<IndexChild> children, PagedReference reference) {
    const IndexPage root{children, std::string(clips_tag().text()), 0, kDuration};
    // The root can be stored only once its children are known, so its address replaces the one
    // passed in.
    reference.root = put_time_page(root);
    VideoItem object = stored_a();
    object.fragments = reference;
    plant_a(object);
  }
  PagedReference reference(uint64_t pages, uint64_t items, uint32_t fanout) {
    // The address is a filler until plant_tree sets it. The 2 is the height: a root above one
    // level of leaves.
    return PagedReference{Multihash::hash_bytes({}), pages, items, 2, fanout};
  }

  std::vector<FragmentEntry> entries;
  IndexPage left, right;
};

TEST_F(VideoItemRangePaged, Overlaps) {
  // The true figures of this tree: three pages with the root, four Fragments and two children per
  // node.
  plant_tree({child(left), child(right)}, reference(3, 4, 2));
  check_overlaps();
  // Uncached, a range inside the left leaf reads the root and that leaf only.
  ds->view()->cache->set_capacity(0);
  store->clear();
  EXPECT_EQ(shape(read_ok(0, 50)), (Shape{{0, 1}}));
  // Storing the same page again is just a way to get its address.
  EXPECT_EQ(gets_of(put_time_page(left).to_base32()), 1u);
  EXPECT_EQ(gets_of(put_time_page(right).to_base32()), 0u);
}

// Each tree differs from the correct one in one respect, either in a child descriptor or in the
// reference, so that one particular check of the walk is reached.
TEST_F(VideoItemRangePaged, WalkFaults) {
  IndexChild wrong_count = child(right);
  // The leaf really holds 2. The case declares 2 + 3 = 5 items in total, so the root's sum agrees
  // and the error is found at the leaf.
  wrong_count.item_count = 3;
  IndexChild wrong_end = child(right);
  wrong_end.t_end = 399;
  IndexChild overlapping = child(left);
  // Reaches past the right leaf's start at 250.
  overlapping.t_end = 260;
  struct Case {
    const char* name;
    std::vector<IndexChild> children;
    PagedReference reference;
    std::string error;
  };
  // With a page_count of 2, the root and the left leaf use up the allowance and the right leaf
  // exceeds it. For the root total, the children add up to 4 against a declared 5.
  const Case cases[] = {
      {"page_count too small",
       {child(left), child(right)},
       reference(2, 4, 2),
       "protocol: VideoItem Fragment range walk exceeded page_count"},
      {"root total",
       {child(left), child(right)},
       reference(3, 5, 2),
       "protocol: VideoItem Fragment root describes 4 items but the Object declares 5"},
      {"fanout", {child(left), child(right)}, reference(3, 4, 1), "exceeds fanout=1"},
      {"descriptor count",
       {child(left), wrong_count},
       reference(3, 5, 2),
       "protocol: VideoItem Fragment child descriptor disagrees with page "},
      {"descriptor end",
       {child(left), wrong_end},
       reference(3, 4, 2),
       "protocol: VideoItem Fragment child descriptor disagrees with page "},
      {"overlapping children", {overlapping, child(right)}, reference(3, 4, 2), "are not ordered, disjoint"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    plant_tree(k.children, k.reference);
    // Planting reopens the handle, so the cache must be turned off again for each case.
    ds->view()->cache->set_capacity(0);
    const std::string error = read_error(0, 400);
    // Searched for anywhere in the message, since some of the expected texts are not its
    // beginning.
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
  }
}

}  // namespace range_test
}  // namespace kelvora
