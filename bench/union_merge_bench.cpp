// A three-way union merge of two sides of 5,000 bindings each over a base of
// 5,000: every tenth binding changed on both sides (500 diverged, fused), a
// tenth more changed on the trunk only and another tenth on the branch only.
// (Each side's container is about 0.9 MiB, under the 1 MiB limit.)
// lineage::fuse_bindings + lineage::union_merge + LineageBuilder::finish,
// against Manifest::decode of the two sides' stored bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/fusion.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/union_lineage.h"

namespace {

using kelvora::Manifest;
using kelvora::Multihash;
using kelvora::TrackEntry;

constexpr size_t kBindings = 5000;

const Multihash& timeline() {
  static const Multihash t = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  return t;
}

// Zero padding makes the names sort in index order: field_00002 comes before field_00010.
std::string field_of(size_t i) {
  char field[32];
  std::snprintf(field, sizeof field, "field_%05zu", i);
  return field;
}

// The version enters the address alone. Two versions of binding i share field, modality, range and
// role, so a changed binding differs from its base in nothing but the Track it points at.
TrackEntry entry(size_t i, const char* version) {
  const Multihash address = Multihash::hash_bytes(kelvora::as_bytes("track " + std::to_string(i) + "/" + version));
  auto e = TrackEntry::create(timeline(), field_of(i), "video.h264", address).value();
  e = std::move(e).with_kind("continuous", i, i + 1000).value();
  e.role = "base";
  return e;
}

// A side changes binding i when `changed(i)`.
template <class Changed>
std::shared_ptr<const Manifest> side(const char* version, Changed changed) {
  kelvora::LineageContainer c;
  for (size_t i = 0; i < kBindings; ++i) {
    // An unchanged binding is built with the base version and so equals the base's entry, address
    // included; that equality is what marks it as untouched by this side.
    c.active.push_back(entry(i, changed(i) ? version : "base"));
  }
  auto m = std::make_shared<Manifest>();
  m->writer = std::string("kelvora/bench ") + version;
  m->ts = 1700000000000000000ull;
  m->timelines = {timeline()};
  m->registry = {{"kelvora.schema", kelvora::CborValue::text("v1")}};
  m->tracks = std::move(c);
  return m;
}

// Members are initialised in declaration order, and each group uses the one before it: manifests,
// then their encoded bytes, then the parents verified against the hashes of those bytes.
// Reordering them would read members not yet built.
struct Fixture {
  std::shared_ptr<const Manifest> base = side("base", [](size_t) { return false; });
  // The last digit of i decides: binding 20 changes on both sides, 21 on the trunk, 22 on the
  // branch, and 23 to 29 on neither. That makes 500 bindings of each changed sort.
  std::shared_ptr<const Manifest> trunk = side("trunk", [](size_t i) { return i % 10 == 0 || i % 10 == 1; });
  std::shared_ptr<const Manifest> branch = side("branch", [](size_t i) { return i % 10 == 0 || i % 10 == 2; });
  std::vector<uint8_t> trunk_bytes = trunk->encode().value();
  std::vector<uint8_t> branch_bytes = branch->encode().value();
  kelvora::VerifiedParent trunk_parent = Manifest::verify_address(trunk, Multihash::hash_bytes(trunk_bytes)).value();
  kelvora::VerifiedParent branch_parent = Manifest::verify_address(branch, Multihash::hash_bytes(branch_bytes)).value();
  std::vector<kelvora::FusedBinding> fused;

  Fixture() {
    // The step of 10 has to match the i % 10 == 0 case in both lambdas above, so that every
    // diverged binding gets one fused Track. Field, modality and range repeat those of entry(i);
    // the address is new and differs from both sides.
    for (size_t i = 0; i < kBindings; i += 10) {
      fused.push_back(kelvora::FusedBinding{field_of(i),
                                            timeline(),
                                            "video.h264",
                                            Multihash::hash_bytes(kelvora::as_bytes("fused " + std::to_string(i))),
                                            "continuous",
                                            {i, i + 1000},
                                            std::nullopt});
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Compares both parents with the base to get a plan, hands the plan and the ready-made fused
// bindings to union_merge, and finishes the builder into a Manifest. The plan and the builder are
// consumed by moving; the fixture is const and can be reused in every iteration.
Manifest merge_once(const Fixture& f) {
  auto plan = kelvora::lineage::fuse_bindings(f.trunk_parent, f.branch_parent, f.base,
                                              kelvora::WriterStamp{"kelvora/bench union-merge", 1});
  auto builder = kelvora::lineage::union_merge(std::move(plan).value(), f.fused, {});
  return std::move(builder).value().finish().value();
}

void merge_ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Manifest merged = merge_once(f);
    benchmark::DoNotOptimize(merged);
  }
}

void merge_peer(benchmark::State& state) {
  const Fixture& f = fixture();
  // Starts from the stored bytes each time, so both full decodes are timed, while merge_ours
  // starts from manifests already in memory.
  for (auto _ : state) {
    auto trunk = Manifest::decode(f.trunk_bytes);
    auto branch = Manifest::decode(f.branch_bytes);
    if (!trunk || !branch) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(trunk);
    benchmark::DoNotOptimize(branch);
  }
}

const int registered = [] {
  // Building the fixture and merging once here prints the sizes and keeps the fixture's cost out
  // of the first timed iteration. It also means this work is done at program start, even if a
  // filter selects no benchmark.
  const Fixture& f = fixture();
  const Manifest merged = merge_once(f);
  // The merged tracks must be in lineage form, because the pointer is dereferenced without a
  // check.
  const auto& c = *merged.tracks.as_lineage();
  std::fprintf(stderr, "sides: %zu + %zu bytes; merged: %zu active, %zu lineage, %llu container bytes\n",
               f.trunk_bytes.size(), f.branch_bytes.size(), c.active.size(), c.lineage.size(),
               static_cast<unsigned long long>(c.encoded_len().value()));
  benchmark::RegisterBenchmark("union_merge_5000/kelvora", merge_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("union_merge_5000/peer", merge_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
