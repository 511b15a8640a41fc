/*
 * Turns one decoded object into a flat list of edges, one level deep: nothing is fetched here, and
 * following an edge is left to the caller. The larger forms are built from the smaller ones, so a
 * Track passes its object index on, the index passes inline entries on, and the entry variant is
 * dispatched through list_named() to the overload for its element type. Paged forms stop at their
 * root page instead. Positions are counted per source list and are not renumbered when lists are
 * joined, so an edge's entry can repeat within one result.
 */
#include "protocol/object_graph.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <array>

#include "protocol/lineage/manifest.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/text/text_index.h"
#include "protocol/track/geometry.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/track/item_manifest.h"
#include "protocol/vector/reference_bucket.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora::object_graph {

namespace {

void add(Edges& out, const Multihash& address, Named kind, size_t entry = 0) { out.push_back(Edge{address, kind, entry}); }

// Each entry's address, all standing for `kind`.
template <class Entry, class AddressOf>
Edges each(std::span<const Entry> entries, Named kind, AddressOf address_of) {
  // The loop index becomes Edge::entry, so edge i of the result belongs to entries[i] and a caller
  // can go back to the rest of that entry.
  Edges out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) add(out, address_of(entries[i]), kind, i);
  return out;
}

void append(Edges& out, Edges more) {
  // An empty target takes over the other list's storage instead of copying it. Either way the
  // entry values stay as they were: joining lists with entries 0,1 and 0,1 gives 0,1,0,1, not 0 to
  // 3.
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), more.begin(), more.end());
}

// The root of a paged VideoItem index (an IndexPage of a time index, a key
// page of a key index), or the addresses of its inline list.
template <class Entry>
Edges index_named(const VideoItemIndex<Entry>& index) {
  // The page kind follows from the entry type alone: key entries have their own page form, while
  // time entries and Fragments share IndexPage. A further entry type would silently get IndexPage
  // unless it is added here.
  constexpr Named root = std::is_same_v<Entry, VideoItemKeyEntry> ? Named::VideoItemKeyPage : Named::IndexPage;
  if (const auto* paged = std::get_if<PagedReference>(&index)) return Edges{Edge{paged->root, root, 0}};
  return named(std::span<const Entry>(std::get<std::vector<Entry>>(index)));
}

// One list of leaf entries or children, as a page or an inline index holds it.
template <class Entry>
Edges list_named(const std::vector<Entry>& list) {
  // Fallback for element types that have a public named() overload. The non-template overloads
  // below win for their exact vector types, which have no such overload, so a new list type needs
  // one or the other to compile.
  return named(std::span<const Entry>(list));
}
Edges list_named(const std::vector<TimeBatchEntry>& list) {
  return each(std::span<const TimeBatchEntry>(list), Named::Object, [](const TimeBatchEntry& e) { return e.batch_address; });
}
Edges list_named(const std::vector<UnbucketedEntry>& list) {
  return each(std::span<const UnbucketedEntry>(list), Named::Object, [](const UnbucketedEntry& e) { return e.item_hash; });
}
// GraphPages.
Edges list_named(const std::vector<Multihash>& list) {
  return each(std::span<const Multihash>(list), Named::Object, [](const Multihash& page) { return page; });
}
Edges list_named(const std::vector<ScalarBucketEntry>& list) {
  return each(std::span<const ScalarBucketEntry>(list), Named::Object,
              [](const ScalarBucketEntry& e) { return e.bucket_address; });
}
// A Constant.
Edges list_named(const Multihash& constant) { return Edges{Edge{constant, Named::Object, 0}}; }

}  // namespace

Edges named(std::span<const FragmentEntry> entries) {
  Edges out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The flag decides whether a walker must descend: a chunked payload is reported as
    // ItemManifest so that its chunks are reached, a plain one as a childless Object.
    add(out, entries[i].fragment_address, entries[i].is_manifest ? Named::ItemManifest : Named::Object, i);
  }
  return out;
}

