// Entity key index decoding near the 16 MiB ceiling (every check, the
// uniqueness sets and the re-encoding included) against a plain canonical
// CBOR decode of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "core/cbor.h"
#include "protocol/track/entity_keys.h"

namespace {

using kelvora::EntityKey;
using kelvora::EntityKeyEntry;
using kelvora::EntityKeyIndex;

// Encoded once and kept for the life of the process, so both benchmarks decode the very same bytes
// and neither times the encoding.
const std::vector<uint8_t>& index_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937_64 rng(11);
    EntityKeyIndex index{kelvora::Multihash::hash_bytes(kelvora::as_bytes("timeline")), kelvora::EntityKeyKind::String,
                         {}};
    // About 54 encoded bytes per entry: 300,000 entries come close to 16 MiB.
    for (uint32_t i = 0; i < 300000; ++i) {
      char key[16];
      // Zero padding makes text order follow number order (key-00000009 before key-00000010), so
      // entries are appended in ascending key order. The 12 characters and the terminator fit the
      // 16-byte buffer.
      std::snprintf(key, sizeof key, "key-%08u", i);
      EntityKeyEntry e{EntityKey::text(key), {}, {}, uint64_t{i} * 3, i % 10 == 0};
      // Each byte is the low 8 bits of a fresh draw from the seeded generator, so the ids look
      // random yet repeat from run to run.
      for (auto& b : e.entity_id) b = static_cast<uint8_t>(rng());
      for (auto& b : e.revision) b = static_cast<uint8_t>(rng());
      index.entries.push_back(std::move(e));
    }
    auto out = index.to_canonical_cbor();
    if (!out) {
      std::fprintf(stderr, "encode failed: %s\n", out.error().display().c_str());
      std::abort();
    }
    return *out;
  }();
  return bytes;
}

void decode_ours(benchmark::State& state) {
  const auto& bytes = index_bytes();
  for (auto _ : state) {
    auto index = EntityKeyIndex::decode(bytes);
    if (!index) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void decode_peer(benchmark::State& state) {
  const auto& bytes = index_bytes();
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(bytes);
    if (!value) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Runs during static initialisation, because benchmarks must be registered before the library runs
// them. Printing the size also builds the index here, ahead of any timing. The two names differ
// only in their suffix, which pairs them for comparison.
const bool registered = [] {
  std::fprintf(stderr, "entity key index: %zu bytes\n", index_bytes().size());
  benchmark::RegisterBenchmark("entity_key_index_decode_16mib/kelvora", decode_ours)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2);
  benchmark::RegisterBenchmark("entity_key_index_decode_16mib/peer", decode_peer)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2);
  return true;
}();

}  // namespace
