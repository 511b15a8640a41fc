// Small appends on a memory store, each publishing one Manifest, in the
// same run two ways: the writer builds on the head it published as the
// value it published (the commit path as it is), against the writer
// encoding and hashing that head again before every write (the handle
// forgets what it published, so the head is verified as any other head
// is). The Dataset has 200 scalar fields, so its Manifest is tens of KiB;
// every append writes one sample of one field.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

constexpr size_t kFields = 200;
constexpr const char* kName =
    "small append on a 200-field Dataset, head as published vs re-encoded and hashed per write";
constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};

struct Appender {
  std::shared_ptr<Connector> store = MemoryConnector::create();
  std::unique_ptr<Dataset> ds;
  uint64_t next = 1;

  Appender() {
    Schema schema;
    for (size_t i = 0; i < kFields; ++i) {
      if (!schema.add_field({"f" + std::to_string(i), false, FieldKind::Scalar{ScalarType::Int}})) std::abort();
    }
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) std::abort();
    ds = std::move(*made);
    append();
  }

  void append() {
    Sample s;
    s.anchor = next;
    s.fields.emplace("f0", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(next))});
    ++next;
    if (!ds->append({s})) std::abort();
  }

  // The encoded length of the current head.
  double manifest_bytes() const {
    const CurrentManifest current = ds->load_current_manifest().value();
    return static_cast<double>(current.manifest->encode().value().size());
  }
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both handles append in turn, so load on the machine falls on both alike.
void BM_CommitHead(benchmark::State& state) {
  Appender ours;
  Appender peer;
  double ours_seconds = 0;
  double peer_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours.append();
    ours_seconds += seconds_since(start);
    start = Clock::now();
    // The old commit path: the head is re-encoded and hashed by the writer.
    peer.ds->view()->state->set_published(std::nullopt);
    peer.append();
    peer_seconds += seconds_since(start);
  }
  kelvora::bench::report_ratio(kName, ours_seconds, peer_seconds);
  // What the old path spent per write on the head: one verify_address.
  const CurrentManifest head = peer.ds->load_current_manifest().value();
  const auto start = Clock::now();
  constexpr int kVerifies = 50;
  for (int i = 0; i < kVerifies; ++i) {
    if (!Manifest::verify_address(head.manifest, head.address)) std::abort();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_seconds / iterations * 1e6;
  state.counters["old_path_us"] = peer_seconds / iterations * 1e6;
  state.counters["verify_us"] = seconds_since(start) / kVerifies * 1e6;
  state.counters["manifest_bytes"] = ours.manifest_bytes();
}

BENCHMARK(BM_CommitHead)->Name(kName)->Iterations(kelvora::bench::sized(400, 50))->Unit(benchmark::kMicrosecond);

}  // namespace
