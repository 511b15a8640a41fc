/*
 * Holds a dataset handle's state and carries it from reading the current Manifest to publishing
 * the next one. Readers pin an immutable DatasetView, while a cell shared through that view caches
 * the decoded Manifest with its track handles and type registry, tagged by address. Lookups try
 * that cell first, then load and decode the Manifest, and for Track types fall back to staged
 * writes. A writer obtains a checked parent from lineage_head, passes the child to
 * publish_manifest, and moves the view with install_head. working_copy and adopt let a batch of
 * changes be prepared apart from the handle and taken over in one go.
 */
#include "dataset/dataset.h"

#include "core/address.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "dataset/cached_track.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

// The phase named in both refusals of a paged-form Manifest.
constexpr std::string_view kPagedPhase = "Phase 1.2";

DatasetError no_published_manifest() {
  return DatasetError::config(
      "no published Manifest: a Track cannot be decoded without the                  context that names its type");
}

// True for whatever is not the Lineage form, so a paged Manifest counts as legacy here too.
bool is_legacy_form(const Manifest& manifest) { return manifest.tracks.kind() != ManifestTracks::Kind::Lineage; }

}  // namespace

Dataset::Dataset(ConnectorHandle connector, DatasetName name, Schema schema, Multihash timeline,
                 std::optional<Multihash> current_manifest)
    : view_(std::make_shared<const DatasetView>(std::move(connector),
                                                std::make_shared<ObjectCache>(kDefaultCacheCapacity), std::move(schema),
                                                timeline, std::move(name), std::move(current_manifest))),
      staged_(std::make_unique<StagedWrites>()) {}

Dataset::~Dataset() = default;

// The acquire load pairs with the release store in install, so a reader sees the view fully built.
// The returned pointer keeps that view alive even if another is installed meanwhile; a method
// should pin it once and not call view() again halfway.
std::shared_ptr<const DatasetView> Dataset::view() const { return view_.load(std::memory_order_acquire); }

void ViewInstaller::install(Dataset& dataset, std::shared_ptr<const DatasetView> next) {
  dataset.view_.store(std::move(next), std::memory_order_release);
}

// Copies the current view, changes the copy and installs it, so a pinned view never changes under
// its reader. Load and store are separate steps: of two overlapping edits the later store wins,
// and callers must keep them apart. The state pointer is copied too, so old and new view share one
// cell.
void ViewInstaller::edit(Dataset& dataset, const std::function<void(DatasetView&)>& edit) {
  auto next = std::make_shared<DatasetView>(*dataset.view());
  edit(*next);
  install(dataset, std::move(next));
}

DatasetState Dataset::state_snapshot() const { return view()->state->snapshot(); }

// Gives a second handle with the same view contents, staged writes, publisher and shard policy,
// but its own state cell. Work on the copy then leaves this handle unchanged until adopt is
// called.
std::unique_ptr<Dataset> Dataset::working_copy() const {
  const std::shared_ptr<const DatasetView> v_pin = view();
  const DatasetView& v = *v_pin;
  auto copy = std::make_unique<Dataset>(v.connector, v.name, v.schema, v.timeline, v.current_manifest);
  auto next = std::make_shared<DatasetView>(v);
  // Copying the view alone would share the cell, and a refresh through the copy would show up in
  // this handle. The published parent is not part of the snapshot and is carried over separately.
  next->state = std::make_shared<ManifestCell>(v.state->snapshot(v.current_manifest));
  next->state->set_published(v.state->published());
  ViewInstaller::install(*copy, std::move(next));
  *copy->staged_ = *staged_;
  copy->publisher_ = publisher_;
  copy->hot_shard_policy_ = hot_shard_policy_;
  return copy;
}

