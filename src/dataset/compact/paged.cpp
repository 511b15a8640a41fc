/*
 * Compacts named cells of a bucketed modality's index and publishes the result as a new Manifest,
 * within limits on page reads, payload reads and output. The call resolves the index once into a
 * CellIndex, which holds either a paged reference or inline entries, and later steps work from
 * that. Cells are planned in concurrent windows but admitted one by one in order, each against the
 * shared read budget and a running output total. Admitted chunks are queued first, then index
 * pages and Track, and publishing comes last. A cell that meets a budget is deferred in the
 * report, while other errors end the call.
 */
#include "dataset/compact/paged.h"

#include <algorithm>
#include <limits>
#include <span>

#include "connector/read_budget.h"
#include "core/echo.h"
#include "core/runtime.h"
#include "dataset/compact/budget.h"
#include "dataset/compact/payload_reader.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard_guard.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_pages.h"
#include "dataset/text_cat.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"

namespace kelvora {

// The return after the switch covers a value that matches no enumerator.
std::string_view as_str(BudgetKind kind) {
  switch (kind) {
    case BudgetKind::IndexPageBudget: return "index_page_budget";
    case BudgetKind::PayloadReadBudget: return "payload_read_budget";
    case BudgetKind::OutputBudget: return "output_budget";
  }
  return "unknown_budget";
}

namespace compact {

namespace {

constexpr std::string_view kOperation = "compact";
// Planning reads at most this much of a fragment's and of a sidecar's head.
constexpr uint64_t kFragmentHeadModel = 200;
constexpr uint64_t kSidecarHeadModel = 128;
// Combined record bytes of one scan batch.
constexpr uint64_t kScanBatchModel = 1048576;
// Added once per replacement to the output total, beside the Track and Manifest lengths.
constexpr uint64_t kRefBodyBytes = 33;

// Returns false on overflow, and total then holds the wrapped sum. A caller must drop that total
// or work on a copy, as compact_cells does with its output count.
bool add(uint64_t& total, uint64_t amount) { return !__builtin_add_overflow(total, amount, &total); }
// Adds a * b to total. If the product overflows, total is left as it was; if the sum overflows, it
// holds the wrapped value, as with add.
bool mul_add(uint64_t& total, uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && add(total, product);
}

std::string cell_text(const CellId& cell) {
  return text::cat(spatial_maintenance::key_text(cell.key), " (table ", spatial_maintenance::table_text(cell.table),
                   ")");
}

// "(a, b)"
std::string pair_text(uint64_t a, uint64_t b) { return text::cat("(", a, ", ", b, ")"); }

// The widening of an empty coverage to one nanosecond.
std::pair<uint64_t, uint64_t> widened(std::pair<uint64_t, uint64_t> coverage) {
  // An empty range [5, 5) becomes [5, 6). At the largest uint64_t there is no room above, so the
  // range grows downwards to [max - 1, max).
  if (coverage.second > coverage.first) return coverage;
  if (coverage.first == std::numeric_limits<uint64_t>::max()) return {coverage.first - 1, coverage.first};
  return {coverage.first, coverage.first + 1};
}

// One cell's planning result with what its planning read. The counts are filled even when the plan
// failed, and compact_cells compares them with the read model.
struct PlannedCell {
  Result<CellPlan, DatasetError> plan;
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

// Plans the cell through a reader of its own on the run's read budget. A
// chunk planning keeps is charged at flush, through that reader, the reads
// its scan would make there; an object planning holds is charged so, range
// by range, as its scans take the bytes.
PlannedCell plan_through_reader(CellPlanInput input, const std::shared_ptr<PayloadReadBudget>& reads) {
  // A reader for each cell keeps its request and byte counts apart from those of cells planned at
  // the same time, while the limits stay shared through the one budget.
  auto reader = CompactionPayloadReader::create(input.connector, reads);
  input.connector = reader;
  input.charge_kept = [reader](uint64_t bytes) { return reader->charge_kept(bytes); };
  input.read_whole = [reader](std::string_view path, uint64_t length) { return reader->read_whole(path, length); };
  Result<CellPlan, DatasetError> plan = plan_cell(input);
  // The counts are taken after plan_cell has returned, so they include the reads it made through
  // this reader.
  return PlannedCell{std::move(plan), reader->requests(), reader->bytes()};
}

}  // namespace

std::string_view op_name(CellOp op) {
  switch (op) {
    case CellOp::CompactSpatialCells: return "compact_spatial_cells";
    case CellOp::CompactPagedCells: return "compact_paged_cells";
    case CellOp::MergeSpatialEntries: return "merge_spatial_entries";
    case CellOp::SpatialCellEntries: return "spatial_cell_entries";
  }
  return "compact";
}

// Predicts reads from the fragment list of the first chunk's spec. Header figures count once per
// cell and data figures stand for one full scan, which the caller multiplies by the number of
// chunks. A plan without chunks gives a model of zeros, and nullopt means a count overflowed.
std::optional<CellReadModel> cell_read_model(const CellPlan& plan) {
  CellReadModel model;
  if (plan.chunks.empty()) return model;
  for (const FragmentInput& f : *plan.chunks.front().spec->fragments) {
    const SidecarInput* sidecar = f.sidecar ? &*f.sidecar : nullptr;
    // What planning reads of the head is bounded by the declared object
    // length, whatever header size the bytes then declare.
    bool ok = add(model.header_requests, sidecar ? 3 : 1) &&
              add(model.header_bytes, std::min(f.byte_size, kFragmentHeadModel)) &&
              (!sidecar || add(model.header_bytes, std::min(sidecar->object_len, kSidecarHeadModel)));
    // With 100-byte records and no sidecar, a batch holds 1048576 / 100 = 10485 records, so 30000
    // records need 3 batches and 3000000 bytes. The inner maximum avoids dividing by zero, and the
    // outer one keeps a batch at one record or more when a record is larger than the batch size.
    const uint64_t combined = uint64_t{f.record_size} + (sidecar ? sidecar->record_size : 0);
    const uint64_t batch = std::max<uint64_t>(1, kScanBatchModel / std::max<uint64_t>(combined, 1));
    const uint64_t batches = (uint64_t{f.record_count} + batch - 1) / batch;
    // A batch costs one request for the fragment and a second one when there is a sidecar to read
    // beside it.
    ok = ok && mul_add(model.data_requests, batches, sidecar ? 2 : 1) &&
         mul_add(model.data_bytes, f.record_count, combined);
    if (!ok) return std::nullopt;
  }
  return model;
}

// Size of the hash tree stored beside an object: 8 bytes plus 64 for each 1024-byte chunk after
// the first. Lengths 0 and 1024 both count as one chunk and give 8, while 1025 counts as two and
// gives 72.
uint64_t outboard_bytes(uint64_t length) {
  const uint64_t chunks = std::max<uint64_t>(1, length / 1024 + (length % 1024 != 0 ? 1 : 0));
  return 8 + 64 * (chunks - 1);
}

// Parses the modality and returns its tag with the table count. Text that does not parse is a
// protocol error, whereas a valid modality without buckets is a config error that names the
// operation.
Result<std::pair<ModalityTag, uint32_t>, DatasetError> bucketed_modality(CellOp op, std::string_view modality) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), std::move(tag.error())));
  }
  // Cells are a bucketed modality's.
  if (!tag->is_bucketed()) {
    return std::unexpected(
        DatasetError::config(text::cat(op_name(op), ": `", modality, "` is not a bucketed embedding modality")));
  }
  const uint32_t tables = KV_TRY(modality::table_count(*tag));
  return std::pair{std::move(*tag), tables};
}

