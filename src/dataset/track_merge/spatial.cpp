/*
 * Merges Spatial Bucket indexes three ways, at two levels. merge_paged_spatial works on plain
 * entry lists and refuses changes that cannot be combined within a cell.
 * merge_paged_spatial_tracks takes one paged side as the target, compares the other side's
 * directory with the base's to find the changed keys, runs the list merge on the cells under those
 * keys, and writes the differing results into the target's directory. The two-samples check runs
 * before new pages are queued, so a refused merge queues none of its own.
 */
#include "dataset/track_merge/spatial.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/echo.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/pager/spatial_cells.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/pager/spatial_pages.h"
#include "dataset/text_cat.h"
#include "dataset/track_merge/anchors.h"
#include "dataset/view.h"

namespace kelvora::track_merge {
namespace {

using EntrySet = std::unordered_set<SpatialBucketEntry, SpatialBucketEntryHash>;

EntrySet set_of(const std::vector<SpatialBucketEntry>& entries) { return EntrySet(entries.begin(), entries.end()); }

// A cell is a key and a table together: the same spatial_key in two tables makes two cells.
CellId cell_of(const SpatialBucketEntry& e) { return CellId{e.spatial_key, e.table_id}; }

// What each side removed from and added to one cell both sides rewrote.
struct CellChanges {
  // The removed sets hold base entries the side no longer lists, the added sets hold entries the
  // base lacks. They are filled only for cells where at least one base entry is gone from both
  // sides.
  EntrySet trunk_removed;
  EntrySet branch_removed;
  EntrySet trunk_added;
  EntrySet branch_added;
};

bool same_set(const EntrySet& a, const EntrySet& b) {
  // Sets hold no duplicates, so equal sizes and containment one way prove equality.
  return a.size() == b.size() && std::ranges::all_of(a, [&](const SpatialBucketEntry& e) { return b.contains(e); });
}

// (spatial_key, table_id, bucket_address) of a bucket declaration.
struct Declaration {
  CellId cell;
  Multihash bucket;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};
struct DeclarationHash {
  size_t operator()(const Declaration& d) const {
    // Multiplying one hash before the XOR keeps two equal hashes from cancelling out. A collision
    // only costs a comparison by operator==.
    return CellIdHash{}(d.cell) ^ (std::hash<Multihash>{}(d.bucket) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

// A base entry stays only if both sides still list it, and an entry new to either side is kept.
// With base {A, B}, trunk {A, C} and branch {A, B, D}, B is dropped because the trunk removed it,
// and the result holds A, C and D.
Result<std::vector<SpatialBucketEntry>, DatasetError> merge_paged_spatial(
    const std::vector<SpatialBucketEntry>& baseline, const std::vector<SpatialBucketEntry>& trunk,
    const std::vector<SpatialBucketEntry>& branch, std::string_view field) {
  const EntrySet in_base = set_of(baseline);
  const EntrySet in_trunk = set_of(trunk);
  const EntrySet in_branch = set_of(branch);

  std::unordered_map<CellId, CellChanges, CellIdHash> rewritten;
  for (const SpatialBucketEntry& e : baseline) {
    // A cell counts as rewritten by both sides only when one and the same base entry is missing
    // from both. If the trunk dropped A and the branch dropped B, the cell is not marked and both
    // removals simply apply.
    if (!in_trunk.contains(e) && !in_branch.contains(e)) rewritten.try_emplace(cell_of(e));
  }
  if (!rewritten.empty()) {
    // This needs a second pass over the base: an entry may come before the one that marks its
    // cell, and its removal would be missed if both were done in one loop.
    for (const SpatialBucketEntry& e : baseline) {
      auto it = rewritten.find(cell_of(e));
      if (it == rewritten.end()) continue;
      if (!in_trunk.contains(e)) it->second.trunk_removed.insert(e);
      if (!in_branch.contains(e)) it->second.branch_removed.insert(e);
    }
    for (const SpatialBucketEntry& e : trunk) {
      auto it = rewritten.find(cell_of(e));
      if (it != rewritten.end() && !in_base.contains(e)) it->second.trunk_added.insert(e);
    }
    for (const SpatialBucketEntry& e : branch) {
      auto it = rewritten.find(cell_of(e));
      if (it != rewritten.end() && !in_base.contains(e)) it->second.branch_added.insert(e);
    }
    // Two identical rewrites pass: if both sides replaced {A, B} by {C}, C is kept once below. If
    // one wrote {C} and the other {D}, the merge is refused. Walking the base list instead of the
    // hash map makes the cell named in the error follow list order.
    for (const SpatialBucketEntry& e : baseline) {
      auto it = rewritten.find(cell_of(e));
      if (it == rewritten.end()) continue;
      const CellChanges& c = it->second;
      if (!same_set(c.trunk_removed, c.branch_removed) || !same_set(c.trunk_added, c.branch_added)) {
        return std::unexpected(DatasetError::protocol(text::cat(
            "union-merge of field ", echo_quoted(field), ": trunk and branch both rewrote Spatial Bucket cell ",
            e.spatial_key.debug(), " (table ", spatial_maintenance::table_text(e.table_id),
            ") since the merge base, differently. Each rewrite covers the records it replaced, so keeping both would "
            "count them twice. Merge the branch before compacting that cell on both sides")));
      }
    }
  }

  std::vector<SpatialBucketEntry> merged;
  EntrySet taken;
  std::unordered_set<Declaration, DeclarationHash> declared;
  for (const std::vector<SpatialBucketEntry>* side : {&trunk, &branch}) {
    for (const SpatialBucketEntry& e : *side) {
      if (in_base.contains(e) && !(in_trunk.contains(e) && in_branch.contains(e))) continue;
      // Compares whole entries, so an entry both sides hold is taken once, from the trunk, which
      // is walked first.
      if (!taken.insert(e).second) continue;
      // Fully equal entries were skipped above, so a repeat here names the same Bucket in the same
      // cell but differs in some other field.
      if (!declared.insert(Declaration{cell_of(e), e.bucket_address}).second) {
        return std::unexpected(DatasetError::protocol(text::cat(
            "union-merge of field ", echo_quoted(field), ": trunk and branch declare Bucket ", e.bucket_address.to_base32(),
            " in cell ", e.spatial_key.debug(), " (table ", spatial_maintenance::table_text(e.table_id),
            ") differently; keeping either would discard the other's range or rerank sidecar")));
      }
      merged.push_back(e);
    }
  }
  // Ties keep the order built above, trunk before branch. The table is not part of the sort key,
  // so entries of different tables can interleave under one spatial_key.
  std::ranges::stable_sort(merged, [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) {
    return std::tie(a.spatial_key, a.t_start) < std::tie(b.spatial_key, b.t_start);
  });
  return merged;
}

}  // namespace kelvora::track_merge

namespace kelvora::track_merge {
namespace {

// One side of a paged merge: its loaded Track, its index and the context
// its pages are read through (unused for an inline index).
struct SpatialSide {
  SpatialBinding index;
  SpatialMaintenance context;

  // For a paged index the result points at this side's `context`, so the side must stay in place
  // and outlive the directory made from it.
  DirectorySide directory(uint32_t tables) {
    if (const auto* paged = std::get_if<PagedReference>(&index)) {
      return DirectorySide{DirectorySide::Paged{&context, *paged}};
    }
    return DirectorySide{DirectorySide::Inline{std::get<std::vector<SpatialBucketEntry>>(index), context.timeline,
                                               context.modality, ObjectKind::SpatialBucket, tables}};
  }
};

// A side over `index`, its pages read as those of `track` under the
// union-merge's ledger with a page cache of its own.
SpatialSide open_side(const UnionMergeContext& context, SpatialBinding index, ResolvedTrackEntry track,
                      const ModalityTag& modality, uint32_t tables) {
  const DatasetView& view = *context.view;
  return SpatialSide{std::move(index), SpatialMaintenance::with_ledger(view.connector, std::move(track), view.timeline,
                                                                       modality, tables, context.ledger)};
}

// A cell the map lacks reads as an empty list, which lets the merge treat it as a cell with no
// entries on that side. The empty list is static, so the returned reference stays valid.
const std::vector<SpatialBucketEntry>& cell_entries(const ChangedCells& cells, const CellId& cell) {
  static const std::vector<SpatialBucketEntry> kNone;
  const auto it = cells.find(cell);
  return it == cells.end() ? kNone : it->second;
}

void append_cells(const ChangedCells& cells, std::vector<SpatialBucketEntry>& out) {
  for (const auto& [_, entries] : cells) out.insert(out.end(), entries.begin(), entries.end());
}

// Refuses two samples at one anchor. The other side's additions lie in the
// cells it changed; the target's may lie in any cell the target changed, so
// those the other side left as the base had them are read too, from the base
// and the target (the other side holds the base's entries there). Nothing
// more is read when the other side added nothing.
Result<void, DatasetError> check_additions(UnionMergeContext& context, const MergeBinding& binding,
                                           const ModalityTag& modality, SpatialSide& base_side, SpatialSide& target, bool trunk_target,
                                           uint32_t tables, const std::set<SpatialKey>& changed,
                                           const ChangedCells& base_cells, const ChangedCells& trunk_cells,
                                           const ChangedCells& branch_cells) {
  std::vector<SpatialBucketEntry> base, trunk, branch;
  append_cells(base_cells, base);
  append_cells(trunk_cells, trunk);
  append_cells(branch_cells, branch);
  {
    // Additions holds pointers into the three lists, so this one is confined to a block that ends
    // before the lists grow below. The final check computes its own.
    const Additions<SpatialBucketEntry> in_changed = spatial_additions(base, trunk, branch);
    if ((trunk_target ? in_changed.branch : in_changed.trunk).empty()) return {};
  }

  const std::vector<SpatialKey> diff =
      KV_TRY(spatial_maintenance::diff_directories(base_side.directory(tables), target.directory(tables)));
  std::set<SpatialKey> target_only;
  for (const SpatialKey& key : diff) {
    // Cells under the changed keys are already in the lists, and reading them again would append
    // their entries twice.
    if (!changed.contains(key)) target_only.insert(key);
  }
  if (!target_only.empty()) {
    const ChangedCells base_more =
        KV_TRY(spatial_maintenance::read_changed_cells(target_only, base_side.directory(tables)));
    const ChangedCells target_more =
        KV_TRY(spatial_maintenance::read_changed_cells(target_only, target.directory(tables)));
    append_cells(base_more, base);
    append_cells(target_more, trunk_target ? trunk : branch);
    // The base's entries also stand in for the other side, which left these cells alone. Without
    // them the other side would look as if it had removed every one of these entries.
    append_cells(base_more, trunk_target ? branch : trunk);
  }
  return check_one_sample_per_anchor(context, binding, modality, spatial_additions(base, trunk, branch));
}

}  // namespace

Result<MergedTrack, DatasetError> merge_paged_spatial_tracks(const LoadedTrack& trunk, const LoadedTrack& branch,
                                                             const MergeBinding& binding, UnionMergeContext& context) {
  const TrackEntry& lead = binding.trunk;
  // One modality tag and one table count serve all three sides below, and the merged Track carries
  // the trunk entry's Timeline, so a side that differs in either cannot be merged here.
  for (const TrackEntry* other : {&binding.branch, binding.base ? &*binding.base : nullptr}) {
    if (other != nullptr && (other->modality != lead.modality || other->timeline != lead.timeline)) {
      return std::unexpected(DatasetError::not_yet_implemented(
          "#430",
          "paged SpatialBucket union-merge across a trunk, branch or baseline bound under a different Timeline or "
          "modality"));
    }
  }
  // load_track parsed the trunk's modality; the others equal it.
  const ModalityTag& modality = trunk.tag;
  const uint32_t tables = KV_TRY(modality::table_count(modality));
  std::optional<LoadedTrack> base;
  if (binding.base) base = KV_TRY(load_track(*context.view, context.base_registry, *binding.base));

  const Multihash& timeline = context.view->timeline;
  SpatialBinding trunk_index = KV_TRY(spatial_maintenance::check_spatial_binding(trunk.track.object_index));
  SpatialBinding branch_index = KV_TRY(spatial_maintenance::check_spatial_binding(branch.track.object_index));
  // Without a base binding the baseline is the empty inline list.
  SpatialBinding base_index{std::vector<SpatialBucketEntry>{}};
  if (base) base_index = KV_TRY(spatial_maintenance::check_spatial_binding(base->track.object_index));

  const ResolvedTrackEntry trunk_track = resolved_entry(lead, trunk, timeline);
  SpatialSide trunk_side = open_side(context, std::move(trunk_index), trunk_track, modality, tables);
  SpatialSide branch_side =
      open_side(context, std::move(branch_index), resolved_entry(binding.branch, branch, timeline), modality, tables);
  // Without a base binding the trunk's entry merely fills the argument: the base index is then an
  // empty inline list, and directory() serves it without reading pages.
  SpatialSide base_side =
      open_side(context, std::move(base_index), base ? resolved_entry(*binding.base, *base, timeline) : trunk_track,
                modality, tables);

  // The trunk is preferred as the target. When only the branch is paged the roles swap, and the
  // trunk's changes are written into the branch's directory.
  const bool trunk_target = std::holds_alternative<PagedReference>(trunk_side.index);
  SpatialSide& target = trunk_target ? trunk_side : branch_side;
  SpatialSide& other = trunk_target ? branch_side : trunk_side;
  const auto* target_reference = std::get_if<PagedReference>(&target.index);
  if (target_reference == nullptr) {
    return std::unexpected(DatasetError::protocol("the paged SpatialBucket merge was given two inline indexes"));
  }

  // Only the other side is compared with the base. Where it equals the base, the three-way result
  // is what the target already holds, so those cells need no merging and stay as they are.
  const std::vector<SpatialKey> diff =
      KV_TRY(spatial_maintenance::diff_directories(base_side.directory(tables), other.directory(tables)));
  const std::set<SpatialKey> changed(diff.begin(), diff.end());
  const ChangedCells base_cells = KV_TRY(spatial_maintenance::read_changed_cells(changed, base_side.directory(tables)));
  const ChangedCells trunk_cells =
      KV_TRY(spatial_maintenance::read_changed_cells(changed, trunk_side.directory(tables)));
  const ChangedCells branch_cells =
      KV_TRY(spatial_maintenance::read_changed_cells(changed, branch_side.directory(tables)));
  const ChangedCells& target_cells = trunk_target ? trunk_cells : branch_cells;

  // Collects cells from all three maps, since a cell may exist on one side alone, such as one the
  // branch created or one the trunk emptied. The set visits each cell once, in order.
  std::set<CellId> cells;
  for (const ChangedCells* side : {&base_cells, &trunk_cells, &branch_cells}) {
    for (const auto& [cell, _] : *side) cells.insert(cell);
  }
  std::vector<CellReplacement> replacements;
  for (const CellId& cell : cells) {
    // Merging cell by cell loses nothing, because the list merge's conflict checks never look
    // beyond a single cell.
    std::vector<SpatialBucketEntry> merged = KV_TRY(merge_paged_spatial(
        cell_entries(base_cells, cell), cell_entries(trunk_cells, cell), cell_entries(branch_cells, cell), lead.field));
    const std::vector<SpatialBucketEntry>& held = cell_entries(target_cells, cell);
    // A cell whose merged list equals what the target holds is left out. If this holds for every
    // cell, no page is written and the target's index is reused whole.
    if (merged != held) replacements.push_back(CellReplacement{cell, held, std::move(merged)});
  }
  KV_TRY(check_additions(context, binding, modality, base_side, target, trunk_target, tables, changed, base_cells, trunk_cells,
                         branch_cells));

  const LoadedTrack& kept = trunk_target ? trunk : branch;
  // Starts from the target's own index and coverage, which are already right when there is nothing
  // to replace.
  Track track{lead.modality, lead.timeline, kept.track.t_min, kept.track.t_max, kept.track.object_index, std::nullopt};
  if (!replacements.empty()) {
    ReplacedDirectory replaced = KV_TRY(spatial_maintenance::replace_cells(
        target.context, *target_reference, replacements, pager::SPATIAL_APPEND_FANOUT, false));
    if (replaced.emptied()) {
      // Every entry was removed: the merged index is the empty inline list.
      track.object_index = ObjectIndex(TrackEntries(std::vector<SpatialBucketEntry>{}));
      std::tie(track.t_min, track.t_max) = valid_coverage(std::nullopt);
    } else {
      // The extent is taken from `replaced` first, because its pages are moved out into the queue
      // just below.
      std::tie(track.t_min, track.t_max) = valid_coverage(KV_TRY(spatial_maintenance::replaced_root_extent(replaced, lead.modality)));
      const PagedReference reference = *replaced.reference;
      track.object_index = KV_TRY(pager::queue_spatial_pages(
          *context.view, pager::BuiltIndex{ObjectIndex(reference), std::move(replaced.pages)}, modality,
          context.queue));
    }
  }
  return queue_track(context.dataset, track, modality, context.queue);
}

}  // namespace kelvora::track_merge
