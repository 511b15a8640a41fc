// The merge of one diverged binding of a union-merge: loads the trunk's and
// the branch's Track and hands both sides to the field kind maintaining
// their Object kind, which merges the entries over the merge base's and
// queues the merged Track with any new index pages. Nothing is written to
// the store.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"

namespace kelvora::merge {

// Merges the binding's trunk and branch Tracks into one queued Track. Sides
// of one Object kind take the merge of the kind maintaining it; any other
// pair is refused (track_merge/lists.h). A merge whose entries would hold
// two samples of the field at one anchor is refused (track_merge/anchors.h).
Result<MergedTrack, DatasetError> merge_tracks(UnionMergeContext& context, const MergeBinding& binding);

}  // namespace kelvora::merge