// Takes over everything the copy holds. The copy's staged writes and publisher are moved from, so
// it should not be used for writing afterwards.
void Dataset::adopt(Dataset& copy) {
  const std::shared_ptr<const DatasetView> copied = copy.view();
  auto next = std::make_shared<DatasetView>(*copied);
  // Readers of this handle keep their cell; the copy's state moves into it.
  next->state = view()->state;
  // The cell is filled before the view is installed, so a reader who gets the new view already
  // finds the state that belongs to its Manifest.
  next->state->replace(copied->state->snapshot(copied->current_manifest));
  next->state->set_published(copied->state->published());
  ViewInstaller::install(*this, std::move(next));
  *staged_ = std::move(*copy.staged_);
  publisher_ = std::move(copy.publisher_);
  hot_shard_policy_ = copy.hot_shard_policy_;
}

// --- Current Manifest --------------------------------------------------------

Result<CurrentManifest, DatasetError> Dataset::load_current_manifest() const { return load_current_manifest(*view()); }

// Answers from the cell when its state is for this view's Manifest; otherwise fetches, decodes and
// refreshes the cell. It works on the view passed in, so the result belongs to that view even if
// the handle has moved on.
Result<CurrentManifest, DatasetError> Dataset::load_current_manifest(const DatasetView& v) {
  if (!v.current_manifest) return std::unexpected(no_published_manifest());
  const Multihash address = *v.current_manifest;
  auto cached = v.state->read(v.current_manifest, [&](const DatasetState& state) {
    return state.is_valid_for(v.current_manifest) ? state.manifest : nullptr;
  });
  if (cached) return CurrentManifest{address, std::move(cached)};
  const Bytes bytes = KV_TRY(fetch::load_manifest_bytes(*v.connector, address));
  auto decoded = Manifest::decode(bytes.view());
  if (!decoded) return std::unexpected(fetch::manifest_decode_error(address, decoded.error()));
  auto manifest = std::make_shared<const Manifest>(std::move(*decoded));
  // A failed refresh fails the load as well, so a Manifest whose track handles cannot be
  // collected, such as a paged one, is not returned from here.
  KV_TRY(refresh_current_manifest(v, address, manifest));
  return CurrentManifest{address, std::move(manifest)};
}

Result<void, DatasetError> Dataset::refresh_current_manifest(const Multihash& address,
                                                             std::shared_ptr<const Manifest> manifest) const {
  return refresh_current_manifest(*view(), address, std::move(manifest));
}

// Builds the handles and registry first and replaces the state as a whole. If collecting the
// handles fails, the cell keeps its previous state, and a reader never sees the handles of one
// Manifest beside the address of another.
Result<void, DatasetError> Dataset::refresh_current_manifest(const DatasetView& view, const Multihash& address,
                                                             std::shared_ptr<const Manifest> manifest) {
  auto handles = std::make_shared<const TrackHandles>(KV_TRY(collect_track_handles(*manifest)));
  auto registry = std::make_shared<const ResolvedRegistry>(ResolvedRegistry::build(manifest->registry));
  DatasetState next;
  next.track_handles = std::move(handles);
  next.manifest = std::move(manifest);
  // The tag later reads compare with. It must be the address of this very Manifest, or lookups
  // would answer with another one's types.
  next.manifest_address = address;
  next.type_registry = std::move(registry);
  view.state->replace(std::move(next));
  return {};
}

