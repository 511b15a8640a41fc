// A stored Track in the form its Object kind is decoded to.
#pragma once

#include <variant>

#include "protocol/track/geometry.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::kinds {

// One with an object index, a VideoItem Track or a geometry Track.
using StoredTrack = std::variant<Track, KeyedTrack, GeometryTrack>;

}  // namespace kelvora::kinds