// Builds the state the rest of the run works from. The head read here is kept in the index, since
// the child Manifest and the publish are both based on it. Pending typed work in the registry ends
// the call before any Track is resolved.
Result<CellIndex, DatasetError> resolve_cell_index(const Dataset& dataset, ModalityTag tag, uint32_t table_count) {
  LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  KV_TRY(hot_shard::check_no_pending_typed(head.manifest->registry, kOperation));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A head without a lineage container counts as having no active bindings.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  CompactTarget target = KV_TRY(resolve_field_track(dataset, active, tag));
  std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(target.track, tag));
  CellIndex index{std::move(head), std::move(target), track, table_count, std::nullopt, nullptr, std::nullopt};
  // At most one of reference and inline_entries is set. Both stay empty for another kind of index,
  // which compact_cells rejects. The inline entries are read in place from the Track, so they must
  // not outlive the shared pointer held in the index.
  if (const auto* reference = track->object_index.get<PagedReference>()) {
    index.reference = *reference;
  } else if (const auto* entries = track->object_index.get<TrackEntries>()) {
    index.inline_entries = entries->get<std::vector<SpatialBucketEntry>>();
  }
  return index;
}

// A page is admitted against the full read ceiling whatever its real size, so a smaller byte limit
// could not admit even the first one. A limit equal to the ceiling passes.
Result<void, DatasetError> check_page_bytes(CellOp op, uint64_t max_index_page_bytes) {
  if (max_index_page_bytes >= pager::INDEX_PAGE_READ_CEILING) return {};
  return std::unexpected(DatasetError::config(text::cat(op_name(op), ": max_index_page_bytes=", max_index_page_bytes,
                                                        " admits no page GET; each is admitted against the ",
                                                        pager::INDEX_PAGE_READ_CEILING, "-byte read ceiling")));
}

