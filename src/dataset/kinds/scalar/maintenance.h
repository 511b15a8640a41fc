// Maintenance of ScalarBucket Tracks, the scalar kind's stored form.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"

namespace kelvora::kinds {

// Both sides must carry the same ScalarIndex; a B-tree side is flattened
// before the inline union, which is rebuilt as a B-tree.
Result<MergedTrack, DatasetError> merge_scalar_sides(track_merge::MergeSides& sides);

}  // namespace kelvora::kinds
