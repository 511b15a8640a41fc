// Maintenance of SpatialBucket Tracks, the embedding kind's stored form.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"

namespace kelvora::kinds {

// A paged side merges copy-on-write into the paged directory; two inline
// sides merge as inline lists.
Result<MergedTrack, DatasetError> merge_spatial_sides(track_merge::MergeSides& sides);

}  // namespace kelvora::kinds
