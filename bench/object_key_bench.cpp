// ObjectKey::to_path for a Fragment key, against the obvious rendering by
// string concatenation (the peer). A replaced global operator new counts the
// allocations made inside the timed loop: to_path should make exactly one,
// of exactly the path's length plus the terminator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/object_key.h"

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_alloc_bytes{0};

}  // namespace

// GCC flags free() of memory from operator new, not knowing that this
// operator new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using kelvora::ModalityTag;
using kelvora::Multihash;
using kelvora::ObjectKey;

struct Fixture {
  Multihash timeline = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  Multihash hash = Multihash::hash_bytes(kelvora::as_bytes("object"));
  ModalityTag modality = ModalityTag::parse("video.h264.profile=main").value();
  kelvora::TimeAnchor start = 1'700'000'000'123'456'789ULL;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Reports allocations per iteration and their mean size next to the path size.
void report_allocations(benchmark::State& state, uint64_t allocs0, uint64_t bytes0, size_t path_size) {
  const double iters = static_cast<double>(state.iterations());
  const uint64_t allocs = g_allocs.load() - allocs0;
  const uint64_t bytes = g_alloc_bytes.load() - bytes0;
  state.counters["allocs_per_path"] = static_cast<double>(allocs) / iters;
  state.counters["bytes_per_alloc"] = allocs ? static_cast<double>(bytes) / static_cast<double>(allocs) : 0;
  state.counters["path_bytes"] = static_cast<double>(path_size);
}

void BM_FragmentPath_Ours(benchmark::State& state) {
  const auto& f = fixture();
  const ObjectKey key = ObjectKey::fragment(f.timeline, f.modality, f.start, f.hash);
  const size_t path_size = key.path_length();
  {
    // One call, bracketed: exactly one allocation, of the path's size plus
    // the terminator. (The timed loop also counts the framework's own few.)
    const uint64_t a0 = g_allocs.load();
    const uint64_t b0 = g_alloc_bytes.load();
    std::string path = key.to_path();
    benchmark::DoNotOptimize(path.data());
    if (g_allocs.load() - a0 != 1 || g_alloc_bytes.load() - b0 != path_size + 1) {
      state.SkipWithError("to_path did not make exactly one allocation of the path's size");
      return;
    }
  }
  const uint64_t allocs0 = g_allocs.load();
  const uint64_t bytes0 = g_alloc_bytes.load();
  for (auto _ : state) {
    std::string path = key.to_path();
    benchmark::DoNotOptimize(path.data());
  }
  report_allocations(state, allocs0, bytes0, path_size);
}

void BM_FragmentPath_Peer(benchmark::State& state) {
  const auto& f = fixture();
  const uint64_t allocs0 = g_allocs.load();
  const uint64_t bytes0 = g_alloc_bytes.load();
  size_t path_size = 0;
  for (auto _ : state) {
    std::string path = f.timeline.to_base32() + "/" + std::string(f.modality.text()) + "/" +
                       kelvora::time_anchor::to_text(f.start) + "/" + f.hash.to_base32();
    path_size = path.size();
    benchmark::DoNotOptimize(path.data());
  }
  report_allocations(state, allocs0, bytes0, path_size);
}

// The key's construction as a writer makes it per object: copying the tag
// (a reference count) and the two addresses, then rendering.
void BM_FragmentKeyAndPath(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::string path = ObjectKey::fragment(f.timeline, f.modality, f.start, f.hash).to_path();
    benchmark::DoNotOptimize(path.data());
  }
}

}  // namespace

BENCHMARK(BM_FragmentPath_Ours)->Name("fragment_to_path/kelvora");
BENCHMARK(BM_FragmentPath_Peer)->Name("fragment_to_path/peer");
BENCHMARK(BM_FragmentKeyAndPath)->Name("fragment_key_and_to_path");
