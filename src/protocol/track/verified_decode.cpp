/*
 * Lets bytes that the verified reader has already hashed reach the decoders that do not hash, once
 * the address they were checked against equals the one wanted, so an object fetched for another
 * address is refused before any parsing.
 */
#include "protocol/track/verified_decode.h"

namespace kelvora::track {

Result<void, TrackResolutionError> verified_for(const Multihash& address, const VerifiedBytes& bytes) {
  if (bytes.address() != address) {
    return std::unexpected(TrackResolutionError::address(address.to_base32(), bytes.address().to_base32()));
  }
  return {};
}

TrackResolutionError address_error(const AddressMismatch& mismatch) {
  return TrackResolutionError::address(mismatch.expected.to_base32(), mismatch.actual.to_base32());
}

Result<Track, TrackResolutionError> decode(const ResolvedTrackEntry& entry, const VerifiedBytes& bytes) {
  KV_TRY(verified_for(entry.address, bytes));
  return Track::decode_hash_checked(entry, bytes);
}

Result<KeyedTrack, TrackResolutionError> decode_keyed(const ResolvedTrackEntry& entry, const VerifiedBytes& bytes) {
  KV_TRY(verified_for(entry.address, bytes));
  return Track::decode_keyed_hash_checked(entry, bytes);
}

Result<GeometryTrack, TrackResolutionError> decode_geometry(const ResolvedTrackEntry& entry,
                                                            const VerifiedBytes& bytes) {
  KV_TRY(verified_for(entry.address, bytes));
  return decode_geometry_prehashed(entry, bytes);
}

Result<VideoItem, TrackResolutionError> decode_video_item(const ResolvedTrackEntry& entry, const Multihash& address,
                                                          uint64_t declared_duration, const VerifiedBytes& bytes) {
  // The kind comes before the address, so an entry of another kind gives the VideoItem error even
  // when the bytes also belong to another address; VideoItem::decode_verified keeps the same
  // order.
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  KV_TRY(verified_for(address, bytes));
  return VideoItem::decode_hash_checked(entry, declared_duration, bytes);
}

}  // namespace kelvora::track
