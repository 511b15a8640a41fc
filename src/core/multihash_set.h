// MultihashSet: the visited set of walks over content-addressed objects, so
// that no object is followed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "core/hash_mix.h"
#include "core/multihash.h"

namespace kelvora {

class MultihashSet {
 public:
  // True, changing nothing, when `address` is already present; otherwise
  // stores it and returns false.
  bool insert(const Multihash& address) { return !set_.insert(address).second; }
  bool contains(const Multihash& address) const { return set_.contains(address); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void clear() { set_.clear(); }

  // All 33 bytes mixed with the process's secret seed: addresses read from a
  // store are not necessarily digests, and could otherwise be chosen to
  // collide. Also for other tables keyed by stored addresses.
  struct Hash {
    size_t operator()(const Multihash& m) const noexcept {
      const uint8_t* p = m.raw().data();
      uint64_t h = seeded_mix64(p[0]);
      for (size_t i = 1; i < Multihash::kLength; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        h = fmix64(h ^ word) + 0x9e3779b97f4a7c15ULL;
      }
      return static_cast<size_t>(h);
    }
  };

 private:
  std::unordered_set<Multihash, Hash> set_;
};

}  // namespace kelvora
