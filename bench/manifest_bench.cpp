// Manifest address verification at the 1 MiB lineage container limit (about
// 5,000 bindings): Manifest::verify_address, which builds the Manifest's CBOR
// tree, encodes it canonically and hashes it, against the canonical encoding
// and hash of the already built tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"

namespace {

using kelvora::Manifest;
using kelvora::Multihash;

kelvora::TrackEntry entry(size_t i) {
  const Multihash timeline = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  // Hashing a different string for each index gives every entry its own address.
  const Multihash address = Multihash::hash_bytes(kelvora::as_bytes("track " + std::to_string(i)));
  char field[32];
  // Padding to five digits keeps every field name the same length for indexes below 100,000, so 7
  // gives field_00007 and 4999 gives field_04999. The size estimate in manifest() relies on
  // entries being this even.
  std::snprintf(field, sizeof field, "field_%05zu", i);
  auto e = kelvora::TrackEntry::create(timeline, field, "video.h264", address).value();
  e = std::move(e).with_kind("continuous", i, i + 1000).value();
  e.role = "base";
  return e;
}

// The largest Manifest of this shape whose container fits the limit.
const std::shared_ptr<const Manifest>& manifest() {
  static const std::shared_ptr<const Manifest> m = [] {
    auto out = std::make_shared<Manifest>();
    out->writer = "kelvora/bench publish";
    // A constant time keeps the Manifest's bytes, and so its address, the same from run to run.
    out->ts = 1700000000000000000ull;
    out->timelines = {Multihash::hash_bytes(kelvora::as_bytes("timeline"))};
    out->registry = {{"kelvora.schema", kelvora::CborValue::text("v1")}};
    // Bindings are nearly equal in size: estimate the count, then settle it.
    kelvora::LineageContainer c;
    // The length without entries is the fixed overhead, taken off before the average is worked
    // out.
    const uint64_t empty = c.encoded_len().value();
    for (size_t i = 0; i < 1000; ++i) c.active.push_back(entry(i));
    // Average growth per entry over the first 1,000, rounded down, so the target below leans high
    // rather than low.
    const uint64_t per = (c.encoded_len().value() - empty) / 1000;
    // With an overhead of 100 bytes and 200 per entry, a limit of 1,048,576 gives (1,048,576 -
    // 100) / 200 = 5,242. The loops then go eight past the target and drop entries one at a time
    // until the real length fits, so few full length computations are needed.
    const size_t target = (kelvora::lineage::kContainerLimitBytes - empty) / per;
    while (c.active.size() < target + 8) c.active.push_back(entry(c.active.size()));
    while (c.encoded_len().value() > kelvora::lineage::kContainerLimitBytes) c.active.pop_back();
    out->tracks = std::move(c);
    return out;
  }();
  return m;
}

// Calls manifest() itself, so callers need no set order, and hashes the same encoding that
// verify_address has to reproduce.
const Multihash& address() {
  static const Multihash a = Multihash::hash_bytes(manifest()->encode().value());
  return a;
}

void verify_ours(benchmark::State& state) {
  const auto& m = manifest();
  const Multihash& expected = address();
  for (auto _ : state) {
    auto verified = Manifest::verify_address(m, expected);
    if (!verified) state.SkipWithError("verify_address failed");
    benchmark::DoNotOptimize(verified);
  }
}

void verify_peer(benchmark::State& state) {
  // The tree is built once, before the timed loop, so this side pays for encoding and hashing
  // only.
  static const kelvora::CborValue value = manifest()->to_value().value();
  const Multihash& expected = address();
  for (auto _ : state) {
    auto bytes = kelvora::cbor::to_canonical_vec(value);
    bool equal = Multihash::hash_bytes(*bytes) == expected;
    if (!equal) state.SkipWithError("address differs");
    benchmark::DoNotOptimize(equal);
  }
}

// The initializer runs during static initialization, which registers both benchmarks without a
// macro. Printing the counts also builds the shared Manifest here, ahead of any timing.
const int registered = [] {
  std::fprintf(stderr, "bindings: %zu, container bytes: %llu\n", manifest()->tracks.as_lineage()->active.size(),
               static_cast<unsigned long long>(manifest()->tracks.as_lineage()->encoded_len().value()));
  benchmark::RegisterBenchmark("verify_address_1mib/kelvora", verify_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("verify_address_1mib/peer", verify_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
