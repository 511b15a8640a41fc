// Manifest reading at the 1 MiB lineage container limit (about 5,000
// bindings): Manifest::decode, which parses the bytes, bounds the
// container, decodes every binding and validates the container, against the
// canonical parse of the same bytes alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/validate.h"

namespace {

using kelvora::Manifest;
using kelvora::Multihash;

kelvora::TrackEntry entry(size_t i) {
  const Multihash timeline = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  const Multihash address = Multihash::hash_bytes(kelvora::as_bytes("track " + std::to_string(i)));
  char field[32];
  std::snprintf(field, sizeof field, "field_%05zu", i);
  auto e = kelvora::TrackEntry::create(timeline, field, "video.h264", address).value();
  e = std::move(e).with_kind("continuous", i, i + 1000).value();
  e.role = "base";
  return e;
}

// The canonical bytes of the largest Manifest of this shape whose container
// fits the limit.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    Manifest m;
    m.writer = "kelvora/bench publish";
    m.ts = 1700000000000000000ull;
    m.timelines = {Multihash::hash_bytes(kelvora::as_bytes("timeline"))};
    kelvora::LineageContainer c;
    const uint64_t empty = c.encoded_len().value();
    for (size_t i = 0; i < 1000; ++i) c.active.push_back(entry(i));
    const uint64_t per = (c.encoded_len().value() - empty) / 1000;
    const size_t target = (kelvora::lineage::kContainerLimitBytes - empty) / per;
    while (c.active.size() < target + 8) c.active.push_back(entry(c.active.size()));
    while (c.encoded_len().value() > kelvora::lineage::kContainerLimitBytes) c.active.pop_back();
    m.tracks = std::move(c);
    return m.encode().value();
  }();
  return b;
}

void decode_ours(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto decoded = kelvora::Manifest::decode(b);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

void decode_peer(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(b);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}

const int registered = [] {
  std::fprintf(stderr, "manifest bytes: %zu\n", bytes().size());
  benchmark::RegisterBenchmark("manifest_decode_1mib/kelvora", decode_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("manifest_decode_1mib/peer", decode_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
