// The merge of one diverged binding of a union-merge: loads the trunk's and
// the branch's Track, picks the rule their Object kinds and index forms
// allow, merges the entries over the merge base's, and queues the merged
// Track with any new index pages. Nothing is written to the store.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/merge/context.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/track.h"

namespace kelvora::merge {

// Merges the binding's trunk and branch Tracks into one queued Track. A
// merge whose entries would hold two samples of the field at one anchor is
// refused (merge/anchors.h).
Result<MergedTrack, DatasetError> merge_tracks(UnionMergeContext& context, const MergeBinding& binding);

// The merges of sides of one Object kind, which the field kinds maintaining
// it call: Fragments (two paged indexes merge as pages, anything else as
// inline lists), ScalarBuckets (both sides on one ScalarIndex, a B-tree
// side flattened first and the union rebuilt as a B-tree) and
// SpatialBuckets (a paged side merges copy-on-write into the paged index).
Result<MergedTrack, DatasetError> merge_fragment_sides(MergeSides& sides);
Result<MergedTrack, DatasetError> merge_scalar_sides(MergeSides& sides);
Result<MergedTrack, DatasetError> merge_spatial_sides(MergeSides& sides);
// Sides no rule above takes: a paged Fragment side is flattened, then a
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

}  // namespace kelvora::merge
