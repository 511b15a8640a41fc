/*
 * Grows a video field's inline Fragment Track by a set of fragment files and publishes a Manifest
 * binding the grown Track. Control enters at ingest_cmaf_files, which sets up the WriteContext and
 * reads the init segment, then passes to ingest_cmaf, which checks schema, head binding, entry
 * kind and init segment before its first put. Objects go out in the order they depend on each
 * other: init segment, fragments, Track, then the rebind. The one WriteContext runs through the
 * direct writes, and its direct_write flag decides whether a failure has to drain the connector.
 */
#include "dataset/video_item/ingest.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "connector/bao.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/fs_read.h"
#include "dataset/layer/publish.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/track/track.h"

namespace kelvora::cmaf {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(text::cat(std::forward<A>(args)...));
}

// The name of an inline entry list's kind in the refusal of a Track that
// does not hold Fragments.
std::string entries_kind(const TrackEntries& entries) { return std::string(entries.kind_name()); }

// Reads, hashes and writes one fragment file under its own lease; its entry.
Result<FragmentEntry, DatasetError> write_fragment(WriteContext& guard, const Multihash& timeline,
                                                   const ModalityTag& tag, const CmafFragmentFile& f) {
  // The open comes first because the lease below is sized by the length it reports; the content is
  // read only once that lease is held.
  fs_read::OpenFile file = KV_TRY(fs_read::open("fragment", f.fragment_path));
  // The file's bytes and the bao outboard for that length are asked for in one acquisition.
  // read_claimed then claims just the file's own share of it.
  const uint64_t sizes[] = {file.size, bao::outboard_size(file.size)};
  std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
  ClaimedBytes read = KV_TRY(read_claimed(std::move(file), lease, text::cat(guard.label, ": write budget: ")));
  // The claim keeps the lease until the write is done.
  lease.reset();
  // Size and address are taken now because the put below moves the bytes away, and the returned
  // entry needs both.
  const uint64_t size = read.bytes.size();
  const Multihash address = Multihash::hash_bytes(read.bytes.view());
  KV_TRY(WriteQueue::put_direct(guard, fragment_key(timeline, tag, f.t_start_ns, address), std::move(read.bytes),
                                std::move(read.claim)));
  // The last two values describe an object that holds exactly this fragment: it is no chunk
  // manifest and has no offset into a pack.
  return FragmentEntry{f.t_start_ns, f.t_end_ns, size, address, false, std::nullopt};
}

// Existing entries first, then the new ones in start order; all sorted
// stably by start, and an entry equal to the one kept before it in start
// and address dropped, so a re-ingested fragment is kept once.
std::vector<FragmentEntry> merge_entries(const std::vector<FragmentEntry>& existing, std::vector<FragmentEntry> added) {
  const auto by_start = [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; };
  std::stable_sort(added.begin(), added.end(), by_start);
  std::vector<FragmentEntry> merged = existing;
  merged.insert(merged.end(), added.begin(), added.end());
  // Stability matters on equal starts: existing entries were inserted first and so stay ahead of
  // new ones. Existing (0,A), (10,B) with added (10,B), (10,C) sorts to (0,A), (10,B), (10,B),
  // (10,C), and the loop below keeps (0,A), (10,B), (10,C).
  std::stable_sort(merged.begin(), merged.end(), by_start);
  std::vector<FragmentEntry> out;
  out.reserve(merged.size());
  for (FragmentEntry& e : merged) {
    // The end is not compared, so when a new entry directly follows an existing one with the same
    // start and address, the existing one stays with its own t_end.
    if (!out.empty() && out.back().t_start == e.t_start && out.back().fragment_address == e.fragment_address) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The head Manifest's binding of `field` must be the one this handle grows.
Result<void, DatasetError> check_head_binding(const LineageHead& head, std::string_view field,
                                              std::string_view modality, const Multihash& timeline,
                                              const Multihash& base) {
  // Tracks that are not a lineage container are searched as an empty list, so that case and an
  // unbound field both get their answer from find_active_binding.
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, kIngestLabel));
  if (bound->modality != modality) {
    return std::unexpected(protocol("CMAF ingest: field ", echo_quoted(field), " is bound to modality `", bound->modality,
                                    "` but this ingest targets `", modality, "` (stale handle? reopen and retry)"));
  }
  if (bound->timeline != timeline) {
    return std::unexpected(protocol("CMAF ingest: field ", echo_quoted(field), " is bound on Timeline ",
                                    bound->timeline.to_base32(), " but this handle is on ", timeline.to_base32(),
                                    "; the fragments would be written under the wrong Timeline's path"));
  }
  // The entries to be merged come from the Track named by base. Had the head moved on to another
  // Track, the merge would start from the wrong list, so the addresses must be equal and not
  // merely the modality and Timeline.
  if (bound->address != base) {
    return std::unexpected(protocol("CMAF ingest: field ", echo_quoted(field), " is bound to Track ", bound->address.to_base32(),
                                    " but this handle's cache names ", base.to_base32(),
                                    "; growing the cached version would replace the bound one with an ingest over "
                                    "different fragments (stale handle? reopen and retry)"));
  }
  return {};
}

}  // namespace

