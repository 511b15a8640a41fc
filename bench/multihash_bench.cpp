// Multihash::hash_bytes over 1 GiB against `b3sum --num-threads 1` on the same
// bytes (a page-cached file), and base32 rendering of an address.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/multihash.h"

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

// The file lives until exit; its path is never destroyed, so the exit hook
// can still name it.
const std::string& gib_file() {
  static const std::string* path = [] {
    std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto p = dir / ("kelvora-bench-1gib-" + std::to_string(::getpid()));
    std::ofstream f(p, std::ios::binary);
    const auto& d = gib_bytes();
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    return new std::string(p.string());
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] { std::filesystem::remove(*path); });
    return true;
  }();
  (void)cleanup_registered;
  return *path;
}

void BM_Hash1GiB_Ours(benchmark::State& state) {
  const auto& d = gib_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::Multihash::hash_bytes(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_Hash1GiB_Peer(benchmark::State& state) {
  const std::string cmd = "b3sum --num-threads 1 --no-names '" + gib_file() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("b3sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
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

BENCHMARK(BM_Hash1GiB_Ours)->Name("hash_1gib/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash1GiB_Peer)->Name("hash_1gib/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToBase32)->Name("multihash_to_base32");
BENCHMARK(BM_ParseBase32)->Name("multihash_parse_base32");
