// Registry resolution as a Manifest read does it: 1,000 resolutions of
// user-defined modalities over a 1,000-entry registry, with the registry
// indexed once (ResolvedRegistry, build included in the timing) against the
// plain resolution, which re-validates the whole registry on every call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/registry/registry.h"

namespace {

using kelvora::CborValue;
using kelvora::RegistryEntries;

constexpr size_t kEntries = 1000;
constexpr size_t kResolutions = 1000;

std::string modality(size_t i) { return "com.example.lab.sensor" + std::to_string(i) + ".pcd"; }

const RegistryEntries& registry() {
  static const RegistryEntries entries = [] {
    RegistryEntries out;
    for (size_t i = 0; i < kEntries; ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("kind"), CborValue::text(i % 2 ? "event" : "continuous"));
      m.emplace_back(CborValue::text("object_kind"), CborValue::text(i % 2 ? "unbucketed" : "time-batch"));
      out.emplace_back(modality(i), CborValue::map(std::move(m)));
    }
    return out;
  }();
  return entries;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kResolutions; ++i) out.push_back(modality((i * 7919) % kEntries));
    return out;
  }();
  return q;
}

void memoised(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RegistryEntries copy = registry();  // what a decoded Manifest hands over
    state.ResumeTiming();
    const auto resolved = kelvora::ResolvedRegistry::build(std::move(copy));
    for (const std::string& m : queries()) {
      auto r = resolved.resolve(m);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kResolutions));
}

void rebuilt(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& m : queries()) {
      auto r = kelvora::TrackTypeRegistry::resolve(registry(), m);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kResolutions));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("resolve_1000_of_1000/kelvora", memoised)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("resolve_1000_of_1000/peer", rebuilt)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
