// Union-merge of SpatialBucket indexes: the three-way merge of one cell's
// (or one inline index's) entries over their merge base, and the merge of a
// binding with a paged directory on at least one side, which rewrites only
// the cells the side merged into the other's directory changed.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"
#include "protocol/track/track.h"

namespace kelvora::track_merge {

// Merges trunk and branch entries over their baseline: a removal on either
// side wins, an addition on either side is kept, a cell both sides rewrote
// must have been rewritten identically, and no bucket may be declared twice
// in one cell. The result is ordered by spatial key, then t_start. `field`
// names the binding in messages.
Result<std::vector<SpatialBucketEntry>, DatasetError> merge_paged_spatial(
    const std::vector<SpatialBucketEntry>& baseline, const std::vector<SpatialBucketEntry>& trunk,
    const std::vector<SpatialBucketEntry>& branch, std::string_view field);

// Merges a SpatialBucket binding whose trunk or branch index is paged. The
// paged side (the trunk when both are) is the target: the cells the other
// side changed since the merge base are merged entry by entry and those
// whose merged entries differ from the target's are rewritten copy-on-write
// in the target's directory. Pages are read and produced under the
// context's ledger; the new pages and the merged Track are queued, nothing
// is written. All sides must share the trunk's Timeline and modality.
Result<MergedTrack, DatasetError> merge_paged_spatial_tracks(const LoadedTrack& trunk, const LoadedTrack& branch,
                                                             const MergeBinding& binding, UnionMergeContext& context);

}  // namespace kelvora::track_merge
