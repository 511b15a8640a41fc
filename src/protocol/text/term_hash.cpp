/*
 * Hashes a term from a length-mixed seed, folding in eight bytes at a time and then a zero-padded
 * tail.
 */
#include "protocol/text/term_hash.h"

#include <cstring>

#include "core/hash_mix.h"

namespace kelvora::text {

uint64_t term_hash(std::string_view s) {
  uint64_t h = hash_seed() ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy permits reading at unaligned addresses.
    std::memcpy(&w, s.data() + i, 8);
    h = fmix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = fmix64(h ^ w ^ 0xff00000000000000ULL);
  }
  return fmix64(h);
}

}  // namespace kelvora::text
