// The entries of named SpatialBucket cells, and the merge of hand-picked
// subsets of them: each subset's Buckets merged into as few as the payload
// cap allows, exactly the named entries replaced, one Manifest published.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/compact/paged.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;

// The entries of one spatial cell.
struct SpatialCellEntries {
  SpatialKey key;
  std::optional<uint32_t> table;
  std::vector<SpatialBucketEntry> entries;
  friend bool operator==(const SpatialCellEntries&, const SpatialCellEntries&) = default;
};

// What Dataset::merge_spatial_entries published.
struct SpatialMergeResult {
  Multihash manifest;
  // Per subset, in subset order: its cell and the cell's new entries.
  std::vector<SpatialCellEntries> merged;
  // Entries named by all subsets together.
  uint64_t entries_replaced = 0;
};

namespace compact::subset {

// The bucketed field of `modality` after the writing preconditions, with a
// paged or inline SpatialBucket index.
Result<CellIndex, DatasetError> resolve_field(const Dataset& dataset, CellOp op, std::string_view modality);

// For a paged index: the page limits checked and the maintenance context
// opened. An inline index opens nothing and ignores the limits.
Result<void, DatasetError> open_page_access(const Dataset& dataset, CellOp op, CellIndex& index,
                                            uint64_t max_index_page_gets, uint64_t max_index_page_bytes);

// Every entry of the named cells, whole: a paged read that the page limits
// stop fails. Cells without entries are left out.
Result<CellMap, DatasetError> read_named_cells(CellOp op, CellIndex& index, const std::set<CellId>& cells);

}  // namespace compact::subset
}  // namespace kelvora