// Maps each Track address to its resolved entry. The same address may appear more than once, for
// instance under two fields, as long as the resolved entries are equal; a difference is an error
// and neither entry wins.
Result<TrackHandles, DatasetError> Dataset::collect_track_handles(const Manifest& manifest) {
  if (manifest.tracks.as_paged() != nullptr) {
    return std::unexpected(DatasetError::not_yet_implemented(
        std::string(kPagedPhase),
        "recovering Track handles from a paged-form Manifest — the duplicate-address check cannot see entries "
        "behind Index Pages"));
  }
  const ResolvedRegistry registry = ResolvedRegistry::build(manifest.registry);
  TrackHandles handles;
  auto add = [&](const std::string& modality, const Multihash& address, const Multihash& timeline,
                 const std::string& kind, ResolvedTrackEntry::Coverage coverage) -> Result<void, DatasetError> {
    auto entry = ResolvedTrackEntry::create(registry, modality, address, timeline, kind, coverage);
    if (!entry) {
      return std::unexpected(DatasetError::protocol(
          text::cat("cannot resolve a Track type for `", modality, "` (address ", address.to_base32(), "): "),
          entry.error()));
    }
    // try_emplace leaves an existing entry alone, so `it` refers to the first one seen and can be
    // compared with the new one.
    auto [it, inserted] = handles.try_emplace(address, *entry);
    if (!inserted && !(it->second == *entry)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("Manifest addresses Track ", address.to_base32(), " with two different entries (modality `",
                    it->second.modality, "` vs `", modality,
                    "`); one Object cannot satisfy both, and validating reads against either would be arbitrary")));
    }
    return {};
  };
  if (const auto* legacy = manifest.tracks.as_legacy()) {
    for (const LegacyTrackEntry& e : *legacy) {
      // Derived text entries get no handle, so a later lookup of such an address finds nothing in
      // this map.
      if (lineage::is_derived_text_modality(e.kind, e.modality, e.role)) continue;
      KV_TRY(add(e.modality, e.address, e.timeline, e.kind, e.coverage));
    }
  } else if (const auto* container = manifest.tracks.as_lineage()) {
    // Only the active entries of the container are indexed.
    for (const TrackEntry& e : container->active) {
      KV_TRY(add(e.modality, e.address, e.timeline, e.kind, e.coverage));
    }
  }
  return handles;
}

Result<ResolvedTrackEntry, DatasetError> Dataset::resolved_track_entry(const Multihash& track) const {
  return resolved_track_entry(*view(), track);
}

// Looks in three places: the cell's state for the view's Manifest, the Manifest after loading it,
// and last the staged writes. A published entry therefore goes before a staged one for the same
// Track.
Result<ResolvedTrackEntry, DatasetError> Dataset::resolved_track_entry(const DatasetView& v,
                                                                       const Multihash& track) const {
  // The handle's state for its current Manifest answers without loading it.
  if (v.current_manifest) {
    // The entry is copied out inside the callback, so nothing refers into the state once the read
    // has ended.
    std::optional<ResolvedTrackEntry> held;
    v.state->read(v.current_manifest, [&](const DatasetState& state) {
      if (!state.is_valid_for(v.current_manifest)) return;
      if (const auto it = state.track_handles->find(track); it != state.track_handles->end()) held = it->second;
    });
    if (held) return std::move(*held);
  }
  const CurrentManifest current = KV_TRY(load_current_manifest(v));
  std::optional<ResolvedTrackEntry> found;
  // Tells two misses apart. True means the state is for our Manifest and lacks the Track; false
  // means the cell holds another Manifest, so its map says nothing about ours.
  const bool state_matches = v.state->read(current.address, [&](const DatasetState& state) {
    if (state.manifest_address != current.address) return false;
    if (const auto it = state.track_handles->find(track); it != state.track_handles->end()) found = it->second;
    return true;
  });
  if (found) return std::move(*found);
  if (!state_matches) {
    // Another Manifest was installed since the load: answer for ours.
    const TrackHandles own = KV_TRY(collect_track_handles(*current.manifest));
    if (const auto it = own.find(track); it != own.end()) return it->second;
  }
  // Reached only when our Manifest has no entry for the Track, which is the normal case for one
  // that was written but not yet published.
  return staged_track_type(*staged_, *current.manifest, track, current.address);
}

Result<ResolvedTrackEntry, DatasetError> Dataset::resolve_track_entry(const Multihash& track) const {
  return resolved_track_entry(track);
}

// Scans the staged records by Track address and resolves the match against the published
// Manifest's registry. A modality that needs a registry item not yet published there cannot be
// resolved by way of the staged record alone.
Result<ResolvedTrackEntry, DatasetError> Dataset::staged_track_type(const StagedWrites& staged,
                                                                    const Manifest& manifest, const Multihash& track,
                                                                    const Multihash& manifest_address) {
  for (const auto& [field, record] : staged.tracks) {
    if (record.track != track) continue;
    auto entry = ResolvedTrackEntry::create(manifest.registry, record.modality, record.track, record.timeline,
                                            record.kind, record.coverage);
    if (!entry) {
      return std::unexpected(
          DatasetError::protocol(text::cat("cannot resolve a type for staged Track ", track.to_base32(), " (modality `",
                                           record.modality, "`): "),
                                 entry.error()));
    }
    return std::move(*entry);
  }
  return std::unexpected(DatasetError::protocol(
      text::cat("Track ", track.to_base32(), " has no entry in Manifest ", manifest_address.to_base32(),
                " and none staged;                      without one there is no resolved type to decode it with")));
}

