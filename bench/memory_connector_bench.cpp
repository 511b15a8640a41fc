// MemoryConnector: a 1 MiB put against bare BLAKE3 of the same bytes, and a
// 4 KiB ranged get from a 1 GiB object (a shared view, never a copy).
#include <benchmark/benchmark.h>

#include <random>

#include "connector/memory.h"

namespace {

// Fills whole 8-byte words; when n is not a multiple of 8, the last few bytes stay zero.
kelvora::Bytes random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return kelvora::Bytes(std::move(v));
}

void BM_Put1MiB_Ours(benchmark::State& state) {
  kelvora::MemoryConnector store;
  kelvora::Bytes body = random_bytes(1 << 20);
  // The body is made once outside the loop, and the peer hashes bytes from the same seed.
  for (auto _ : state) benchmark::DoNotOptimize(store.put("obj", body, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body.size());
}

void BM_Put1MiB_Peer(benchmark::State& state) {
  kelvora::Bytes body = random_bytes(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::Blake3Hasher::hash(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body.size());
}

void BM_RangedGet4KiBFrom1GiB(benchmark::State& state) {
  kelvora::MemoryConnector store;
  kelvora::Bytes body = random_bytes(size_t{1} << 30);
  if (!store.put("big", body, {})) state.SkipWithError("put failed");
  uint64_t offset = 0;
  for (auto _ : state) {
    auto r = store.get("big", kelvora::ByteRange{offset, offset + 4096});
    // The address check proves that neither the put nor the get copied the object: the result must
    // point into the caller's own buffer.
    if (!r || r->bytes.data() != body.data() + offset) {
      state.SkipWithError("ranged get copied or failed");
      return;
    }
    benchmark::DoNotOptimize(r);
    // The odd step lands on unaligned, scattered offsets. The modulus keeps offset at or below
    // 2^30 - 4097, so the 4,096-byte range always ends inside the object.
    offset = (offset + 1234567) % ((uint64_t{1} << 30) - 4096);
  }
}

}  // namespace

BENCHMARK(BM_Put1MiB_Ours)->Name("put_1mib/kelvora");
BENCHMARK(BM_Put1MiB_Peer)->Name("put_1mib/peer");
BENCHMARK(BM_RangedGet4KiBFrom1GiB)->Name("ranged_get_4kib_from_1gib");
