// One publish step on a parent whose lineage container is near the 1 MiB
// limit (about 4,500 bindings, every eighth with a retained previous version):
// LineageBuilder::from_parent, one registry patch and finish, against
// Manifest::encode of the child it seals.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"

namespace {

using kelvora::LineageBuilder;
using kelvora::Manifest;
using kelvora::Multihash;
using kelvora::TrackEntry;

const Multihash& timeline() {
  static const Multihash t = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  return t;
}

// The version goes into the address alone, so two versions of one i share Timeline and field. The
// zero padding makes text order follow number order, field_00009 before field_00010, up to 99,999.
TrackEntry entry(size_t i, int version) {
  const Multihash address =
      Multihash::hash_bytes(kelvora::as_bytes("track " + std::to_string(i) + "/" + std::to_string(version)));
  char field[32];
  std::snprintf(field, sizeof field, "field_%05zu", i);
  auto e = TrackEntry::create(timeline(), field, "video.h264", address).value();
  e = std::move(e).with_kind("continuous", i, i + 1000).value();
  e.role = "base";
  return e;
}

// In key order: one Timeline, ascending fields. Every eighth binding has a
// previous version kept as lineage through an edge.
kelvora::LineageContainer container_of(size_t n) {
  kelvora::LineageContainer c;
  for (size_t i = 0; i < n; ++i) {
    c.active.push_back(entry(i, 1));
    // For n = 16 this gives 16 active entries and 2 in the lineage, for i = 0 and 8, each with an
    // edge from version 1 to version 0.
    if (i % 8 == 0) {
      c.lineage.push_back(entry(i, 0));
      c.edges.push_back(kelvora::LayerEdge{entry(i, 1).ref(), entry(i, 0).ref()});
    }
  }
  return c;
}

const kelvora::VerifiedParent& parent() {
  static const kelvora::VerifiedParent p = [] {
    size_t n = 1000;
    // The average size in a sample of 1,000 gives a first guess for n; at 230 bytes it would be
    // 4,559 for 1 MiB. The division rounds down, so the guess may be too high, and the loop below
    // takes off 16 at a time until the container fits.
    const uint64_t per = container_of(n).encoded_len().value() / n;
    n = kelvora::lineage::kContainerLimitBytes / per;
    while (container_of(n).encoded_len().value() > kelvora::lineage::kContainerLimitBytes) n -= 16;
    auto m = std::make_shared<Manifest>();
    m->writer = "kelvora/bench publish";
    m->ts = 1700000000000000000ull;
    m->timelines = {timeline()};
    m->registry = {{"kelvora.schema", kelvora::CborValue::text("v1")}};
    m->tracks = container_of(n);
    // The address is the hash of the encoded manifest, so all fields must be set before this line.
    const Multihash address = Multihash::hash_bytes(m->encode().value());
    return Manifest::verify_address(std::shared_ptr<const Manifest>(std::move(m)), address).value();
  }();
  return p;
}

kelvora::RegistryPatch patch() {
  return kelvora::RegistryPatch::create({{"kelvora.schema", kelvora::CborValue::text("v2")}}, {}).value();
}

// Each step consumes the builder and hands it back in a result, hence the moves. The patch changes
// one registry value and leaves the tracks as they were.
Manifest publish_step() {
  LineageBuilder b = LineageBuilder::from_parent(parent(), "kelvora/bench set_meta", 1700000000000000001ull).value();
  b = std::move(b).apply_registry_patch(patch()).value();
  return std::move(b).finish().value();
}

void builder_ours(benchmark::State& state) {
  for (auto _ : state) {
    Manifest child = publish_step();
    benchmark::DoNotOptimize(child);
  }
}

void builder_peer(benchmark::State& state) {
  // Sealed once, outside the loop, so that encoding alone is timed.
  static const Manifest child = publish_step();
  for (auto _ : state) {
    auto bytes = child.encode();
    if (!bytes) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(bytes);
  }
}

const int registered = [] {
  // Calling parent() here builds the large manifest before any benchmark starts, so its cost falls
  // in no measurement.
  const auto& c = *parent().manifest->tracks.as_lineage();
  std::fprintf(stderr, "bindings: %zu active, %zu lineage; container bytes: %llu\n", c.active.size(),
               c.lineage.size(), static_cast<unsigned long long>(c.encoded_len().value()));
  benchmark::RegisterBenchmark("publish_step_1mib/kelvora", builder_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("publish_step_1mib/peer", builder_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
