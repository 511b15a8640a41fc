// Random bytes for the identities writers mint (Timeline nonces, entity
// revisions).
#pragma once

#include <array>
#include <cstdint>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::entropy {

// 16 bytes from the operating system's cryptographic random source.
Result<std::array<uint8_t, 16>, DatasetError> random_16();

}  // namespace kelvora::entropy
