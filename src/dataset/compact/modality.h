// The per-modality frame of compaction: which field and Track a modality
// names, what compacting it produced, and the new Track's coverage and put.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/container.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
class WriteQueue;

// One modality to compact, resolved before any work.
struct CompactTarget {
  // The one field whose FieldTrack carries the modality.
  std::string field;
  // The field's active binding in the current Manifest.
  TrackEntry binding;
  std::string modality;
  ModalityTag tag;
  // The Track the binding and the FieldTrack both name.
  Multihash track;
};

// What a compaction run did; `manifest` is absent when no work was needed.
struct CompactReport {
  std::optional<Multihash> manifest;
  uint64_t cells_examined = 0;
  uint64_t cells_compacted = 0;
  uint64_t fragments_collapsed = 0;
};

// What compacting one modality did.
struct ModalityOutcome {
  struct NewTrack {
    Multihash address;
    uint64_t t_min = 0;
    uint64_t t_max = 0;
  };
  uint64_t cells_examined = 0;
  uint64_t cells_compacted = 0;
  uint64_t fragments_collapsed = 0;
  // Absent when nothing was rewritten.
  std::optional<NewTrack> new_track;
};

namespace compact {

// One compaction call as a field kind's compaction of one target sees it:
// the handle, the queue every new object goes to, the fragment debt that
// selects a cell, and how many more cells the call may rewrite (0: no
// limit).
struct CompactRun {
  const Dataset& dataset;
  WriteQueue& queue;
  uint32_t threshold = 0;
  uint32_t remaining = 0;
};

// [smallest t_start, largest t_end) of `entries`; [0, 1) without entries,
// [t_min, t_min + 1) when the fold is empty.
template <class Entry>
std::pair<uint64_t, uint64_t> coverage_fold(std::span<const Entry> entries) {
  if (entries.empty()) return {0, 1};
  uint64_t t_min = entries.front().t_start;
  uint64_t t_max = entries.front().t_end;
  for (const Entry& e : entries) {
    t_min = std::min(t_min, e.t_start);
    t_max = std::max(t_max, e.t_end);
  }
  if (t_min >= t_max) return {t_min, t_min == UINT64_MAX ? t_min : t_min + 1};
  return {t_min, t_max};
}

// Encodes `track`, checks its key against its hash and queues its put;
// returns its address and encoded length.
Result<std::pair<Multihash, uint64_t>, DatasetError> queue_track(const Dataset& dataset, WriteQueue& queue,
                                                                 const ModalityTag& modality, const Track& track);

}  // namespace compact
}  // namespace kelvora