Result<ClaimedBytes, DatasetError> read_claimed(fs_read::OpenFile file, const std::shared_ptr<WriteLease>& lease,
                                                std::string_view context) {
  // Stays empty when there is no lease. ingest_cmaf tests for this in init.claim and then acquires
  // a lease itself.
  std::optional<LeaseClaim> claim;
  if (lease) {
    auto claimed = WriteLease::claim(lease, file.size);
    if (!claimed) return std::unexpected(DatasetError::connector(std::string(context), claimed.error()));
    claim = std::move(*claimed);
  }
  Bytes bytes = KV_TRY(fs_read::read_exact_checked(std::move(file)));
  return ClaimedBytes{std::move(bytes), std::move(claim)};
}

Result<CmafIngestReport, DatasetError> ingest_cmaf(Dataset& dataset, WriteContext& guard, std::string_view field,
                                                   ClaimedBytes init, std::vector<CmafFragmentFile> fragments) {
  // One pinned view answers the schema, binding and Timeline lookups, so they agree with each
  // other. It also has to stay alive here because declared and bound point into it.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const SchemaField* declared = pinned->schema.field(field);
  if (declared == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("ingest_cmaf: field ", echo_quoted(field), " not in schema")));
  }
  if (declared->kind.id() != FieldKindId::Video) {
    return std::unexpected(DatasetError::schema(text::cat("ingest_cmaf: field ", echo_quoted(field), " is not a Video field")));
  }
  if (fragments.empty()) return std::unexpected(DatasetError::schema("ingest_cmaf: no fragments supplied"));
  const auto bound = pinned->field_tracks.find(std::string(field));
  if (bound == pinned->field_tracks.end()) {
    return std::unexpected(DatasetError::config(text::cat("video field ", echo_quoted(field), " has no FieldTrack")));
  }
  const std::string modality = bound->second.modality.text();
  const Multihash base = bound->second.track;
  const Result<ModalityTag, ModalityTagError> tag = bound->second.modality.parsed();
  if (!tag) return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), tag.error()));
  // Extents are checked for the whole batch before anything is written, so one bad fragment cannot
  // leave its neighbours stored. They are half-open: 1000..1001 passes, 1000..1000 is refused.
  for (size_t i = 0; i < fragments.size(); ++i) {
    const CmafFragmentFile& f = fragments[i];
    if (f.t_end_ns <= f.t_start_ns) {
      return std::unexpected(DatasetError::schema(text::cat(
          "fragment ", i, " (", f.fragment_path, ") has t_end <= t_start (", f.t_start_ns, "..", f.t_end_ns, ")")));
    }
  }

  // The same head is checked here and later given to rebind_track, so the binding that was
  // compared is the one being replaced. The view was pinned earlier and may be behind this head,
  // hence the comparison.
  const LineageHead head = KV_TRY(dataset.lineage_head(kIngestLabel));
  const Multihash timeline = pinned->timeline;
  KV_TRY(check_head_binding(head, field, modality, timeline, base));
  auto current = dataset.cached_track(*pinned, base, *tag);
  if (!current) {
    return std::unexpected(DatasetError::protocol(
        text::cat("CMAF ingest: field ", echo_quoted(field), "'s existing Track ", base.to_base32(),
                  " could not be read; refusing rather than publishing a Track that would drop whatever it holds: "),
        std::move(current.error())));
  }
  const Track& track = **current;
  // Points into the Track owned by current, which must outlive the merge below. The Inline case is
  // the only one that leaves the switch without returning, and it refuses null, so the pointer is
  // set from there on.
  const std::vector<FragmentEntry>* existing = nullptr;
  switch (track.object_index.form()) {
    case ObjectIndex::Form::ScalarBTree:
    case ObjectIndex::Form::HotOverlay: return std::unexpected(protocol("CMAF field resolved to a scalar-only Track"));
    case ObjectIndex::Form::Paged:
      return std::unexpected(DatasetError::not_yet_implemented(
          std::string(kIngestLabel),
          "paged Fragment tracks — growing one means re-emitting every leaf and the pages above it"));
    case ObjectIndex::Form::Inline: {
      const TrackEntries& entries = *track.object_index.get<TrackEntries>();
      existing = entries.get<std::vector<FragmentEntry>>();
      if (existing == nullptr) {
        return std::unexpected(protocol("CMAF ingest: field ", echo_quoted(field), " is not a Fragment track (",
                                        entries_kind(entries),
                                        "); ingesting into it would replace its contents with CMAF fragments"));
      }
      break;
    }
  }
  // Hashed before the bytes are moved into the put; the hash then serves the comparison, the
  // object key, the Track and the report.
  const Multihash init_hash = Multihash::hash_bytes(init.bytes.view());
  // A Track without fragments accepts any init segment, as nothing was encoded against an earlier
  // one. With one fragment or more, the recorded hash must equal the new one.
  if (!existing->empty()) {
    if (!track.init_segment) {
      return std::unexpected(protocol(
          "CMAF field ", echo_quoted(field), ": the existing Track holds ", existing->size(),
          " fragments but records no init segment, so there is nothing to check this clip's init (",
          init_hash.to_base32(),
          ") against. Adopting it would reinterpret those fragments against a configuration they may not have been "
          "encoded with. Repair the Track's init segment, or ingest into a separate field"));
    }
    if (*track.init_segment != init_hash) {
      return std::unexpected(protocol(
          "CMAF field ", echo_quoted(field), ": new clip's init segment (", init_hash.to_base32(),
          ") differs from the track's existing init (", track.init_segment->to_base32(),
          "). All clips on one video field must share codec configuration (codec/resolution/fps/audio). Re-encode to "
          "a uniform config or ingest into a separate field."));
    }
  }

  const ObjectKey init_key = ObjectKey::init(timeline, *tag, init_hash);
  // A claim means the bytes were already paid for when they were read, so it travels with them
  // into the put. Without one, the bytes are leased here by their size, which also covers a caller
  // that read them with no budget.
  if (init.claim) {
    KV_TRY(WriteQueue::put_direct_plain(guard, init_key, std::move(init.bytes), std::move(init.claim)));
  } else {
    const uint64_t sizes[] = {init.bytes.size()};
    std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
    KV_TRY(WriteQueue::put_direct_plain(guard, init_key, std::move(init.bytes), std::move(lease)));
  }

  // One slot per input file, sized up front. Each task assigns only its own slot, so the tasks
  // share no element and completion order does not matter: if fragment 2 finishes before fragment
  // 0, it still lands in written[2].
  std::vector<std::optional<FragmentEntry>> written(fragments.size());
  std::vector<size_t> order(fragments.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  KV_TRY(try_for_each_concurrent(order, kFragmentsInFlight, [&](size_t i) -> Result<void, DatasetError> {
    written[i] = KV_TRY(write_fragment(guard, timeline, *tag, fragments[i]));
    return {};
  }));
  std::vector<FragmentEntry> added;
  added.reserve(written.size());
  // Dereferencing relies on the loop above having filled the slots; a failed task has already
  // returned through KV_TRY.
  for (std::optional<FragmentEntry>& e : written) added.push_back(std::move(*e));

  std::vector<FragmentEntry> merged = merge_entries(*existing, std::move(added));
  // Sorting is by start, so the last entry need not end last: with 0..50 and 10..20 the last one
  // ends at 20 while coverage must reach 50. The start needs no scan, since the front entry has
  // the smallest, and the front exists because an empty fragment list was refused.
  uint64_t t_max = 0;
  for (const FragmentEntry& e : merged) t_max = std::max(t_max, e.t_end);
  const std::pair<uint64_t, uint64_t> coverage{merged.front().t_start, t_max};
  // Counted before merged is moved into the Track on the next statement.
  const uint64_t count = merged.size();
  const Track grown_track{modality, timeline, coverage.first, coverage.second, TrackEntries(std::move(merged)),
                          init_hash};
  // The Track is put through this queue, not directly, and the queue is then handed to
  // rebind_track along with the new address, so the Manifest step works with the Track's pending
  // write.
  WriteQueue queue{std::string(kIngestLabel)};
  std::vector<uint8_t> encoded = KV_TRY(dataset.encode_track(grown_track));
  const Multihash grown = KV_TRY(queue.queue_put(Bytes(std::move(encoded)), QueuedKey::track(timeline, *tag)));
  RegistryPatch patch = KV_TRY(layer::built(RegistryPatch::create({}, {})));
  const layer::Rebound rebound =
      KV_TRY(layer::rebind_track(dataset, head, field, layer::GrownTrack{modality, timeline, base, grown, coverage},
                                 queue, std::move(patch), kIngestOperation));
  return CmafIngestReport{std::string(field), modality,        init_hash, count,
                          coverage.first,     coverage.second, grown,     rebound.manifest_address};
}

