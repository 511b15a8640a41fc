// Resolution of VideoItem Tracks: the keyed Track through the handle's
// cache, the walks of its time and key indexes (inline or paged) to the one
// entry covering an anchor or carrying a key, and the VideoItem object an
// entry names. Reads only; every page is checked against what its parent
// and the Track declare.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"
#include "protocol/track/video_item.h"

namespace kelvora {

class Dataset;

namespace fetch {

struct VideoItemTrack {
  ResolvedTrackEntry entry;
  std::shared_ptr<const KeyedTrack> track;
};

// An index entry with the VideoItem object it names.
struct LoadedVideoItem {
  VideoItemEntry entry;
  std::shared_ptr<const VideoItem> item;
};

// The resolved entry and keyed Track at `track`, whose modality must be
// the caller's; a cached Track is held against the entry on every hit.
Result<VideoItemTrack, DatasetError> video_item_track(const Dataset& dataset, const Multihash& track,
                                                      const ModalityTag& modality);
// The item whose interval [start, start + duration) holds `anchor`, or none.
Result<std::optional<VideoItemEntry>, DatasetError> walk_video_time_index(const Dataset& dataset,
                                                                          const ResolvedTrackEntry& entry,
                                                                          const KeyedTrack& track, uint64_t anchor);
// The item with `key`, or none.
Result<std::optional<VideoItemEntry>, DatasetError> walk_video_key_index(const Dataset& dataset,
                                                                         const ResolvedTrackEntry& entry,
                                                                         const KeyedTrack& track, const ItemKey& key);
// The VideoItem object `index_entry` names, cached or read and verified.
Result<LoadedVideoItem, DatasetError> load_video_item(const Dataset& dataset, const ResolvedTrackEntry& entry,
                                                      const ModalityTag& modality, const VideoItemEntry& index_entry);
// Key first: the key index entry, its time index counterpart (which must
// agree in every field), then the item. None when the key is absent.
Result<std::optional<LoadedVideoItem>, DatasetError> video_item_by_key(const Dataset& dataset, const Multihash& track,
                                                                       const ModalityTag& modality, const ItemKey& key);

}  // namespace fetch
}  // namespace kelvora
