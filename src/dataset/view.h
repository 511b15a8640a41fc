// DatasetView: what a Dataset handle reads through, immutable once installed
// and shared as std::shared_ptr<const DatasetView>. A writer that changes the
// handle builds the next view and installs it by swapping one pointer; a
// reader holding a view keeps a consistent one whatever is installed
// meanwhile. The view's ManifestCell caches the decoded current Manifest with
// its Track handles, type registry and tombstone holders, filled on first use.
//
// A read pins one view for its whole run and passes it down. A vector query
// reads the Ref head (the Manifest the Ref names when it starts, read once,
// under its pinned view's Schema) and every other read the pinned view's
// Manifest; a SQL session's transport pins its Ref at open, so for SQL the
// two are the same Manifest.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/cbor.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "dataset/bindings.h"
#include "dataset/field_maps.h"
#include "dataset/name.h"
#include "dataset/schema.h"
#include "dataset/staged.h"
#include "dataset/tombstone/caches.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"

namespace kelvora {

class ObjectCache;
class Session;

// A field's one binding: staged, or in the current Manifest.
struct TrackBinding {
  std::string field;
  std::string modality;
  Multihash track;
  Multihash timeline;
  friend bool operator==(const TrackBinding&, const TrackBinding&) = default;
};

// The cache of the current Manifest. Valid for a view exactly when
// `manifest_address` equals the view's current_manifest and `manifest` is
// present; everything else here belongs to `manifest_address`.
struct DatasetState {
  std::shared_ptr<const TrackHandles> track_handles = std::make_shared<const TrackHandles>();
  std::shared_ptr<TombstoneSetCell> tombstones = std::make_shared<TombstoneSetCell>();
  std::shared_ptr<TombstonePointCache> tombstone_point_cache = std::make_shared<TombstonePointCache>();
  std::shared_ptr<const Manifest> manifest;
  std::optional<Multihash> manifest_address;
  // The Manifest's registry indexed for type resolution, built once per
  // installed Manifest.
  std::shared_ptr<const ResolvedRegistry> type_registry;

  bool is_valid_for(const std::optional<Multihash>& current) const {
    return manifest != nullptr && manifest_address.has_value() && manifest_address == current;
  }
};

// The one mutable part of a view: its DatasetState, replaced whole under a
// lock. Views a handle installs one after another share it. It holds the
// state of the Manifest installed last and of the one before it, so a
// reader still pinned on the previous Manifest and one on the installed
// Manifest do not evict each other's state while their reads interleave.
class ManifestCell {
 public:
  ManifestCell() = default;
  explicit ManifestCell(DatasetState state) : state_(std::move(state)) {}

  // The state installed last.
  DatasetState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The state held for `manifest`, or the one installed last when neither
  // is that Manifest's.
  DatasetState snapshot(const std::optional<Multihash>& manifest) const {
    std::lock_guard lock(mutex_);
    return for_manifest(manifest);
  }
  // Runs `read` on the state snapshot(manifest) would copy, under the lock;
  // for lookups that need one member, without copying every holder.
  template <class Read>
  auto read(const std::optional<Multihash>& manifest, Read&& read) const {
    std::lock_guard lock(mutex_);
    return read(for_manifest(manifest));
  }
  // Installs `next`; the state of another Manifest installed before it is
  // kept as the previous one. Replaced states are released outside the lock.
  void replace(DatasetState next) {
    DatasetState released;
    {
      std::lock_guard lock(mutex_);
      if (state_.manifest_address != next.manifest_address) {
        released = std::exchange(previous_, std::move(state_));
      }
      std::swap(state_, next);
    }
  }

  // The Manifest the handle last published, as the value whose encoding it
  // stored under its address; none before its first publish. It outlives
  // replaced states: a state may hold another Manifest under an address
  // (one a test installs), never this.
  std::optional<VerifiedParent> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  void set_published(std::optional<VerifiedParent> head) {
    std::lock_guard lock(mutex_);
    std::swap(published_, head);
  }

 private:
  const DatasetState& for_manifest(const std::optional<Multihash>& manifest) const {
    if (state_.manifest_address != manifest && previous_.manifest_address == manifest &&
        previous_.manifest != nullptr) {
      return previous_;
    }
    return state_;
  }

  mutable std::mutex mutex_;
  DatasetState state_;
  DatasetState previous_;
  std::optional<VerifiedParent> published_;
};

// The current Manifest of a handle, shared.
struct CurrentManifest {
  Multihash address;
  std::shared_ptr<const Manifest> manifest;
};

// What every writer starts from: a session bound to the Ref at the version
// observed, and the head Manifest (never of the Legacy form).
struct LineageHead {
  std::shared_ptr<Session> session;
  Multihash head;
  std::shared_ptr<const Manifest> manifest;
  // Set when `manifest` is the value this handle published as `head`, so
  // its encoding is the stored one.
  bool published_here = false;

  // The head as the parent of a child Manifest: as published, or else
  // verified by encoding and hashing `manifest` (a decoded Manifest's stored
  // bytes may not be the canonical encoding of what was decoded).
  Result<VerifiedParent, LineageError> parent() const {
    if (published_here) return VerifiedParent{manifest, head};
    return Manifest::verify_address(manifest, head);
  }
};

// Field bindings and the handle's Timeline, as recovered at open.
struct RecoveredBindings {
  FieldTrackMap bindings;
  Multihash timeline;
};

// The maps a fast-forward installs with the new head.
struct HeadBindings {
  FieldTrackMap bindings;
  CompatibilityLists compatible_with;
};

struct DatasetView : std::enable_shared_from_this<DatasetView> {
  DatasetView(ConnectorHandle connector_, std::shared_ptr<ObjectCache> cache_, Schema schema_, Multihash timeline_,
              DatasetName name_, std::optional<Multihash> current_manifest_)
      : connector(std::move(connector_)),
        cache(std::move(cache_)),
        schema(std::move(schema_)),
        timeline(timeline_),
        name(std::move(name_)),
        current_manifest(std::move(current_manifest_)) {}

  // The Ref name, or "@" and the Manifest address for a handle opened by
  // Manifest.
  std::string name_text() const { return dataset_name::text(name); }
  // The Ref, or null for a handle opened by Manifest address.
  const RefName* ref() const { return dataset_name::ref(name); }
  // Another pin of this view, for what outlives the read that pinned it.
  std::shared_ptr<const DatasetView> pin() const { return shared_from_this(); }

  ConnectorHandle connector;
  std::shared_ptr<ObjectCache> cache;
  Schema schema;
  Multihash timeline;
  DatasetName name;
  std::optional<Multihash> current_manifest;
  FieldTrackMap field_tracks;
  CompatibilityLists compatible_with;
  // The current Manifest's namespaced registry entries and the two entries
  // its own readers decode.
  std::vector<std::pair<std::string, CborValue>> meta_entries;
  std::optional<CborValue> tombstones_entry;
  std::optional<CborValue> reencode_state_entry;
  std::shared_ptr<ManifestCell> state = std::make_shared<ManifestCell>();
};

}  // namespace kelvora
