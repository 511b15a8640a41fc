// Random float vectors for kernel tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace kelvora::test {

// Values of mixed magnitudes, so that the order of summation shows in the
// low bits of a sum.
inline std::vector<float> mixed_magnitude_values(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-20, 20);
  std::vector<float> out(n);
  for (auto& x : out) x = std::ldexp(u(rng), e(rng));
  return out;
}

}  // namespace kelvora::test
