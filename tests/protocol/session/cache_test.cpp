/*
 * Checks a size-bounded, least-recently-used object cache whose entries are keyed by content
 * address and object type together. The early tests walk small caches through eviction,
 * replacement, oversized inserts, resizing and erasing, and compare entry count, bytes and
 * capacity with totals worked out by hand. A randomized test then feeds one stream of operations
 * to the real cache and to a plain model, and stops at the first difference. The last test shares
 * one cache between threads and recounts what is left. Lookups refresh recency, so the order of
 * checks inside a test is part of its setup.
 */
#include "protocol/session/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelvora {
namespace cache_test {

Multihash addr(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }

struct Blob {
  std::string name;
};
struct OtherKind {
  int value;
};

// The lookup counts as a use, so a hit makes entry i the most recent one; tests call this both to
// check presence and to reorder entries.
bool cached(ObjectCache& cache, int i) { return cache.get<Blob>(addr(i)) != nullptr; }

TEST(ObjectCache, FreshCacheStats) {
  ObjectCache cache;
  EXPECT_EQ(cache.stats(), (CacheStats{0, 0, 1073741824}));
  EXPECT_EQ(cache.capacity(), 1073741824u);
}

TEST(ObjectCache, EvictsLeastRecentlyUsed) {
  ObjectCache cache(100);
  cache.insert(addr(0), Blob{"A"}, 40);
  cache.insert(addr(1), Blob{"B"}, 40);
  ASSERT_TRUE(cached(cache, 0));  // A is now more recent than B
  auto c = cache.insert(addr(2), Blob{"C"}, 40);
  EXPECT_EQ(c->name, "C");
  EXPECT_TRUE(cached(cache, 0));
  EXPECT_FALSE(cached(cache, 1));
  EXPECT_TRUE(cached(cache, 2));
  EXPECT_EQ(cache.stats(), (CacheStats{2, 80, 100}));
}

TEST(ObjectCache, EvictionOrderFollowsHitsAndInserts) {
  // Sizes 10 each under capacity 50; touch a few, then insert enough to push
  // out exactly the three least recently used.
  ObjectCache cache(50);
  for (int i = 0; i < 5; ++i) cache.insert(addr(i), Blob{std::to_string(i)}, 10);
  ASSERT_TRUE(cached(cache, 0));
  ASSERT_TRUE(cached(cache, 3));
  cache.insert(addr(1), Blob{"1 again"}, 10);  // replacement counts as use
  // Recency now, oldest first: 2, 4, 0, 3, 1.
  cache.insert(addr(10), Blob{"big"}, 30);
  // The cache is full at 50, so 30 more bytes need three evictions of 10: 2, 4 and 0 go, 3 and 1
  // stay, giving 20 + 30 = 50.
  EXPECT_EQ(cache.stats(), (CacheStats{3, 50, 50}));
  EXPECT_FALSE(cached(cache, 2));
  EXPECT_FALSE(cached(cache, 4));
  EXPECT_FALSE(cached(cache, 0));
  EXPECT_TRUE(cached(cache, 3));
  EXPECT_EQ(cache.get<Blob>(addr(1))->name, "1 again");
  EXPECT_TRUE(cached(cache, 10));
}

TEST(ObjectCache, ReinsertReplacesWithoutDoubleCounting) {
  ObjectCache cache(100);
  cache.insert(addr(0), Blob{"old"}, 60);
  cache.insert(addr(1), Blob{"other"}, 30);
  cache.insert(addr(0), Blob{"new"}, 70);  // 70 + 30 fits once the old entry is gone
  EXPECT_EQ(cache.stats(), (CacheStats{2, 100, 100}));
  EXPECT_EQ(cache.get<Blob>(addr(0))->name, "new");
}

TEST(ObjectCache, OversizedObjectIsReturnedButNotKept) {
  ObjectCache cache(100);
  cache.insert(addr(0), Blob{"small"}, 50);
  auto big = cache.insert(addr(1), Blob{"big"}, 101);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->name, "big");
  EXPECT_FALSE(cached(cache, 1));
  EXPECT_TRUE(cached(cache, 0));
  EXPECT_EQ(cache.stats(), (CacheStats{1, 50, 100}));
  // An object of exactly the capacity evicts everything else.
  cache.insert(addr(2), Blob{"exact"}, 100);
  EXPECT_EQ(cache.stats(), (CacheStats{1, 100, 100}));
}

