/*
 * Drives a re-encoding as a chain of published chunks. A run resolves both modalities, takes its
 * counters from a checkpoint if one is named, and reads all source vectors into memory, sorted,
 * before the first chunk. For each chunk it then waits for the budgets, transforms, appends rows,
 * publishes a Manifest with rows, checkpoint and registry entry together, and only afterwards
 * updates the Dataset's view and its own counters. The head is fetched once and advanced in
 * memory, so each published Manifest is the base for the next chunk.
 */
#include "dataset/reencode/run.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/cbor.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/batch.h"
#include "dataset/iter/stream.h"
#include "dataset/layer/publish.h"
#include "dataset/query_filter.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/registry_patch.h"
#include "dataset/view_install.h"

namespace kelvora {

ReencodeClock ReencodeClock::system() {
  // Deadlines and checkpoint times use the wall clock, while the rate uses the steady clock, so
  // that an adjustment of the system time does not distort the pacing.
  return ReencodeClock{
      [] { return util::now_unix_nanos(); },
      [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
      },
      [](uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }};
}

namespace reencode {

namespace {

constexpr std::string_view kOperation = "reencode";
constexpr std::string_view kCoverageOperation = "set_coverage_complete";
// The largest int64_t value, so the signed casts in collect_source cannot turn an anchor negative.
// It serves as an exclusive end, which leaves the anchor 2^63 - 1 itself out.
constexpr uint64_t kMaxAnchor = (uint64_t{1} << 63) - 1;
constexpr uint64_t kSecondNs = 1000000000;
// 128 bits wide because admit multiplies it by an item count; in 64 bits that product would
// overflow from 5,124,096 items on.
constexpr unsigned __int128 kHourNs = 3600000000000;

// Refuses a resume point that is not `head` or one of its first-parent
// ancestors: another lineage's checkpoint counts anchors this one never
// wrote.
Result<void, DatasetError> check_on_history(const Dataset& dataset, const LineageHead& head, const Multihash& point) {
  Multihash cursor = head.head;
  std::vector<Multihash> parents = head.manifest->parents;
  // `parents` holds the parents of `cursor` at the top of each round. The head's own are already
  // in memory, so resuming from the head needs no fetch here, and each further ancestor costs one.
  // The bound ends the walk on a very long history with the same error as a point that is not on
  // it.
  for (uint64_t steps = 0;; ++steps) {
    if (cursor == point) return {};
    if (parents.empty() || steps >= kResumeWalkBound) break;
    cursor = parents.front();
    parents = KV_TRY(fetch::get_manifest(*dataset.view(), cursor)).parents;
  }
  return std::unexpected(DatasetError::config(text::cat(
      "reencode resume: Manifest ", point.to_base32(), " is not on this Dataset's first-parent history")));
}

// Where a run starts: the items already done and the checkpoint's total and
// last anchor, from `resume_from` when given.
struct ResumePoint {
  uint64_t items_done = 0;
  std::optional<uint64_t> items_total;
  std::optional<uint64_t> last_anchor;
};

Result<ResumePoint, DatasetError> resume_point(const Dataset& dataset, const LineageHead& head,
                                               const ReencodeRequest& request, const std::string& source_modality,
                                               const std::string& target_modality) {
  // Only the counters come from the checkpoint; the run still publishes on top of the current
  // head, even when `point` is older. The counters have a meaning only for the same source, target
  // and transform, so a difference in one of them is refused.
  if (!request.resume_from) return ResumePoint{};
  const Multihash& point = *request.resume_from;
  const Manifest manifest = KV_TRY(fetch::get_manifest(*dataset.view(), point));
  KV_TRY(check_on_history(dataset, head, point));
  const std::optional<ReencodeState> state = KV_TRY(ReencodeState::decode(manifest.registry));
  if (!state) {
    return std::unexpected(DatasetError::config(
        text::cat("resume_from Manifest ", point.to_base32(), " carries no reencode_state checkpoint")));
  }
  if (state->source_modality != source_modality) {
    return std::unexpected(DatasetError::config(text::cat("reencode resume: source modality changed since checkpoint (`",
                                                          state->source_modality, "` -> `", source_modality, "`)")));
  }
  if (state->target_modality != target_modality) {
    return std::unexpected(DatasetError::config(text::cat("reencode resume: target modality changed since checkpoint (`",
                                                          state->target_modality, "` -> `", target_modality, "`)")));
  }
  if (!(state->transform_ref == request.transform_ref)) {
    return std::unexpected(DatasetError::config("reencode resume: transform_ref changed since checkpoint"));
  }
  return ResumePoint{state->items_done, state->items_total, state->last_anchor};
}

// The source vectors of [start, end), ascending by anchor, each anchor once
// (the first enumerated).
Result<std::vector<EmbeddingSample>, DatasetError> collect_source(const Dataset& dataset,
                                                                  std::string_view field, uint64_t start, uint64_t end,
                                                                  uint64_t batch_size) {
  std::vector<EmbeddingSample> items;
  // Clamping also handles the open range, whose end arrives as UINT64_MAX. An empty or reversed
  // range returns before a stream is opened.
  start = std::min(start, kMaxAnchor);
  end = std::min(end, kMaxAnchor);
  if (start >= end) return items;
  // The stream's reads own the handle they read through.
  iter::BatchStream stream = Dataset::iter_stream(
      dataset.working_copy(), Filter::time_range(static_cast<int64_t>(start), static_cast<int64_t>(end)),
      std::max<uint64_t>(1, batch_size), std::set<std::string, std::less<>>{std::string(field)});
  while (auto item = stream.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    Batch& batch = **item;
    const auto column = batch.columns.find(std::string(field));
    if (column == batch.columns.end()) continue;
    // A row is taken only when it has both an anchor and a cell; null cells and cells that are not
    // vectors are skipped, so they do not count towards the run's total.
    for (size_t row = 0; row < batch.anchors.size() && row < column->second.size(); ++row) {
      const std::optional<CellValue>& cell = column->second[row];
      const CellValue::Vector* vector = cell ? cell->get<CellValue::Vector>() : nullptr;
      if (vector != nullptr) items.push_back(EmbeddingSample{batch.anchors[row], vector->values});
    }
  }
  // The sort has to be stable for the first enumerated duplicate to survive, since std::unique
  // keeps the first of each equal run: anchors 7(A), 3(B), 7(C) become 3(B), 7(A).
  std::stable_sort(items.begin(), items.end(),
                   [](const EmbeddingSample& a, const EmbeddingSample& b) { return a.anchor < b.anchor; });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const EmbeddingSample& a, const EmbeddingSample& b) { return a.anchor == b.anchor; }),
              items.end());
  return items;
}