Edges named(std::span<const SpatialBucketEntry> entries) {
  Edges out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry with a rerank sidecar yields two edges that share its position, sidecar first. For
    // two entries where only the first has one, the positions are 0,0,1, so the edge index is not
    // the entry index and the reserve is only a lower bound.
    if (entries[i].rerank_storage_hash) add(out, *entries[i].rerank_storage_hash, Named::Object, i);
    add(out, entries[i].bucket_address, Named::SpatialBucket, i);
  }
  return out;
}

Edges named(std::span<const VideoItemEntry> entries) {
  return each(entries, Named::VideoItem, [](const VideoItemEntry& e) { return e.item_address; });
}

Edges named(std::span<const VideoItemKeyEntry> entries) {
  return each(entries, Named::VideoItem, [](const VideoItemKeyEntry& e) { return e.item_address; });
}

Edges named(std::span<const IndexChild> children) {
  return each(children, Named::IndexPage, [](const IndexChild& c) { return c.child_address; });
}

Edges named(const PageEntries& entries) {
  // The generic lambda lets overload resolution pick list_named() for whichever list the variant
  // holds, so each alternative must have a match at compile time.
  return std::visit([](const auto& list) { return list_named(list); }, entries);
}

Edges named(const TrackEntries& entries) {
  return std::visit([](const auto& list) { return list_named(list); }, entries.entries());
}

Edges named(const ObjectIndex& index) {
  if (const auto* entries = index.get<TrackEntries>()) return named(*entries);
  if (const auto* paged = index.get<PagedReference>()) return Edges{Edge{paged->root, Named::IndexPage, 0}};
  if (const auto* btree = index.get<ScalarBTreeReference>()) return Edges{Edge{btree->root, Named::ScalarBTreePage, 0}};
  // Reached only when the three forms above are absent. The pointer is dereferenced without a
  // test, so this relies on the index then holding a HotOverlay; a new index form needs its own
  // branch before this line.
  const auto& overlay = *index.get<ObjectIndex::HotOverlay>();
  return Edges{Edge{overlay.base_track, Named::Track, 0}, Edge{overlay.hot_shard, Named::HotShard, 0}};
}

Edges named(const Track& track) {
  Edges out;
  // The init segment takes position 0, which the first inline entry also has, so position alone
  // does not tell them apart.
  if (track.init_segment) add(out, *track.init_segment, Named::Object);
  append(out, named(track.object_index));
  return out;
}

Edges named(const KeyedTrack& track) {
  // With both indexes inline, both halves are VideoItem edges and an item listed in both appears
  // twice; duplicates are not removed.
  Edges out = index_named(track.time_index);
  append(out, index_named(track.key_index));
  return out;
}

Edges named(const GeometryTrack& track) {
  return each(std::span<const GeometryTrackItem>(track.items), Named::GeometryIndex,
              [](const GeometryTrackItem& item) { return item.index; });
}

Edges named(const VideoItem& item) {
  Edges out{Edge{item.init, Named::Object, 0}};
  append(out, index_named(item.fragments));
  return out;
}

Edges named(const IndexPage& page) { return named(page.entries); }

Edges named(const VideoItemKeyPage& page) {
  // An internal page leads to further key pages, a leaf to the VideoItems themselves. The leaf is
  // dereferenced unchecked, so the page must be one or the other.
  if (const auto* internal = page.as_internal()) {
    return each(std::span<const KeyChild>(internal->children), Named::VideoItemKeyPage,
                [](const KeyChild& c) { return c.child_address; });
  }
  return named(std::span<const VideoItemKeyEntry>(page.as_leaf()->entries));
}

Edges named(const ScalarBTreePage& page) {
  if (const auto* internal = page.entries.internal()) {
    return each(std::span<const ScalarBTreeInternalEntry>(*internal), Named::ScalarBTreePage,
                [](const ScalarBTreeInternalEntry& c) { return c.child_address; });
  }
  return each(std::span<const ScalarBucketEntry>(*page.entries.leaf()), Named::Object,
              [](const ScalarBucketEntry& e) { return e.bucket_address; });
}

