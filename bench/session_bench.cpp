// Session verbs on a Manifest at the 1 MiB lineage container limit, on the
// memory backend:
// - a verified load (fetch, BLAKE3 of the bytes against the address,
//   Manifest::decode; cache disabled so every load does all three) against
//   BLAKE3 plus Manifest::decode of the same bytes in this process;
// - a publish (canonical encoding, decode check of the bytes, BLAKE3, the
//   create-only Manifest write, flush, the Ref write, the cache insert)
//   against Manifest::encode plus BLAKE3 of the same Manifest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/hasher.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/publish.h"
#include "protocol/session/session.h"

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

// The largest Manifest of this shape whose container fits the limit.
const Manifest& manifest() {
  static const Manifest m = [] {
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
    return m;
  }();
  return m;
}

const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = manifest().encode().value();
  return b;
}

void load_ours(benchmark::State& state) {
  auto store = kelvora::MemoryConnector::create();
  const Multihash address = Multihash::hash_bytes(bytes());
  (void)store->put("manifests/" + address.to_base32(), kelvora::Bytes::copy_from(bytes()),
                   kelvora::PutPrecondition::none());
  kelvora::Session session(store, std::make_shared<kelvora::ObjectCache>(0));
  for (auto _ : state) {
    auto loaded = kelvora::Session::load_manifest(session, address);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}

void load_peer(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto digest = kelvora::Blake3Hasher::hash(b);
    benchmark::DoNotOptimize(digest);
    auto decoded = Manifest::decode(b);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

void publish_ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<kelvora::Session>(kelvora::MemoryConnector::create(),
                                                      std::make_shared<kelvora::ObjectCache>());
    Manifest copy = manifest();
    state.ResumeTiming();
    auto address = kelvora::verbs::publish(*session, "main", std::move(copy));
    if (!address) state.SkipWithError("publish failed");
    benchmark::DoNotOptimize(address);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
}

void publish_peer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Manifest copy = manifest();
    state.ResumeTiming();
    auto encoded = copy.encode();
    if (!encoded) state.SkipWithError("encode failed");
    auto digest = kelvora::Blake3Hasher::hash(*encoded);
    benchmark::DoNotOptimize(digest);
    state.PauseTiming();
    encoded = {};
    state.ResumeTiming();
  }
}

const int registered = [] {

  std::fprintf(stderr, "manifest bytes: %zu\n", bytes().size());
  benchmark::RegisterBenchmark("session_load_1mib/kelvora", load_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("session_load_1mib/peer", load_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("session_publish_1mib/kelvora", publish_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("session_publish_1mib/peer", publish_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