Result<void, DatasetError> open_pages(const Dataset& dataset, CellIndex& index, uint64_t max_index_page_gets,
                                      uint64_t max_index_page_bytes) {
  // The pin keeps the view alive while the binding reference into it is in use.
  const std::shared_ptr<const DatasetView> binding_pin = dataset.view();
  const FieldTrack& binding = binding_pin->field_tracks.at(index.target.field);
  ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*binding_pin, index.target.track));
  index.context =
      KV_TRY(SpatialMaintenance::create(*binding_pin, binding, std::move(entry), max_index_page_gets, max_index_page_bytes));
  return {};
}

// Needs inline_entries to be set. Entries keep their index order within a cell, and a named cell
// without entries gets no key in the map, which is how read_named_cells recognises it as absent.
Result<CellMap, DatasetError> inline_cells(const CellIndex& index, const std::set<CellId>& cells) {
  CellMap out;
  for (const SpatialBucketEntry& e : *index.inline_entries) {
    CellId cell = KV_TRY(spatial_maintenance::cell_of_entry(e, index.table_count));
    if (cells.contains(cell)) out[std::move(cell)].push_back(e);
  }
  return out;
}

namespace paged {

Result<Replacement, DatasetError> replace_cells(const Dataset& dataset, CellIndex& index,
                                                const std::vector<CellReplacement>& replacements, bool subset,
                                                WriteQueue& queue) {
  // Builds the new index, queues its pages and the Track that points to them, and returns the
  // child Manifest with the bytes these add. With subset set, just the entries listed as expected
  // are removed; otherwise the named cells are replaced whole. The paged branch needs open_pages
  // to have run, because it uses index.context.
  const CompactTarget& target = index.target;
  std::optional<pager::BuiltIndex> built;
  std::pair<uint64_t, uint64_t> coverage;
  if (index.reference) {
    ReplacedDirectory replaced = KV_TRY(spatial_maintenance::replace_cells(*index.context, *index.reference,
                                                                           replacements, index.reference->fanout,
                                                                           subset));
    // An index must keep at least one entry, so both branches refuse an empty result before any
    // page is queued here.
    if (replaced.emptied()) return std::unexpected(DatasetError::protocol("cell compaction left an empty index"));
    coverage = KV_TRY(spatial_maintenance::replaced_root_extent(replaced, target.modality));
    built.emplace(pager::BuiltIndex{ObjectIndex(*replaced.reference), std::move(replaced.pages)});
  } else {
    std::vector<SpatialBucketEntry> entries;
    if (subset) {
      // Counting equal entries keeps duplicates right: if the index holds an entry twice and it is
      // expected once, the first copy is dropped and the second stays.
      EntryMultiset named;
      for (const CellReplacement& r : replacements) {
        for (const SpatialBucketEntry& e : r.expected) ++named[e];
      }
      for (const SpatialBucketEntry& e : *index.inline_entries) {
        auto hit = named.find(e);
        if (hit != named.end() && hit->second > 0) {
          --hit->second;
          continue;
        }
        entries.push_back(e);
      }
      // Whatever is left in the counts was expected but not found. Three expected copies against
      // two in the index leave one missing, and the replacement is refused.
      uint64_t missing = 0;
      for (const auto& [_, n] : named) missing += n;
      if (missing != 0) {
        return std::unexpected(DatasetError::protocol(text::cat(
            "an inline subset replacement names ", missing, " entries the index does not hold; it changed since "
                                                            "selection")));
      }
    } else {
      std::set<CellId> cells;
      for (const CellReplacement& r : replacements) cells.insert(r.cell);
      std::set<CellId> seen;
      for (const SpatialBucketEntry& e : *index.inline_entries) {
        CellId cell = KV_TRY(spatial_maintenance::cell_of_entry(e, index.table_count));
        if (cells.contains(cell)) {
          seen.insert(std::move(cell));
          continue;
        }
        entries.push_back(e);
      }
      // Every member of seen comes from cells, so unequal sizes mean that some named cell matched
      // no entry.
      if (seen.size() != cells.size()) {
        return std::unexpected(DatasetError::protocol("an inline replacement names a cell the index does not hold"));
      }
    }
    for (const CellReplacement& r : replacements) entries.insert(entries.end(), r.entries.begin(), r.entries.end());
    if (entries.empty()) return std::unexpected(DatasetError::protocol("cell compaction left an empty index"));
    // Replacement entries were appended after the surviving ones, so the list has to be put back
    // into leaf order before the index is built from it.
    pager::sort_spatial_leaf_order(entries);
    coverage = coverage_fold(std::span<const SpatialBucketEntry>(entries));
    built.emplace(KV_TRY(pager::build_spatial_bucket_index(target.modality, entries)));
  }
  // coverage_fold has already widened most empty inline ranges, but at the largest uint64_t it
  // returns an empty one, which is widened here. The paged extent gets its widening here too.
  coverage = widened(coverage);
  uint64_t bytes = 0;
  // Page sizes are summed before the next line moves the built index away.
  for (const pager::PageBody& page : built->pages) bytes += page.bytes.size();
  ObjectIndex object_index = KV_TRY(pager::queue_spatial_pages(*dataset.view(), std::move(*built), target.tag, queue));

  // Starting from a copy carries over all other Track fields; the object index and the time range
  // are what changes.
  Track track = *index.track;
  track.object_index = std::move(object_index);
  track.t_min = coverage.first;
  track.t_max = coverage.second;
  const auto [address, track_bytes] = KV_TRY(queue_track(dataset, queue, target.tag, track));
  // The registry patch is empty, so this child rebinds the field's Track without patching the
  // registry.
  Manifest child = KV_TRY(layer::rebound_child(dataset, index.head, target.binding, address, coverage,
                                               KV_TRY(layer::built(RegistryPatch::create({}, {}))), kOperation));
  // Encoded here for its length alone; the Manifest itself is what the result carries.
  auto encoded = child.encode();
  if (!encoded) return std::unexpected(DatasetError::protocol("encode compact manifest: ", std::move(encoded.error())));
  // Lengths of buffers in memory: the sum cannot overflow.
  bytes += track_bytes + encoded->size() + kRefBodyBytes;
  return Replacement{std::move(child), address, bytes};
}

Result<Multihash, DatasetError> publish(Dataset& dataset, const CellIndex& index, Replacement replacement,
                                        WriteQueue& queue) {
  // Publishes against the head stored in the index, the same one the child Manifest was derived
  // from.
  return layer::publish_rebound(dataset, index.head, index.target.field, replacement.track,
                                std::move(replacement.manifest), queue, "publish compact manifest");
}

Result<void, DatasetError> check_arguments(CellOp op, const std::vector<CellId>& cells, uint32_t threshold,
                                           const CompactLimits& limits) {
  // Runs before the dataset is read, so bad arguments cost no I/O. The page byte check therefore
  // applies to inline indexes too, since the index kind is not known yet.
  const std::string_view name = op_name(op);
  if (cells.empty()) return std::unexpected(DatasetError::config(text::cat(name, ": name at least one cell")));
  if (threshold == 0) {
    return std::unexpected(DatasetError::config(
        text::cat(name, ": threshold=0 selects every cell on every run and no run is a no-op (0021); use 1")));
  }
  const std::pair<std::string_view, uint64_t> named_limits[] = {
      {"max_index_page_gets", limits.max_index_page_gets},
      {"max_index_page_bytes", limits.max_index_page_bytes},
      {"max_payload_read_requests", limits.max_payload_read_requests},
      {"max_payload_read_bytes", limits.max_payload_read_bytes},
      {"max_output_bytes", limits.max_output_bytes},
  };
  for (const auto& [limit, value] : named_limits) {
    if (value == 0) return std::unexpected(DatasetError::config(text::cat(name, ": ", limit, " must be at least 1")));
  }
  return check_page_bytes(op, limits.max_index_page_bytes);
}

// The named cells' entries; cells the page budget left unread go to the
// report's deferred list, cells the index does not hold to its absent list.
Result<CellMap, DatasetError> read_named_cells(const Dataset& dataset, CellIndex& index,
                                               const std::set<CellId>& named, const CompactLimits& limits,
                                               PagedCompactReport& report) {
  CellMap selected;
  if (index.reference) {
    KV_TRY(open_pages(dataset, index, limits.max_index_page_gets, limits.max_index_page_bytes));
    SelectedCells read = KV_TRY(spatial_maintenance::select_cells(
        *index.context, *index.reference,
        CellSelection{CellSelection::Named{std::vector<CellId>(named.begin(), named.end())}}));
    // Cells read in full are kept even when the page budget ran out, so the run can go on with
    // them and defer the rest.
    for (auto& [cell, entries] : read.cells) selected.emplace(std::move(cell), std::move(entries));
    report.deferred = std::move(read.remaining);
    if (!read.status.complete()) report.stopped = BudgetKind::IndexPageBudget;
  } else {
    selected = KV_TRY(inline_cells(index, named));
  }
  // A named cell that is neither selected nor deferred is not in the index. On the inline path
  // deferred is still empty at this point, so a cell without entries goes straight to absent.
  for (const CellId& cell : named) {
    if (!selected.contains(cell) && std::ranges::find(report.deferred, cell) == report.deferred.end()) {
      report.absent.push_back(cell);
    }
  }
  return selected;
}

// Kept chunks first: the flush hands out puts in queue order, so they are
// written, and give their permits back, before any other chunk waits for
// permits to be produced again.
Result<void, DatasetError> queue_admitted(WriteQueue& queue, const Multihash& timeline, const ModalityTag& tag,
                                          const std::vector<CellPlan>& admitted,
                                          const std::shared_ptr<PayloadBudget>& budget) {
  for (const bool kept : {true, false}) {
    for (const CellPlan& plan : admitted) {
      for (const ChunkPlan& chunk : plan.chunks) {
        if ((chunk.kept != nullptr) != kept) continue;
        KV_TRY(queue_chunk(queue, timeline, tag, plan.cell, chunk, budget));
      }
    }
  }
  return {};
}

Result<PagedCompactReport, DatasetError> compact_cells(Dataset& dataset, CellOp op, std::string_view modality,
                                                       std::vector<CellId> cells, uint32_t threshold,
                                                       const CompactLimits& limits) {
  // Runs the whole compaction. Each named cell ends up in the report as absent, deferred, complete
  // or compacted, and a spent budget moves on to the next cell rather than failing the call.
  const std::string_view name = op_name(op);
  KV_TRY(check_arguments(op, cells, threshold, limits));
  auto [tag, tables] = KV_TRY(bucketed_modality(op, modality));
  const std::set<CellId> named = KV_TRY(spatial_maintenance::resolve_named_cells(tables, cells));

  CellIndex index = KV_TRY(resolve_cell_index(dataset, std::move(tag), tables));
  const std::string& field = index.target.field;
  // Compacting paged cells demands a paged index, while the other operations accept an inline one
  // as well.
  if (op == CellOp::CompactPagedCells && !index.reference) {
    return std::unexpected(DatasetError::config(
        text::cat("compact_paged_cells: field ", echo_quoted(field), " has an inline index; use Dataset::compact")));
  }
  if (!index.reference && index.inline_entries == nullptr) {
    return std::unexpected(
        DatasetError::protocol(text::cat(name, ": field ", echo_quoted(field), " does not have a SpatialBucket index")));
  }

  PagedCompactReport report;
  const CellMap selected = KV_TRY(read_named_cells(dataset, index, named, limits, report));

  const uint64_t cap = KV_TRY(bucket_max_bytes(index.target.tag));
  const auto work = compact::select_cells(selected, threshold, cap);
  // Cells that select_cells did not pick need no work and are reported as complete without any
  // payload read.
  for (const auto& [cell, _] : selected) {
    if (std::ranges::none_of(work, [&](const auto& w) { return w.first == cell; })) report.complete.push_back(cell);
  }

  auto reads = PayloadReadBudget::create(limits.max_payload_read_requests, limits.max_payload_read_bytes);
  const std::shared_ptr<PayloadBudget> budget = deferred_budget(cap);
  const Multihash& timeline = index.target.binding.timeline;
  const ConnectorHandle connector = dataset.view()->connector;
  auto plan_one = [&](const std::pair<CellId, std::vector<SpatialBucketEntry>>& cell) {
    return plan_through_reader(CellPlanInput{connector, timeline, index.target.tag, cell.first.key, cell.first.table,
                                             cell.second, cap, budget, nullptr, nullptr},
                               reads);
  };
  // Windows of at most `parallel` cells planned at once, taken in order: a
  // cell is planned only after the reservations of the cells before its
  // window.
  const uint64_t parallel = std::max<uint64_t>(parallel_cells(), 1);
  std::vector<PlannedCell> planned;

  WriteQueue queue{std::string(kOperation)};
  std::vector<CellReplacement> replacements;
  // The plans of the compacted cells, queued once planning is over.
  std::vector<CellPlan> admitted;
  uint64_t output = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    // With 10 cells and a parallelism of 4, windows start at 0, 4 and 8, and the last holds 2
    // cells. The slot i % parallel matches cell i because each window starts at a multiple of
    // parallel.
    if (i % parallel == 0) {
      const size_t window = std::min<size_t>(parallel, work.size() - i);
      planned = map_concurrent(std::span(work.data() + i, window), window, plan_one);
    }
    const auto& [cell, entries] = work[i];
    PlannedCell& result = planned[i % parallel];
    if (!result.plan) {
      // A failed plan counts as a deferral when the shared read budget is exhausted. With budget
      // left, the failure has another cause and ends the call.
      if (!reads->exhausted()) return std::unexpected(std::move(result.plan.error()));
      report.stopped = BudgetKind::PayloadReadBudget;
      report.deferred.push_back(cell);
      continue;
    }
    // A reference into the planned slot, which the move at the end of the loop body empties, so
    // everything that needs the plan comes before that move.
    const CellPlan& plan = *result.plan;
    const uint64_t fragments = entries.size();
    const uint64_t chunks = plan.chunks.size();
    // Debt is the number of entries that compaction would save. Five fragments packed into two
    // chunks give 3, which meets a threshold of 3 but not of 4. It is zero when packing gives more
    // chunks than there were fragments.
    const uint64_t debt = fragments >= chunks ? fragments - chunks : 0;
    // An oversize plan goes ahead whatever its debt.
    if (uint64_t{threshold} > debt && !plan.oversize) {
      report.complete.push_back(cell);
      continue;
    }
    uint64_t reserve_requests = 0;
    uint64_t reserve_bytes = 0;
    if (chunks != 0) {
      const std::optional<CellReadModel> model = cell_read_model(plan);
      uint64_t requests = model ? model->header_requests : 0;
      uint64_t bytes = model ? model->header_bytes : 0;
      // With 2 header requests, 5 data requests per scan and 3 chunks, planning should have made 2
      // + 15 = 17 requests, and 15 are reserved for commit time. Header reads are left out of the
      // reservation.
      const bool modelled = model && mul_add(requests, chunks, model->data_requests) &&
                            mul_add(bytes, chunks, model->data_bytes) &&
                            mul_add(reserve_requests, chunks, model->data_requests) &&
                            mul_add(reserve_bytes, chunks, model->data_bytes);
      // The match must be exact, because the reservation rests on the same model. A difference
      // ends the call instead of reserving a wrong amount.
      if (!modelled || requests != result.requests || bytes != result.bytes) {
        return std::unexpected(DatasetError::protocol(text::cat(
            "paged compaction: cell ", cell_text(cell), " planning read ", pair_text(result.requests, result.bytes),
            " (requests, bytes) but the scan model predicts ",
            modelled ? pair_text(requests, bytes) : std::string("an overflowing count"),
            "; its commit-time reads cannot be reserved from that model")));
      }
      if (!reads->try_reserve(reserve_requests, reserve_bytes)) {
        report.stopped = BudgetKind::PayloadReadBudget;
        report.deferred.push_back(cell);
        continue;
      }
    }
    uint64_t estimate = 0;
    bool fits = true;
    for (const ChunkPlan& chunk : plan.chunks) {
      // The payload length covers bucket and sidecar together, so the sidecar is the remainder. A
      // 2048-byte bucket without a sidecar is estimated at 2048 + 72 = 2120 bytes.
      const uint64_t sidecar = chunk.payload_bytes - chunk.bucket_bytes;
      fits = fits && add(estimate, chunk.bucket_bytes) && add(estimate, outboard_bytes(chunk.bucket_bytes)) &&
             (!chunk.sidecar_address || (add(estimate, sidecar) && add(estimate, outboard_bytes(sidecar))));
    }
    // Worked out on a copy, so a cell that does not fit leaves the running output as it was.
    uint64_t total = output;
    if (!fits || !add(total, estimate) || total > limits.max_output_bytes) {
      // Hands back the commit-time reservation; the reads planning has made are not part of it.
      // Later cells are still tried: with a limit of 1000 and 600 in use, a cell of 500 is
      // deferred and a following one of 300 fits.
      reads->refund(reserve_requests, reserve_bytes);
      report.stopped = BudgetKind::OutputBudget;
      report.deferred.push_back(cell);
      continue;
    }
    output = total;
    if (!add(report.fragments_collapsed, fragments)) {
      return std::unexpected(DatasetError::protocol("compact: fragments_collapsed overflows u64"));
    }
    // The old entries go along as the expected ones. Taking the table from the first entry
    // requires the cell to hold at least one.
    replacements.push_back(CellReplacement{cell, entries, chunk_entries(cell.key, entries.front().table_id, plan)});
    report.compacted.push_back(cell);
    admitted.push_back(std::move(*result.plan));
  }
  KV_TRY(queue_admitted(queue, timeline, index.target.tag, admitted, budget));
  // Both lists were filled at several points and are sorted for a stable order, while compacted
  // keeps the order of the work list.
  std::sort(report.deferred.begin(), report.deferred.end());
  std::sort(report.complete.begin(), report.complete.end());

