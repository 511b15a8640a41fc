/*
 * Checks Divider::divide against the built-in 32-bit division for chosen divisors, each with edge
 * numerators and random ones.
 */
#include "core/divider.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvora {
namespace divider_test {

TEST(Divider, AgreesWithDivisionAtTheEdgesAndAtRandom) {
  const std::vector<uint32_t> divisors = {1,
                                          2,
                                          3,
                                          7,
                                          64,
                                          100,
                                          255,
                                          256,
                                          257,
                                          1000,
                                          65535,
                                          65536,
                                          65537,
                                          1u << 31,
                                          (1u << 31) - 1,
                                          (1u << 31) + 1,
                                          0xfffffffeu,
                                          0xffffffffu};
  // The fixed seed repeats the same numerators on every run, and one shared generator gives each
  // divisor a different stretch of them.
  std::mt19937_64 gen(7);
  for (const uint32_t d : divisors) {
    const Divider div(d);
    // Arithmetic on d wraps at 32 bits: for d = 0xffffffff, d + 1 gives 0, still a valid
    // numerator.
    std::vector<uint32_t> numerators = {0,     1,           d - 1,       d,           d + 1,      2 * d - 1,
                                        2 * d, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    // Around every multiple of d near the top of the range as well.
    for (uint64_t q = 0xffffffffu / d, k = 0; k < 3 && q > 0; --q, ++k) {
      // q is 64-bit and at least 1, so neither value wraps. For d = 7, q starts at 613566756 and
      // gives 4294967291 and 4294967292, the two sides of a quotient step.
      numerators.push_back(static_cast<uint32_t>(q * d - 1));
      numerators.push_back(static_cast<uint32_t>(q * d));
    }
    for (int i = 0; i < 20000; ++i) numerators.push_back(static_cast<uint32_t>(gen()));
    for (const uint32_t n : numerators) ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
  }
  // The built-in division is undefined for 0, so this divisor stays out of the loop.
  EXPECT_EQ(Divider(0).divide(12345), 0u);
}

}  // namespace divider_test
}  // namespace kelvora
