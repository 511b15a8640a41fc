// The inline merges of one union-merge binding's sides: the three-way
// unions of entry lists over the merge base's, the merged Track framed and
// queued with any new index pages. Nothing is written to the store.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"
#include "dataset/track_merge/scalar.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/track.h"

namespace kelvora::track_merge {

// The merged Track before its entries: the trunk's modality and Timeline,
// and the trunk's init segment, else the branch's.
Track merged_frame(const MergeSides& sides);

// The inline merges of the three entry-list kinds. Each first flattens a
// paged Fragment side, refuses a paged or B-tree side left after that as
// over paged indexes, and refuses sides that are not both lists of its
// entries. A merge whose entries would hold two samples of the field at one
// anchor is refused (track_merge/anchors.h). `scalar` carries a B-tree
// binding's index, whose union is rebuilt as a B-tree.
Result<MergedTrack, DatasetError> merge_fragment_lists(MergeSides& sides);
Result<MergedTrack, DatasetError> merge_scalar_lists(MergeSides& sides, const ScalarState& scalar);
Result<MergedTrack, DatasetError> merge_spatial_lists(MergeSides& sides);
// Sides no kind's merge takes: a paged Fragment side is flattened, then a
// paged or B-tree side is refused as over paged indexes and any other pair
// as a mismatched or unsupported kind.
Result<MergedTrack, DatasetError> merge_entry_lists(MergeSides& sides);

// The three-way unions of inline lists. A base entry survives only when both
// sides still hold it; an entry a side added is kept. Of two entries naming
// the same object the trunk's copy wins. Fragments are the same when their
// t_start, fragment_address and pack_offset are, and come out ordered by
// (t_start, t_end); ScalarBuckets by value bytes, bucket_address and
// pack_offset, ordered by value bytes (a shorter prefix first), then t_start.
// Both orders are stable.
std::vector<FragmentEntry> union_fragments(const std::vector<FragmentEntry>& base,
                                           const std::vector<FragmentEntry>& trunk,
                                           const std::vector<FragmentEntry>& branch);
std::vector<ScalarBucketEntry> union_scalar_buckets(const std::vector<ScalarBucketEntry>& base,
                                                    const std::vector<ScalarBucketEntry>& trunk,
                                                    const std::vector<ScalarBucketEntry>& branch);

// Every entry of a side's paged Fragment index in walk order. The list is
// reserved for the declared total_items, at most 65,536 up front; Protocol
// "paged Fragment track cannot reserve space for {} entries" when even that
// cannot be had.
Result<std::vector<FragmentEntry>, DatasetError> flatten_fragments(const Dataset& dataset, const ModalityTag& modality,
                                                                   const PagedReference& reference);

}  // namespace kelvora::track_merge
