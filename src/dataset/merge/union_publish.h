// The three-way union-merge of a branch into the handle's Ref: each diverged
// Track binding merged by its Track union, the tombstone heads folded, every
// other difference refused by name, and one Manifest with parents [trunk tip,
// branch tip] published.
#pragma once

#include <cstdint>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;

// The budgets of the paged SpatialBucket merges, shared by every binding of
// one union-merge.
struct MergeOptions {
  uint64_t paged_spatial_page_gets = 4096;
  uint64_t paged_spatial_page_bytes = 67108864;
  friend bool operator==(const MergeOptions&, const MergeOptions&) = default;
};

namespace merge {

// Merges the Manifest at `branch_tip` into the handle's Ref and returns the
// new head. Nothing is written before every binding has merged; the handle
// moves only once the Ref did.
Result<Multihash, DatasetError> union_merge(Dataset& dataset, const MergeOptions& options,
                                            const Multihash& branch_tip);

// Refuses two embedding bindings of one modality whose index lineage
// (algorithm up to its namespace, SpatialIndexes, VectorCompressor) differs.
Result<void, DatasetError> check_index_lineage(RegistryView trunk, RegistryView branch);

}  // namespace merge
}  // namespace kelvora
