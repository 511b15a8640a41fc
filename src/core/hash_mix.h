// Hashing for in-memory tables keyed by stored values: a 64-bit mixer and a
// per-process secret seed, so stored values cannot be chosen to collide in a
// table on purpose.
#pragma once

#include <cstdint>

namespace kelvora {

// fmix64 of MurmurHash3: a bijective mixer.
constexpr uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

namespace detail {
uint64_t random_hash_seed();
}  // namespace detail

// A random secret, the same for the life of the process.
inline uint64_t hash_seed() {
  static const uint64_t seed = detail::random_hash_seed();
  return seed;
}

// v mixed with the process's seed.
inline uint64_t seeded_mix64(uint64_t v) { return fmix64(v ^ hash_seed()); }

}  // namespace kelvora
