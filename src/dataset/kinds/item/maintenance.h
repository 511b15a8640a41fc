// Maintenance of VideoItem and geometry Tracks, each stored in a form of
// its own.
#pragma once

#include "connector/object_read.h"
#include "core/result.h"
#include "dataset/kinds/stored_track.h"
#include "protocol/object_graph.h"
#include "protocol/track/track.h"

namespace kelvora::kinds {

// A VideoItem Track as a keyed Track, a geometry Track as its item list;
// any other Track by its object index.
Result<StoredTrack, TrackResolutionError> decode_item_track(const ResolvedTrackEntry& entry,
                                                            const VerifiedBytes& bytes);
// What such a Track names: a VideoItem Track its time and key indexes, a
// geometry Track its items' GeometryIndexes.
object_graph::Edges item_track_children(const StoredTrack& track);

}  // namespace kelvora::kinds
