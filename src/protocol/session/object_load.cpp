/*
 * Loads a session's Manifests and Tracks by handing load_object a cache key, a path builder and a
 * decoder. Read failures pass through read_error and become SessionErrors. Track loads look in the
 * cache themselves first, because a hit still has to be checked against the entry that asked for
 * it.
 */
#include "protocol/session/object_load.h"

#include "core/object_key.h"
#include "protocol/track/verified_decode.h"

namespace kelvora {

namespace session {

SessionError read_error(const ObjectReadError& e) {
  if (e.is_not_found()) return SessionError::not_found(e.label(), e.key());
  if (const ConnectorError* c = e.connector()) return SessionError(*c);
  // Dereferenced unchecked: with not-found and connector errors already returned, a mismatch must
  // be the only kind left.
  const AddressMismatch& m = *e.mismatch();
  return SessionError::content_mismatch(e.key(), m.expected.to_base32(), m.actual.to_base32());
}

}  // namespace session

Result<std::shared_ptr<const Manifest>, SessionError> Session::load_manifest(const Session& session,
                                                                             const Multihash& address) {
  // A Manifest is cached under its own address, so the address serves as both cache key and
  // expected hash.
  return session::load_object<Manifest>(
      session, address, [&] { return ObjectKey::manifest(address).to_path(); }, address, session::kManifestLabel,
      [](const Bytes& bytes) { return Manifest::decode(bytes); });
}

Result<std::shared_ptr<const Track>, SessionError> Session::load_track(const Session& session,
                                                                       const ResolvedBinding& binding) {
  const ResolvedTrackEntry& entry = binding.entry;
  const Multihash cache_key = track_cache_key(entry.address, entry.modality, entry.track_kind, entry.object_kind);
  if (auto hit = session.cache()->get<Track>(cache_key)) {
    // The key leaves out the timeline and time bounds, so a cached Track may have been decoded for
    // another entry; this entry's claims are compared again.
    auto checked = track::check_entry(entry, hit->timeline, hit->modality, {hit->t_min, hit->t_max});
    if (!checked)
      return std::unexpected(SessionError::decode(std::string(session::kTrackLabel), checked.error().display()));
    return hit;
  }
  return session::load_object<Track>(
      session, cache_key, [&] { return ObjectKey::track(entry.timeline, binding.tag, entry.address).to_path(); },
      entry.address, session::kTrackLabel, [&](const VerifiedBytes& bytes) { return track::decode(entry, bytes); });
}

}  // namespace kelvora
