// The historical Fragment stream: the Fragment entries of a Track whose
// start lies in a time range, without holding the Track object in memory.
// A Track missing from the cache is streamed from the store into an
// anonymous spool file while it is hashed, checked against its address and
// decoded from the spool on the data-parallel pool, keeping only the
// entries in range; a paged Track is then walked breadth first through the
// subtrees that overlap the range, within its declared page count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;

namespace fetch {

struct FragmentStream {
  // Whole entries with start <= t_start < end, in stored order.
  std::vector<FragmentEntry> entries;
  // Whether the Track names an initialization segment.
  bool has_init_segment = false;
};

// The Fragment entries of a Track's inline index, or null when the index is
// paged; a scalar-only index or entries of another kind are refused.
Result<const std::vector<FragmentEntry>*, DatasetError> inline_fragment_entries(const ObjectIndex& index);

// The Fragment entries of the Track at `track` (stored under `modality`)
// that start in [start, end).
Result<FragmentStream, DatasetError> stream_fragment_track(const Dataset& dataset, uint64_t start, uint64_t end,
                                                           const Multihash& track, const ModalityTag& modality);

}  // namespace fetch
}  // namespace kelvora
