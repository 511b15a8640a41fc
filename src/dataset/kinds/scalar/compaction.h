// Compaction of a scalar modality: every chosen value's anchor lists merged
// into one, all merged lists of a run written as one pack object, and the
// value's entries replaced by one packed entry each.
#pragma once

#include <cstdint>
#include <limits>

#include "core/result.h"
#include "dataset/compact/modality.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;
class WriteQueue;

namespace compact {

// The largest pack whose offsets and lengths the 32-bit entry fields hold.
inline constexpr uint64_t kMaxScalarPackBytes = std::numeric_limits<uint32_t>::max();

// Rewrites the values of `target` (the first `remaining` in value order; 0:
// all) into one pack, queuing the pack, the index pages and the new Track in
// `queue`. Nothing is written. A list that does not decode, an object that
// does not hash to its address or a pack longer than `max_pack_bytes` stops
// the run before anything is queued.
Result<ModalityOutcome, DatasetError> compact_scalar_modality(const CompactTarget& target, const Dataset& dataset,
                                                              WriteQueue& queue, uint32_t remaining,
                                                              uint64_t max_pack_bytes = kMaxScalarPackBytes);

}  // namespace compact
}  // namespace kelvora