// Whether the next chunk may start, waiting for the rate budget when it
// asks for a wait that ends before the deadline.
bool admit(const ReencodeBudgets& budgets, const ReencodeClock& clock, uint64_t started, uint64_t admitted) {
  const auto past_deadline = [&] { return budgets.deadline_at && clock.wall_ns() >= *budgets.deadline_at; };
  if (past_deadline()) return false;
  if (budgets.max_items_per_hour) {
    // The target is the time, counted from the start of the run, that the items already admitted
    // take up at the given rate, rounded up. With 7200 items per hour and 1024 admitted it is 512
    // seconds. The first chunk has 0 admitted and so never waits for the rate.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(admitted) * kHourNs;
    const unsigned __int128 rate = *budgets.max_items_per_hour;
    const unsigned __int128 wide = (scaled + rate - 1) / rate;
    const uint64_t target = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
    const auto elapsed = [&] { return clock.monotonic_ns() - started; };
    while (!past_deadline() && elapsed() < target) {
      const uint64_t wait = target - elapsed();
      // When the wait would reach the deadline there is no point in sleeping: with 30 seconds to
      // wait and 20 left, the loop ends at once and the check after it refuses the chunk. Testing
      // `now` first keeps the unsigned subtraction from wrapping.
      if (budgets.deadline_at) {
        const uint64_t now = clock.wall_ns();
        if (now < *budgets.deadline_at && wait >= *budgets.deadline_at - now) break;
      }
      // Sleeping at most a second at a time lets the loop look at the deadline again between
      // sleeps.
      clock.sleep_ns(std::min(wait, kSecondNs));
    }
    if (elapsed() < target) return false;
  }
  return !past_deadline();
}

LineageHead child_head(const LineageHead& head, layer::Rebound rebound) {
  return LineageHead{head.session, rebound.manifest_address,
                     std::make_shared<const Manifest>(std::move(rebound.manifest))};
}

// The field's recorded relations; none when it has no list.
std::optional<std::vector<CompatibleWithEntry>> recorded_relations(const Dataset& dataset, std::string_view field) {
  // Holding the view keeps the list alive until it is copied into the result. A recorded but empty
  // list is returned as such, which callers treat differently from no list.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const auto listed = pinned->compatible_with.find(field);
  if (listed == pinned->compatible_with.end()) return std::nullopt;
  return listed->second;
}

// Installs `relations` as the field's list once they are published.
void install_relations(Dataset& dataset, std::string_view field, std::vector<CompatibleWithEntry> relations) {
  ViewInstaller::edit(dataset, 
      [&](DatasetView& v) { v.compatible_with.insert_or_assign(std::string(field), std::move(relations)); });
}

}  // namespace

