/*
 * Joins two std::random_device draws into one 64-bit hash seed.
 */
#include "core/hash_mix.h"

#include <random>

namespace kelvora::detail {

uint64_t random_hash_seed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace kelvora::detail
