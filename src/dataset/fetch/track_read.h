// A Track object read for a writer that grows it: the verified read, then
// the decode of bytes already checked against the Track's address. Each
// caller names its own failures.
#pragma once

#include <string_view>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora::fetch {

// The texts of one caller's Track read.
struct TrackReadTexts {
  // A store failure is Connector "{failed_get}: {cause}".
  std::string_view failed_get;
  // Bytes that do not hash to the address, or do not decode as the Track
  // the entry names, are Protocol "{decode_prefix}{cause}".
  std::string_view decode_prefix;
};

// The bytes at `key`, checked to hash to `address`.
Result<Bytes, DatasetError> read_track_bytes(Connector& connector, std::string_view key, const Multihash& address,
                                             const TrackReadTexts& texts);
// The Track in `bytes`, which read_track_bytes has checked against
// entry.address.
Result<Track, DatasetError> decode_read_track(const ResolvedTrackEntry& entry, ByteView bytes,
                                              const TrackReadTexts& texts);

}  // namespace kelvora::fetch