TEST(ObjectCache, SetCapacity) {
  ObjectCache cache(100);
  for (int i = 0; i < 4; ++i) cache.insert(addr(i), Blob{}, 25);
  ASSERT_TRUE(cached(cache, 0));  // 0 becomes the most recent
  // Four entries of 25 make 100; dropping 1 and 2, now the oldest, is enough to get under 60, and
  // the return value is the bytes freed.
  EXPECT_EQ(cache.set_capacity(60), 50u);
  EXPECT_EQ(cache.stats(), (CacheStats{2, 50, 60}));
  EXPECT_TRUE(cached(cache, 0));
  EXPECT_TRUE(cached(cache, 3));
  EXPECT_EQ(cache.set_capacity(1000), 0u);

  EXPECT_EQ(cache.set_capacity(0), 50u);
  EXPECT_EQ(cache.stats(), (CacheStats{0, 0, 0}));
  EXPECT_FALSE(cached(cache, 0));
  cache.insert(addr(5), Blob{}, 1);  // disabled: keeps nothing
  EXPECT_FALSE(cached(cache, 5));
  EXPECT_EQ(cache.stats(), (CacheStats{0, 0, 0}));

  cache.set_capacity(10);
  cache.insert(addr(5), Blob{"back"}, 1);
  EXPECT_TRUE(cached(cache, 5));
}

TEST(ObjectCache, KindsAreSeparateEntries) {
  ObjectCache cache(100);
  cache.insert(addr(0), Blob{"blob"}, 10);
  cache.insert(addr(0), OtherKind{7}, 10);
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_EQ(cache.get<Blob>(addr(0))->name, "blob");
  EXPECT_EQ(cache.get<OtherKind>(addr(0))->value, 7);
  EXPECT_EQ(cache.get<OtherKind>(addr(1)), nullptr);
}

TEST(ObjectCache, EraseDropsOneEntryOfOneKind) {
  ObjectCache cache(100);
  auto held = cache.insert(addr(0), Blob{"held"}, 30);
  cache.insert(addr(0), OtherKind{7}, 10);
  cache.insert(addr(1), Blob{"kept"}, 20);
  cache.erase<Blob>(addr(0));
  EXPECT_EQ(cache.stats(), (CacheStats{2, 30, 100}));
  EXPECT_FALSE(cached(cache, 0));
  EXPECT_EQ(held->name, "held");
  EXPECT_EQ(cache.get<OtherKind>(addr(0))->value, 7);
  EXPECT_TRUE(cached(cache, 1));
  cache.erase<Blob>(addr(5));
  EXPECT_EQ(cache.stats(), (CacheStats{2, 30, 100}));
  // The freed room and slot serve later inserts; every other entry is still
  // found after erasures in the middle of probe runs.
  for (int i = 10; i < 60; ++i) cache.insert(addr(i), Blob{std::to_string(i)}, 1);
  for (int i = 10; i < 60; i += 3) cache.erase<Blob>(addr(i));
  for (int i = 10; i < 60; ++i) EXPECT_EQ(cached(cache, i), (i - 10) % 3 != 0) << i;
  // 17 of the 50 new entries are erased (10, 13, up to 58), so 33 remain beside the two older
  // ones: 35 entries and 30 + 33 = 63 bytes.
  EXPECT_EQ(cache.stats(), (CacheStats{35, 63, 100}));

  ObjectCache off(0);
  off.erase<Blob>(addr(0));
  EXPECT_EQ(off.stats(), (CacheStats{0, 0, 0}));
}

TEST(ObjectCache, EvictedObjectsStayAliveForReaders) {
  ObjectCache cache(10);
  auto held = cache.insert(addr(0), Blob{"held"}, 10);
  auto shared = std::make_shared<const Blob>(Blob{"shared"});
  EXPECT_EQ(cache.insert(addr(1), shared, 10), shared);  // the same handle comes back
  EXPECT_FALSE(cached(cache, 0));
  EXPECT_EQ(held->name, "held");
  // A count of one shows the cache gave up its own reference on eviction, so the reader's handle
  // alone keeps the object alive.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(cache.get<Blob>(addr(1)), shared);
  // A handle to a mutable object is cached under the object's type too.
  auto mutable_handle = std::make_shared<Blob>(Blob{"mutable"});
  cache.insert(addr(2), mutable_handle, 5);
  EXPECT_EQ(cache.get<Blob>(addr(2)), mutable_handle);
}

// The cache's algorithm written out plainly: stamps, and a scan for the
// smallest one on eviction.
class ReferenceCache {
 public:
  explicit ReferenceCache(uint64_t capacity) : capacity_(capacity) {}

