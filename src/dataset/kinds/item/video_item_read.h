// Finding one VideoItem of a field without fetching its media: by its
// item_key or by a Timeline anchor inside its extent. Both lookups resolve
// the field's VideoItem Track first, walk both outer indexes (which must
// agree on the item) and read the VideoItem object for its init address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/view.h"
#include "protocol/track/video_item.h"

namespace kelvora {

class Dataset;

// One VideoItem as the lookups return it: the field's modality text, the
// tuple both outer indexes agree on, and the init address of its object.
struct VideoItemRecord {
  std::string modality;
  std::vector<uint8_t> item_key;
  uint64_t t_start = 0;
  uint64_t duration = 0;
  Multihash item_address;
  Multihash init_address;
  friend bool operator==(const VideoItemRecord&, const VideoItemRecord&) = default;
};

// A VideoItem field's binding in the current Manifest, its parsed modality,
// and its decoded Track with the Track's resolved entry.
struct ResolvedVideoItemTrack {
  TrackBinding binding;
  ModalityTag tag;
  fetch::VideoItemTrack track;
};

namespace video_item {

// Config "VideoItem item_key must contain 1..=255 bytes" unless the key
// holds 1 to 255 bytes.
Result<void, DatasetError> check_item_key(const ItemKey& key);

}  // namespace video_item

namespace video_item_read {

// The field's binding, on the Dataset's Timeline, with a parsable modality
// and a Continuous/VideoItem Track of that modality, loaded.
Result<ResolvedVideoItemTrack, DatasetError> resolve_video_item_track(const Dataset& dataset, std::string_view field);

// The record of an item the lookups found.
VideoItemRecord record_of(const ResolvedVideoItemTrack& resolved, const fetch::LoadedVideoItem& loaded);

// The item carrying `item_key`; none when no item does.
Result<std::optional<VideoItemRecord>, DatasetError> video_item_by_key(const Dataset& dataset, std::string_view field,
                                                                       const ItemKey& item_key);

// The item whose [t_start, t_start + duration) holds `anchor`; none when
// the anchor lies outside every item.
Result<std::optional<VideoItemRecord>, DatasetError> video_item_at(const Dataset& dataset, std::string_view field,
                                                                   uint64_t anchor);

}  // namespace video_item_read
}  // namespace kelvora
