// The object graph: for each stored object kind, the addresses a decoded
// object of that kind names, each with what the address stands for. This
// is the one description of "this object's children": the collector marks
// by it, audits and merges follow it. A walker decides how to reach and
// bound a child (its key, its tree reference); which children there are is
// answered here alone, so a new stored form is described once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/multihash.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora {

struct GeometryTrack;
struct ItemManifest;
struct ScalarBTreePage;
struct TextIndex;
struct ReferenceBucket;
struct SpatialBucketHeader;
struct TypedHotShard;
class TombstonePage;
struct GraphIndex;
struct Manifest;

namespace object_graph {

// What a named address stands for.
enum class Named : uint8_t {
  // An object that names nothing further: a payload, a TimeBatch, a
  // GraphPage, a Constant, a ScalarBucket, an init segment, a rerank
  // sidecar, a PostingPage, a SpatialIndex, a vector compressor, a VS object.
  Object,
  // A chunked Fragment payload: the address is both the payload's and its
  // ItemManifest's, which names the chunks.
  ItemManifest,
  // A SpatialBucket, whose header names its SpatialIndex and compressor and,
  // for a reference bucket, the VS objects of its records.
  SpatialBucket,
  // A VideoItem, which names its init segment and Fragments.
  VideoItem,
  // A page of a Track's paged index (the root or an internal page's child),
  // of a VideoItem time index or of a VideoItem's Fragment index.
  IndexPage,
  // A page of a VideoItem Track's item key index.
  VideoItemKeyPage,
  // A page of a scalar B-tree.
  ScalarBTreePage,
  // The cold base Track of a hot overlay, or the parent of a hot shard.
  Track,
  // The typed hot shard of a hot overlay.
  HotShard,
  // A page of a paged tombstone index.
  TombstonePage,
  // A GraphIndex: a Fresh graph names the one it continues.
  GraphIndex,
  // A geometry item's GeometryIndex, which names its cell pages and record
  // objects.
  GeometryIndex,
};

// One address an object names: what it stands for and the position of the
// entry that names it in the object's list (0 for an object's own fields),
// for a walker that needs the rest of that entry.
struct Edge {
  Multihash address;
  Named kind = Named::Object;
  size_t entry = 0;
  friend bool operator==(const Edge&, const Edge&) = default;
};
using Edges = std::vector<Edge>;

// Leaf and child lists.
Edges named(std::span<const FragmentEntry> entries);
Edges named(std::span<const SpatialBucketEntry> entries);
Edges named(std::span<const VideoItemEntry> entries);
Edges named(std::span<const VideoItemKeyEntry> entries);
Edges named(std::span<const IndexChild> children);
Edges named(const PageEntries& entries);
Edges named(const TrackEntries& entries);

// A Track's object index: the inline entries' addresses, the root page of a
// paged index or scalar B-tree, or the base Track and hot shard of an overlay.
Edges named(const ObjectIndex& index);
// A Track: its init segment, then its object index.
Edges named(const Track& track);
// A VideoItem Track: its time index, then its item key index.
Edges named(const KeyedTrack& track);
// A geometry Track: each item's GeometryIndex, in item order.
Edges named(const GeometryTrack& track);
// A VideoItem: its init segment, then its Fragments or their index root.
Edges named(const VideoItem& item);
Edges named(const IndexPage& page);
Edges named(const VideoItemKeyPage& page);
Edges named(const ScalarBTreePage& page);
Edges named(const ItemManifest& manifest);
Edges named(const TextIndex& index);
Edges named(const ReferenceBucket& bucket);
Edges named(const SpatialBucketHeader& header);
Edges named(const TypedHotShard& shard);
Edges named(const TombstonePage& page);
// A Fresh graph's lineage root; nothing for another graph.
Edges named(const GraphIndex& graph);
// A Manifest's own fields: its Timelines, then the decided sets its backfill
// claims name. Its Tracks (Manifest::retained_entries) and the objects its
// registry binds (registry_reference) are walked by their own forms.
Edges named(const Manifest& manifest);

// A registry entry field that names objects by address: whether it holds a
// list of them, and what they stand for.
struct RegistryReference {
  bool list = false;
  Named kind = Named::Object;
};
// The reference field `field_key` of a registry entry's map; none for a
// field that names no object.
std::optional<RegistryReference> registry_reference(std::string_view field_key);

// The addresses of `edges` that stand for `kind`, in order.
std::vector<Multihash> addresses(const Edges& edges, Named kind);

}  // namespace object_graph
}  // namespace kelvora
