// Building the RaBitQ rotation of dim 2,048 (what a reader does on the first
// code of a stored compressor): our blocked, tiled modified Gram-Schmidt on
// the data-parallel pool against the row-by-row construction it replaced
// (one parallel sweep of every later row per finished row), both from the
// same seed, both giving the same bits (checked before timing).
// KELVORA_BENCH_ROTATION_DIM overrides the dim.
//
// rotation_build/<dim>: one build at dims 1,024 to 8,192 with its wall time,
// the CPU seconds of every thread, the matrix's bytes and the peak resident
// set after it. Readers refuse dims above rabitq::kMaxRotationDim; the
// larger rows show the cost that limit keeps a stored object from imposing.
// Quick mode stops at 2,048.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/chacha.h"
#include "core/endian.h"
#include "protocol/vector/rabitq.h"
#include "ratio_main.h"

namespace {

uint32_t bench_dim() {
  const char* v = std::getenv("KELVORA_BENCH_ROTATION_DIM");
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 2048;
}

std::array<uint8_t, 32> bench_seed() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  return seed;
}

// The construction before blocking: rows scaled and swept one at a time,
// each finished row taken off every later row by one parallel pass.
std::vector<float> row_by_row(uint32_t dim, const std::array<uint8_t, 32>& seed) {
  const size_t n = dim;
  std::vector<float> r(n * n);
  {
    auto stream = kelvora::ChaCha20Stream::from_seed(seed);
    std::vector<uint8_t> raw(n * 4);
    for (size_t i = 0; i < n; ++i) {
      stream.fill(raw);
      float* row = r.data() + i * n;
      for (size_t j = 0; j < n; ++j) {
        row[j] = static_cast<float>(static_cast<int32_t>(kelvora::load_le<uint32_t>(raw.data() + 4 * j))) * 0x1p-31f;
      }
    }
  }
  const size_t grain = std::max<size_t>(8, 65536 / std::max<size_t>(n, 1));
  for (size_t j = 0; j < n; ++j) {
    float* rj = r.data() + j * n;
    float n2 = 0.0f;
    for (size_t t = 0; t < n; ++t) n2 = n2 + rj[t] * rj[t];
    if (n2 > 0.0f) {
      const float inv = 1.0f / std::sqrt(n2);
      for (size_t t = 0; t < n; ++t) rj[t] = rj[t] * inv;
    } else {
      rj[j] = 1.0f;
    }
    auto update = [&](size_t i0, size_t i1) {
      size_t i = i0;
      for (; i + 8 <= i1; i += 8) {
        float* rows = r.data() + i * n;
        float d[8] = {};
        for (size_t t = 0; t < n; ++t) {
          const float x = rj[t];
#pragma GCC unroll 8
          for (size_t q = 0; q < 8; ++q) d[q] = d[q] + rows[q * n + t] * x;
        }
        for (size_t q = 0; q < 8; ++q) {
          float* ri = rows + q * n;
          for (size_t t = 0; t < n; ++t) ri[t] = ri[t] - d[q] * rj[t];
        }
      }
      for (; i < i1; ++i) {
        float* ri = r.data() + i * n;
        float d = 0.0f;
        for (size_t t = 0; t < n; ++t) d = d + ri[t] * rj[t];
        for (size_t t = 0; t < n; ++t) ri[t] = ri[t] - d * rj[t];
      }
    };
    if (n - j - 1 <= grain) {
      update(j + 1, n);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(j + 1, n, grain),
                        [&](const tbb::blocked_range<size_t>& b) { update(b.begin(), b.end()); });
    }
  }
  return r;
}

void check_same_bits() {
  static const bool same = [] {
    const auto ours = kelvora::rabitq::generate_rotation(bench_dim(), bench_seed());
    const auto before = row_by_row(bench_dim(), bench_seed());
    return ours.size() == before.size() && std::memcmp(ours.data(), before.data(), ours.size() * 4) == 0;
  }();
  if (!same) {
    std::fprintf(stderr, "the two constructions disagree\n");
    std::abort();
  }
}

void BM_Rotation_Ours(benchmark::State& state) {
  check_same_bits();
  for (auto _ : state) kelvora::rabitq::Rotation built(bench_dim(), bench_seed());
}

void BM_Rotation_RowByRow(benchmark::State& state) {
  check_same_bits();
  for (auto _ : state) benchmark::DoNotOptimize(row_by_row(bench_dim(), bench_seed()));
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Rotation_Build(benchmark::State& state) {
  const auto dim = static_cast<uint32_t>(state.range(0));
  if (dim > 2048 && kelvora::bench::quick()) {
    state.SkipWithError("quick mode stops at 2048");
    return;
  }
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    kelvora::rabitq::Rotation built(dim, bench_seed());
    benchmark::DoNotOptimize(built.at(0, 0));
  }
  state.counters["cpu_s"] = (cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["matrix_MiB"] = static_cast<double>(kelvora::rabitq::rotation_bytes(dim)) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["reader_limit"] = kelvora::rabitq::kMaxRotationDim;
}

}  // namespace

BENCHMARK(BM_Rotation_Build)->Name("rotation_build")->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotation_Ours)->Name("rotation_build_vs_row_by_row/kelvora")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotation_RowByRow)->Name("rotation_build_vs_row_by_row/peer")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
