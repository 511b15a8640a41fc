// MultihashSet: the visited set of walks over content-addressed objects, so
// that no object is followed twice. A flat table with linear probing: the
// collector's reachable set holds every address of a store, and a node per
// address would cost an allocation each. Every Multihash carries the BLAKE3
// tag, so a slot holds the 32-byte digest alone, aligned to its size: an
// insert into a table larger than the cache touches one line of slots, not
// the two a 33-byte slot straddles every other time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/hash_mix.h"
#include "core/multihash.h"

namespace kelvora {

class MultihashSet {
 public:
  MultihashSet() = default;
  // A moved-from set is empty and usable.
  MultihashSet(MultihashSet&& other) noexcept
      : slots_(std::move(other.slots_)),
        tags_(std::move(other.tags_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  MultihashSet& operator=(MultihashSet&& other) noexcept {
    slots_ = std::move(other.slots_);
    tags_ = std::move(other.tags_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // True, changing nothing, when `address` is already present; otherwise
  // stores it and returns false.
  bool insert(const Multihash& address) {
    if ((size_ + 1) * 2 > capacity_) grow();
    return !place(Slot::of(address), Hash{}(address));
  }
  bool contains(const Multihash& address) const {
    if (capacity_ == 0) return false;
    const size_t mask = capacity_ - 1;
    const size_t h = Hash{}(address);
    const uint8_t tag = tag_of(h);
    const Slot slot = Slot::of(address);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (tags_[i] == 0) return false;
      if (tags_[i] == tag && slots_[i] == slot) return true;
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for `count` addresses in all, so that inserting up to that many
  // does not grow the table again. Callers bound `count` by what they will
  // really hold.
  void reserve(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / 4) throw std::length_error("MultihashSet::reserve");
    size_t capacity = capacity_ == 0 ? 16 : capacity_;
    while (capacity < count * 2) capacity *= 2;
    if (capacity > capacity_) rehash(capacity);
  }
  void clear() {
    slots_.reset();
    tags_.reset();
    capacity_ = 0;
    size_ = 0;
  }

  // All 33 bytes mixed with the process's secret seed: addresses read from a
  // store are not necessarily digests, and could otherwise be chosen to
  // collide. Also for other tables keyed by stored addresses. The four words
  // after the tag byte are each keyed with a secret and multiplied in pairs,
  // and the pairs folded together; the products run side by side, which
  // takes a fraction of the time of mixing the words one after another.
  struct Hash {
    [[gnu::always_inline]] size_t operator()(const Multihash& m) const noexcept { return of(m.raw()); }
    [[gnu::always_inline]] static size_t of(const Multihash::Raw& raw) noexcept { return of(raw[0], raw.data() + 1); }

   private:
    friend class MultihashSet;
    // The address whose tag byte is `tag` and whose 32-byte digest starts
    // at `digest`. Inlined: a call here is a fair share of an insert.
    [[gnu::always_inline]] static size_t of(uint8_t tag, const uint8_t* digest) noexcept {
      static const Keys keys = Keys::make();
      uint64_t w[4];
      std::memcpy(w, digest, sizeof w);
      const uint64_t a = fold(w[0] ^ keys.k[0], w[1] ^ keys.k[1]);
      const uint64_t b = fold(w[2] ^ keys.k[2], w[3] ^ keys.k[3]);
      return static_cast<size_t>(fold(a ^ keys.k[4], b ^ keys.k[5] ^ tag));
    }

    // Six secrets drawn from the process's seed.
    struct Keys {
      uint64_t k[6];
      static Keys make() {
        Keys keys{};
        uint64_t s = hash_seed();
        for (uint64_t& k : keys.k) {
          s = fmix64(s + 0x9e3779b97f4a7c15ULL);
          k = s;
        }
        return keys;
      }
    };
    // The 128-bit product of x and y, its halves xored together.
    static uint64_t fold(uint64_t x, uint64_t y) noexcept {
      const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
      return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    }
  };

 private:
  // An address's digest; the tag byte is Multihash::kBlake3Tag for all.
  struct alignas(32) Slot {
    uint8_t digest[32];
    static Slot of(const Multihash& address) {
      static_assert(Multihash::kLength == sizeof(digest) + 1);
      Slot slot;
      std::memcpy(slot.digest, address.raw().data() + 1, sizeof slot.digest);
      return slot;
    }
    friend bool operator==(const Slot& a, const Slot& b) { return std::memcmp(a.digest, b.digest, sizeof a.digest) == 0; }
  };

  // A used slot's tag: the hash's top seven bits, never 0 (an empty slot).
  // Slots whose tag differs are passed without comparing addresses.
  static uint8_t tag_of(size_t h) { return static_cast<uint8_t>(0x80 | (h >> (sizeof(size_t) * 8 - 7))); }

  // Stores `slot`, whose hash is `h`, unless present; true when it was
  // stored. The table has a free slot.
  bool place(const Slot& slot, size_t h) {
    const size_t mask = capacity_ - 1;
    const uint8_t tag = tag_of(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (tags_[i] == 0) {
        slots_[i] = slot;
        tags_[i] = tag;
        ++size_;
        return true;
      }
      if (tags_[i] == tag && slots_[i] == slot) return false;
    }
  }
  // Doubles the table (16 slots at first).
  void grow() { rehash(capacity_ == 0 ? 16 : capacity_ * 2); }
  // Moves to `capacity` slots (a power of two, larger than now) and places
  // every address again; they are distinct, so each goes to the first free
  // slot of its probe. Only the tags are cleared: a slot is read once its
  // tag says it is used.
  void rehash(size_t capacity) {
    auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
    auto tags = std::make_unique<uint8_t[]>(capacity);
    const size_t mask = capacity - 1;
    for (size_t j = 0; j < capacity_; ++j) {
      if (tags_[j] == 0) continue;
      size_t i = Hash::of(Multihash::kBlake3Tag, slots_[j].digest) & mask;
      while (tags[i] != 0) i = (i + 1) & mask;
      slots[i] = slots_[j];
      tags[i] = tags_[j];
    }
    slots_ = std::move(slots);
    tags_ = std::move(tags);
    capacity_ = capacity;
  }

  // `capacity_` slots, a power of two (or none), at most half of them used.
  std::unique_ptr<Slot[]> slots_;
  // Per slot: 0 when empty, else the address's tag.
  std::unique_ptr<uint8_t[]> tags_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace kelvora
