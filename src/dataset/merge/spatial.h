// Union-merge of SpatialBucket entries: the three-way merge of one cell's
// (or one inline index's) entries over their merge base.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora::merge {

// Merges trunk and branch entries over their baseline: a removal on either
// side wins, an addition on either side is kept, a cell both sides rewrote
// must have been rewritten identically, and no bucket may be declared twice
// in one cell. The result is ordered by spatial key, then t_start. `field`
// names the binding in messages.
Result<std::vector<SpatialBucketEntry>, DatasetError> merge_paged_spatial(
    const std::vector<SpatialBucketEntry>& baseline, const std::vector<SpatialBucketEntry>& trunk,
    const std::vector<SpatialBucketEntry>& branch, std::string_view field);

}  // namespace kelvora::merge