CborValue checkpoint_value(const ReencodeState& state) {
  // Going through __int128 keeps the full uint64_t range intact. The keys and value types below
  // must match what ReencodeState::decode reads, because it refuses a checkpoint that lacks one of
  // them.
  const auto uint = [](uint64_t v) { return CborValue::integer(static_cast<__int128>(v)); };
  CborValue::Map map;
  map.emplace_back(CborValue::text("items_done"), uint(state.items_done));
  map.emplace_back(CborValue::text("items_total"), uint(state.items_total));
  map.emplace_back(CborValue::text("last_anchor"), uint(state.last_anchor));
  map.emplace_back(CborValue::text("checkpoint_at"), uint(state.checkpoint_at));
  map.emplace_back(CborValue::text("transform_ref"), CborValue::bytes(state.transform_ref.as_bytes()));
  map.emplace_back(CborValue::text("source_modality"), CborValue::text(state.source_modality));
  map.emplace_back(CborValue::text("target_modality"), CborValue::text(state.target_modality));
  return CborValue::map(std::move(map));
}

Result<ReencodeOutcome, DatasetError> run(Dataset& ds, const ReencodeRequest& request, const ReencodeClock& clock) {
  // Zero has to be refused for both settings: the chunk loop would never advance with a batch size
  // of 0, and admit divides by the rate.
  if (request.batch_size == 0) return std::unexpected(DatasetError::config("reencode batch_size must be \u2265 1"));
  if (request.budgets.max_items_per_hour && *request.budgets.max_items_per_hour == 0) {
    return std::unexpected(DatasetError::config("reencode rate must be positive"));
  }
  const std::shared_ptr<const DatasetView> declared = ds.view();
  const std::string source_modality = KV_TRY(embedding_field_track(*declared, request.source_field));
  const std::string target_modality = KV_TRY(embedding_field_track(*declared, request.target_field));
  KV_TRY(registry::match_bound_hash(declared->schema.embed_specs(), request.target_field, request.target_spec_id,
                                    "reencode target"));
  // Modalities are compared rather than field names, which also catches two fields bound to the
  // same track.
  if (source_modality == target_modality) {
    return std::unexpected(DatasetError::config(
        "reencode source and target resolve to the same modality; the target must be a distinct (versioned) layer"));
  }

  LineageHead head = KV_TRY(ds.lineage_head(kOperation));
  // final_manifest starts as the current head, so a run that publishes nothing still returns a
  // valid address.
  ReencodeOutcome outcome{0, 0, 0, 0, head.head};

  uint64_t start = request.anchor_range ? request.anchor_range->first : 0;
  const uint64_t end = request.anchor_range ? request.anchor_range->second : UINT64_MAX;
  const ResumePoint resumed = KV_TRY(resume_point(ds, head, request, source_modality, target_modality));
  if (resumed.last_anchor) {
    // The checkpoint's anchor is already done, so work starts one past it: 499 gives 500, unless
    // the requested range starts later. UINT64_MAX is kept as it is because adding 1 would wrap to
    // 0 and start over.
    start = std::max(start, *resumed.last_anchor == UINT64_MAX ? UINT64_MAX : *resumed.last_anchor + 1);
  }

  const std::vector<EmbeddingSample> items =
      KV_TRY(collect_source(ds, request.source_field, start, end, request.batch_size));

  outcome.items_done = resumed.items_done;
  // A resumed run keeps the total of its checkpoint instead of counting again; a fresh one has 0
  // items done, so its total is the number of vectors just read.
  outcome.items_total = resumed.items_total ? *resumed.items_total : items.size() + resumed.items_done;
  std::optional<uint64_t> last_anchor = resumed.last_anchor;
  // The rate is measured from here, after the source has been read, and `admitted` leaves out
  // items from before a resume.
  const uint64_t started = clock.monotonic_ns();
  uint64_t admitted = 0;

  for (size_t offset = 0; offset < items.size(); offset += request.batch_size) {
    const size_t count = std::min<uint64_t>(request.batch_size, items.size() - offset);
    const std::span<const EmbeddingSample> chunk(items.data() + offset, count);
    // Running out of budget is not an error: the loop stops and the outcome reports what was
    // published, from whose checkpoint a later run can resume.
    if (!admit(request.budgets, clock, started, admitted)) break;
    admitted += count;

    // The relations change on a copy, installed only once published.
    std::vector<CompatibleWithEntry> relations =
        recorded_relations(ds, request.target_field)
            .value_or(std::vector<CompatibleWithEntry>{
                CompatibleWithEntry{source_modality, "supersedes", "partial", request.transform_ref}});
    // A list already recorded is kept with its coverage; the partial entry is only the default for
    // a target without one. The value is built from this copy because the view does not hold the
    // new list yet.
    CborValue entry = KV_TRY(embedding_registry_value(*ds.view(), request.target_field, relations));

    const std::vector<EmbeddingSample> output = KV_TRY(request.transform(chunk));
    // Without output rows nothing is published and neither items_done nor last_anchor moves,
    // although the chunk has used up its share of the rate. The next published chunk carries
    // last_anchor past it.
    if (output.empty()) continue;

    const uint64_t chunk_last = chunk.back().anchor;
    // Holds by construction, since the items are sorted, free of duplicates and start after the
    // checkpoint. The check keeps a checkpoint from moving backwards should that change.
    if (last_anchor && chunk_last <= *last_anchor) {
      return std::unexpected(DatasetError::protocol(
          text::cat("reencode: last_anchor not monotonic (", chunk_last, " <= ", *last_anchor, ")")));
    }
    WriteQueue queue{std::string(kOperation)};
    layer::GrownRows rows = KV_TRY(layer::append_embedding_rows(output, ds, request.target_field, queue));
    // Counts the source items of the chunk, not the rows the transform returned, so that it stays
    // comparable with items_total.
    const uint64_t items_done = outcome.items_done + count;

    const ReencodeState state{source_modality, target_modality, request.transform_ref, items_done,
                              outcome.items_total, chunk_last,    clock.wall_ns()};
    RegistryEntries upserts;
    // The checkpoint and the target's entry travel in one patch, so a Manifest cannot carry
    // progress without the matching relations.
    upserts.emplace_back(std::string(kStateKey), checkpoint_value(state));
    upserts.emplace_back(target_modality, std::move(entry));
    RegistryPatch patch = KV_TRY(layer::built(RegistryPatch::create(std::move(upserts), {})));
    layer::Rebound rebound = KV_TRY(
        layer::rebind_track(ds, head, request.target_field, rows.track, queue, std::move(patch), kOperation));

    install_relations(ds, request.target_field, std::move(relations));
    outcome.items_done = items_done;
    last_anchor = chunk_last;
    // Read before the next line moves `rebound` into the new head.
    outcome.final_manifest = rebound.manifest_address;
    head = child_head(head, std::move(rebound));
    ++outcome.batches_published;
  }
  // A resumed run that publishes nothing still reports the anchor of its checkpoint.
  outcome.last_anchor = last_anchor.value_or(0);
  return outcome;
}

