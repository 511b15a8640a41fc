// VideoItem reading: VideoItem::decode_verified of an item of 10,000 inline
// Fragments (hash against its address, parse, key walk, per-Fragment records
// and checks) against the canonical parse of the same bytes plus the same
// hash; the parse alone is timed beside them, not compared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/track/video_item.h"

namespace {

using kelvora::FragmentEntry;
using kelvora::Multihash;

constexpr uint64_t kFragments = 10000;
constexpr uint64_t kStep = 2'000'000'000ull;
const std::string kModality = "ai.morvane.media.video_item.h264.version=1";

const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    std::vector<FragmentEntry> fragments;
    for (uint64_t i = 0; i < kFragments; ++i) {
      // Every fourth Fragment is a slice of a FragmentPack.
      const bool packed = i % 4 == 3;
      fragments.push_back(FragmentEntry{
          i * kStep, (i + 1) * kStep, 900000 + i * 7,
          Multihash::hash_bytes(kelvora::as_bytes("fragment " + std::to_string(packed ? i / 64 : i))), false,
          packed ? std::optional<uint32_t>(static_cast<uint32_t>(i * 1024)) : std::nullopt});
    }
    const kelvora::VideoItem item{kModality, kFragments * kStep, Multihash::hash_bytes(kelvora::as_bytes("init")),
                                  std::move(fragments)};
    return item.encode().value();
  }();
  return b;
}

const kelvora::ResolvedTrackEntry& entry() {
  static const kelvora::ResolvedTrackEntry e{kModality,
                                             kelvora::ModalityTag::parse(kModality).value(),
                                             "continuous",
                                             {0, 1},
                                             Multihash::hash_bytes(kelvora::as_bytes("track")),
                                             Multihash::hash_bytes(kelvora::as_bytes("timeline")),
                                             kelvora::TrackKind::Continuous,
                                             kelvora::ObjectKind::VideoItem};
  return e;
}

void decode_ours(benchmark::State& state) {
  const auto& b = bytes();
  const Multihash address = Multihash::hash_bytes(b);
  for (auto _ : state) {
    auto item = kelvora::VideoItem::decode_verified(entry(), address, kFragments * kStep, b);
    if (!item) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(item);
  }
}

void parse_peer(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(b);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}

void parse_and_hash_peer(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto hash = Multihash::hash_bytes(b);
    auto value = kelvora::cbor::from_canonical_slice(b);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(value);
  }
}

const int registered = [] {
  std::fprintf(stderr, "VideoItem bytes: %zu (%llu Fragments)\n", bytes().size(),
               static_cast<unsigned long long>(kFragments));
  // The parse alone does less than a verified decode: its time is shown, not compared.
  benchmark::RegisterBenchmark("video_item_decode_10k/parse_only", parse_peer)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("video_item_decode_10k_vs_hashed_parse/kelvora", decode_ours)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("video_item_decode_10k_vs_hashed_parse/peer", parse_and_hash_peer)
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
