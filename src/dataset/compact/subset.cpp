/*
 * Lists the entries of named spatial cells, and merges caller-picked groups of those entries into
 * new Buckets. Both Dataset methods resolve the field, settle the cells, open page access and then
 * read the cells whole; page access must be open before a paged index is read. The merge first
 * runs the checks that need no read, then matches the subsets against the entries the tip holds,
 * and only then plans and queues merged Buckets. The queue, budget and replacement list are shared
 * by the subsets of a call, so one failing subset ends the call before the single publish.
 */
#include "dataset/compact/subset.h"

#include <algorithm>

#include "dataset/compact/budget.h"
#include "dataset/dataset.h"
#include "dataset/pager/builds.h"
#include "dataset/text_cat.h"
#include "dataset/write_queue.h"

namespace kelvora {

namespace compact::subset {

namespace {

constexpr CellOp kEntries = CellOp::SpatialCellEntries;
constexpr CellOp kMerge = CellOp::MergeSpatialEntries;

std::string cell_text(const CellId& cell) {
  return text::cat("cell ", spatial_maintenance::key_text(cell.key), " (table ",
                   spatial_maintenance::table_text(cell.table), ")");
}

// "{address} [{t_start}, {t_end})"
std::string entry_text(const SpatialBucketEntry& e) {
  return text::cat(e.bucket_address.to_base32(), " [", e.t_start, ", ", e.t_end, ")");
}

DatasetError merge_config(std::string_view what) {
  return DatasetError::config(text::cat(op_name(kMerge), ": ", what));
}

// A subset's entries, sorted by t_start, after the checks that need no read.
struct CheckedSubset {
  CellId cell;
  // Not empty, free of overlaps and free of repeated addresses when it comes from check_subset;
  // the merge relies on that when it takes front().
  std::vector<SpatialBucketEntry> entries;
};

// Checks one subset on its own and against the cells in `earlier`, which the caller extends after
// each success. `number` is the zero-based position in the call and appears in messages only.
Result<CheckedSubset, DatasetError> check_subset(const std::vector<SpatialBucketEntry>& subset, size_t number,
                                                 uint32_t table_count, const std::set<CellId>& earlier) {
  const std::string name = text::cat("subset ", number);
  if (subset.empty()) return std::unexpected(merge_config(text::cat(name, " is empty")));
  // The first entry decides the cell, so the empty test above has to come first; the loop then
  // holds the other entries to that cell.
  const CellId cell = KV_TRY(spatial_maintenance::cell_of_entry(subset.front(), table_count));
  for (const SpatialBucketEntry& e : subset) {
    if (KV_TRY(spatial_maintenance::cell_of_entry(e, table_count)) != cell) {
      return std::unexpected(merge_config(text::cat(name, " names entries of more than one cell")));
    }
  }
  for (const SpatialBucketEntry& e : subset) {
    // Ranges are half-open, so [5, 5) covers nothing. The overlap test below also depends on this:
    // with non-empty, disjoint neighbours the ends ascend along with the starts.
    if (e.t_start >= e.t_end) {
      return std::unexpected(merge_config(text::cat(name, " names Bucket ", e.bucket_address.to_base32(),
                                                    " with the empty range [", e.t_start, ", ", e.t_end, ")")));
    }
  }
  std::vector<SpatialBucketEntry> sorted = subset;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) { return a.t_start < b.t_start; });
  // After the sort, comparing neighbours is enough to find an overlap. [0, 10) and [10, 20) pass
  // because 10 < 10 is false, while [0, 10) and [9, 20) are refused.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].t_start < sorted[i - 1].t_end) {
      return std::unexpected(merge_config(text::cat(name, " names Buckets ", entry_text(sorted[i - 1]), " and ",
                                                    entry_text(sorted[i]),
                                                    ", whose ranges overlap; a merge could collapse records that "
                                                    "share an anchor")));
    }
  }
  // Two entries with disjoint ranges can still carry one address, which the overlap test lets
  // through.
  std::set<Multihash> addresses;
  for (const SpatialBucketEntry& e : subset) {
    if (!addresses.insert(e.bucket_address).second) {
      return std::unexpected(merge_config(text::cat(name, " names one Bucket address twice")));
    }
  }
  // Subsets are later subtracted from the held entries independently. Two subsets of one cell
  // would each count the other's entries as kept, so a cell gets one subset per call.
  if (earlier.contains(cell)) {
    return std::unexpected(merge_config(text::cat(cell_text(cell), " is named by more than one subset")));
  }
  return CheckedSubset{cell, std::move(sorted)};
}

