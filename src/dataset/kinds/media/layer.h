// Image layers: a derived image field (thumbnails, crops, masks) bound as a
// layer over a parent field. Each sample is stored byte for byte as one
// content-addressed blob and listed as a Fragment entry of an inline index.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace kelvora {

// One (anchor, bytes) pair of an image layer; it covers [anchor, anchor + 1).
struct ImageLayerSample {
  uint64_t anchor = 0;
  Bytes bytes;
};

}  // namespace kelvora
