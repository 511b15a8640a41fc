// Index page reading at the 1 MiB page limit: IndexPage::decode of a full
// Fragment leaf page (parse, key walk, per-entry checks and records) against
// the canonical parse of the same bytes alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/track/index_page.h"

namespace {

using kelvora::FragmentEntry;
using kelvora::IndexPage;
using kelvora::Multihash;

// The largest Fragment leaf of this shape that stays within the page limit.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    std::vector<FragmentEntry> entries;
    const uint64_t t_min = 1700000000000000000ull;
    for (size_t i = 0; i < 24000; ++i) {
      const uint64_t start = t_min + i * 33'000'000ull;
      entries.push_back(FragmentEntry{start, start + 33'000'000ull, 40000 + i,
                                      Multihash::hash_bytes(kelvora::as_bytes("fragment " + std::to_string(i))),
                                      false, std::nullopt});
    }
    IndexPage page{entries, "video.h264", t_min, t_min + entries.size() * 33'000'000ull};
    auto out = page.encode().value();
    auto& list = std::get<0>(page.entries);
    const size_t per = out.size() / list.size() + 1;
    if (out.size() > kelvora::kIndexPageMaxBytes) {
      list.erase(list.end() - static_cast<std::ptrdiff_t>((out.size() - kelvora::kIndexPageMaxBytes) / per), list.end());
      out = page.encode().value();
    }
    while (out.size() > kelvora::kIndexPageMaxBytes) {
      std::get<0>(page.entries).pop_back();
      out = page.encode().value();
    }
    return out;
  }();
  return b;
}

void decode_ours(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto decoded = IndexPage::decode(b, kelvora::ObjectKind::Fragment);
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
  std::fprintf(stderr, "index page bytes: %zu\n", bytes().size());
  benchmark::RegisterBenchmark("index_page_decode_1mib/kelvora", decode_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("index_page_decode_1mib/peer", decode_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
