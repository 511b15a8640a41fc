// Session: the protocol-level handle through which one Dataset reads and
// moves its Ref. It holds the store, the decoded-object cache, the address of
// the Manifest it stands on and the Ref it is bound to with the version last
// observed. Also here: the verified loads every reader of protocol objects
// uses (fetch by key, check the bytes hash to the address that named them,
// decode, cache), the Track cache key, and the Manifest load of the
// merge-base walk with its error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/sync.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/session/cache.h"
#include "protocol/track/track.h"

namespace kelvora {

// The Ref a Session is bound to: its name (without "refs/") and the entity
// tag the store reported when it was last read or written, if any.
struct BoundRef {
  std::string name;
  std::optional<std::string> version;

  KELVORA_DEBUG_STRUCT(BoundRef, name, version);
};

// A value behind its own mutex, read by copy and replaced whole. A poisoned
// mutex is fatal: "session cell mutex poisoned".
template <class T>
class SessionCell {
 public:
  SessionCell() = default;
  SessionCell(const SessionCell&) = delete;
  SessionCell& operator=(const SessionCell&) = delete;

  T get() const {
    auto guard = lock();
    return *guard;
  }
  void set(T value) {
    T old;
    {
      auto guard = lock();
      old = std::exchange(*guard, std::move(value));
    }
  }

 private:
  typename PoisonMutex<T>::Guard lock() const {
    auto guard = mutex_.lock();
    if (!guard) panic("session cell mutex poisoned");
    return std::move(*guard);
  }
  mutable PoisonMutex<T> mutex_;
};

struct SessionErrorSpec {
  KELVORA_ERROR_KINDS(NoCurrentManifest, NoActiveTrackEntry, Connector, NotFound, Decode, ContentMismatch);

  // One struct per kind, in Kind order (Connector holds the ConnectorError
  // itself); each renders its debug form.
  KELVORA_ERROR_KIND_STRUCT(NoActiveTrackEntry, (std::string, field), (std::string, modality));
  // The kind label ("manifest", "track", "spatial index") and the key.
  KELVORA_ERROR_KIND_STRUCT(NotFound, (std::string, kind), (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(Decode, (std::string, kind), (std::string, message));
  // The key, the address asked for and the address of the bytes read, both
  // as base32 texts.
  KELVORA_ERROR_KIND_STRUCT(ContentMismatch, (std::string, key), (std::string, expected), (std::string, actual));
  KELVORA_ERROR_KIND_TUPLE(Connector, (ConnectorError, error));
  using Fields = std::variant<std::monostate, NoActiveTrackEntry, Connector, NotFound, Decode, ContentMismatch>;
};

// The error of the session loads.
class SessionError : public ErrorFamily<SessionError, SessionErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  SessionError(ConnectorError e);  // NOLINT(google-explicit-constructor)
  static SessionError no_current_manifest();
  static SessionError no_active_track_entry(std::string field, std::string modality);
  static SessionError not_found(std::string kind, std::string key);
  static SessionError decode(std::string kind, std::string message);
  static SessionError content_mismatch(std::string key, std::string expected, std::string actual);

  std::string display() const;
  KELVORA_ERROR_FAMILY(SessionError);
};

class Session {
 public:
  Session(ConnectorHandle connector, std::shared_ptr<ObjectCache> cache)
      : connector_(std::move(connector)), cache_(std::move(cache)) {
    if (!connector_ || !cache_) panic("Session needs a connector and a cache");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ConnectorHandle& connector() const { return connector_; }
  const std::shared_ptr<ObjectCache>& cache() const { return cache_; }

  // The two cells: the address of the Manifest the session stands on, and
  // the bound Ref. Each is locked only for its own copy or assignment.
  std::optional<Multihash> current_manifest() const { return current_.get(); }
  void set_current_manifest(std::optional<Multihash> address) { current_.set(std::move(address)); }
  std::optional<BoundRef> bound_ref() const { return bound_.get(); }
  void bind_ref(std::optional<BoundRef> ref) { bound_.set(std::move(ref)); }

  // The verified loads. A cache hit reads nothing; a miss fetches the whole
  // object, checks its address, decodes and caches it with the fetched
  // length as its size. None of them changes the cells.
  static Result<std::shared_ptr<const Manifest>, SessionError> load_manifest(const Session& session,
                                                                            const Multihash& address);
  // A Track read through a resolved binding, cached under track_cache_key.
  // A cached Track is held against the binding again on every hit.
  static Result<std::shared_ptr<const Track>, SessionError> load_track(const Session& session,
                                                                       const ResolvedBinding& entry);

  // The cache key of a Track read under a type context: the hash of the
  // address, 0xFF, the modality text, 0xFF, the TrackKind wire word, 0xFF,
  // the ObjectKind wire word. Names no stored object.
  static Multihash track_cache_key(const Multihash& address, std::string_view modality, TrackKind track_kind,
                                   ObjectKind object_kind);

 private:
  ConnectorHandle connector_;
  std::shared_ptr<ObjectCache> cache_;
  SessionCell<std::optional<Multihash>> current_;
  SessionCell<std::optional<BoundRef>> bound_;
};

namespace session {

inline constexpr std::string_view kManifestLabel = "manifest";
inline constexpr std::string_view kTrackLabel = "track";
inline constexpr std::string_view kSpatialIndexLabel = "spatial index";

}  // namespace session

struct MergeBaseErrorSpec {
  KELVORA_ERROR_KINDS(Session, LegacyManifest, WalkIncomplete, NoCommonAncestor, AmbiguousMergeBase, HistoryCollected);

