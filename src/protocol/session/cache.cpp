/*
 * Keeps decoded objects within a byte budget: a linear-probing table maps each key to an index in
 * an entry pool, and a doubly linked list over the same indexes records recency. An insertion
 * first removes the old entry under its key, evicts from the oldest end until the new size fits,
 * then fills a pool slot, links it as newest and places it in the table. The public operations
 * share one mutex, taken through lock(). Objects let go are gathered in a local declared before
 * the guard, so their destructors run after the unlock.
 */
#include "protocol/session/cache.h"

#include <algorithm>
#include <cstring>

#include "core/endian.h"
#include "core/hash_mix.h"
#include "core/panic.h"

namespace kelvora {

namespace {

constexpr size_t kNoSlot = ~size_t{0};
constexpr size_t kMinTable = 16;

}  // namespace

// The first object goes into a plain member, so an operation that releases one object never
// allocates; from the second on, push_back may throw.
void ObjectCache::Released::add(std::shared_ptr<const void> object) {
  if (!object) return;
  if (!first) {
    first = std::move(object);
  } else {
    more.push_back(std::move(object));
  }
}

ObjectCache::ObjectCache(uint64_t capacity) { state_.capacity = capacity; }

std::unique_lock<std::mutex> ObjectCache::lock() const {
  std::unique_lock<std::mutex> guard(mutex_);
  if (poisoned_) [[unlikely]] {
    guard.unlock();
    panic("cache mutex poisoned");
  }
  return guard;
}

// ---------------------------------------------------------------------------
// Table

size_t ObjectCache::hash(const Key& key) {
  const uint64_t digest = load_le<uint64_t>(key.address.raw().data() + 1);
  return static_cast<size_t>(seeded_mix64(digest ^ (reinterpret_cast<uintptr_t>(key.kind) * 0x9e3779b97f4a7c15ULL)));
}

size_t ObjectCache::find_slot(const State& s, const Key& key) {
  // The table has no storage until the first insertion. After that the probe loop ends because
  // insert_erased keeps at least half the positions empty.
  if (s.table.empty()) return kNoSlot;
  const size_t mask = s.table.size() - 1;
  for (size_t pos = hash(key) & mask;; pos = (pos + 1) & mask) {
    const uint32_t slot = s.table[pos];
    if (slot == 0) return kNoSlot;
    if (s.pool[slot - 1].key == key) return pos;
  }
}

// Backward-shift deletion: later members of the probe run move up so that no
// lookup stops early at the hole.
void ObjectCache::erase_slot(State& s, size_t pos) {
  const size_t mask = s.table.size() - 1;
  size_t hole = pos;
  for (size_t next = (hole + 1) & mask; s.table[next] != 0; next = (next + 1) & mask) {
    const size_t home = hash(s.pool[s.table[next] - 1].key) & mask;
    // The member at `next` may fill the hole when its home is not in the
    // cyclic range (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    // With hole 14 and next 1 in a table of 16, a member whose home is 15 stays, while one whose
    // home is 14 moves back into the hole.
    if (!stays) {
      s.table[hole] = s.table[next];
      hole = next;
    }
  }
  s.table[hole] = 0;
}

void ObjectCache::place(State& s, uint32_t index) {
  const size_t mask = s.table.size() - 1;
  size_t pos = hash(s.pool[index].key) & mask;
  while (s.table[pos] != 0) pos = (pos + 1) & mask;
  s.table[pos] = index + 1;
}

void ObjectCache::grow_table(State& s) {
  // Positions depend on the mask, so the table is cleared and refilled from the recency list,
  // which leaves out freed pool slots. The first entry makes 16 positions and the ninth makes 32.
  s.table.assign(std::max(kMinTable, 2 * s.table.size()), 0);
  for (uint32_t i = s.newest; i != kNone; i = s.links[i].older) place(s, i);
}

// ---------------------------------------------------------------------------
// Recency

void ObjectCache::unlink(State& s, uint32_t index) {
  Link& l = s.links[index];
  (l.newer != kNone ? s.links[l.newer].older : s.newest) = l.older;
  (l.older != kNone ? s.links[l.older].newer : s.oldest) = l.newer;
  l = Link{};
}

void ObjectCache::link_newest(State& s, uint32_t index) {
  Link& l = s.links[index];
  l.newer = kNone;
  l.older = s.newest;
  (s.newest != kNone ? s.links[s.newest].newer : s.oldest) = index;
  s.newest = index;
}

void ObjectCache::remove(State& s, size_t pos, uint32_t index, Released& released) {
  Entry& e = s.pool[index];
  erase_slot(s, pos);
  unlink(s, index);
  s.bytes = s.bytes >= e.size ? s.bytes - e.size : 0;
  released.add(std::move(e.object));
  e.object.reset();
  --s.count;
  s.free.push_back(index);  // room reserved when the pool grew
}

void ObjectCache::evict_lru(State& s, Released& released) {
  const uint32_t victim = s.oldest;
  if (victim == kNone) return;
  remove(s, find_slot(s, s.pool[victim].key), victim, released);
}

// ---------------------------------------------------------------------------
// Operations

std::shared_ptr<const void> ObjectCache::get_erased(CacheKind kind, const Multihash& address) {
  auto guard = lock();
  State& s = state_;
  if (s.capacity == 0) return nullptr;
  const size_t pos = find_slot(s, Key{kind, address});
  if (pos == kNoSlot) return nullptr;
  const uint32_t index = s.table[pos] - 1;
  // An entry that is already newest needs no relinking.
  if (s.newest != index) {
    unlink(s, index);
    link_newest(s, index);
  }
  return s.pool[index].object;
}

void ObjectCache::insert_erased(CacheKind kind, const Multihash& address, std::shared_ptr<const void> object,
                                uint64_t size) {
  Released released;
  auto guard = lock();
  State& s = state_;
  // This return comes before the replacement below, so an entry already stored under the key
  // stays.
  if (s.capacity == 0 || size > s.capacity) return;
  poisoning([&] {
    const Key key{kind, address};
    // The old entry goes first so that its bytes don't force out others. With capacity 100 and
    // size 30, eviction then runs until at most 70 bytes remain.
    if (const size_t pos = find_slot(s, key); pos != kNoSlot) remove(s, pos, s.table[pos] - 1, released);
    // size <= capacity, so capacity - size does not wrap.
    while (s.count > 0 && s.bytes > s.capacity - size) evict_lru(s, released);

    uint32_t index;
    if (!s.free.empty()) {
      index = s.free.back();
      s.free.pop_back();
      s.pool[index].key = key;
    } else {
      // kNone ends the recency list and the table stores index + 1, so indexes must stay below
      // both limits.
      if (s.pool.size() >= kNone - 1) panic("object cache holds too many entries");
      s.pool.push_back(Entry{key, nullptr, 0});
      s.links.emplace_back();
      // An index is on the free list at most once, so this much room lets remove() push without
      // allocating.
      s.free.reserve(s.pool.capacity());
      index = static_cast<uint32_t>(s.pool.size() - 1);
    }
    Entry& e = s.pool[index];
    e.object = std::move(object);
    e.size = size;
    ++s.count;
    link_newest(s, index);
    // The entry is already linked here, so grow_table places it along with the rest; calling place
    // as well would store it twice.
    if (2 * s.count > s.table.size()) {
      grow_table(s);
    } else {
      place(s, index);
    }
    s.bytes += size;
  });
}

uint64_t ObjectCache::capacity() const {
  auto guard = lock();
  return state_.capacity;
}

uint64_t ObjectCache::set_capacity(uint64_t capacity) {
  State dropped;
  Released released;
  auto guard = lock();
  State& s = state_;
  s.capacity = capacity;
  const uint64_t before = s.bytes;
  if (capacity == 0) {
    // Everything goes, memory included; the objects are released after
    // unlocking, with `dropped`.
    std::swap(dropped, s);
    s.capacity = 0;
    return before;
  }
  poisoning([&] {
    while (s.bytes > capacity && s.count > 0) evict_lru(s, released);
  });
  // With entries of 40, 30 and 20 bytes, oldest first, a new capacity of 60 evicts the 40 and
  // returns 40.
  return before - s.bytes;
}

void ObjectCache::erase_erased(CacheKind kind, const Multihash& address) {
  Released released;
  auto guard = lock();
  State& s = state_;
  const size_t pos = find_slot(s, Key{kind, address});
  // Runs outside poisoning() because a single removal allocates nothing.
  if (pos != kNoSlot) remove(s, pos, s.table[pos] - 1, released);
}

CacheStats ObjectCache::stats() const {
  auto guard = lock();
  return CacheStats{state_.count, state_.bytes, state_.capacity};
}

}  // namespace kelvora
