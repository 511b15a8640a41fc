// Paged index builds: build_fragment_index over 1M Fragment entries (leaf
// order, greedy leaf packing under the page bound, internal levels and the
// audit of the finished tree) against one canonical encoding of the same
// entries, as the leaf encoder lays them out, with core/cbor.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "dataset/pager/builds.h"
#include "ratio_main.h"

namespace {

using kelvora::CborValue;
using kelvora::FragmentEntry;
using kelvora::Multihash;

const size_t kEntries = kelvora::bench::sized<size_t>(1'000'000, 100'000);
constexpr uint64_t kTMin = 1700000000000000000ull;
constexpr uint64_t kFrame = 33'000'000ull;

// Consecutive Fragments of one video Track, every tenth in a pack and every
// hundredth an ItemManifest, so every entry shape of the leaf layout occurs.
const std::vector<FragmentEntry>& entries() {
  static const std::vector<FragmentEntry> list = [] {
    std::vector<FragmentEntry> out;
    out.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
      const uint64_t start = kTMin + i * kFrame;
      FragmentEntry e{start,
                      start + kFrame,
                      40000 + (i * 7919) % 200000,
                      Multihash::hash_bytes(kelvora::as_bytes("fragment " + std::to_string(i))),
                      false,
                      std::nullopt};
      if (i % 100 == 99) {
        e.is_manifest = true;
      } else if (i % 10 == 9) {
        e.pack_offset = static_cast<uint32_t>(i * 1024);
      }
      out.push_back(e);
    }
    return out;
  }();
  return list;
}

void build_ours(benchmark::State& state) {
  const auto& list = entries();
  for (auto _ : state) {
    auto built = kelvora::pager::build_fragment_index("video.h264", list);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
}

// The same entries as one array of the leaf encoder's entry arrays, times
// relative to the first start, encoded once.
void encode_peer(benchmark::State& state) {
  const auto& list = entries();
  for (auto _ : state) {
    CborValue::Array out;
    out.reserve(list.size());
    for (const FragmentEntry& e : list) {
      const auto h = e.fragment_address.as_bytes();
      CborValue::Array a = {CborValue::integer(e.t_start - kTMin), CborValue::integer(e.t_end - e.t_start),
                            CborValue::integer(e.byte_size), CborValue::bytes(h)};
      if (e.is_manifest) {
        a.push_back(CborValue::boolean(true));
      } else if (e.pack_offset) {
        a.push_back(CborValue::boolean(false));
        a.push_back(CborValue::integer(*e.pack_offset));
      }
      out.push_back(CborValue::array(std::move(a)));
    }
    auto bytes = kelvora::cbor::to_canonical_vec(CborValue::array(std::move(out)));
    if (!bytes) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("fragment_index_1m/kelvora", build_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fragment_index_1m/peer", encode_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
