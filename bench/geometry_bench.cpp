// Geometry record checks over whole payloads: geometry::check_records_into
// (every record checked, its key computed, the bytes copied out) against a
// plain memcpy of the same bytes into a buffer of the same size. Both sides
// write into buffers kept across iterations, so neither pays for fresh pages.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/endian.h"
#include "protocol/track/geometry.h"
#include "ratio_main.h"

namespace {

using kelvora::GeometryFamily;
namespace geometry = kelvora::geometry;

// The registered names below spell 1m and 10m as fixed text, so they do not follow a change to
// these counts.
const size_t kSplats = kelvora::bench::sized<size_t>(1'000'000, 100'000);
const size_t kPoints = kelvora::bench::sized<size_t>(10'000'000, 1'000'000);

// Going through the integer bit pattern fixes the byte order to little endian, whatever the host
// uses.
void put_f32(uint8_t* p, float v) { kelvora::store_le<uint32_t>(p, std::bit_cast<uint32_t>(v)); }

// Splats at random positions with random positive definite covariances
// (a dominant diagonal) and colours in [0, 1].
const std::vector<uint8_t>& splats() {
  // Built on the first call and then shared, so the check and the memcpy read the same bytes.
  static const std::vector<uint8_t> b = [] {
    // A record is 46 bytes: three 16-bit coordinates (6), six covariance floats (24) and four
    // colour floats (16).
    std::vector<uint8_t> out(kSplats * 46);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t i = 0; i < kSplats; ++i) {
      uint8_t* p = out.data() + i * 46;
      for (size_t c = 0; c < 3; ++c) kelvora::store_le<uint16_t>(p + 2 * c, static_cast<uint16_t>(rng()));
      const float off[3] = {unit(rng) * 0.3f, unit(rng) * 0.3f, unit(rng) * 0.3f};
      // Upper triangle row by row, with the diagonal at indexes 0, 3 and 5. Each diagonal entry is
      // at least 1 while the two off-diagonals of a row sum to at most 0.6, which makes the
      // symmetric matrix positive definite. A factor above 0.5 in place of 0.3 would lose that
      // guarantee.
      const float cov[6] = {1.0f + unit(rng), off[0], off[1], 1.0f + unit(rng), off[2], 1.0f + unit(rng)};
      for (size_t c = 0; c < 6; ++c) put_f32(p + 6 + 4 * c, cov[c]);
      for (size_t c = 0; c < 4; ++c) put_f32(p + 30 + 4 * c, unit(rng));
    }
    return out;
  }();
  return b;
}

const std::vector<uint8_t>& points() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> out(kPoints * 10);
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < kPoints; ++i) {
      // One draw fills the first 8 bytes of a point, and its bits 17 to 32 are used again for the
      // last 2.
      const uint64_t r = rng();
      std::memcpy(out.data() + i * 10, &r, 8);
      kelvora::store_le<uint16_t>(out.data() + i * 10 + 8, static_cast<uint16_t>(r >> 17));
    }
    return out;
  }();
  return b;
}

void check_ours(benchmark::State& state, const std::vector<uint8_t>& records, GeometryFamily family) {
  geometry::CheckedRecords out;
  // This untimed call grows the buffers in out before the clock starts; a failure here leaves the
  // loop with no iterations to run.
  if (!geometry::check_records_into(records, family, out)) state.SkipWithError("check failed");
  for (auto _ : state) {
    auto checked = geometry::check_records_into(records, family, out);
    if (!checked) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(out.keys.data());
    benchmark::DoNotOptimize(out.bytes.data());
    benchmark::ClobberMemory();
  }
  // Counts payload bytes only, not the keys written, so the rate is comparable with the memcpy
  // side.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

void copy_peer(benchmark::State& state, const std::vector<uint8_t>& records) {
  // The constructor zero-fills the buffer, so its pages are already touched when timing starts.
  std::vector<uint8_t> out(records.size());
  for (auto _ : state) {
    std::memcpy(out.data(), records.data(), records.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

// Registration happens during static initialisation, but the payloads are generated only when a
// benchmark that needs them runs.
const int registered = [] {
  benchmark::RegisterBenchmark("geometry_check_1m_splats/kelvora",
                               [](benchmark::State& s) { check_ours(s, splats(), GeometryFamily::Splat); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("geometry_check_1m_splats/peer", [](benchmark::State& s) { copy_peer(s, splats()); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("geometry_check_10m_points/kelvora",
                               [](benchmark::State& s) { check_ours(s, points(), GeometryFamily::Point); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("geometry_check_10m_points/peer", [](benchmark::State& s) { copy_peer(s, points()); })
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
