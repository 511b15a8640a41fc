// MultihashSet: the visited set of walks over content-addressed objects, so
// that no object is followed twice. A flat table with linear probing: the
// collector's reachable set holds every address of a store, and a node per
// address would cost an allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/hash_mix.h"
#include "core/multihash.h"

namespace kelvora {

class MultihashSet {
 public:
  // True, changing nothing, when `address` is already present; otherwise
  // stores it and returns false.
  bool insert(const Multihash& address) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    return !place(address.raw());
  }
  bool contains(const Multihash& address) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash{}(address) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) return false;
      if (slots_[i] == address.raw()) return true;
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    used_.clear();
    size_ = 0;
  }

  // All 33 bytes mixed with the process's secret seed: addresses read from a
  // store are not necessarily digests, and could otherwise be chosen to
  // collide. Also for other tables keyed by stored addresses.
  struct Hash {
    size_t operator()(const Multihash& m) const noexcept { return of(m.raw()); }
    static size_t of(const Multihash::Raw& raw) noexcept {
      const uint8_t* p = raw.data();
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
  // Stores `raw` unless present; true when it was stored. The table has a
  // free slot.
  bool place(const Multihash::Raw& raw) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash::of(raw) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        slots_[i] = raw;
        used_[i] = 1;
        ++size_;
        return true;
      }
      if (slots_[i] == raw) return false;
    }
  }
  // Doubles the table (16 slots at first) and places every address again.
  void grow() {
    std::vector<Multihash::Raw> old_slots = std::exchange(slots_, {});
    std::vector<uint8_t> old_used = std::exchange(used_, {});
    const size_t capacity = old_slots.empty() ? 16 : old_slots.size() * 2;
    slots_.resize(capacity);
    used_.assign(capacity, 0);
    size_ = 0;
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_used[i]) place(old_slots[i]);
    }
  }

  // A power of two slots, at most half of them used.
  std::vector<Multihash::Raw> slots_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};

}  // namespace kelvora
