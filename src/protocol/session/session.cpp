/*
 * Turns the session and merge-base errors into text, derives the cache key of a typed Track read
 * and gives the merge-base walk its Manifest load. The factories near the end fix an error's kind
 * together with its fields, and display() later switches on that kind to read the same fields
 * back. Failures are wrapped outward: a ConnectorError can sit inside a SessionError, and that
 * inside a MergeBaseError, with each layer adding its own prefix to the text. Nothing here changes
 * a Session.
 */
#include "protocol/session/session.h"

#include "core/object_key.h"

namespace kelvora {

// The result of get<T>() is dereferenced without a null check, which holds because each case asks
// only for the struct of the kind just switched on. A new case must keep that pairing.
std::string SessionError::display() const {
  switch (kind()) {
    case Kind::NoCurrentManifest: return "session has no current Manifest, so no Track type can be resolved";
    case Kind::NoActiveTrackEntry: {
      const auto& e = *get<NoActiveTrackEntry>();
      return "Manifest has no active Track entry for " + e.field + " (modality `" + e.modality + "`)";
    }
    case Kind::Connector: return "connector error: " + get<Connector>()->error.display();
    case Kind::NotFound: {
      const auto& e = *get<NotFound>();
      return "object not found: " + e.kind + " at " + e.key;
    }
    case Kind::Decode: {
      const auto& e = *get<Decode>();
      return "decode error in " + e.kind + ": " + e.message;
    }
    case Kind::ContentMismatch: {
      const auto& e = *get<ContentMismatch>();
      return "content mismatch at " + e.key + ": expected hash " + e.expected + ", got " + e.actual;
    }
  }
  // Reached only if the kind matches no case. With no default label in the switch, a compiler can
  // warn when a kind is added but not rendered.
  return {};
}

// Session::load_manifest and load_track are defined with the object loads
// (object_load.cpp).

Multihash Session::track_cache_key(const Multihash& address, std::string_view modality, TrackKind track_kind,
                                   ObjectKind object_kind) {
  // 0xFF cannot occur in valid UTF-8 text, so it marks where one field ends. Without it the
  // modality "ab" followed by a word "c" would feed the hasher the same bytes as "a" followed by
  // "bc", and two type contexts could share a cache entry.
  static constexpr uint8_t kSeparator[] = {0xFF};
  Blake3Hasher hasher;
  // The order of the updates is part of the key: changing it, or dropping a field, gives the same
  // Track read a different key.
  hasher.update(address.as_bytes());
  hasher.update(kSeparator);
  hasher.update(as_bytes(modality));
  hasher.update(kSeparator);
  hasher.update(as_bytes(track_kind.as_wire_str()));
  hasher.update(kSeparator);
  hasher.update(as_bytes(object_kind.as_wire_str()));
  return Multihash::from_hasher(hasher);
}

std::string MergeBaseError::display() const {
  switch (kind()) {
    // The inner text follows the prefix unchanged, so a missing manifest at key K reads "merge
    // base: object not found: manifest at K".
    case Kind::Session: return "merge base: " + get<Session>()->error.display();
    case Kind::LegacyManifest:
      return "merge base: Manifest " + get<LegacyManifest>()->manifest.to_base32() +
             " is Legacy, so it carries no Lineage bindings to merge. Migrate the Space before merging it";
    case Kind::WalkIncomplete: {
      const auto& e = *get<WalkIncomplete>();
      return "merge base: the walk visited " + std::to_string(e.visited) + " Manifests without completing (bound " +
             std::to_string(e.bound) +
             "). This is NOT `no common ancestor` \u2014 the search never finished, and treating it as an answer is "
             "how a defective DAG becomes a wrong merge";
    }
    case Kind::NoCommonAncestor: {
      const auto& e = *get<NoCommonAncestor>();
      return "merge base: " + e.left.to_base32() + " and " + e.right.to_base32() + " have no common ancestor";
    }
    case Kind::AmbiguousMergeBase: {
      const auto& e = *get<AmbiguousMergeBase>();
      std::string candidates;
      for (const Multihash& c : e.candidates) {
        // The separator goes in front of each candidate except the first, so two candidates A and
        // B give "A, B" and a single one has no trailing comma.
        if (!candidates.empty()) candidates += ", ";
        candidates += c.to_base32();
      }
      return "merge base: " + e.left.to_base32() + " and " + e.right.to_base32() + " have " + std::to_string(e.count) +
             " incomparable merge bases (" + candidates +
             "). Which one a three-way merge should use is not something the DAG says, and choosing by position or "
             "by `ts` would be inventing an answer";
    }
    case Kind::HistoryCollected:
      return "merge base: Manifest " + get<HistoryCollected>()->manifest.to_base32() +
             " is not in the store, and the search must pass it: that history was collected by gc, which keeps each "
             "Ref's Manifest and its `keep_manifests` first-parent ancestors. A merge base beyond what gc kept cannot "
             "be found";
  }
  return {};
}

namespace merge_base {

// A failed load returns early with its SessionError. On success the parents are copied out,
// because the Manifest is const and shared with the cache; the caller may change its list freely.
Result<std::vector<Multihash>, SessionError> load_manifest(const Session& session, const Multihash& address) {
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(session, address));
  return manifest->parents;
}

}  // namespace merge_base

KELVORA_ERROR_FAMILY_DEFAULTS(SessionError)
SessionError::SessionError(ConnectorError e) : ErrorFamily(Connector{std::move(e)}) {}
// This kind has no fields, so it is built from the Kind alone; the factories below pass a filled
// struct instead.
SessionError SessionError::no_current_manifest() { return SessionError(Kind::NoCurrentManifest); }
SessionError SessionError::no_active_track_entry(std::string field, std::string modality) {
  return SessionError(NoActiveTrackEntry{std::move(field), std::move(modality)});
}
SessionError SessionError::not_found(std::string kind, std::string key) {
  return SessionError(NotFound{std::move(kind), std::move(key)});
}
SessionError SessionError::decode(std::string kind, std::string message) {
  return SessionError(Decode{std::move(kind), std::move(message)});
}
// All three arguments are strings, so swapping `expected` and `actual` would compile and merely
// produce a misleading message.
SessionError SessionError::content_mismatch(std::string key, std::string expected, std::string actual) {
  return SessionError(ContentMismatch{std::move(key), std::move(expected), std::move(actual)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(MergeBaseError)
MergeBaseError::MergeBaseError(SessionError e) : ErrorFamily(Session{std::move(e)}) {}
MergeBaseError MergeBaseError::legacy_manifest(const Multihash& manifest) {
  return MergeBaseError(LegacyManifest{manifest});
}
// Both numbers have the same type: the Manifests visited come first, the limit second.
MergeBaseError MergeBaseError::walk_incomplete(uint64_t visited, uint64_t bound) {
  return MergeBaseError(WalkIncomplete{visited, bound});
}
MergeBaseError MergeBaseError::no_common_ancestor(const Multihash& left, const Multihash& right) {
  return MergeBaseError(NoCommonAncestor{left, right});
}
MergeBaseError MergeBaseError::history_collected(const Multihash& manifest) {
  return MergeBaseError(HistoryCollected{manifest});
}
MergeBaseError MergeBaseError::ambiguous_merge_base(const Multihash& left, const Multihash& right,
                                                    std::vector<Multihash> candidates) {
  // Counted before the vector is moved into the error. Deriving the count here, not taking it from
  // the caller, keeps it equal to the length of the list shown beside it.
  const uint64_t count = candidates.size();
  return MergeBaseError(AmbiguousMergeBase{left, right, count, std::move(candidates)});
}

}  // namespace kelvora