  // A miss advances the tick too, which doesn't change the order of the stamps. Each stored stamp
  // is taken from a fresh tick, so no two entries tie.
  std::shared_ptr<const Blob> get(int key) {
    if (capacity_ == 0) return nullptr;
    ++tick_;
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.stamp = tick_;
    return it->second.object;
  }
  // An object larger than the capacity returns before the old entry is removed, so an earlier
  // value under the same key survives. Otherwise the old size is subtracted before the eviction
  // loop, so replacing an entry evicts others only for the real growth.
  void insert(int key, std::shared_ptr<const Blob> object, uint64_t size) {
    if (capacity_ == 0 || size > capacity_) return;
    if (auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second.size;
      entries_.erase(it);
    }
    while (bytes_ + size > capacity_ && !entries_.empty()) evict();
    ++tick_;
    bytes_ += size;
    entries_[key] = Entry{std::move(object), size, tick_};
  }
  uint64_t set_capacity(uint64_t n) {
    capacity_ = n;
    const uint64_t before = bytes_;
    // Zero needs its own branch because entries of size 0 leave bytes_ at 0, and the loop below
    // would then keep them.
    if (n == 0) {
      entries_.clear();
      bytes_ = 0;
      return before;
    }
    while (bytes_ > n && !entries_.empty()) evict();
    return before - bytes_;
  }
  CacheStats stats() const { return CacheStats{entries_.size(), bytes_, capacity_}; }

 private:
  struct Entry {
    std::shared_ptr<const Blob> object;
    uint64_t size;
    uint64_t stamp;
  };
  // Linear scan for the smallest stamp. The map must not be empty, since begin() is dereferenced;
  // both callers test that first.
  void evict() {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stamp < victim->second.stamp) victim = it;
    }
    bytes_ -= victim->second.size;
    entries_.erase(victim);
  }
  std::map<int, Entry> entries_;
  uint64_t bytes_ = 0;
  uint64_t tick_ = 0;
  uint64_t capacity_;
};

TEST(ObjectCache, MatchesTheReferenceAlgorithm) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    const uint64_t capacity = 50 + rng() % 2000;
    ObjectCache cache(capacity);
    ReferenceCache reference(capacity);
    const int keys = 20 + static_cast<int>(rng() % 400);
    for (int op = 0; op < 4000; ++op) {
      const int key = static_cast<int>(rng() % keys);
      const unsigned what = rng() % 100;
      if (what < 50) {
        // Handles are compared by pointer, and both caches receive the same one, so a stale object
        // under the right key fails too.
        ASSERT_EQ(cache.get<Blob>(addr(key)), reference.get(key)) << "round " << round << " op " << op;
      } else if (what < 98) {
        auto object = std::make_shared<const Blob>(Blob{std::to_string(op)});
        // A quarter of the inserts draw from 0 to the starting capacity + 9, which reaches exact
        // fits and oversized objects; the rest stay below 60.
        const uint64_t size = rng() % 4 == 0 ? rng() % (capacity + 10) : rng() % 60;
        cache.insert(addr(key), object, size);
        reference.insert(key, object, size);
      } else {
        const uint64_t n = rng() % 3 == 0 ? 0 : rng() % 3000;
        ASSERT_EQ(cache.set_capacity(n), reference.set_capacity(n));
      }
      ASSERT_EQ(cache.stats(), reference.stats()) << "round " << round << " op " << op;
    }
    for (int key = 0; key < keys; ++key) ASSERT_EQ(cache.get<Blob>(addr(key)), reference.get(key));
  }
}

TEST(ObjectCache, ConcurrentUseKeepsTheBudget) {
  ObjectCache cache(1000);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 150 share no factor, so each thread visits all 150 keys. Their sizes run from 10
        // to 29 and add up to 2875, well over the budget of 1000, so the keys can't all stay
        // cached.
        const int k = (i * 7 + t) % 150;
        if (auto hit = cache.get<Blob>(addr(k))) {
          if (hit->name != std::to_string(k)) bad = true;
        } else {
          cache.insert(addr(k), Blob{std::to_string(k)}, 10 + k % 20);
        }
        if (cache.stats().bytes > 1000) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // Taken after the joins, and the lookups below neither add nor evict, so the snapshot must equal
  // the recount of sizes.
  const CacheStats s = cache.stats();
  EXPECT_LE(s.bytes, 1000u);
  uint64_t sum = 0;
  uint64_t entries = 0;
  for (int k = 0; k < 150; ++k) {
    if (cache.get<Blob>(addr(k))) {
      sum += 10 + k % 20;
      ++entries;
    }
  }
  EXPECT_EQ(s.bytes, sum);
  EXPECT_EQ(s.entries, entries);
}

}  // namespace cache_test
}  // namespace kelvora
