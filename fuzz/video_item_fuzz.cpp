// VideoItem objects: key index pages, VideoItem Tracks and VideoItems. The
// first input byte picks the reader; the rest is the object.
#include "fuzz_util.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Sends the input to one of three readers by its first byte, and requires each accepted object to
// encode and read back equal. Tracks and items are decoded against an entry built here, so the
// modality, timeline and kinds in that entry are shared with the seeds.
constexpr std::string_view kModality = "ai.morvane.media.video_item.h264.version=1";
// Passed to the item reader as the duration and stored in the item seed, so the two agree.
constexpr uint64_t kDuration = 1000;

// A bare entry (modality only) for the object at `bytes`.
ResolvedTrackEntry entry_for(ByteView bytes) {
  // The hash is taken from the bytes being read, so the entry always matches its object and
  // arbitrary input gets past a hash comparison to the parsing behind it.
  return ResolvedTrackEntry{std::string(kModality),
                            ModalityTag::parse(kModality).value(),
                            std::nullopt,
                            {0, 0},
                            Multihash::hash_bytes(bytes),
                            hash_of("timeline"),
                            TrackKind::Continuous,
                            ObjectKind::VideoItem};
}

ItemKey K(std::string_view s) { return ItemKey(s.begin(), s.end()); }

// Prefixes the byte that selects the reader, matching the cases in the switch below.
Seed tagged(uint8_t reader, Seed bytes) {
  bytes.insert(bytes.begin(), reader);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in = view(data + 1, size - 1);
  // Any byte picks a reader: 7 gives 7 % 3 = 1, the keyed Track. The default case therefore means
  // 2.
  switch (data[0] % 3) {
    case 0: {
      auto page = VideoItemKeyPage::decode_content(in);
      if (!page) return 0;
      accepted();
      auto bytes = page->encode();
      KV_FUZZ_CHECK(bytes.has_value());
      auto again = VideoItemKeyPage::decode_content(*bytes);
      KV_FUZZ_CHECK(again.has_value() && *again == *page);
      return 0;
    }
    case 1: {
      auto keyed = Track::decode_keyed_hash_checked(entry_for(in), in);
      if (!keyed) return 0;
      accepted();
      auto bytes = Track::encode_keyed(*keyed, TrackKind::Continuous, ObjectKind::VideoItem);
      KV_FUZZ_CHECK(bytes.has_value());
      // The rewritten bytes need an entry of their own, as the first entry carries the hash of the
      // input.
      auto again = Track::decode_keyed_hash_checked(entry_for(*bytes), *bytes);
      KV_FUZZ_CHECK(again.has_value() && *again == *keyed);
      return 0;
    }
    default: {
      auto item = VideoItem::decode_verified(entry_for(in), Multihash::hash_bytes(in), kDuration, in);
      if (!item) return 0;
      accepted();
      auto bytes = item->encode();
      KV_FUZZ_CHECK(bytes.has_value());
      // Both the entry and the separate hash argument are rebuilt from the new bytes, while the
      // duration stays the same.
      auto again = VideoItem::decode_verified(entry_for(*bytes), Multihash::hash_bytes(*bytes), kDuration, *bytes);
      KV_FUZZ_CHECK(again.has_value() && *again == *item);
      return 0;
    }
  }
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const VideoItemKeyPage leaf = VideoItemKeyPage::leaf(
      {VideoItemKeyEntry{K("a"), 5, 10, hash_of("1")}, VideoItemKeyEntry{K("b"), 0, 3, hash_of("2")}});
  const VideoItemKeyPage internal = VideoItemKeyPage::internal(
      {KeyChild{K("a"), K("f"), 4, hash_of("1")}, KeyChild{K("g"), K("z"), 2, hash_of("2")}});
  // The same two items are listed twice, once per entry type. Their spans meet, 100 + 40 = 140 and
  // 140 + 60 = 200, and fill the Track from 100 to 200.
  const KeyedTrack keyed{
      std::string(kModality),
      hash_of("timeline"),
      100,
      200,
      std::vector<VideoItemEntry>{{K("a"), 100, 40, hash_of("1")}, {K("b"), 140, 60, hash_of("2")}},
      std::vector<VideoItemKeyEntry>{{K("a"), 100, 40, hash_of("1")}, {K("b"), 140, 60, hash_of("2")}}};
  // Has the same modality, timeline and bounds, but holds page references in place of both entry
  // lists.
  const KeyedTrack paged{std::string(kModality),
                         hash_of("timeline"),
                         100,
                         200,
                         PagedReference{hash_of("t"), 2, 2, 1, 8},
                         PagedReference{hash_of("k"), 2, 2, 1, 8}};
  // The fragments run from 0 to 400 and from 400 to 1000, covering the whole duration without a
  // gap.
  const VideoItem item{std::string(kModality), kDuration, hash_of("init"),
                       std::vector<FragmentEntry>{{0, 400, 7, hash_of("f1"), false, std::nullopt},
                                                  {400, 1000, 9, hash_of("f2"), false, 128}}};
  return {
      tagged(0, must(leaf.encode(), "leaf")),
      tagged(0, must(internal.encode(), "internal")),
      tagged(1, must(Track::encode_keyed(keyed, TrackKind::Continuous, ObjectKind::VideoItem), "keyed")),
      tagged(1, must(Track::encode_keyed(paged, TrackKind::Continuous, ObjectKind::VideoItem), "paged")),
      tagged(2, must(item.encode(), "item")),
  };
}
