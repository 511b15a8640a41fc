// Scalar layers: a scalar field (label, score, flag, timestamp) attached over
// an existing field after creation, written whole in one commit.
#pragma once

#include <cstdint>

#include "dataset/scalar_value.h"

namespace kelvora {

// One (anchor, value) pair of a scalar layer.
struct ScalarLayerSample {
  uint64_t anchor = 0;
  ScalarValue value;
};

}  // namespace kelvora
