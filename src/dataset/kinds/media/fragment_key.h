// Store keys of the media objects of video and VideoItem fields: Fragments
// and FragmentPacks live under the field's Fragment key, whose time
// component is the minute a start time falls in. Writers and readers derive
// the key here, from the same inputs.
#pragma once

#include <cstdint>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/time.h"

namespace kelvora::cmaf {

inline constexpr uint64_t kNanosPerMinute = 60'000'000'000;

// The time component of a Fragment key: `t_start` in whole minutes.
inline TimeAnchor fragment_minute(uint64_t t_start) { return t_start / kNanosPerMinute; }

// The key of the Fragment object `address` of a field on `timeline` with
// `modality`, for a Fragment (of a video field) or an item (of a VideoItem
// field) starting at `t_start`.
inline ObjectKey fragment_key(const Multihash& timeline, const ModalityTag& modality, uint64_t t_start,
                              const Multihash& address) {
  return ObjectKey::fragment(timeline, modality, fragment_minute(t_start), address);
}

}  // namespace kelvora::cmaf