// The cell's entries the subset does not name; every named entry must be
// one the tip holds.
Result<std::vector<SpatialBucketEntry>, DatasetError> kept_entries(const CheckedSubset& subset,
                                                                   const std::vector<SpatialBucketEntry>& held) {
  // Counts are used instead of a plain set so that equal entries are told apart by number. If the
  // tip holds A, A, B and the subset names A, the count of A drops from 2 to 1, kept becomes A, B,
  // and the address check below then refuses the subset.
  EntryMultiset remaining = spatial_maintenance::count_entries(held);
  for (const SpatialBucketEntry& e : subset.entries) {
    auto hit = remaining.find(e);
    if (hit == remaining.end() || hit->second == 0) {
      return std::unexpected(DatasetError::protocol(text::cat(op_name(kMerge), ": ", cell_text(subset.cell),
                                                              " holds no entry ", entry_text(e),
                                                              " in the tip; it changed since selection")));
    }
    // Uses up one held copy, so a second equal entry in the subset would need a second copy in the
    // tip.
    --hit->second;
  }
  std::vector<SpatialBucketEntry> kept;
  // What is left in the counts is what stays. Walking `held` rather than the counts keeps the
  // entries in the order they were read.
  for (const SpatialBucketEntry& e : held) {
    auto hit = remaining.find(e);
    if (hit == remaining.end() || hit->second == 0) continue;
    --hit->second;
    kept.push_back(e);
  }
  // A Bucket must not be half replaced: an entry that stays while another entry of the same
  // address is merged away would still expose records that also sit in the merged Bucket.
  for (const SpatialBucketEntry& e : kept) {
    const bool named = std::ranges::any_of(
        subset.entries, [&](const SpatialBucketEntry& n) { return n.bucket_address == e.bucket_address; });
    if (named) {
      return std::unexpected(merge_config(text::cat(cell_text(subset.cell), " keeps an entry for Bucket ",
                                                    e.bucket_address.to_base32(),
                                                    " outside the subset; name every entry of that Bucket or none")));
    }
  }
  return kept;
}

// Compares without regard to order. The parameters are copies, so sorting them leaves the caller's
// lists as they were.
bool same_entries(std::vector<SpatialBucketEntry> a, std::vector<SpatialBucketEntry> b) {
  if (a.size() != b.size()) return false;
  pager::sort_spatial_leaf_order(a);
  pager::sort_spatial_leaf_order(b);
  return a == b;
}

}  // namespace

Result<CellIndex, DatasetError> resolve_field(const Dataset& dataset, CellOp op, std::string_view modality) {
  auto [tag, tables] = KV_TRY(bucketed_modality(op, modality));
  CellIndex index = KV_TRY(resolve_cell_index(dataset, std::move(tag), tables));
  // After this check an index without a reference is known to have inline entries, which
  // read_named_cells relies on when it chooses its branch.
  if (!index.reference && index.inline_entries == nullptr) {
    return std::unexpected(DatasetError::protocol(
        text::cat(op_name(op), ": field `", index.target.field, "` does not have a SpatialBucket index")));
  }
  return index;
}

Result<void, DatasetError> open_page_access(const Dataset& dataset, CellOp op, CellIndex& index,
                                            uint64_t max_index_page_gets, uint64_t max_index_page_bytes) {
  // An inline index succeeds here before the byte limit is looked at, so its limits are not
  // validated either.
  if (!index.reference) return {};
  KV_TRY(check_page_bytes(op, max_index_page_bytes));
  return open_pages(dataset, index, max_index_page_gets, max_index_page_bytes);
}

Result<CellMap, DatasetError> read_named_cells(CellOp op, CellIndex& index, const std::set<CellId>& cells) {
  if (cells.empty()) return std::unexpected(DatasetError::config(text::cat(op_name(op), ": name at least one cell")));
  if (!index.reference) return inline_cells(index, cells);
  SelectedCells read = KV_TRY(spatial_maintenance::select_cells(
      *index.context, *index.reference, CellSelection{CellSelection::Named{std::vector<CellId>(cells.begin(), cells.end())}}));
  // A partial read is an error, not a shorter answer. The merge subtracts named entries from this
  // result, and a cell cut short would look like one that had changed.
  if (!read.status.complete() || !read.remaining.empty()) {
    return std::unexpected(DatasetError::config(
        text::cat(op_name(op),
                  ": the index-page limits stopped the read before every named cell was complete; nothing was "
                  "returned or written")));
  }
  CellMap out;
  for (auto& [cell, entries] : read.cells) out.emplace(std::move(cell), std::move(entries));
  return out;
}

}  // namespace compact::subset

Result<std::vector<SpatialCellEntries>, DatasetError> Dataset::spatial_cell_entries(std::string_view modality,
                                                                                    std::vector<CellId> cells,
                                                                                    uint64_t max_index_page_gets,
                                                                                    uint64_t max_index_page_bytes) {
  using namespace compact;
  CellIndex index = KV_TRY(subset::resolve_field(*this, subset::kEntries, modality));
  // The cells are checked against the field's table count before page access is opened.
  const std::set<CellId> named = KV_TRY(spatial_maintenance::resolve_named_cells(index.table_count, cells));
  KV_TRY(subset::open_page_access(*this, subset::kEntries, index, max_index_page_gets, max_index_page_bytes));
  CellMap read = KV_TRY(subset::read_named_cells(subset::kEntries, index, named));
  std::vector<SpatialCellEntries> out;
  out.reserve(read.size());
  // The result follows the order of the map, not the order in which the caller named the cells.
  for (auto& [cell, entries] : read) out.push_back(SpatialCellEntries{cell.key, cell.table, std::move(entries)});
  return out;
}