Result<std::shared_ptr<const Track>, DatasetError> Dataset::cached_track(const Multihash& track,
                                                                         const ModalityTag& modality) const {
  return cached_track(*view(), track, modality);
}

Result<std::shared_ptr<const Track>, DatasetError> Dataset::cached_track(const DatasetView& v, const Multihash& track,
                                                                         const ModalityTag& modality) const {
  // The entry is borrowed from the handle's state when that is for the
  // current Manifest; else resolved as resolved_track_entry does.
  std::shared_ptr<const TrackHandles> handles;
  if (v.current_manifest) {
    v.state->read(v.current_manifest, [&](const DatasetState& state) {
      if (state.is_valid_for(v.current_manifest)) handles = state.track_handles;
    });
  }
  // Declared outside the branch because `found` may point into it. In the other case `found`
  // points into `handles`, whose shared ownership keeps the map alive if the cell is replaced
  // meanwhile.
  std::optional<ResolvedTrackEntry> resolved;
  const ResolvedTrackEntry* found = nullptr;
  if (handles) {
    if (const auto it = handles->find(track); it != handles->end()) found = &it->second;
  }
  if (found == nullptr) found = &resolved.emplace(KV_TRY(resolved_track_entry(v, track)));
  return track_cache::cached_track(v, *found, track, modality);
}

// --- Type registry and encoding ------------------------------------------------

Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> Dataset::registry_of_current(const DatasetView& v) {
  // With nothing published yet there is no registry to load, so Tracks are resolved against one
  // built from no entries instead of failing.
  if (!v.current_manifest) return std::make_shared<const ResolvedRegistry>(ResolvedRegistry::build({}));
  auto cached = v.state->read(v.current_manifest, [&](const DatasetState& state) {
    return state.is_valid_for(v.current_manifest) ? state.type_registry : nullptr;
  });
  if (cached) return cached;
  const CurrentManifest current = KV_TRY(load_current_manifest(v));
  // The load normally leaves its registry in the cell. If another Manifest has replaced it since,
  // the registry is built from the Manifest just loaded and is not put in the cell.
  cached = v.state->read(current.address, [&](const DatasetState& state) {
    return state.manifest_address == current.address ? state.type_registry : nullptr;
  });
  if (cached) return cached;
  return std::make_shared<const ResolvedRegistry>(ResolvedRegistry::build(current.manifest->registry));
}

Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> Dataset::track_type_registry() const {
  return registry_of_current(*view());
}

Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> Dataset::track_type_registry(const DatasetView& view) {
  return registry_of_current(view);
}

namespace {

// Resolves the Track's modality to its pair of types. Both encoders below pass on the second of
// the pair, so the bytes and the measured length rest on the same resolution.
Result<TrackTypes, DatasetError> encoding_kinds(const ResolvedRegistry& registry, const Track& track) {
  auto kinds = registry.resolve(track.modality);
  if (!kinds) {
    return std::unexpected(DatasetError::protocol(
        text::cat("cannot resolve a type to encode Track `", track.modality, "` against: "), kinds.error()));
  }
  return *kinds;
}

DatasetError encode_error(const Track& track, const TrackObjectError& error) {
  return DatasetError::protocol(text::cat("encode track `", track.modality, "`: "), error);
}

}  // namespace

Result<std::vector<uint8_t>, DatasetError> Dataset::encode_track(const Track& track) const {
  const auto registry = KV_TRY(registry_of_current(*view()));
  const TrackTypes kinds = KV_TRY(encoding_kinds(*registry, track));
  auto bytes = track.encode_with_init_segment(kinds.second);
  if (!bytes) return std::unexpected(encode_error(track, bytes.error()));
  return std::move(*bytes);
}

