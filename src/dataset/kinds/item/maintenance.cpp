/*
 * Picks the decoder of a Track by its entry's object kind and returns the result as one variant,
 * which is later visited to list the objects the Track names. The variant remembers which form was
 * decoded, so finding the children needs no entry.
 */
#include "dataset/kinds/item/maintenance.h"

#include <utility>
#include <variant>

#include "protocol/track/geometry.h"
#include "protocol/track/verified_decode.h"
#include "protocol/track/video_item.h"

namespace kelvora::kinds {

Result<StoredTrack, TrackResolutionError> decode_item_track(const ResolvedTrackEntry& entry,
                                                            const VerifiedBytes& bytes) {
  switch (entry.object_kind) {
    case ObjectKind::VideoItem: {
      auto keyed = track::decode_keyed(entry, bytes);
      if (!keyed) return std::unexpected(std::move(keyed.error()));
      return StoredTrack(std::move(*keyed));
    }
    case ObjectKind::GeometryItem: {
      auto geometry = track::decode_geometry(entry, bytes);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      return StoredTrack(std::move(*geometry));
    }
    default: break;
  }
  // Reached by the kinds that have no case above.
  auto decoded = track::decode(entry, bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return StoredTrack(std::move(*decoded));
}

object_graph::Edges item_track_children(const StoredTrack& track) {
  // The held form selects `named`, so a form added to StoredTrack needs one that accepts it.
  return std::visit([](const auto& form) { return object_graph::named(form); }, track);
}

}  // namespace kelvora::kinds
