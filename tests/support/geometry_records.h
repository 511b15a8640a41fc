// Geometry records for tests: a point record from its coordinates.
#pragma once

#include <cstdint>
#include <vector>

#include "core/endian.h"

namespace kelvora::test {

// A 10-byte point record: x, y, z as little-endian u16, then `extra`.
inline std::vector<uint8_t> point_record(uint16_t x, uint16_t y, uint16_t z, uint32_t extra) {
  std::vector<uint8_t> r(10);
  store_le<uint16_t>(r.data(), x);
  store_le<uint16_t>(r.data() + 2, y);
  store_le<uint16_t>(r.data() + 4, z);
  store_le<uint32_t>(r.data() + 6, extra);
  return r;
}

}  // namespace kelvora::test
