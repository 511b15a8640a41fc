// The collector's walk of one Manifest: its entity key index, backfill
// decided sets, Timelines, every Track entry (fetched, checked against its
// address, decoded by its Object kind and its index walked), then the
// registry-bound objects. Tracks walked completely are remembered, so the
// generations of a Ref that share them fetch them once per run.
#pragma once

#include <memory>

#include "core/bytes.h"
#include "core/modality.h"
#include "dataset/gc/state.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/track.h"

namespace kelvora::gc {

// One Track the walk reaches, as a field kind's walk takes it: the Manifest
// binding it, its entry with the kinds the registry resolves, its modality
// and its bytes as fetched.
struct TrackVisit {
  const Walk& walk;
  const std::shared_ptr<const Manifest>& manifest;
  const ResolvedTrackEntry& entry;
  const ModalityTag& tag;
  ByteView bytes;
};

// The walks of one Track by its decoded form, each true when the Track's
// index is a hot overlay (which is never remembered): a Track with an
// object index, a VideoItem Track and a geometry Track.
Result<bool, GcError> walk_indexed_track(const TrackVisit& visit);
Result<bool, GcError> walk_video_item_object(const TrackVisit& visit);
Result<bool, GcError> walk_geometry_object(const TrackVisit& visit);

// Marks everything `manifest` reaches but its own address. Parts that
// cannot be established become closure gaps; anything the walk cannot step
// over ends the run with the returned error.
GcResult mark(const Walk& walk, const std::shared_ptr<const Manifest>& manifest);

}  // namespace kelvora::gc
