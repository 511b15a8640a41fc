/*
 * Pins fmix64 to known outputs, so a changed constant or shift shows up at once. Zero maps to zero
 * because xor-shifts and multiplications leave zero as it is.
 */
#include "core/hash_mix.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelvora {
namespace hash_mix_test {

TEST(HashMix, Fmix64Values) {
  struct Case {
    uint64_t in;
    uint64_t out;
  };
  // Reference values of MurmurHash3's finalizer.
  const Case cases[] = {
      {0, 0},
      {1, 0xb456bcfc34c2cb2cULL},
      {2, 0x3abf2a20650683e7ULL},
      {0x8000000000000000ULL, 0x8f780810af31a493ULL},
      {0xffffffffffffffffULL, 0x64b5720b4b825f21ULL},
      {0x0123456789abcdefULL, 0x87cbfbfe89022ceaULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fmix64(c.in), c.out) << c.in;
}

}  // namespace hash_mix_test
}  // namespace kelvora
