// ObjectCache: decoded, immutable objects keyed by (kind, address), shared by
// reference counting, under a byte capacity with least-recently-used
// eviction. One cache belongs to each Dataset handle and its Session.
//
// The kind of an entry is the C++ type of the decoded object, so one address
// can be cached once per type and a lookup never returns another type. Sizes
// are declared by the inserter (the stored byte length of the object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/multihash.h"

namespace kelvora {

namespace detail {
template <class T>
struct CacheKindTag {
  static constexpr char id = 0;
};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// The identity of a decoded type as a cache kind.
using CacheKind = const void*;
template <class T>
constexpr CacheKind cache_kind_of() {
  return &detail::CacheKindTag<std::remove_cvref_t<T>>::id;
}

// (number of entries, bytes, capacity), in that order.
struct CacheStats {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t capacity = 0;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

class ObjectCache {
 public:
  static constexpr uint64_t kDefaultCapacity = uint64_t{1} << 30;  // 1 GiB

  ObjectCache() : ObjectCache(kDefaultCapacity) {}
  explicit ObjectCache(uint64_t capacity);
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  // The cached object of type T under `address`, or null. A hit makes the
  // entry the most recently used. A disabled cache (capacity 0) always misses.
  template <class T>
  std::shared_ptr<const T> get(const Multihash& address) {
    return std::static_pointer_cast<const T>(get_erased(cache_kind_of<T>(), address));
  }

  // Caches `object` under `address` with the declared size and returns it
  // shared, whether or not the cache kept it. An existing entry under the
  // same key is replaced; least recently used entries are evicted until the
  // new one fits. Nothing is kept (and nothing evicted) when the cache is
  // disabled or `size` exceeds the whole capacity.
  template <class T>
  std::shared_ptr<const T> insert(const Multihash& address, std::shared_ptr<const T> object, uint64_t size) {
    insert_erased(cache_kind_of<T>(), address, object, size);
    return object;
  }
  template <class T>
    requires(!std::is_const_v<T>)
  std::shared_ptr<const T> insert(const Multihash& address, std::shared_ptr<T> object, uint64_t size) {
    return insert<T>(address, std::shared_ptr<const T>(std::move(object)), size);
  }
  // Takes the decoded object itself (never a handle: the kind would be the
  // handle's type).
  template <class T>
    requires(!detail::IsSharedPtr<std::remove_cvref_t<T>>::value)
  std::shared_ptr<const T> insert(const Multihash& address, T object, uint64_t size) {
    return insert<T>(address, std::make_shared<const T>(std::move(object)), size);
  }

  // Drops the entry of type T under `address`, if there is one; holders of
  // the object keep it.
  template <class T>
  void erase(const Multihash& address) {
    erase_erased(cache_kind_of<T>(), address);
  }

  uint64_t capacity() const;
  // Sets the capacity and evicts least recently used entries until the bytes
  // fit (all of them for 0); returns the number of bytes released.
  uint64_t set_capacity(uint64_t capacity);
  CacheStats stats() const;

  // Type-erased forms of get and insert, for callers that carry the kind.
  std::shared_ptr<const void> get_erased(CacheKind kind, const Multihash& address);
  void insert_erased(CacheKind kind, const Multihash& address, std::shared_ptr<const void> object, uint64_t size);
  void erase_erased(CacheKind kind, const Multihash& address);

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};

  struct Key {
    CacheKind kind;
    Multihash address;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // One cached object. Entries live in a pool and are named by their index;
  // freed indexes are reused.
  struct Entry {
    Key key;
    std::shared_ptr<const void> object;
    uint64_t size;
  };
  // Recency links by entry index, from the most to the least recently used,
  // kept apart from the entries so a hit touches a few small words.
  struct Link {
    uint32_t newer = kNone;
    uint32_t older = kNone;
  };
  struct State {
    std::vector<Entry> pool;
    std::vector<Link> links;
    std::vector<uint32_t> free;
    // Open addressing with linear probing: entry index + 1, 0 when empty.
    // The size is a power of two, at most half full.
    std::vector<uint32_t> table;
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t capacity = 0;
    uint32_t newest = kNone;
    uint32_t oldest = kNone;
  };
  // Objects the cache let go of during one operation; declared before the
  // lock, so they are released after the mutex is unlocked.
  struct Released {
    std::shared_ptr<const void> first;
    std::vector<std::shared_ptr<const void>> more;
    void add(std::shared_ptr<const void> object);
  };

  // Locks the state; a poisoned mutex is fatal ("cache mutex poisoned").
  std::unique_lock<std::mutex> lock() const;
  // Runs a critical section that may allocate; an exception escaping it
  // poisons the cache.
  template <class Fn>
  void poisoning(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  static size_t hash(const Key& key);
  // The table position holding `key`, or none.
  static size_t find_slot(const State& state, const Key& key);
  static void erase_slot(State& state, size_t pos);
  static void place(State& state, uint32_t index);
  static void grow_table(State& state);
  static void unlink(State& state, uint32_t index);
  static void link_newest(State& state, uint32_t index);
  // Removes entry `index` from the table, the recency list and the byte
  // total; its object goes to `released`.
  static void remove(State& state, size_t pos, uint32_t index, Released& released);
  // Removes the least recently used entry.
  static void evict_lru(State& state, Released& released);

  // Poison tracking by hand rather than with PoisonMutex: a hit is one short
  // critical section, and that guard's unwinding checks (two thread-local
  // lookups per lock) would cost a large part of it. Only the sections that
  // allocate can throw; they run under poisoning().
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  State state_;            // guarded by mutex_
};

}  // namespace kelvora
