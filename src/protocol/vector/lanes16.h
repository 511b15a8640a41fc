// Sixteen binary32 lanes for the vector kernels (k-means, dot tables). Lane
// arithmetic is plain IEEE subtract, multiply and add (the build forbids
// contraction), so every instruction set gives the same bits as a scalar
// loop. Include it in a kernel's .cpp only.
#pragma once

#include <cstddef>
#include <cstring>

namespace kelvora::lanes16 {

inline constexpr size_t kLanes = 16;

typedef float V16 __attribute__((vector_size(kLanes * sizeof(float))));

// Every helper passing a V16 is always inlined into one instruction set's
// loop, so no call ever crosses the differing vector ABIs.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline V16 load16(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store16(float* p, const V16& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace kelvora::lanes16