// Returns the length that encode_for_kind reports. The registry lookup is the one encode_track
// makes, so it may load the Manifest first.
Result<uint64_t, DatasetError> Dataset::encoded_track_length(const Track& track) const {
  const auto registry = KV_TRY(registry_of_current(*view()));
  const TrackTypes kinds = KV_TRY(encoding_kinds(*registry, track));
  auto measured = track.encode_for_kind(kinds.second);
  if (!measured) return std::unexpected(encode_error(track, measured.error()));
  return measured->len;
}

// --- Field bindings -------------------------------------------------------------

Result<std::optional<TrackBinding>, DatasetError> Dataset::track_binding(std::string_view field) const {
  // Loaded before the staged records are looked at, so a handle without a published Manifest gets
  // an error here even if the field has a staged Track.
  const CurrentManifest current = KV_TRY(load_current_manifest());
  std::vector<TrackBinding> found;
  for (const auto& [key, record] : staged_->tracks) {
    if (record.field && *record.field == field) {
      found.push_back(TrackBinding{*record.field, record.modality, record.track, record.timeline});
    }
  }
  // Staged records hide the Manifest: with one staged Track for the field, its published binding
  // is not looked at, so the two do not count as a conflict.
  if (found.empty()) {
    const Manifest& manifest = *current.manifest;
    if (manifest.tracks.as_paged() != nullptr) {
      return std::unexpected(DatasetError::not_yet_implemented(
          std::string(kPagedPhase),
          "reading a field's Track binding out of a paged-form Manifest — the entry is behind Index Pages no reader "
          "walks yet, and reporting `no entry` would be indistinguishable from an unbound field"));
    }
    if (const auto* legacy = manifest.tracks.as_legacy()) {
      for (const LegacyTrackEntry& e : *legacy) {
        if (e.field && *e.field == field) found.push_back(TrackBinding{*e.field, e.modality, e.address, e.timeline});
      }
    } else if (const auto* container = manifest.tracks.as_lineage()) {
      for (const TrackEntry& e : container->active) {
        if (e.field == field) found.push_back(TrackBinding{e.field, e.modality, e.address, e.timeline});
      }
    }
  }
  // An unbound field is a success with an empty optional, not an error.
  if (found.empty()) return std::optional<TrackBinding>();
  // Two matches from the same source, both staged or both in the Manifest, leave no rule for
  // choosing, so neither is returned.
  if (found.size() > 1) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), " has ", found.size(), " bindings in Manifest ",
                                         current.address.to_base32(), "; one field, one Track")));
  }
  return std::optional<TrackBinding>(std::move(found.front()));
}

// --- Lineage head and publish -----------------------------------------------------

Result<LineageHead, DatasetError> Dataset::lineage_head(std::string_view label) const {
  // Pinned for the whole check, so the Ref name, cache and expected address all come from one
  // view.
  const auto v = view();
  if (!v->current_manifest) {
    return std::unexpected(DatasetError::config(
        text::cat(label, ": this Dataset has published no Manifest, so there is no lineage to continue")));
  }
  // A handle opened by Manifest address ("@…") has no Ref: the open verb
  // would read the name as an address and the publish could never land.
  const RefName* ref = v->ref();
  if (ref == nullptr) {
    return std::unexpected(
        DatasetError::config(text::cat(label, ": this Dataset was opened by Manifest address (`", v->name_text(),
                                       "`) and has no Ref to publish to; open it by name to write")));
  }
  // A Ref holding "@" is a snapshot: pinned once, never moved by a writer.
  if (ref->as_str().find('@') != std::string_view::npos) {
    return std::unexpected(DatasetError::config(
        text::cat("ref `", ref->as_str(), "` is a snapshot and never moves; branch from it to write")));
  }
  // The Ref is read again to see whether it moved; the Manifest it names is
  // loaded through the handle's cache, where the head this handle opened or
  // published already stands verified, so an unmoved head is neither read
  // nor hashed again.
  auto opened = verbs::open(v->connector, *ref, v->cache);
  if (!opened) {
    return std::unexpected(DatasetError::connector(text::cat(label, ": open ref: "), opened.error()));
  }
  const std::optional<Multihash> head = opened->session->current_manifest();
  if (!head) {
    return std::unexpected(
        DatasetError::connector(text::cat(label, ": ref `", ref->as_str(), "` resolved to no Manifest")));
  }
  // The handle may write only on top of the Manifest it knows. If it holds A and the Ref now names
  // B, the caller gets a publish conflict here, before any child is built.
  if (*head != *v->current_manifest) return std::unexpected(DatasetError::publish_conflict(ref->str()));
  if (is_legacy_form(*opened->manifest)) {
    return std::unexpected(DatasetError::legacy_manifest(std::string(label), head->to_base32()));
  }
  // Brings the cell up to the head so that later type lookups need no load. It is skipped when the
  // cell already holds this address.
  if (!v->state->read(*head, [&](const DatasetState& state) { return state.manifest_address == *head; })) {
    // A head whose handles cannot be collected still serves the writer; the
    // state keeps its previous Manifest.
    (void)refresh_current_manifest(*head, opened->manifest);
  }
  // A head this handle published itself is built on as the value it
  // published, neither encoded nor hashed again.
  if (std::optional<VerifiedParent> published = v->state->published(); published && published->address == *head) {
    return LineageHead{std::move(opened->session), *head, std::move(published->manifest), true};
  }
  return LineageHead{std::move(opened->session), *head, std::move(opened->manifest)};
}

