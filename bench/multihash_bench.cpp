// Multihash::hash_bytes against the BLAKE3 C library's own single-threaded
// hasher on the same in-memory bytes: 1 GiB, and sizes around the 16 MiB from
// which our hash uses several threads (target: at least 4x from 16 MiB on 8
// cores, at least 0.95x below). Whole processes on a 1 GiB file in the page
// cache: kelvora_hash_file against `b3sum FILE` with its own threads, both
// memory-mapping the file (target: at least 0.8x). Base32 rendering of an
// address.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/multihash.h"
#include "ratio_main.h"
#include "store_peer.h"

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

// The first `state.range(0)` bytes of the GiB, ours and the C hasher.
void BM_HashSize_Ours(benchmark::State& state) {
  const auto& d = gib_bytes();
  const kelvora::ByteView v(d.data(), static_cast<size_t>(state.range(0)));
  benchmark::DoNotOptimize(kelvora::Multihash::hash_bytes(v));
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::Multihash::hash_bytes(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_HashSize_Peer(benchmark::State& state) {
  const auto& d = gib_bytes();
  const size_t n = static_cast<size_t>(state.range(0));
  auto peer = [&] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, d.data(), n);
    std::array<uint8_t, BLAKE3_OUT_LEN> digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
  };
  benchmark::DoNotOptimize(peer());
  for (auto _ : state) benchmark::DoNotOptimize(peer());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// kelvora_hash_file against b3sum on the same 1 GiB file, alternating, after
// one untimed run of each (which also loads the page cache).
void file_vs_b3sum() {
  const std::string base = kelvora::bench::bench_base("kelvora-multihash-bench");
  const std::string file = base + "/gib";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(gib_bytes().data()), static_cast<std::streamsize>(kGiB));
  }
  const std::vector<std::string> ours = {KELVORA_HASH_FILE, file};
  const std::vector<std::string> peer = {"b3sum", file};
  kelvora::bench::run_process(ours);
  kelvora::bench::run_process(peer);
  std::vector<double> t_ours, t_peer;
  for (int i = 0; i < 7; ++i) {
    const double o = kelvora::bench::run_process(ours);
    const double p = kelvora::bench::run_process(peer);
    if (o < 0 || p < 0) return;
    t_ours.push_back(o);
    t_peer.push_back(p);
  }
  std::printf("hash 1 GiB file: ours median %.3f s [%.3f, %.3f], b3sum median %.3f s [%.3f, %.3f]\n", median(t_ours),
              *std::min_element(t_ours.begin(), t_ours.end()), *std::max_element(t_ours.begin(), t_ours.end()),
              median(t_peer), *std::min_element(t_peer.begin(), t_peer.end()),
              *std::max_element(t_peer.begin(), t_peer.end()));
  kelvora::bench::report_ratio("hash 1 GiB file vs b3sum with threads (target >= 0.8x)", median(t_ours),
                               median(t_peer));
  std::filesystem::remove_all(base);
}

void BM_FileVsB3sum(benchmark::State& state) {
  for (auto _ : state) {
  }
  file_vs_b3sum();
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
// 15 MiB stays on one thread; 16 MiB and up use several.
BENCHMARK(BM_HashSize_Ours)->Name("hash_size/kelvora")->Arg(1 << 20)->Arg(15 << 20)->Arg(16 << 20)->Arg(64 << 20)->Arg(256 << 20)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashSize_Peer)->Name("hash_size/peer")->Arg(1 << 20)->Arg(15 << 20)->Arg(16 << 20)->Arg(64 << 20)->Arg(256 << 20)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileVsB3sum)->Name("hash_file whole-process runs")->Iterations(1)->Repetitions(1);
BENCHMARK(BM_ToBase32)->Name("multihash_to_base32");
BENCHMARK(BM_ParseBase32)->Name("multihash_parse_base32");
