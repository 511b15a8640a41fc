// The collector's walk of one Manifest: its entity key index, backfill
// decided sets, Timelines, every Track entry (read verified, decoded by the
// kind maintaining its Object kind and the children it names walked), then
// the registry-bound objects. Tracks walked completely are remembered, so the
// generations of a Ref that share them fetch them once per run.
#pragma once

#include <memory>

#include "connector/object_read.h"
#include "core/modality.h"
#include "dataset/gc/state.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/track.h"

namespace kelvora::gc {

// One Track the walk reaches: the Manifest binding it, its entry with the
// kinds the registry resolves, its modality and its bytes as read.
struct TrackVisit {
  const Walk& walk;
  const std::shared_ptr<const Manifest>& manifest;
  const ResolvedTrackEntry& entry;
  const ModalityTag& tag;
  const VerifiedBytes& bytes;
};

// Marks everything `manifest` reaches but its own address. Parts that
// cannot be established become closure gaps; anything the walk cannot step
// over ends the run with the returned error.
GcResult mark(const Walk& walk, const std::shared_ptr<const Manifest>& manifest);

}  // namespace kelvora::gc
