// Division of 32-bit numbers by one fixed divisor with a multiplication.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvora {

// n / d for every 32-bit n: with m = ceil(2^64 / d), n / d is the high
// half of the 128-bit product m × n, exact for all 32-bit n and d. A zero
// divisor gives 0.
class Divider {
 public:
  explicit Divider(uint32_t d) : d_(d), m_(d > 1 ? std::numeric_limits<uint64_t>::max() / d + 1 : 0) {}

  uint32_t divide(uint32_t n) const {
    if (d_ <= 1) return d_ == 1 ? n : 0;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(m_) * n) >> 64);
  }
  uint32_t divisor() const { return d_; }

 private:
  uint32_t d_;
  uint64_t m_;
};

}  // namespace kelvora