// Publishes the child and returns its address. The view's current_manifest stays as it was: the
// caller moves it with install_head. `staged` is an optional step for writing the objects the
// child refers to, and an error from it stops the publish.
Result<Multihash, DatasetError> Dataset::publish_manifest(
    Session& session, std::string_view label, Manifest child,
    const std::function<Result<void, DatasetError>()>& staged) const {
  const auto v = view();
  const std::string name = v->name_text();
  const auto refused = [&](const PublishError& error) -> DatasetError {
    // A lost race for the Ref gets its own error, so a caller can tell it from a failing
    // connector. Here that error carries the handle's name text.
    if (error.kind() == PublishError::Kind::CasConflict) return DatasetError::publish_conflict(name);
    return DatasetError::connector(text::cat(label, ": "), error);
  };
  // Without a Ref there is no stage and publish_staged pair to use: the callback runs first, then
  // the child is published by name, and no published parent is remembered.
  if (v->ref() == nullptr) {
    if (staged) KV_TRY(staged());
    auto published = verbs::publish(session, name, std::move(child));
    if (!published) return std::unexpected(refused(published.error()));
    return *published;
  }
  // The next write builds on the published value itself.
  const auto install = [&](Result<VerifiedParent, PublishError> published) -> Result<Multihash, DatasetError> {
    // A refused publish leaves the remembered parent untouched. After a success at address C, and
    // once install_head has set C, the next lineage_head that finds C in the Ref returns this
    // value without using the decoded Manifest.
    if (!published) return std::unexpected(refused(published.error()));
    const Multihash address = published->address;
    v->state->set_published(std::move(*published));
    return address;
  };
  if (!staged) return install(verbs::publish_verified(session, *v->ref(), std::move(child)));
  // The child is staged before the callback runs, so the callback can make it durable together
  // with its own objects. The Ref is moved only after the callback has succeeded.
  auto manifest = verbs::stage(session, *v->ref(), std::move(child));
  if (!manifest) return std::unexpected(refused(manifest.error()));
  KV_TRY(staged());
  return install(verbs::publish_staged(session, *v->ref(), std::move(*manifest)));
}

// --- Head installation -------------------------------------------------------------

void Dataset::install_head(const Multihash& address, HeadBindings bindings) {
  // Address, field tracks and compatible_with change in one view, so no reader sees a new Manifest
  // with old bindings. The cell is not refreshed here; a state tagged with another address is
  // passed over, and the next load fills it.
  ViewInstaller::edit(*this, [&](DatasetView& v) {
    v.current_manifest = address;
    v.field_tracks = std::move(bindings.bindings);
    v.compatible_with = std::move(bindings.compatible_with);
  });
}

}  // namespace kelvora
