/*
 * Encodes a Track and puts the bytes on the write queue under the Track's timeline and modality,
 * giving back the queued address and the encoded size.
 */
#include "dataset/compact/modality.h"

#include <utility>
#include <vector>

#include "core/bytes.h"
#include "dataset/dataset.h"
#include "dataset/write_queue.h"

namespace kelvora::compact {

Result<std::pair<Multihash, uint64_t>, DatasetError> queue_track(const Dataset& dataset, WriteQueue& queue,
                                                                 const ModalityTag& modality, const Track& track) {
  std::vector<uint8_t> bytes = KV_TRY(dataset.encode_track(track));
  // Taken before the move below, which gives the buffer away.
  const uint64_t length = bytes.size();
  const Multihash address =
      KV_TRY(queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(track.timeline, modality)));
  return std::pair{address, length};
}

}  // namespace kelvora::compact
