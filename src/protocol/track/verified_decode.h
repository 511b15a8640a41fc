// Decoders of a Track's objects for bytes the verified reader returned
// (object_read::get). The reader has hashed them already: only the address
// it checked them against is held against the one the entry names, so no
// byte is hashed twice. Bytes from anywhere else go through the hashing
// decoders (Track::decode_verified, Track::decode_keyed).
#pragma once

#include <cstdint>

#include "connector/object_read.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/track/geometry.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::track {

// Succeeds when `bytes` were checked against `address`; else the Address
// error verify_address gives bytes that hash elsewhere.
Result<void, TrackResolutionError> verified_for(const Multihash& address, const VerifiedBytes& bytes);
// The Address error verify_address gives the bytes the verified reader
// found hashing elsewhere.
TrackResolutionError address_error(const AddressMismatch& mismatch);
// Track::decode_verified for verified bytes.
Result<Track, TrackResolutionError> decode(const ResolvedTrackEntry& entry, const VerifiedBytes& bytes);
// Track::decode_keyed for verified bytes.
Result<KeyedTrack, TrackResolutionError> decode_keyed(const ResolvedTrackEntry& entry, const VerifiedBytes& bytes);
// decode_geometry for verified bytes.
Result<GeometryTrack, TrackResolutionError> decode_geometry(const ResolvedTrackEntry& entry,
                                                            const VerifiedBytes& bytes);
// VideoItem::decode_verified for verified bytes.
Result<VideoItem, TrackResolutionError> decode_video_item(const ResolvedTrackEntry& entry, const Multihash& address,
                                                          uint64_t declared_duration, const VerifiedBytes& bytes);

}  // namespace kelvora::track