Result<CmafIngestReport, DatasetError> ingest_cmaf_files(Dataset& dataset, std::string_view field,
                                                         const std::string& init_path,
                                                         std::vector<CmafFragmentFile> fragments) {
  // Declared outside the lambda so that its direct_write flag can still be read after the ingest
  // has failed.
  WriteContext guard(dataset.view()->connector, std::string(kIngestLabel));
  // KV_TRY returns from the enclosing function. Inside a lambda those early returns end up in
  // report, so each failure below passes the drain check at the end instead of skipping it.
  auto report = [&]() -> Result<CmafIngestReport, DatasetError> {
    fs_read::OpenFile file = KV_TRY(fs_read::open("init segment", init_path));
    // Tested on the reported length, before a lease is taken or a byte read. The limit itself is
    // allowed: 16777216 bytes pass, 16777217 are refused.
    if (file.size > kMaxInitSegmentBytes) {
      return std::unexpected(DatasetError::connector(text::cat("read init segment ", init_path, ": ", file.size,
                                                               " bytes exceeds the 16 MiB limit of an init segment")));
    }
    std::shared_ptr<WriteLease> lease;
    if (std::shared_ptr<WriteBudget> budget = guard.connector->write_budget()) {
      // Only the file's length is leased, with no outboard share as in write_fragment; the init
      // segment is written with put_direct_plain.
      const uint64_t sizes[] = {file.size};
      auto leased = WriteBudget::lease(budget, sizes);
      if (!leased) return std::unexpected(DatasetError::connector(text::cat(kIngestLabel, ": "), leased.error()));
      lease = std::move(*leased);
    }
    ClaimedBytes init = KV_TRY(read_claimed(std::move(file), lease, text::cat(kIngestLabel, ": ")));
    // The claim holds the lease until the init segment is written.
    lease.reset();
    return ingest_cmaf(dataset, guard, field, std::move(init), std::move(fragments));
  }();
  // A failure before any direct write, such as a missing file or a schema refusal, is returned as
  // it is. Otherwise the error goes through drain_after_failure, and what that gives back is
  // returned.
  if (!report && guard.direct_write.load(std::memory_order_acquire)) {
    return std::unexpected(WriteQueue::drain_after_failure(*guard.connector, kIngestLabel, std::move(report.error())));
  }
  return report;
}

}  // namespace kelvora::cmaf