Result<void, DatasetError> set_coverage_complete(Dataset& dataset, std::string_view target_field) {
  std::optional<std::vector<CompatibleWithEntry>> relations = recorded_relations(dataset, target_field);
  if (!relations) {
    return std::unexpected(DatasetError::config(
        text::cat("field `", target_field, "` has no compatible_with relationship to complete")));
  }
  const LineageHead head = KV_TRY(dataset.lineage_head(kCoverageOperation));
  // Nothing here compares items_done with items_total; deciding that the re-encoding is finished
  // is up to the caller. The change is made on a copy, so a failure before the install at the end
  // leaves the view as it was.
  for (CompatibleWithEntry& relation : *relations) relation.coverage = "complete";
  const std::shared_ptr<const DatasetView> declared = dataset.view();
  const std::string target_modality = KV_TRY(embedding_field_track(*declared, target_field));
  CborValue entry = KV_TRY(embedding_registry_value(*declared, target_field, *relations));
  RegistryEntries upserts;
  upserts.emplace_back(target_modality, std::move(entry));
  RegistryPatch patch = KV_TRY(layer::built(RegistryPatch::create(std::move(upserts), {})));
  WriteQueue queue{std::string(kCoverageOperation)};
  KV_TRY(layer::publish_lineage_update(dataset, head, queue, std::move(patch), kCoverageOperation));
  install_relations(dataset, target_field, std::move(*relations));
  return {};
}

Result<std::optional<ReencodeState>, DatasetError> read_state(const Dataset& dataset, const Multihash& manifest) {
  // Unlike a resume, this does not ask whether the Manifest lies on the Dataset's history.
  const Manifest read = KV_TRY(fetch::get_manifest(*dataset.view(), manifest));
  return ReencodeState::decode(read.registry);
}

}  // namespace reencode

Result<ReencodeOutcome, DatasetError> Dataset::reencode(const ReencodeRequest& request) {
  return reencode::run(*this, request);
}

}  // namespace kelvora
