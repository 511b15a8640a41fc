// Multihash::hash_bytes over 1 GiB against the BLAKE3 C library's own hasher
// on the same in-memory bytes, and base32 rendering of an address.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/multihash.h"

extern "C" {
#include <blake3.h>
}

namespace {

constexpr size_t kGiB = size_t{1} << 30;

const std::vector<uint8_t>& gib_bytes() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kGiB);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return data;
}

// Ours: the address (tag and BLAKE3 digest) of the buffer.
kelvora::Multihash hash_ours(const std::vector<uint8_t>& d) { return kelvora::Multihash::hash_bytes(d); }

// Peer: the BLAKE3 C library hashing the same buffer (init, one update, finalize).
std::array<uint8_t, BLAKE3_OUT_LEN> hash_peer(const std::vector<uint8_t>& d) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, d.data(), d.size());
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

// Each side makes one untimed pass first, so neither gains from running second.
void BM_Hash1GiB_Ours(benchmark::State& state) {
  const auto& d = gib_bytes();
  benchmark::DoNotOptimize(hash_ours(d));
  for (auto _ : state) benchmark::DoNotOptimize(hash_ours(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_Hash1GiB_Peer(benchmark::State& state) {
  const auto& d = gib_bytes();
  benchmark::DoNotOptimize(hash_peer(d));
  for (auto _ : state) benchmark::DoNotOptimize(hash_peer(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_ToBase32(benchmark::State& state) {
  auto m = kelvora::Multihash::hash_bytes({});
  char out[kelvora::Multihash::kTextLength];
  for (auto _ : state) {
    m.write_base32(out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ParseBase32(benchmark::State& state) {
  auto text = kelvora::Multihash::hash_bytes({}).to_base32();
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::Multihash::parse_base32(text));
}

}  // namespace

BENCHMARK(BM_Hash1GiB_Ours)->Name("hash_1gib/kelvora")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash1GiB_Peer)->Name("hash_1gib/peer")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToBase32)->Name("multihash_to_base32");
BENCHMARK(BM_ParseBase32)->Name("multihash_parse_base32");
