/*
 * Serves a decoded Track by its address, from the view's object cache when it is there and
 * otherwise by a fetch through the connector, a decode and an insert. Both paths also take the
 * caller's entry, and a disagreement comes back as an error instead of a Track.
 */
#include "dataset/cached_track.h"

#include <string>

#include "core/object_key.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry.h"
#include "protocol/session/cache.h"
#include "protocol/session/session.h"
#include "protocol/track/track.h"

namespace kelvora::track_cache {

Result<std::shared_ptr<const Track>, DatasetError> cached_track(const DatasetView& view,
                                                                const ResolvedTrackEntry& entry,
                                                                const Multihash& track, const ModalityTag& modality) {
  if (auto hit = view.cache->get<Track>(track)) {
    // The cache is asked by address alone, so the hit's own timeline, modality and time range must
    // still be compared with this caller's entry.
    auto agrees = track::check_entry(entry, hit->timeline, hit->modality, {hit->t_min, hit->t_max});
    if (!agrees) {
      return std::unexpected(DatasetError::protocol(
          text::cat("cached track ", track.to_base32(), " contradicts the Manifest: "), agrees.error()));
    }
    return hit;
  }
  const std::string key = ObjectKey::track(view.timeline, modality, track).to_path();
  const Bytes bytes = KV_TRY(fetch::get_verified_object(*view.connector, key, track, session::kTrackLabel));
  // The read above has checked these bytes against the address.
  auto decoded = Track::decode_hash_checked(entry, bytes.view());
  if (!decoded) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode track ", track.to_base32(), ": "), decoded.error()));
  }
  // The size given is that of the encoded bytes.
  return view.cache->insert<Track>(track, std::move(*decoded), bytes.size());
}

}  // namespace kelvora::track_cache
