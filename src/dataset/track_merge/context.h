// What every per-binding merge of one union-merge shares: the context the
// union-merge hands out, one side's loaded Track, the merged result, and
// the small steps that load a side and queue merged Tracks and pages. No
// step here writes to the store; the union-merge flushes its queue once
// every binding has merged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/container.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct DatasetView;

// Shared by the bindings of one union-merge, which merge one at a time: the
// handle that encodes the merged Tracks and its view, pinned once for the
// whole merge, whose connector reads Tracks and pages; the three Manifests
// with their registries (each side's Track kinds resolve through its own),
// one PageLedger bounding the pages the whole merge reads and one WriteQueue.
struct UnionMergeContext {
  UnionMergeContext(const Dataset& dataset_, const Manifest& trunk_, const Manifest& branch_, const Manifest& base_,
                    std::shared_ptr<PageLedger> ledger_, WriteQueue& queue_);

  const Dataset& dataset;
  std::shared_ptr<const DatasetView> view;
  const Manifest& trunk;
  const Manifest& branch;
  const Manifest& base;
  const ResolvedRegistry trunk_registry;
  const ResolvedRegistry branch_registry;
  const ResolvedRegistry base_registry;
  // Shared with every SpatialMaintenance walk of the merge.
  std::shared_ptr<PageLedger> ledger;
  WriteQueue& queue;
};

// The entries one binding has on the trunk, on the branch and, when the
// merge base binds the field too, in the merge base. The trunk entry's
// field names the binding in messages; its Timeline and modality become the
// merged Track's.
struct MergeBinding {
  TrackEntry trunk;
  TrackEntry branch;
  std::optional<TrackEntry> base;
};

// One side's decoded Track with the kinds its Manifest's registry resolves
// for the binding's modality.
struct LoadedTrack {
  Track track;
  TrackKind track_kind;
  ObjectKind object_kind;
  // The binding entry's modality, parsed when the Track was loaded.
  ModalityTag tag;
};

// A merged Track queued for writing: its address and its coverage
// [t_min, t_max), t_max > t_min.
struct MergedTrack {
  Multihash address;
  uint64_t t_min = 0;
  uint64_t t_max = 0;
  friend bool operator==(const MergedTrack&, const MergedTrack&) = default;
};

namespace track_merge {

// One binding of a union-merge with both sides loaded, as a field kind's
// merge takes it. The kind may replace either side's index by the inline
// list it flattens to.
struct MergeSides {
  UnionMergeContext& context;
  const MergeBinding& binding;
  LoadedTrack& trunk;
  LoadedTrack& branch;
};

// Reads, checks against its address and decodes the Track `entry` binds,
// resolving its kinds through `registry`, the one of the Manifest holding
// the entry.
Result<LoadedTrack, DatasetError> load_track(const DatasetView& view, const ResolvedRegistry& registry,
                                             const TrackEntry& entry);

// An extent as a Track's coverage: [0, 1) for none, widened to one
// nanosecond when empty or inverted.
inline std::pair<uint64_t, uint64_t> valid_coverage(std::optional<std::pair<uint64_t, uint64_t>> extent) {
  if (!extent) return {0, 1};
  const auto [t_min, t_max] = *extent;
  if (t_max > t_min) return {t_min, t_max};
  // An extent starting at the very last nanosecond keeps t_max > t_min by
  // starting one earlier.
  if (t_min == std::numeric_limits<uint64_t>::max()) return {t_min - 1, t_min};
  return {t_min, t_min + 1};
}

template <class Entry>
const Entry& entry_ref(const Entry& e) {
  return e;
}
template <class Entry>
const Entry& entry_ref(const Entry* e) {
  return *e;
}

// The coverage of a merged entry list (of entries or of pointers to them):
// the smallest t_start and the largest t_end, widened to one nanosecond
// when empty or inverted; [0, 1) for none.
template <class Item>
std::pair<uint64_t, uint64_t> entries_coverage(const std::vector<Item>& entries) {
  if (entries.empty()) return valid_coverage(std::nullopt);
  uint64_t t_min = entry_ref(entries.front()).t_start;
  uint64_t t_max = entry_ref(entries.front()).t_end;
  for (const Item& item : entries) {
    const auto& e = entry_ref(item);
    t_min = std::min(t_min, e.t_start);
    t_max = std::max(t_max, e.t_end);
  }
  return valid_coverage(std::pair{t_min, t_max});
}

// The resolved form of `entry`, whose Track `loaded` is, with its index
// pages in the namespace of `timeline`.
ResolvedTrackEntry resolved_entry(const TrackEntry& entry, const LoadedTrack& loaded, const Multihash& timeline);

// Encodes `track` (whose modality is `modality`) through the handle's
// registry and stages it under its content address; returns the address with
// the Track's coverage.
Result<MergedTrack, DatasetError> queue_track(const Dataset& dataset, const Track& track, const ModalityTag& modality,
                                              WriteQueue& queue);

// Stages the planned pages of a paged merged Fragment index in order, each
// under the hash of its bytes, and refuses a page whose hash is not the
// address the tree names for it. The first failure stops; pages staged
// before it stay in the queue.
Result<void, DatasetError> queue_merged_pages(WriteQueue& queue, std::span<const pager::PageBody> pages,
                                              const Multihash& timeline, const ModalityTag& modality);

}  // namespace track_merge
}  // namespace kelvora
