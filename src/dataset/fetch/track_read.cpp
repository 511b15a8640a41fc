/*
 * Reads a Track object and decodes it in two separate steps, turning each failure into the
 * caller's own wording. The bytes from the first step are meant to be passed to the second.
 */
#include "dataset/fetch/track_read.h"

#include <utility>

#include "connector/object_read.h"
#include "dataset/text_cat.h"

namespace kelvora::fetch {

Result<Bytes, DatasetError> read_track_bytes(Connector& connector, std::string_view key, const Multihash& address,
                                             const TrackReadTexts& texts) {
  auto got = object_read::get(connector, key, address, ReadPolicy{"track"});
  if (got) return std::move(*got);
  if (const ConnectorError* e = got.error().connector()) {
    return std::unexpected(DatasetError::connector(text::cat(texts.failed_get, ": "), *e));
  }
  // A failure that isn't the connector's is taken to be an address mismatch, so the pointer is
  // dereferenced without a test.
  const AddressMismatch& m = *got.error().mismatch();
  const TrackResolutionError error = TrackResolutionError::address(m.expected.to_base32(), m.actual.to_base32());
  return std::unexpected(DatasetError::protocol(text::cat(texts.decode_prefix), error));
}

Result<Track, DatasetError> decode_read_track(const ResolvedTrackEntry& entry, ByteView bytes,
                                              const TrackReadTexts& texts) {
  auto track = Track::decode_hash_checked(entry, bytes);
  // Shares its prefix with the mismatch above, so both read as Protocol errors.
  if (!track) return std::unexpected(DatasetError::protocol(text::cat(texts.decode_prefix), track.error()));
  return std::move(*track);
}

}  // namespace kelvora::fetch
