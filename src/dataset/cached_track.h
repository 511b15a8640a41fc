// A decoded Track through the handle's object cache, for a caller that holds
// the Track's entry.
#pragma once

#include <memory>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

struct DatasetView;
struct ResolvedTrackEntry;
struct Track;

namespace track_cache {

// The Track at `track` (filed under `modality` on the view's timeline),
// decoded by `entry`: a cached one is held against the entry, a read one is
// verified, decoded and cached.
Result<std::shared_ptr<const Track>, DatasetError> cached_track(const DatasetView& view,
                                                                const ResolvedTrackEntry& entry,
                                                                const Multihash& track, const ModalityTag& modality);

}  // namespace track_cache
}  // namespace kelvora