Result<SpatialMergeResult, DatasetError> Dataset::merge_spatial_entries(
    std::string_view modality, std::vector<std::vector<SpatialBucketEntry>> subsets, uint64_t max_index_page_gets,
    uint64_t max_index_page_bytes) {
  using namespace compact;
  if (subsets.empty()) return std::unexpected(subset::merge_config("name at least one subset"));
  CellIndex index = KV_TRY(subset::resolve_field(*this, subset::kMerge, modality));

  // `checked` and `kept` run in parallel with `subsets`: index i means the same subset in the
  // three lists.
  std::vector<subset::CheckedSubset> checked;
  std::set<CellId> cells;
  for (size_t i = 0; i < subsets.size(); ++i) {
    // `cells` holds just the cells of earlier subsets at this point; the new cell is inserted
    // after the check, or the subset would clash with itself.
    checked.push_back(KV_TRY(subset::check_subset(subsets[i], i, index.table_count, cells)));
    cells.insert(checked.back().cell);
  }
  KV_TRY(subset::open_page_access(*this, subset::kMerge, index, max_index_page_gets, max_index_page_bytes));
  const CellMap held = KV_TRY(subset::read_named_cells(subset::kMerge, index, cells));

  // The subsets are matched against the tip in a loop of their own, so a stale one is found before
  // planning starts for the first.
  std::vector<std::vector<SpatialBucketEntry>> kept;
  static const std::vector<SpatialBucketEntry> kNone;
  for (const subset::CheckedSubset& s : checked) {
    const auto hit = held.find(s.cell);
    // A cell missing from the read has no entries. The empty list makes kept_entries report the
    // first named entry as gone.
    kept.push_back(KV_TRY(subset::kept_entries(s, hit == held.end() ? kNone : hit->second)));
  }

  const uint64_t cap = KV_TRY(bucket_max_bytes(index.target.tag));
  const std::shared_ptr<PayloadBudget> budget = deferred_budget(cap);
  const Multihash& timeline = index.target.binding.timeline;
  WriteQueue queue{"compact"};
  std::vector<SpatialCellEntries> merged_cells;
  uint64_t entries_replaced = 0;
  std::vector<CellReplacement> replacements;
  for (size_t i = 0; i < checked.size(); ++i) {
    const subset::CheckedSubset& s = checked[i];
    const std::string cell = subset::cell_text(s.cell);
    const CellPlan plan = KV_TRY(plan_cell(CellPlanInput{view()->connector, timeline, index.target.tag, s.cell.key,
                                                         s.cell.table, s.entries, cap, nullptr, nullptr, nullptr}));
    // A second guard beside the range check, this time on record counts. If the Buckets declare 60
    // + 40 = 100 records and the chunks hold 70 + 28 = 98, two records would vanish, so the merge
    // is refused.
    uint64_t merged = 0;
    for (const ChunkPlan& chunk : plan.chunks) merged += chunk.record_count;
    if (merged != plan.input_records) {
      return std::unexpected(DatasetError::protocol(text::cat(
          op_name(subset::kMerge), ": ", cell, ": the subset's Buckets declare ", plan.input_records,
          " records but merge into ", merged, "; some share an anchor, and merging them would drop records")));
    }
    // A merged Bucket with the address of a kept entry would leave the cell with two entries for
    // one Bucket.
    for (const ChunkPlan& chunk : plan.chunks) {
      for (const SpatialBucketEntry& e : kept[i]) {
        if (e.bucket_address != chunk.bucket_address) continue;
        return std::unexpected(DatasetError::protocol(text::cat(op_name(subset::kMerge), ": ", cell,
                                                                ": a merged Bucket has the address of entry ",
                                                                subset::entry_text(e), " kept in the cell")));
      }
    }
    std::vector<SpatialBucketEntry> fresh =
        KV_TRY(paged::queue_chunk_outputs(queue, timeline, index.target.tag, s.cell.key,
                                           s.entries.front().table_id, plan, budget));
    // Compared after the outputs are queued because the new entries come from that step. This
    // return still comes before the index replacement and the publish.
    if (subset::same_entries(fresh, s.entries)) {
      return std::unexpected(subset::merge_config(
          text::cat(cell, ": the subset merges into exactly the entries it names; there is nothing to merge")));
    }
    entries_replaced += s.entries.size();
    // `fresh` is copied into the report here and moved into the replacement on the next line, so
    // these two steps cannot be swapped.
    merged_cells.push_back(SpatialCellEntries{s.cell.key, s.cell.table, fresh});
    replacements.push_back(CellReplacement{s.cell, s.entries, std::move(fresh)});
  }
  paged::Replacement replacement = KV_TRY(paged::replace_cells(*this, index, replacements, true, queue));
  const Multihash manifest = KV_TRY(paged::publish(*this, index, std::move(replacement), queue));
  return SpatialMergeResult{manifest, std::move(merged_cells), entries_replaced};
}

}  // namespace kelvora
