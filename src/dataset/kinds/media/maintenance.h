// Maintenance of Fragment Tracks, the media kinds' stored form.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"

namespace kelvora::kinds {

// Two paged Fragment indexes merge as pages copy-on-write when the pair
// allows it; any other pair of sides merges as inline lists.
Result<MergedTrack, DatasetError> merge_fragment_sides(track_merge::MergeSides& sides);

}  // namespace kelvora::kinds
