/*
 * Marks what one Manifest reaches: its entity key index, the addresses the Manifest itself names,
 * its retained Track entries, then the registry's objects. An entry's Track is marked first, then
 * read and handed to the walk for its stored form. A Track the store refuses costs a gap and the
 * next entry follows, while bytes that hash elsewhere or do not decode end the run. Entries share
 * walked_tracks in the walk's state, so one equal to an entry already walked without a gap is
 * passed over before any read.
 */
#include "dataset/gc/mark.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/object_key.h"
#include "dataset/gc/index.h"
#include "dataset/gc/leaf.h"
#include "dataset/gc/registry.h"
#include "dataset/kinds/handler.h"
#include "dataset/text_cat.h"
#include "protocol/object_graph.h"
#include "protocol/registry/registry.h"
#include "protocol/track/entity_keys.h"
#include "protocol/track/geometry.h"
#include "protocol/track/verified_decode.h"
#include "protocol/track/video_item.h"

namespace kelvora::gc {

namespace {

// No binding is a normal result. A bound index has to be readable, hash to its address, decode and
// belong to the Manifest's Timeline; a failure of any of these ends the run instead of leaving a
// gap.
GcResult mark_entity_key_index(const Walk& walk, const Manifest& manifest) {
  auto bound = Registry::entity_key_index(manifest.registry);
  if (!bound) return std::unexpected(GcError::abort(bound.error()));
  if (!*bound) return {};
  const Multihash& address = **bound;
  const Bytes bytes = KV_TRY(
      walk.get_checked(ObjectKey::entity_key_index(address).to_path(), address, "entity key index hash mismatch"));
  auto index = EntityKeyIndex::decode(bytes.view());
  if (!index) return std::unexpected(GcError::from(index.error()));
  // The size is tested first, so element 0 exists when it is read. A Manifest with no Timeline, or
  // with two, fails here once it binds an index.
  if (manifest.timelines.size() != 1 || manifest.timelines[0] != index->timeline) {
    return std::unexpected(GcError::abort("entity key index Timeline mismatch"));
  }
  walk.mark(address);
  return {};
}

// The address is left out because the caller looks candidates up by it. The fields compared are
// inputs of the walk: the same Track bytes bound under another modality, kind or Timeline are
// walked again.
bool same_walk(const WalkedTrack& walked, const ResolvedTrackEntry& entry, std::string_view role) {
  const ResolvedTrackEntry& w = walked.entry;
  return w.modality == entry.modality && w.object_kind == entry.object_kind && w.track_kind == entry.track_kind &&
         w.timeline == entry.timeline && w.coverage == entry.coverage && walked.role == role;
}

// The walk of one Track, decoded by the field kind maintaining its Object
// kind, over the children that kind says it names: true when it is a hot
// overlay (it names a base Track).
Result<bool, GcError> walk_track(const TrackVisit& visit) {
  auto stored = kinds::decode_stored_track(visit.entry, visit.bytes);
  if (!stored) return std::unexpected(GcError::from(stored.error()));
  const TrackContext track{visit.entry, visit.tag};
  // A VideoItem Track names the same items from its time and key indexes,
  // each with bounds of its own: its walk reads them from the two indexes.
  if (const auto* keyed = std::get_if<KeyedTrack>(&*stored)) {
    KV_TRY(walk_video_item_track(visit.walk, track, *keyed));
    return false;
  }
  const object_graph::Edges children = kinds::stored_track_children(visit.entry, *stored);
  if (const auto* geometry = std::get_if<GeometryTrack>(&*stored)) {
    KV_TRY(walk_geometry_items(visit.walk, track, *geometry, children));
    return false;
  }
  // The other two stored forms have returned by now. A new alternative in the variant needs its
  // own branch above, since std::get throws when the value is not a Track.
  KV_TRY(walk_object_index(visit.walk, visit.manifest, track, std::get<Track>(*stored), children, visit.bytes));
  return std::ranges::any_of(children, [](const object_graph::Edge& e) { return e.kind == object_graph::Named::Track; });
}

GcResult mark_track_entry(const Walk& walk, const std::shared_ptr<const Manifest>& manifest,
                          const TrackEntryIter::Item& item) {
  const TrackEntryView& view = item.view;
  const Multihash& address = *view.address;
  const Multihash& timeline = *view.timeline;
  // Marked before anything can fail, so both addresses stay reachable when the Track itself turns
  // out to be a gap.
  walk.mark(address);
  walk.mark(timeline);
  auto tag = ModalityTag::parse(view.modality);
  if (!tag) return std::unexpected(GcError::from(tag.error()));
  // A failure to resolve is held back until after the read: an unreadable Track is a gap whatever
  // its type, and only one the store did return ends the run for it.
  auto resolved = ResolvedTrackEntry::create(manifest->registry, *tag, address, timeline, std::string(view.kind),
                                             view.coverage);
  const bool derived_text = lineage::is_derived_text_modality(view.kind, view.modality, view.role).has_value();
  const bool legacy = item.origin == BindingOrigin::Legacy;
  // A legacy derived text entry neither skips on an earlier walk nor records its own.
  const bool eligible = !legacy || !derived_text;
  if (eligible && resolved) {
    if (auto walked = walk.state.walked_tracks.find(address); walked != walk.state.walked_tracks.end()) {
      for (const WalkedTrack& w : walked->second) {
        if (same_walk(w, *resolved, view.role)) return {};
      }
    }
  }
  // Compared again after the walk: with 3 gaps here and 4 there, the Track was not walked
  // completely and is not remembered.
  const size_t gaps = walk.gap_count();
  auto got = walk.read(ObjectKey::track(timeline, *tag, address).to_path(), address);
  if (const ConnectorError* unreadable = got ? nullptr : got.error().connector()) {
    if (legacy && derived_text) {
      mark_text_index_entry(walk, timeline, view.modality, address);
    } else {
      walk.gap(text::cat(binding_origin_word(item.origin), " Track ", address.to_base32(), " (modality ", view.modality,
                         ") is unreadable (", unreadable->display(),
                         "); the Objects it references could not be marked"));
    }
    return {};
  }
  if (!resolved) {
    return std::unexpected(GcError::abort(text::cat("cannot resolve a type for Track ", address.to_base32(),
                                                    " (modality `", view.modality, "`): ",
                                                    resolved.error().display())));
  }
  // Bytes hashing elsewhere: the Address error every Track decoder gives.
  if (!got) return std::unexpected(GcError::from(track::address_error(*got.error().mismatch())));
  const bool overlay = KV_TRY(walk_track(TrackVisit{walk, manifest, *resolved, *tag, *got}));
  if (eligible && !overlay && walk.gap_count() == gaps) {
    walk.state.walked_tracks[address].push_back(WalkedTrack{*resolved, std::string(view.role)});
  }
  return {};
}

}  // namespace

GcResult mark(const Walk& walk, const std::shared_ptr<const Manifest>& manifest) {
  KV_TRY(mark_entity_key_index(walk, *manifest));
  // Its Timelines and backfill decided sets.
  for (const object_graph::Edge& edge : object_graph::named(*manifest)) walk.mark(edge.address);
  if (manifest->tracks.as_paged() != nullptr) {
    return std::unexpected(GcError::abort(
        "[gc] manifest tracks-list is paged \u2014 GC walker not yet implemented for that form; aborting to avoid "
        "deleting live objects against an incomplete reachable set"));
  }
  std::vector<TrackEntryIter::Item> entries;
  if (std::optional<TrackEntryIter> iter = Manifest::retained_entries(manifest)) {
    while (auto item = iter->next()) entries.push_back(std::move(*item));
  }
  // The first entry that fails ends the loop, and the registry is then not walked.
  for (const TrackEntryIter::Item& item : entries) KV_TRY(mark_track_entry(walk, manifest, item));
  return mark_registry(walk, *manifest);
}

}  // namespace kelvora::gc
