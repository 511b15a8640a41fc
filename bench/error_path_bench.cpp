// The error path of decoders: objects refused on their first field (a map
// without it), so the time is the parse plus building the refusal, against
// the canonical parse of the same bytes alone. Beside it, the success path
// of a decoder built on the same error types: a Manifest of a dataset with a
// dozen fields, decoded whole. Run before and after a change to the error
// types: the ratios must not move beyond noise.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/multihash.h"
#include "protocol/lineage/manifest.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/index_page.h"

namespace {

using kelvora::CborValue;

// A map of `n` text keys that none of the decoders knows, sorted as the
// canonical form wants, so each decoder refuses it on its first field.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    CborValue::Map pairs;
    for (int i = 0; i < 8; ++i) {
      pairs.emplace_back(CborValue::text("zz_unknown_" + std::to_string(i)), CborValue::integer(i));
    }
    return kelvora::cbor::to_canonical_vec(CborValue::map(std::move(pairs))).value();
  }();
  return b;
}

void scalar_index_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = kelvora::ScalarIndex::decode(bytes());
    if (decoded) state.SkipWithError("decode succeeded");
    benchmark::DoNotOptimize(decoded);
  }
}

void index_page_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = kelvora::IndexPage::decode(bytes(), kelvora::ObjectKind::from_name("spatial-bucket").value());
    if (decoded) state.SkipWithError("decode succeeded");
    benchmark::DoNotOptimize(decoded);
  }
}

// The canonical parse of the bytes the decoder is given.
void parse_peer(benchmark::State& state, const std::vector<uint8_t>* input) {
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(*input);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}

// A Manifest as a small dataset publishes it: one parent, one timeline, a
// registry entry and twelve bound fields.
const std::vector<uint8_t>& manifest_bytes() {
  static const std::vector<uint8_t> b = [] {
    using kelvora::Multihash;
    const Multihash timeline = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
    kelvora::Manifest m;
    m.parents = {Multihash::hash_bytes(kelvora::as_bytes("parent"))};
    m.writer = "kelvora/bench publish";
    m.ts = 1700000000000000000ull;
    m.timelines = {timeline};
    m.registry = {{"kelvora.schema", CborValue::text("v1")}};
    kelvora::LineageContainer tracks;
    for (uint64_t i = 0; i < 12; ++i) {
      char field[32];
      std::snprintf(field, sizeof field, "field_%02llu", static_cast<unsigned long long>(i));
      const Multihash address = Multihash::hash_bytes(kelvora::as_bytes(std::string("track ") + field));
      auto e = kelvora::TrackEntry::create(timeline, field, "video.h264", address).value();
      e = std::move(e).with_kind("continuous", 0, 1000 + i).value();
      e.role = "base";
      tracks.active.push_back(std::move(e));
    }
    m.tracks = std::move(tracks);
    return m.encode().value();
  }();
  return b;
}

void manifest_ours(benchmark::State& state) {
  const auto& b = manifest_bytes();
  for (auto _ : state) {
    auto decoded = kelvora::Manifest::decode(b);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("scalar_index_first_field/kelvora", scalar_index_ours);
  benchmark::RegisterBenchmark("scalar_index_first_field/peer", parse_peer, &bytes());
  benchmark::RegisterBenchmark("index_page_first_field/kelvora", index_page_ours);
  benchmark::RegisterBenchmark("index_page_first_field/peer", parse_peer, &bytes());
  benchmark::RegisterBenchmark("manifest_decode_small/kelvora", manifest_ours);
  benchmark::RegisterBenchmark("manifest_decode_small/peer", parse_peer, &manifest_bytes());
  return 0;
}();

}  // namespace
