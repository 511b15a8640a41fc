// Object cache: a hit against a bare std::unordered_map::find under a mutex
// (both hand back a shared reference); and, timed beside each other but not
// compared, an insert at capacity (one eviction each) and one below capacity.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/session/cache.h"

namespace {

using kelvora::Multihash;
using kelvora::ObjectCache;

struct Decoded {
  std::string name;
};

constexpr size_t kEntries = 10000;
constexpr uint64_t kSize = 1000;

const std::vector<Multihash>& addresses() {
  static const std::vector<Multihash> all = [] {
    std::vector<Multihash> out;
    for (size_t i = 0; i < 4 * kEntries; ++i) {
      out.push_back(Multihash::hash_bytes(kelvora::as_bytes("object " + std::to_string(i))));
    }
    return out;
  }();
  return all;
}

const std::vector<std::shared_ptr<const Decoded>>& objects() {
  static const std::vector<std::shared_ptr<const Decoded>> all = [] {
    std::vector<std::shared_ptr<const Decoded>> out;
    for (size_t i = 0; i < 4 * kEntries; ++i) out.push_back(std::make_shared<const Decoded>(Decoded{std::to_string(i)}));
    return out;
  }();
  return all;
}

// A stride through the keys so consecutive lookups touch unrelated entries.
inline size_t next(size_t i) { return (i + 7919) % kEntries; }

void hit_ours(benchmark::State& state) {
  ObjectCache cache;
  for (size_t i = 0; i < kEntries; ++i) cache.insert(addresses()[i], objects()[i], kSize);
  size_t i = 0;
  for (auto _ : state) {
    auto hit = cache.get<Decoded>(addresses()[i]);
    benchmark::DoNotOptimize(hit);
    i = next(i);
  }
}

void hit_peer(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<Multihash, std::shared_ptr<const Decoded>> map;
  for (size_t i = 0; i < kEntries; ++i) map.emplace(addresses()[i], objects()[i]);
  size_t i = 0;
  for (auto _ : state) {
    std::shared_ptr<const Decoded> hit;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = map.find(addresses()[i]);
      if (it != map.end()) hit = it->second;
    }
    benchmark::DoNotOptimize(hit);
    i = next(i);
  }
}

// Per iteration: a cache holding kEntries objects, either full (every insert
// evicts one) or with room to spare, takes kBatch new ones. The batch stays
// below the point where the roomy cache would grow its table, so both sides
// measure steady-state inserts.
constexpr size_t kBatch = kEntries / 2;

void insert_batch(benchmark::State& state, bool at_capacity) {
  std::unique_ptr<ObjectCache> cache;
  for (auto _ : state) {
    state.PauseTiming();
    cache.reset();
    cache = std::make_unique<ObjectCache>(at_capacity ? kEntries * kSize : 4 * kEntries * kSize);
    for (size_t i = 0; i < kEntries; ++i) cache->insert(addresses()[i], objects()[i], kSize);
    state.ResumeTiming();
    for (size_t i = kEntries; i < kEntries + kBatch; ++i) cache->insert(addresses()[i], objects()[i], kSize);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void insert_at_capacity(benchmark::State& state) { insert_batch(state, true); }
void insert_below_capacity(benchmark::State& state) { insert_batch(state, false); }

const bool registered = [] {
  benchmark::RegisterBenchmark("cache_hit/kelvora", hit_ours);
  benchmark::RegisterBenchmark("cache_hit/peer", hit_peer);
  // Our own insert below capacity is no peer: the two times show what
  // eviction adds, outside the ratio table.
  benchmark::RegisterBenchmark("insert/at_capacity", insert_at_capacity)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("insert/below_capacity", insert_below_capacity)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
