/*
 * Compacts the chosen modalities in one pass and publishes at most one Manifest for them. The
 * modalities are listed and the threshold checked first, then a lineage head is taken and the
 * targets are resolved against it before the first one is compacted. Each kind's handler receives
 * the shared WriteQueue and reports its counters and, if it rewrote something, a new Track. The
 * child Manifest is built from that same head, and the in-memory view is edited only after the
 * publish has succeeded.
 */
#include "dataset/compaction.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "dataset/bindings.h"
#include "dataset/compact/bucketed.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard_guard.h"
#include "dataset/kinds/handler.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/view_install.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::compaction {

namespace {

constexpr std::string_view kOperation = "compact";

// Sums the three counters and stops at the first that fails. The new Track of `part` is not
// carried over; the caller collects it separately.
Result<void, DatasetError> add_outcome(ModalityOutcome& total, const ModalityOutcome& part) {
  KV_TRY(compact::add_counter(total.cells_examined, part.cells_examined, "cells_examined"));
  KV_TRY(compact::add_counter(total.cells_compacted, part.cells_compacted, "cells_compacted"));
  return compact::add_counter(total.fragments_collapsed, part.fragments_collapsed, "fragments_collapsed");
}

// The modalities one call compacts, in byte order, each parsed once; nothing
// is read. A named modality that does not parse is refused when resolved.
Result<std::vector<BindingModality>, DatasetError> listed_modalities(const Dataset& dataset,
                                                                     std::optional<std::string> modality,
                                                                     uint32_t threshold) {
  // Yields a predicate over kinds for one modality. The predicate holds `m` by reference, so it
  // must not outlive it. A modality that did not parse has a null tag and matches no kind.
  const auto compacting = [](const BindingModality& m) {
    return [&m](const kinds::FieldKindHandler* kind) { return m.tag() != nullptr && kind->compacts(*m.tag()); };
  };
  std::vector<BindingModality> list;
  if (modality) {
    // Taken without a check. If it does not parse, the threshold loop below passes it by and
    // compact_dataset refuses it when it resolves the targets.
    list.emplace_back(std::move(*modality));
  } else {
    const std::shared_ptr<const DatasetView> field_tracks_pin = dataset.view();
    for (const auto& [name, binding] : field_tracks_pin->field_tracks) {
      if (std::ranges::any_of(kinds::handlers(), compacting(binding.modality))) list.push_back(binding.modality);
    }
    // Several fields can share a modality, and unique drops adjacent repeats only, so the sort
    // must come first: b, a, b becomes a, b, b and then a, b.
    std::ranges::sort(list, {}, &BindingModality::text);
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty()) {
      return std::unexpected(
          DatasetError::config("compact: no compactable (embedding/scalar) modality found in Schema"));
    }
  }
  // Each listed modality's kind refuses the threshold before anything is
  // read.
  for (const BindingModality& m : list) {
    for (const kinds::FieldKindHandler* kind : kinds::handlers()) {
      if (compacting(m)(kind)) KV_TRY(kind->check_compact_threshold(threshold));
    }
  }
  return list;
}

}  // namespace

Result<CompactReport, DatasetError> compact_dataset(Dataset& dataset, std::optional<std::string> modality,
                                                    uint32_t threshold, uint32_t max_cells) {
  const std::vector<BindingModality> list = KV_TRY(listed_modalities(dataset, std::move(modality), threshold));
  const LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  KV_TRY(hot_shard::check_no_pending_typed(head.manifest->registry, kOperation));
  WriteQueue queue{std::string(kOperation)};

  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // Borrows the entries from the head's Manifest. Without a lineage container the span is empty,
  // and resolve_field_track gets no active entries.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  std::vector<CompactTarget> targets;
  targets.reserve(list.size());
  for (const BindingModality& m : list) {
    if (m.tag() == nullptr) {
      return std::unexpected(DatasetError::protocol(text::cat("modality `", m.text(), "`: "), m.parsed().error()));
    }
    targets.push_back(KV_TRY(compact::resolve_field_track(dataset, active, *m.tag())));
  }

  ModalityOutcome total;
  // Points into `targets`, which must not grow or move from here on.
  std::vector<std::pair<const CompactTarget*, ModalityOutcome::NewTrack>> kept;
  uint32_t remaining = max_cells;
  for (const CompactTarget& target : targets) {
    // A max_cells of 0 means no limit, in which case `remaining` stays 0 throughout; hence both
    // tests.
    if (max_cells != 0 && remaining == 0) continue;
    const compact::CompactRun run{dataset, queue, threshold, remaining};
    const ModalityOutcome outcome = KV_TRY(kinds::compacting_kind(target.tag).compact_modality(run, target));
    if (max_cells != 0) {
      // Subtracts without wrapping. With a limit of 10, a target that compacts 4 cells leaves 6;
      // one that then compacts 6 or more leaves 0, and the targets after it are skipped.
      remaining = outcome.cells_compacted >= remaining ? 0 : remaining - static_cast<uint32_t>(outcome.cells_compacted);
    }
    KV_TRY(add_outcome(total, outcome));
    if (outcome.new_track) kept.emplace_back(&target, *outcome.new_track);
  }
  CompactReport report{std::nullopt, total.cells_examined, 0, 0};
  // Nothing was rewritten, so the report carries the examined count and no Manifest.
  if (kept.empty()) return report;

  // The lambda gives the builder steps one LineageError result, which is turned into a
  // DatasetError in a single place below.
  auto child = [&]() -> Result<Manifest, LineageError> {
    const VerifiedParent parent = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(
        LineageBuilder::from_parent(parent, dataset.publisher().writer_string(kOperation), util::now_unix_nanos()));
    for (const auto& [target, track] : kept) {
      const TrackEntry& old = target->binding;
      // The new entry keeps the timeline, field, modality and kind of the old one; the address and
      // time range come from the rewritten Track.
      TrackEntry entry = KV_TRY(TrackEntry::create(old.timeline, old.field, old.modality, track.address));
      entry = KV_TRY(std::move(entry).with_kind(old.kind, track.t_min, track.t_max));
      builder = KV_TRY(
          std::move(builder).replace_active_binding(old.ref(), std::move(entry), layer::layer_parent(head, old.ref())));
    }
    return std::move(builder).finish();
  }();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));
  // The flush is handed over as a callback, so writing the queued objects belongs to the publish
  // instead of preceding it.
  const Multihash published =
      KV_TRY(dataset.publish_manifest(*head.session, "publish compact manifest", std::move(*child),
                                      [&] { return queue.flush(*dataset.view()->connector); }));
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    // The lookup is used unchecked, so it relies on the target's field still being in the view.
    for (const auto& [target, track] : kept) v.field_tracks.find(target->field)->second.track = track.address;
    v.current_manifest = published;
  });
  report.manifest = published;
  report.cells_compacted = total.cells_compacted;
  report.fragments_collapsed = total.fragments_collapsed;
  return report;
}

}  // namespace kelvora::compaction

namespace kelvora {

Result<CompactReport, DatasetError> Dataset::compact(std::optional<std::string> modality, uint32_t threshold,
                                                     uint32_t max_cells) {
  return compaction::compact_dataset(*this, std::move(modality), threshold, max_cells);
}

}  // namespace kelvora
