// Publishing one VideoItem from media the caller prepared: the planning of
// its Fragments into standalone objects and FragmentPacks, the checks and
// index updates done before anything is written, and the ordered writes,
// flush and Manifest publish that follow. Objects are written children
// first (payloads, Fragment pages, init, VideoItem, time pages, key pages,
// Track), the connector is flushed, and only then does the Ref move.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora {

class Dataset;
struct WriteContext;

// One Fragment as the caller prepared it; its extent is relative to the
// item's start.
struct PreparedFragment {
  Bytes data;
  uint64_t relative_start = 0;
  uint64_t relative_end = 0;
};

// One object a publish writes for the item's media: a standalone Fragment
// (one member) or a FragmentPack (its members concatenated in order).
struct PayloadObject {
  enum class Kind : uint8_t { Standalone, Pack };
  Kind kind = Kind::Standalone;
  Multihash address;
  std::vector<Bytes> members;
  uint64_t length = 0;
  // A standalone object's Bao outboard, made with its address in one pass
  // over its bytes; empty for a pack (an outboard is never empty).
  Bytes outboard;
};

// The payload objects in the order their groups formed, and one relative
// Fragment entry per prepared Fragment, in planning order.
struct FragmentPlan {
  std::vector<PayloadObject> objects;
  std::vector<FragmentEntry> entries;
};

// What a publish returns: the addresses of the VideoItem, the new Track and
// the published Manifest.
struct PublishedVideoItem {
  Multihash item;
  Multihash track;
  Multihash manifest;
};

// One publish call: the field, the item's key and placement on the field's
// Timeline, its init segment and Fragments, and the pack limit (0: none).
struct VideoItemPublishRequest {
  std::string field;
  ItemKey item_key;
  uint64_t t_start = 0;
  uint64_t duration = 0;
  Bytes init;
  std::vector<PreparedFragment> fragments;
  uint64_t fragment_pack_bytes = 0;
};

namespace video_item_write {

// The label of the publish in its errors and of its Manifest write.
inline constexpr std::string_view kLabel = "VideoItem publish";
// The operation word of the Manifest's writer text.
inline constexpr std::string_view kOperation = "video-item";
// Payload puts in flight at once.
inline constexpr size_t kPayloadPutsInFlight = 8;
// A pack's member offsets are 32-bit: no pack is longer than this.
inline constexpr uint64_t kMaxPackLength = std::numeric_limits<uint32_t>::max();

// Groups the Fragments into payload objects and addresses every one. With
// `fragment_pack_bytes` 0 every Fragment stands alone in the caller's order;
// otherwise they are sorted stably by (relative_start, relative_end) and
// consecutive non-empty Fragments are packed greedily while the pack stays
// within `fragment_pack_bytes` and `max_pack_length`. Copies no media bytes;
// a standalone object gets its outboard with its address.
FragmentPlan pack_fragments(std::vector<PreparedFragment> fragments, uint64_t fragment_pack_bytes,
                            uint64_t max_pack_length = kMaxPackLength);

// The publish under `guard`, whose flag is set once a put of an object the
// item refers to has been issued; a failure after that drains the
// connector before it is returned. Every check runs, and every object is
// computed, before the first store read; nothing is written before the
// lineage head and both indexes were read and the child Manifest built.
Result<PublishedVideoItem, DatasetError> publish_prepared_video_item_poll(Dataset& dataset, WriteContext& guard,
                                                                          VideoItemPublishRequest request);

// Places a new VideoItem under its item_key, or replaces the item carrying
// it, and publishes one Manifest (writer operation "video-item"). The Ref
// moves only when every object was written and flushed; the handle takes
// the new Manifest and binding only then.
Result<PublishedVideoItem, DatasetError> publish_prepared_video_item(Dataset& dataset, VideoItemPublishRequest request);

}  // namespace video_item_write
}  // namespace kelvora
