// Compaction of named cells of an inline or paged SpatialBucket index under
// explicit read and write limits, and the queuing, replacement and
// publication steps that the subset merge shares with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/compact/bucketed.h"
#include "dataset/compact/modality.h"
#include "dataset/compact/plan.h"
#include "dataset/error.h"
#include "dataset/pager/spatial_cells.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
class WriteQueue;
struct PayloadBudget;

// The limits of one paged compaction run; each at least 1, and
// max_index_page_bytes at least one page read ceiling.
struct CompactLimits {
  uint64_t max_index_page_gets = 0;
  uint64_t max_index_page_bytes = 0;
  uint64_t max_payload_read_requests = 0;
  uint64_t max_payload_read_bytes = 0;
  uint64_t max_output_bytes = 0;
};

// The limit that stopped a paged compaction run.
enum class BudgetKind : uint8_t { IndexPageBudget, PayloadReadBudget, OutputBudget };

// "index_page_budget", "payload_read_budget", "output_budget".
std::string_view as_str(BudgetKind kind);

// What a paged compaction run did. Every named cell is in exactly one of
// the four lists.
struct PagedCompactReport {
  // In planning order.
  std::vector<CellId> compacted;
  // Named cells that need no compaction.
  std::vector<CellId> complete;
  // Named cells the index holds no entry for.
  std::vector<CellId> absent;
  // Named cells a limit left for a later run.
  std::vector<CellId> deferred;
  uint64_t fragments_collapsed = 0;
  uint64_t index_page_gets = 0;
  uint64_t index_page_bytes = 0;
  uint64_t payload_read_requests = 0;
  uint64_t payload_read_bytes = 0;
  // Estimated bytes the publication wrote; 0 when nothing was published.
  uint64_t output_bytes = 0;
  std::optional<Multihash> manifest;
  // The limit that last stopped a cell.
  std::optional<BudgetKind> stopped;
};

namespace compact {

// The operations over named cells, by the name their messages carry.
enum class CellOp : uint8_t { CompactSpatialCells, CompactPagedCells, MergeSpatialEntries, SpatialCellEntries };
std::string_view op_name(CellOp op);

// The model of the reads planning one cell makes: one header GET per
// fragment (at most 200 bytes), a HEAD and a header GET (at most 128 bytes)
// per sidecar, then one scan of every fragment per output Bucket in
// batches of at most 1 MiB of combined records.
struct CellReadModel {
  uint64_t header_requests = 0;
  uint64_t header_bytes = 0;
  // One scan of every fragment.
  uint64_t data_requests = 0;
  uint64_t data_bytes = 0;
};
// Null on an overflowing sum, which no stored cell reaches.
std::optional<CellReadModel> cell_read_model(const CellPlan& plan);

// The bytes of an L-byte object's Bao outboard: 8 + 64 × (max(1, ⌈L/1024⌉) − 1).
uint64_t outboard_bytes(uint64_t length);

// A bucketed field's SpatialBucket index as the operations over named
// cells work on it, resolved after the writing preconditions.
struct CellIndex {
  LineageHead head;
  CompactTarget target;
  std::shared_ptr<const Track> track;
  uint32_t table_count = 1;
  // Exactly one of these two for a SpatialBucket index.
  std::optional<PagedReference> reference;
  const std::vector<SpatialBucketEntry>* inline_entries = nullptr;
  // Opened by open_pages, for a paged index.
  std::optional<SpatialMaintenance> context;
};

// Parses `modality` ("modality `{}`: {}"), refuses one that is not bucketed
// ("{op}: `{}` is not a bucketed embedding modality") and reads its table
// count.
Result<std::pair<ModalityTag, uint32_t>, DatasetError> bucketed_modality(CellOp op, std::string_view modality);

// The writing preconditions ("compact"): the Ref still at the handle's
// Manifest, no pending typed HotShard, the one field of the modality bound
// as the handle caches it; then its Track, through the cache.
Result<CellIndex, DatasetError> resolve_cell_index(const Dataset& dataset, ModalityTag tag, uint32_t table_count);

// Opens the maintenance context of a paged index with a fresh page ledger.
Result<void, DatasetError> open_pages(const Dataset& dataset, CellIndex& index, uint64_t max_index_page_gets,
                                      uint64_t max_index_page_bytes);

// "{op}: max_index_page_bytes={} admits no page GET; …" below one ceiling.
Result<void, DatasetError> check_page_bytes(CellOp op, uint64_t max_index_page_bytes);

// The inline entries of `cells`, by cell; cells without entries are left out.
Result<CellMap, DatasetError> inline_cells(const CellIndex& index, const std::set<CellId>& cells);

namespace paged {

// The new index, Track and Manifest, queued (index pages and Track) or
// built (Manifest), and the bytes they add to the publication.
struct Replacement {
  Manifest manifest;
  Multihash track;
  // Index pages + Track + Manifest + the 33-byte Ref body.
  uint64_t bytes = 0;
};

// Replaces the entries of the given cells: whole cells (every entry of the
// cell goes), or in `subset` form exactly the expected entries.
Result<Replacement, DatasetError> replace_cells(const Dataset& dataset, CellIndex& index,
                                                const std::vector<CellReplacement>& replacements, bool subset,
                                                WriteQueue& queue);

// Flushes `queue` and publishes `replacement.manifest`; the handle then
// binds the field to the new Track.
Result<Multihash, DatasetError> publish(Dataset& dataset, const CellIndex& index, Replacement replacement,
                                        WriteQueue& queue);

// Dataset::compact_spatial_cells and Dataset::compact_paged_cells.
Result<PagedCompactReport, DatasetError> compact_cells(Dataset& dataset, CellOp op, std::string_view modality,
                                                       std::vector<CellId> cells, uint32_t threshold,
                                                       const CompactLimits& limits);

}  // namespace paged
}  // namespace compact
}  // namespace kelvora
