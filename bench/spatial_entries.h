// The SpatialBucket entries of the benchmarks over large paged directories:
// entry n in one of up to 2^20 cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/multihash.h"
#include "core/spatial_key.h"
#include "protocol/track/track.h"

namespace kelvora::bench {

// The 20-bit key of cell number `cell`; keys order as their numbers.
inline SpatialKey cell_key(uint32_t cell) {
  std::string bits(20, '0');
  for (int i = 0; i < 20; ++i) bits[static_cast<size_t>(i)] = ((cell >> (19 - i)) & 1u) != 0 ? '1' : '0';
  return SpatialKey::from_base2(bits).value();
}

// Entry `n`, in cell `cell`: a 4 KiB bucket over [1000 + n, 2000 + n).
inline SpatialBucketEntry bucket(uint32_t cell, uint64_t n) {
  return SpatialBucketEntry{
      cell_key(cell), 1000 + n,    2000 + n, 4096, Multihash::hash_bytes(as_bytes("bucket " + std::to_string(n))),
      std::nullopt,   std::nullopt};
}

}  // namespace kelvora::bench
