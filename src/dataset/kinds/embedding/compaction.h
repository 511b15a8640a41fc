// Compaction of a bucketed embedding modality: each cell whose fragment
// debt reaches the threshold (or that holds an oversize fragment) rewritten
// into as few Buckets as its size limit allows, and the Track rebuilt.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "dataset/compact/bucketed.h"
#include "dataset/compact/modality.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
class WriteQueue;

namespace compact {

// Refuses threshold 0 for an embedding modality, where it would select
// every cell on every run.
Result<void, DatasetError> check_embedding_threshold(uint32_t threshold);

// Groups `entries` by cell; the tables come from the modality's parameters.
Result<CellMap, DatasetError> group_cells(std::span<const SpatialBucketEntry> entries, const ModalityTag& modality);

// Rewrites the cells of `target` whose fragment debt reaches `threshold`
// (or that hold an oversize fragment), at most `remaining` of them (0: no
// limit), queuing the new Buckets, sidecars, index pages and Track.
Result<ModalityOutcome, DatasetError> compact_embedding_modality(const CompactTarget& target, const Dataset& dataset,
                                                                 WriteQueue& queue, uint32_t threshold,
                                                                 uint32_t remaining);

}  // namespace compact
}  // namespace kelvora
