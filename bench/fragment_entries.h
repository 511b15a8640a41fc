// The Fragment entries of the paged-index benchmarks: consecutive 33 ms
// frames from a fixed start, each payload named by its position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/multihash.h"
#include "protocol/track/track.h"

namespace kelvora::bench {

inline constexpr uint64_t kFrame = 33'000'000;

// The `i`-th Fragment.
inline FragmentEntry fragment(uint64_t i) {
  const uint64_t start = 1700000000000000000ull + i * kFrame;
  return FragmentEntry{
      start, start + kFrame, 40000 + (i % 5000), Multihash::hash_bytes(as_bytes("fragment " + std::to_string(i))),
      false, std::nullopt};
}

}  // namespace kelvora::bench