  // Copies the final usage into the report, so it has to run after the last read of the path it
  // serves. The ledger exists just for a paged index.
  auto settle_reads = [&] {
    if (index.context) std::tie(report.index_page_gets, report.index_page_bytes) = index.context->ledger->usage();
    const PayloadReadBudget::Usage usage = reads->usage();
    report.payload_read_requests = usage.requests_used;
    report.payload_read_bytes = usage.bytes_used;
  };
  // No cell was admitted, so no chunk was queued either, and the report returns without a
  // manifest.
  if (replacements.empty()) {
    settle_reads();
    return report;
  }

  Replacement replacement = KV_TRY(replace_cells(dataset, index, replacements, false, queue));
  // The per-cell checks covered chunks and their outboards. Index pages, Track, Manifest and Ref
  // are known only now, so a run that passed each cell can still exceed the limit here, and then
  // the whole call fails. An overflowing sum is set to the maximum.
  uint64_t total = output;
  if (!add(total, replacement.bytes)) total = std::numeric_limits<uint64_t>::max();
  if (total > limits.max_output_bytes) {
    return std::unexpected(DatasetError::config(
        text::cat(name, ": the publication would write ", total,
                  " bytes (Buckets, sidecars and their outboards, index pages, Track, Manifest and Ref), over "
                  "max_output_bytes=",
                  limits.max_output_bytes, "; nothing was written")));
  }
  // Switched on after planning and right before publishing, when the reads reserved for the
  // admitted cells come due.
  reads->set_reservation_mode(true);
  report.manifest = KV_TRY(publish(dataset, index, std::move(replacement), queue));
  // Records the full total, including the index and metadata objects, rather than the chunk
  // estimate.
  report.output_bytes = total;
  settle_reads();
  return report;
}

}  // namespace paged
}  // namespace compact

// Accepts an inline or a paged index, unlike compact_paged_cells.
Result<PagedCompactReport, DatasetError> Dataset::compact_spatial_cells(std::string_view modality,
                                                                        std::vector<CellId> cells, uint32_t threshold,
                                                                        const CompactLimits& limits) {
  return compact::paged::compact_cells(*this, compact::CellOp::CompactSpatialCells, modality, std::move(cells),
                                       threshold, limits);
}

// Takes the same path as compact_spatial_cells but returns a config error when the field's index
// is inline.
Result<PagedCompactReport, DatasetError> Dataset::compact_paged_cells(std::string_view modality,
                                                                      std::vector<CellId> cells, uint32_t threshold,
                                                                      const CompactLimits& limits) {
  return compact::paged::compact_cells(*this, compact::CellOp::CompactPagedCells, modality, std::move(cells),
                                       threshold, limits);
}

}  // namespace kelvora
