// Checked arithmetic on unsigned 64-bit values.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvora {

// a + b, or the largest value when the sum does not fit.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// a * b, or the largest value when the product does not fit.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// a - b, or 0 when b exceeds a.
constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace kelvora