Edges named(const ItemManifest& manifest) {
  return each(std::span<const ItemChunk>(manifest.chunks), Named::Object, [](const ItemChunk& c) { return c.hash; });
}

Edges named(const TextIndex& index) {
  return each(std::span<const Multihash>(index.posting_pages), Named::Object, [](const Multihash& page) { return page; });
}

Edges named(const ReferenceBucket& bucket) {
  Edges out = each(std::span<const ReferenceRecord>(bucket.records), Named::Object,
                   [](const ReferenceRecord& r) { return r.vs_hash; });
  // Added after the records, so the first records.size() edges line up with the records. This one
  // has position 0 like the first record and the same kind, so only its place in the list
  // separates them.
  add(out, bucket.spatial_index_hash, Named::Object);
  if (bucket.vector_compressor_hash) add(out, *bucket.vector_compressor_hash, Named::Object);
  return out;
}

Edges named(const SpatialBucketHeader& header) {
  Edges out{Edge{header.spatial_index_hash, Named::Object, 0}};
  if (header.vector_compressor_hash) add(out, *header.vector_compressor_hash, Named::Object);
  return out;
}

Edges named(const TypedHotShard& shard) { return Edges{Edge{shard.parent_track, Named::Track, 0}}; }

Edges named(const TombstonePage& page) {
  const std::vector<TombstoneSummary>* children = page.body().children();
  // A null child list means the page body holds no child pages, so the page names nothing and a
  // walk ends here.
  if (children == nullptr) return {};
  return each(std::span<const TombstoneSummary>(*children), Named::TombstonePage,
              [](const TombstoneSummary& c) { return c.hash; });
}

Edges named(const GraphIndex& graph) {
  if (const FreshVamanaParams* fresh = graph.params.fresh()) return Edges{Edge{fresh->lineage_root, Named::GraphIndex, 0}};
  return {};
}

Edges named(const Manifest& manifest) {
  // Timelines and decided sets are both Object edges with positions from 0. Two Timelines and one
  // claim give positions 0,1,0, so the claims start at index timelines.size().
  Edges out = each(std::span<const Multihash>(manifest.timelines), Named::Object, [](const Multihash& t) { return t; });
  if (const LineageContainer* container = manifest.tracks.as_lineage()) {
    append(out, each(std::span<const BackfillClaim>(container->backfill_claims), Named::Object,
                     [](const BackfillClaim& claim) { return claim.decided_ref; }));
  }
  return out;
}

std::optional<RegistryReference> registry_reference(std::string_view field_key) {
  struct Field {
    std::string_view key;
    RegistryReference reference;
  };
  // The bool says whether the field holds a list. Keys are matched exactly, and a reference field
  // left out of this table is reported as naming no object, so a walker relying on it would not
  // reach that object.
  static constexpr std::array<Field, 7> kFields{{
      {"playlist", {false, Named::Object}},
      {"hot_shard", {false, Named::Object}},
      {"graph_index", {false, Named::GraphIndex}},
      {"vector_compressor", {false, Named::Object}},
      {"scalar_index_hash", {false, Named::Object}},
      {"spatial_index_hashes", {true, Named::Object}},
      {"spatial_index", {true, Named::Object}},
  }};
  for (const Field& field : kFields) {
    if (field.key == field_key) return field.reference;
  }
  return std::nullopt;
}

// Positions are dropped and repeated addresses are kept, so a caller that needs a set must remove
// duplicates itself.
std::vector<Multihash> addresses(const Edges& edges, Named kind) {
  std::vector<Multihash> out;
  for (const Edge& edge : edges) {
    if (edge.kind == kind) out.push_back(edge.address);
  }
  return out;
}

}  // namespace kelvora::object_graph
