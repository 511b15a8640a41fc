// Scalar bindings in a union-merge: both sides must carry the same
// ScalarIndex, a B-tree side is flattened to its inline ScalarBucket list
// before the union, and a B-tree binding is rebuilt as a B-tree after it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/track_merge/context.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/container.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/track.h"

namespace kelvora::track_merge {

// The trunk's B-tree ScalarIndex with its parameters, kept for the rebuild.
struct ScalarBTreeIndex {
  ScalarIndex index;
  BTreeParams params;
};

// What the union of a scalar binding carries to its rebuild: the B-tree
// index, or none (not a scalar binding, or a bitmap index, which stays an
// inline union).
using ScalarState = std::optional<ScalarBTreeIndex>;

// Before the union: loads each side's ScalarIndex from its own registry,
// refuses sides that disagree on it, and for a B-tree index replaces each
// side's B-tree by the inline ScalarBucket list it holds.
Result<ScalarState, DatasetError> prepare_scalar(const UnionMergeContext& context, const TrackEntry& trunk_entry,
                                                 const TrackEntry& branch_entry, LoadedTrack& trunk,
                                                 LoadedTrack& branch);

// Replaces a side's B-tree index by the ScalarBucket list the tree holds,
// its pages read under the side entry's Timeline; an inline side keeps its
// list.
Result<void, DatasetError> flatten_scalar(const DatasetView& view, const ScalarIndex& index, const BTreeParams& params,
                                          const TrackEntry& entry, LoadedTrack& side);

// After the union: builds the B-tree of `btree` over the merged entries
// (copied; any order) and stages its pages under the merged Track's Timeline
// and modality; returns the reference the merged Track's index becomes.
Result<ScalarBTreeReference, DatasetError> rebuild_scalar(std::span<const ScalarBucketEntry* const> merged,
                                                          const ScalarBTreeIndex& btree, const Multihash& timeline,
                                                          const ModalityTag& modality, WriteQueue& queue);

}  // namespace kelvora::track_merge
