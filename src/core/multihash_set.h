// MultihashSet: the visited set of walks over content-addressed objects, so
// that no object is followed twice. A flat table with linear probing: the
// collector's reachable set holds every address of a store, and a node per
// address would cost an allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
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
    const size_t h = Hash{}(address);
    const uint8_t tag = tag_of(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (tags_[i] == 0) return false;
      if (tags_[i] == tag && slots_[i] == address.raw()) return true;
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for `count` addresses in all, so that inserting up to that many
  // does not grow the table again. Callers bound `count` by what they will
  // really hold.
  void reserve(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / 4) throw std::length_error("MultihashSet::reserve");
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }
  void clear() {
    slots_.clear();
    tags_.clear();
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
  // A used slot's tag: the hash's top seven bits, never 0 (an empty slot).
  // Slots whose tag differs are passed without comparing addresses.
  static uint8_t tag_of(size_t h) { return static_cast<uint8_t>(0x80 | (h >> (sizeof(size_t) * 8 - 7))); }

  // Stores `raw` unless present; true when it was stored. The table has a
  // free slot.
  bool place(const Multihash::Raw& raw) {
    const size_t mask = slots_.size() - 1;
    const size_t h = Hash::of(raw);
    const uint8_t tag = tag_of(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (tags_[i] == 0) {
        slots_[i] = raw;
        tags_[i] = tag;
        ++size_;
        return true;
      }
      if (tags_[i] == tag && slots_[i] == raw) return false;
    }
  }
  // Doubles the table (16 slots at first).
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
  // Moves to `capacity` slots (a power of two, larger than now) and places
  // every address again; they are distinct, so each goes to the first free
  // slot of its probe.
  void rehash(size_t capacity) {
    std::vector<Multihash::Raw> old_slots = std::exchange(slots_, {});
    std::vector<uint8_t> old_tags = std::exchange(tags_, {});
    slots_.resize(capacity);
    tags_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t j = 0; j < old_slots.size(); ++j) {
      if (old_tags[j] == 0) continue;
      size_t i = Hash::of(old_slots[j]) & mask;
      while (tags_[i] != 0) i = (i + 1) & mask;
      slots_[i] = old_slots[j];
      tags_[i] = old_tags[j];
    }
  }

  // A power of two slots, at most half of them used.
  std::vector<Multihash::Raw> slots_;
  // Per slot: 0 when empty, else the address's tag.
  std::vector<uint8_t> tags_;
  size_t size_ = 0;
};

}  // namespace kelvora
