#include "dataset/compact/bucketed.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/echo.h"
#include "core/runtime.h"
#include "dataset/compact/budget.h"
#include "dataset/compact/plan.h"
#include "dataset/dataset.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_pages.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::compact {

namespace {

constexpr std::string_view kOperation = "compact";

}  // namespace

Result<void, DatasetError> add_counter(uint64_t& total, uint64_t amount, std::string_view name) {
  if (__builtin_add_overflow(total, amount, &total)) {
    return std::unexpected(DatasetError::protocol(text::cat("compact: ", name, " overflows u64")));
  }
  return {};
}

Result<void, DatasetError> check_embedding_threshold(uint32_t threshold) {
  if (threshold == 0) {
    return std::unexpected(DatasetError::config(
        "compact: threshold=0 is not a valid fragment debt for an embedding modality; it selects every cell on every "
        "run and no run is a no-op. Use 1 to compact every cell that carries real debt (0021)"));
  }
  return {};
}

Result<uint64_t, DatasetError> bucket_max_bytes(const ModalityTag& modality) {
  const std::optional<std::string_view> text = modality.param("bucket_max_bytes");
  if (!text) return schema::kDefaultBucketMaxBytes;
  auto parsed = schema::parse_bucket_max_bytes(*text);
  if (!parsed) return std::unexpected(DatasetError::config(std::move(parsed.error())));
  return *parsed;
}

Result<CompactTarget, DatasetError> resolve_field_track(const Dataset& dataset, std::span<const TrackEntry> active,
                                                        const ModalityTag& tag) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string_view modality = tag.text();
  std::vector<std::string> fields;
  for (const auto& [name, binding] : pinned->field_tracks) {
    if (binding.modality.text() == modality) fields.push_back(name);
  }
  if (fields.empty()) {
    return std::unexpected(DatasetError::config(text::cat("compact: no FieldTrack matches modality `", modality, "`")));
  }
  std::ranges::sort(fields);
  if (fields.size() > 1) {
    std::string joined;
    for (const std::string& f : fields) joined += (joined.empty() ? "" : ", ") + f;
    return std::unexpected(DatasetError::config(text::cat(
        "compact: modality `", modality, "` is shared by ", fields.size(), " fields (", joined,
        "); compacting a multi-field modality corrupts retrieval (issues #9/#10). Migrate the fields to distinct "
        "modalities (spec/0017 version=N) first, or compact other modalities individually.")));
  }
  const std::string& field = fields.front();
  const FieldTrack& cached = pinned->field_tracks.find(field)->second;
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, kOperation));
  if (bound->address != cached.track) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "compact: field ", echo_quoted(field), " is bound to Track ", bound->address.to_base32(), " but this handle's cache names ",
        cached.track.to_base32(),
        "; compacting the cached version would replace the bound one with a compaction of different data (stale "
        "handle? reopen and retry)")));
  }
  const Multihash& timeline = pinned->timeline;
  if (bound->timeline != timeline) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "compact: field ", echo_quoted(field), " is bound on Timeline ", bound->timeline.to_base32(), " but this handle is on ",
        timeline.to_base32(), "; the compacted Track would be written under the wrong Timeline's path")));
  }
  if (bound->modality != modality) {
    return std::unexpected(DatasetError::protocol(
        text::cat("compact: field ", echo_quoted(field), " is bound to modality `", bound->modality, "` but this compaction targeted `",
                  modality, "` (stale handle? reopen and retry)")));
  }
  auto rebuilt = TrackEntry::create(bound->timeline, bound->field, bound->modality, bound->address);
  if (!rebuilt) return std::unexpected(DatasetError::build(std::move(rebuilt.error())));
  return CompactTarget{field, *bound, std::string(modality), tag, bound->address};
}

Result<CellMap, DatasetError> group_cells(std::span<const SpatialBucketEntry> entries, const ModalityTag& modality) {
  const uint32_t tables = KV_TRY(modality::table_count(modality));
  CellMap cells;
  for (const SpatialBucketEntry& entry : entries) {
    CellId cell = KV_TRY(spatial_maintenance::cell_of_entry(entry, tables));
    cells[std::move(cell)].push_back(entry);
  }
  return cells;
}

std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> select_cells(const CellMap& cells, uint32_t threshold,
                                                                             uint64_t bucket_max_bytes) {
  std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> kept;
  for (const auto& [cell, entries] : cells) {
    const bool oversize = std::ranges::any_of(
        entries, [&](const SpatialBucketEntry& e) { return e.byte_size > bucket_max_bytes; });
    if (entries.size() > threshold || oversize) kept.emplace_back(cell, entries);
  }
  return kept;
}

Result<ModalityOutcome, DatasetError> compact_embedding_modality(const CompactTarget& target, const Dataset& dataset,
                                                                 WriteQueue& queue, uint32_t threshold,
                                                                 uint32_t remaining) {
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
  const uint64_t parallel = std::max<uint64_t>(parallel_cells(), 1);
  // Windows of at most `parallel` cells, never more than the cells still
  // allowed, so no cell past the stop is planned or awaited.
  size_t next = 0;
  while (next < selected.size()) {
    uint64_t window = std::min<uint64_t>(parallel, selected.size() - next);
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
      const uint64_t debt = fragments >= kept ? fragments - kept : 0;
      if (debt < threshold && !plan.oversize) continue;
      KV_TRY(add_counter(outcome.cells_compacted, 1, "cells_compacted"));
      KV_TRY(add_counter(outcome.fragments_collapsed, fragments, "fragments_collapsed"));
      replaced.emplace(cell, KV_TRY(paged::queue_chunk_outputs(queue, timeline, target.tag, cell.key,
                                                               entries.front().table_id, plan, budget)));
    }
    next += window;
  }
  if (outcome.cells_compacted == 0) return outcome;

  // Cell order, then t_start within a cell.
  std::vector<SpatialBucketEntry> entries;
  entries.reserve(spatial->size());
  for (const auto& [cell, old] : cells) {
    auto it = replaced.find(cell);
    const std::vector<SpatialBucketEntry>& now = it != replaced.end() ? it->second : old;
    const size_t first = entries.size();
    entries.insert(entries.end(), now.begin(), now.end());
    std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                     [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) { return a.t_start < b.t_start; });
  }
  const auto [t_min, t_max] = coverage_fold(std::span<const SpatialBucketEntry>(entries));
  pager::BuiltIndex built = KV_TRY(pager::build_spatial_bucket_index(target.modality, entries));
  ObjectIndex object_index = KV_TRY(pager::queue_spatial_pages(*pinned, std::move(built), target.tag, queue));
  const Track next_track{target.modality, timeline, t_min, t_max, std::move(object_index), std::nullopt};
  const auto [address, length] = KV_TRY(queue_track(dataset, queue, target.tag, next_track));
  (void)length;
  outcome.new_track = ModalityOutcome::NewTrack{address, t_min, t_max};
  return outcome;
}

}  // namespace kelvora::compact
