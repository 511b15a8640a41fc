/*
 * Rewrites the fragmented cells of one embedding Track and queues a new Track over the result.
 * Entries are grouped by cell, candidate cells are planned concurrently in windows, and the plans
 * that pay off are queued one after another. The untouched cells' entries are then merged with the
 * new ones into a fresh index and Track. All output goes through the WriteQueue, and the outcome
 * names a new Track only if at least one cell was rewritten.
 */
#include "dataset/kinds/embedding/compaction.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "core/runtime.h"
#include "dataset/bindings.h"
#include "dataset/compact/budget.h"
#include "dataset/compact/plan.h"
#include "dataset/dataset.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_pages.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora::compact {

Result<void, DatasetError> check_embedding_threshold(uint32_t threshold) {
  if (threshold == 0) {
    return std::unexpected(DatasetError::config(
        "compact: threshold=0 is not a valid fragment debt for an embedding modality; it selects every cell on every "
        "run and no run is a no-op. Use 1 to compact every cell that carries real debt (0021)"));
  }
  return {};
}

// Entries keep their input order within a cell. A cell is created only to receive an entry, so no
// cell in the map is empty; the compaction below relies on that when it calls `front()`.
Result<CellMap, DatasetError> group_cells(std::span<const SpatialBucketEntry> entries, const ModalityTag& modality) {
  const uint32_t tables = KV_TRY(modality::table_count(modality));
  CellMap cells;
  for (const SpatialBucketEntry& entry : entries) {
    CellId cell = KV_TRY(spatial_maintenance::cell_of_entry(entry, tables));
    cells[std::move(cell)].push_back(entry);
  }
  return cells;
}

Result<ModalityOutcome, DatasetError> compact_embedding_modality(const CompactTarget& target, const Dataset& dataset,
                                                                 WriteQueue& queue, uint32_t threshold,
                                                                 uint32_t remaining) {
  // One view is held for the whole run, so the Track lookup, the cell plans and the index pages
  // all work from the same state.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(*pinned, target.track, target.tag));
  const ObjectIndex& index = track->object_index;
  if (index.get<PagedReference>() != nullptr) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "#430",
        "Dataset::compact does not rewrite a paged SpatialBucket index; use Dataset::compact_paged_cells with "
        "explicit cells and budgets"));
  }
  const TrackEntries* inline_entries = index.get<TrackEntries>();
  if (inline_entries == nullptr) {
    return std::unexpected(DatasetError::protocol("embedding field resolved to a scalar-only Track"));
  }
  const auto* spatial = inline_entries->get<std::vector<SpatialBucketEntry>>();
  if (spatial == nullptr) {
    return std::unexpected(
        DatasetError::protocol(text::cat("expected SpatialBucket track, got ", inline_entries->summary())));
  }
  const uint64_t cap = KV_TRY(bucket_max_bytes(target.tag));
  const std::shared_ptr<PayloadBudget> budget = deferred_budget(cap);
  const CellMap cells = KV_TRY(group_cells(*spatial, target.tag));
  ModalityOutcome outcome;
  outcome.cells_examined = cells.size();
  const auto selected = select_cells(cells, threshold, cap);

  const Multihash& timeline = target.binding.timeline;
  std::map<CellId, std::vector<SpatialBucketEntry>> replaced;
  // At least 1, since a window of 0 would never advance `next` and the loop would not end.
  const uint64_t parallel = std::max<uint64_t>(parallel_cells(), 1);
  // Windows of at most `parallel` cells, never more than the cells still
  // allowed, so no cell past the stop is planned or awaited.
  size_t next = 0;
  while (next < selected.size()) {
    uint64_t window = std::min<uint64_t>(parallel, selected.size() - next);
    // With 8 parallel cells, `remaining` 10 and 8 cells already compacted, the window shrinks to
    // 2. The break comes first, so the subtraction cannot go below zero.
    if (remaining != 0) {
      if (outcome.cells_compacted >= remaining) break;
      window = std::min<uint64_t>(window, remaining - outcome.cells_compacted);
    }
    const std::span batch(selected.data() + next, window);
    const std::vector<CellPlan> plans =
        KV_TRY(try_map_concurrent(batch, window, [&](const auto& cell) -> Result<CellPlan, DatasetError> {
          return plan_cell(CellPlanInput{pinned->connector, timeline, target.tag, cell.first.key, cell.first.table,
                                         cell.second, cap, nullptr, nullptr, nullptr});
        }));
    for (size_t i = 0; i < plans.size(); ++i) {
      const auto& [cell, entries] = batch[i];
      const CellPlan& plan = plans[i];
      const uint64_t fragments = entries.size();
      const uint64_t kept = plan.chunks.size();
      // Debt is the number of Buckets the plan saves: 5 fragments planned into 2 chunks give 3. It
      // is held at 0 when a plan has more chunks than fragments, as when one oversize fragment is
      // split, because the unsigned difference would wrap.
      const uint64_t debt = fragments >= kept ? fragments - kept : 0;
      // `select_cells` only proposes cells; the finished plan decides. A cell skipped here does
      // not count against `remaining`, so later cells can still use the allowance.
      if (debt < threshold && !plan.oversize) continue;
      KV_TRY(add_counter(outcome.cells_compacted, 1, "cells_compacted"));
      KV_TRY(add_counter(outcome.fragments_collapsed, fragments, "fragments_collapsed"));
      replaced.emplace(cell, KV_TRY(paged::queue_chunk_outputs(queue, timeline, target.tag, cell.key,
                                                               entries.front().table_id, plan, budget)));
    }
    next += window;
  }
  // Nothing was queued, so the current Track stays and `new_track` is left unset.
  if (outcome.cells_compacted == 0) return outcome;

  // Cell order, then t_start within a cell.
  std::vector<SpatialBucketEntry> entries;
  entries.reserve(spatial->size());
  // Walks every cell, not just the rewritten ones, because the new index replaces the old one
  // whole and a cell left out would vanish from the Track.
  for (const auto& [cell, old] : cells) {
    auto it = replaced.find(cell);
    const std::vector<SpatialBucketEntry>& now = it != replaced.end() ? it->second : old;
    const size_t first = entries.size();
    entries.insert(entries.end(), now.begin(), now.end());
    // Sorts only the tail this cell just added, so the cell order is kept; entries with equal
    // `t_start` stay in their given order.
    std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                     [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) { return a.t_start < b.t_start; });
  }
  const auto [t_min, t_max] = coverage_fold(std::span<const SpatialBucketEntry>(entries));
  // The pages are queued before the Track because the Track embeds the ObjectIndex that this step
  // returns.
  pager::BuiltIndex built = KV_TRY(pager::build_spatial_bucket_index(target.modality, entries));
  ObjectIndex object_index = KV_TRY(pager::queue_spatial_pages(*pinned, std::move(built), target.tag, queue));
  const Track next_track{target.modality, timeline, t_min, t_max, std::move(object_index), std::nullopt};
  const auto [address, length] = KV_TRY(queue_track(dataset, queue, target.tag, next_track));
  (void)length;
  outcome.new_track = ModalityOutcome::NewTrack{address, t_min, t_max};
  return outcome;
}

}  // namespace kelvora::compact
