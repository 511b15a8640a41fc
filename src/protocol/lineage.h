// Track bindings of a Manifest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/multihash.h"

namespace kelvora {

// One Track binding of a Manifest: which Track a field's data lives in, on
// which Timeline, under which modality, of which kind and coverage.
struct TrackEntry {
  std::string field;
  // Multihash of the Timeline's Genesis.
  Multihash timeline;
  // The modality tag text, as bound.
  std::string modality;
  // Multihash of the Track object.
  Multihash address;
  // TrackKind wire word: "continuous", "event" or "constant".
  std::string kind;
  // "base", or "layer-of:" followed by the base32 address of the parent Track.
  std::string role;
  // Half-open [t_min, t_max) in nanoseconds.
  std::pair<uint64_t, uint64_t> coverage;

  friend bool operator==(const TrackEntry&, const TrackEntry&) = default;
};

}  // namespace kelvora