  // One struct per kind, in Kind order (Session holds the SessionError
  // itself).
  KELVORA_ERROR_KIND_STRUCT(LegacyManifest, (Multihash, manifest));
  KELVORA_ERROR_KIND_STRUCT(WalkIncomplete, (uint64_t, visited, 0), (uint64_t, bound, 0));
  KELVORA_ERROR_KIND_STRUCT(NoCommonAncestor, (Multihash, left), (Multihash, right));
  // The candidates are shown in base32, joined by ", ".
  KELVORA_ERROR_KIND_STRUCT(AmbiguousMergeBase, (Multihash, left), (Multihash, right), (uint64_t, count, 0), (std::vector<Multihash>, candidates));
  // A Manifest the search had to pass is not in the store (gc collected it).
  KELVORA_ERROR_KIND_STRUCT(HistoryCollected, (Multihash, manifest));
  // Session(<the SessionError>), also the error's source.
  KELVORA_ERROR_KIND_TUPLE(Session, (SessionError, error));
  using Fields = std::variant<std::monostate, Session, LegacyManifest, WalkIncomplete, NoCommonAncestor,
                              AmbiguousMergeBase, HistoryCollected>;
};

// The error of the merge-base search, whose Manifest loads go through
// merge_base::load_manifest.
class MergeBaseError : public ErrorFamily<MergeBaseError, MergeBaseErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  MergeBaseError(SessionError e);  // NOLINT(google-explicit-constructor)
  static MergeBaseError legacy_manifest(const Multihash& manifest);
  static MergeBaseError walk_incomplete(uint64_t visited, uint64_t bound);
  static MergeBaseError no_common_ancestor(const Multihash& left, const Multihash& right);
  static MergeBaseError ambiguous_merge_base(const Multihash& left, const Multihash& right,
                                             std::vector<Multihash> candidates);
  static MergeBaseError history_collected(const Multihash& manifest);

  std::string display() const;
  KELVORA_ERROR_FAMILY(MergeBaseError);
};

namespace merge_base {

// The parent addresses of the Manifest at `address`, in stored order,
// loaded through the session (and its cache).
Result<std::vector<Multihash>, SessionError> load_manifest(const Session& session, const Multihash& address);

}  // namespace merge_base
}  // namespace kelvora
