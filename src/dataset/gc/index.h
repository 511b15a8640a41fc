// The collector's walks of a Track's object index: inline entries, paged
// trees (depth-first, bounded by the declared height, memoized by subtree),
// scalar B-trees, hot overlays, VideoItem Tracks and geometry Tracks. Every
// failure here ends the run; the leaf walks they call may add gaps.
#pragma once

#include <memory>

#include "connector/object_read.h"
#include "core/bytes.h"
#include "dataset/gc/leaf.h"
#include "dataset/gc/state.h"
#include "protocol/lineage/manifest.h"
#include "protocol/object_graph.h"
#include "protocol/track/geometry.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::gc {

GcResult walk_inline_index(const Walk& walk, const TrackContext& track, const TrackEntries& entries);
// Counts the pages and leaf entries it reaches (memoized subtrees included)
// and fails unless they are exactly the declared ones.
GcResult walk_paged_index(const Walk& walk, const TrackContext& track, const PagedReference& reference);
GcResult walk_scalar_btree(const Walk& walk, const TrackContext& track, const ScalarBTreeReference& reference);
// The overlay Track `overlay_bytes` (read for track.entry) must be its
// entry's, name a cold scalar base that `manifest` binds on the same
// Timeline and modality, and a typed hot shard over that base.
GcResult check_hot_overlay(const Walk& walk, const std::shared_ptr<const Manifest>& manifest, const TrackContext& track,
                           const VerifiedBytes& overlay_bytes, const ObjectIndex::HotOverlay& overlay);
// The same for overlay bytes from elsewhere, hashed here first.
GcResult check_hot_overlay(const Walk& walk, const std::shared_ptr<const Manifest>& manifest,
                           const TrackContext& track, ByteView overlay_bytes, const ObjectIndex::HotOverlay& overlay);
// The time index, then the item key index, under one table of VideoItems.
GcResult walk_video_item_track(const Walk& walk, const TrackContext& track, const KeyedTrack& keyed);
GcResult walk_geometry_track(const Walk& walk, const TrackContext& track, const GeometryTrack& geometry);
// The same over `children`, the geometry Track's as the object graph names
// them: each item's GeometryIndex.
GcResult walk_geometry_items(const Walk& walk, const TrackContext& track, const GeometryTrack& geometry,
                             const object_graph::Edges& children);

// The walk of a decoded Track's children (`named`, as the object graph
// names them), each by what it stands for, bounded by the Track's object
// index.
GcResult walk_object_index(const Walk& walk, const std::shared_ptr<const Manifest>& manifest,
                           const TrackContext& track, const Track& decoded, const object_graph::Edges& named,
                           const VerifiedBytes& track_bytes);

}  // namespace kelvora::gc
