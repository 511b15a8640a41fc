// Ingest checkpoints on a Dataset handle.
//
// Planning: the base-form plan of a Ref whose head has a lineage container
// near the 1 MiB limit (Ref read, head read and verified, eligibility,
// candidate encoding, Schema checks and a verified load of every active
// Track), against one Manifest::encode plus BLAKE3 of that head. Two heads:
// a few scalar fields with a long version history, and many scalar fields of
// which every eighth keeps one earlier version.
//
// Root walk: the indexed form's walk over the Track roots of a candidate
// (head, ranged read, BLAKE3 against the binding, Track decode and storage
// classification, one root at a time) against plain whole-object reads of
// the same roots from the same local-directory store, each hashed and
// compared with its address, also one at a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/ingest_checkpoint.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/track.h"

namespace {

using namespace kelvora;

Multihash hash(const std::string& s) { return Multihash::hash_bytes(as_bytes(s)); }

const Multihash& timeline() {
  static const Multihash t = hash("timeline");
  return t;
}

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_same_v<E, std::string>) {
    return e;
  } else {
    return e.display();
  }
}

template <class T, class E>
T check(Result<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, error_text(r.error()).c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void put(Connector& store, const std::string& path, std::vector<uint8_t> bytes) {
  check(store.put(path, Bytes(std::move(bytes)), PutPrecondition::none()), "put");
}

// A scalar Track with `entries` inline ScalarBucket entries of 8-byte values.
std::vector<uint8_t> scalar_track(const std::string& modality, size_t entries) {
  std::vector<ScalarBucketEntry> list;
  list.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    std::vector<uint8_t> value(8, static_cast<uint8_t>(i));
    list.push_back(ScalarBucketEntry{Bytes(std::move(value)), 2 * i, 2 * i + 1, hash("bucket " + std::to_string(i)),
                                     std::nullopt, std::nullopt});
  }
  Track t{modality, timeline(), 0, 2 * entries + 1, ObjectIndex(TrackEntries(std::move(list))), std::nullopt};
  return check(t.encode_with_init_segment(ObjectKind::ScalarBucket), "track");
}

std::string field_name(size_t i) {
  char out[32];
  std::snprintf(out, sizeof out, "field_%05zu", i);
  return out;
}

// ---------------------------------------------------------------------------
// Planning

struct PlanSource {
  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> handle;
  std::shared_ptr<const Manifest> head;
  size_t active = 0, lineage = 0;
  uint64_t container = 0;
};

// `fields` scalar fields; field i has versions(i) Tracks, the last active and
// the earlier ones kept as lineage behind same-field edges.
using Versions = std::function<size_t(size_t)>;

// (child, exact parent) key order of edges.
struct EdgeLess {
  bool operator()(const std::pair<BindingKey, BindingKey>& a, const std::pair<BindingKey, BindingKey>& b) const {
    const BindingKeyLess less;
    if (less(a.first, b.first)) return true;
    if (less(b.first, a.first)) return false;
    return less(a.second, b.second);
  }
};

// None when the container is over the limit.
std::optional<std::pair<Manifest, Schema>> history_manifest(
    size_t fields, const Versions& versions, std::vector<std::pair<std::string, std::vector<uint8_t>>>* tracks) {
  Schema schema;
  std::map<BindingKey, TrackEntry, BindingKeyLess> active, retained;
  std::map<std::pair<BindingKey, BindingKey>, LayerEdge, EdgeLess> edges;
  for (size_t i = 0; i < fields; ++i) {
    const std::string name = field_name(i);
    check(schema.add_field(SchemaField{name, true, FieldKind::Scalar{ScalarType::Float}}), "field");
    const std::string modality = scalar::field_modality(ScalarType::Float, name);
    const size_t n = versions(i);
    std::optional<TrackEntry> before;
    for (size_t v = 0; v < n; ++v) {
      Multihash address = hash(name + "/" + std::to_string(v));
      if (v + 1 == n && tracks != nullptr) {
        auto bytes = scalar_track(modality, 4);
        address = Multihash::hash_bytes(bytes);
        tracks->emplace_back(
            ObjectKey::track(timeline(), check(ModalityTag::parse(modality), "tag"), address).to_path(),
            std::move(bytes));
      }
      TrackEntry e = check(TrackEntry::create(timeline(), name, modality, address), "entry");
      e = check(std::move(e).with_kind("event", 0, 9), "kind");
      e.role = "base";
      if (before) {
        edges.emplace(std::pair(BindingOrderKey::of(e), BindingOrderKey::of(*before)),
                      LayerEdge{e.ref(), before->ref()});
        retained.emplace(BindingOrderKey::of(*before), *before);
      }
      before = e;
    }
    active.emplace(BindingOrderKey::of(*before), *before);
  }
  LineageContainer c;
  for (auto& [k, e] : active) c.active.push_back(e);
  for (auto& [k, e] : retained) c.lineage.push_back(e);
  for (auto& [k, e] : edges) c.edges.push_back(e);
  if (c.encoded_len().value() > lineage::kContainerLimitBytes) return std::nullopt;
  Manifest m;
  m.writer = "kelvora/bench ingest";
  m.ts = 1700000000000000000ull;
  m.timelines = {timeline()};
  m.registry = {{"kelvora.schema", schema.to_cbor()}};
  m.tracks = std::move(c);
  return std::pair(std::move(m), std::move(schema));
}

// The largest such head whose container fits the limit, stored with its
// active Tracks and the Ref "main".
PlanSource plan_source(size_t fields, const std::function<size_t(size_t, size_t)>& versions_per_unit) {
  auto len = [&](size_t scale) {
    auto m = history_manifest(
        fields, [&](size_t i) { return versions_per_unit(i, scale); }, nullptr);
    return m ? m->first.tracks.as_lineage()->encoded_len().value() : UINT64_MAX;
  };
  size_t scale = 8;
  const uint64_t probe = len(scale);
  scale = static_cast<size_t>(scale * lineage::kContainerLimitBytes / probe);
  while (len(scale) > lineage::kContainerLimitBytes) --scale;

  std::vector<std::pair<std::string, std::vector<uint8_t>>> tracks;
  auto built = history_manifest(
      fields, [&](size_t i) { return versions_per_unit(i, scale); }, &tracks);
  if (!built) std::abort();
  Manifest manifest = std::move(built->first);
  Schema schema = std::move(built->second);
  PlanSource out;
  out.store = MemoryConnector::create();
  for (auto& [path, bytes] : tracks) put(*out.store, path, std::move(bytes));
  auto bytes = check(manifest.encode(), "encode");
  const Multihash address = Multihash::hash_bytes(bytes);
  put(*out.store, ObjectKey::manifest(address).to_path(), bytes);
  put(*out.store, ObjectKey::ref(check(RefName::parse("main"), "ref")).to_path(),
      std::vector<uint8_t>(address.as_bytes().begin(), address.as_bytes().end()));
  out.handle =
      std::make_unique<Dataset>(out.store, RefName::parse("main").value(), std::move(schema), timeline(), address);
  out.head = std::make_shared<const Manifest>(check(Manifest::decode(bytes), "decode"));
  const LineageContainer& c = *out.head->tracks.as_lineage();
  out.active = c.active.size();
  out.lineage = c.lineage.size();
  out.container = c.encoded_len().value();
  return out;
}

const PlanSource& history_source() {
  static const PlanSource s = plan_source(8, [](size_t, size_t scale) { return scale; });
  return s;
}

// Many fields: the field count is what scales; every eighth field keeps one
// earlier version.
const PlanSource& many_fields_source() {
  static const PlanSource s = [] {
    auto versions = [](size_t i) { return i % 8 == 0 ? size_t{2} : size_t{1}; };
    auto len = [&](size_t fields) {
      auto m = history_manifest(fields, versions, nullptr);
      return m ? m->first.tracks.as_lineage()->encoded_len().value() : UINT64_MAX;
    };
    size_t fields = 64;
    fields = static_cast<size_t>(fields * lineage::kContainerLimitBytes / len(fields));
    while (len(fields) > lineage::kContainerLimitBytes) fields -= 4;
    // Built through the same path as the history head, with the field count
    // fixed and one unit of versions.
    return plan_source(fields, [versions](size_t i, size_t) { return versions(i); });
  }();
  return s;
}

void plan_ours(benchmark::State& state, const PlanSource& s) {
  for (auto _ : state) {
    auto plan = s.handle->plan_ingest_checkpoint("scope", "archive");
    if (!plan) state.SkipWithError(plan.error().display().c_str());
    benchmark::DoNotOptimize(plan);
  }
}

void encode_and_hash(benchmark::State& state, const PlanSource& s) {
  for (auto _ : state) {
    auto bytes = s.head->encode();
    if (!bytes) state.SkipWithError("encode failed");
    Multihash h = Multihash::hash_bytes(*bytes);
    benchmark::DoNotOptimize(h);
  }
}

// ---------------------------------------------------------------------------
// Root walk

struct WalkSource {
  std::string dir;
  std::shared_ptr<Connector> store;
  std::vector<uint8_t> candidate;
  std::vector<std::pair<std::string, Multihash>> roots;
  uint64_t bytes = 0;

  ~WalkSource() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// `count` scalar Track roots of `entries` entries each in a local directory
// under the build tree, and a candidate Manifest binding them.
std::unique_ptr<WalkSource> walk_source(size_t count, size_t entries) {
  auto out = std::make_unique<WalkSource>();
  std::string tmpl = (std::filesystem::current_path() / "kelvora-walk-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  out->dir = tmpl;
  out->store = check(FsConnector::open_root(out->dir), "open store");
  std::vector<TrackEntry> bindings;
  Schema schema;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = field_name(i);
    const std::string modality = scalar::field_modality(ScalarType::Int, name);
    auto bytes = scalar_track(modality, entries);
    const Multihash address = Multihash::hash_bytes(bytes);
    const std::string path =
        ObjectKey::track(timeline(), check(ModalityTag::parse(modality), "tag"), address).to_path();
    out->bytes += bytes.size();
    put(*out->store, path, std::move(bytes));
    out->roots.emplace_back(path, address);
    TrackEntry e = check(TrackEntry::create(timeline(), name, modality, address), "entry");
    bindings.push_back(check(std::move(e).with_kind("event", 0, 2 * entries + 1), "kind"));
  }
  std::vector<size_t> active(bindings.size());
  for (size_t i = 0; i < active.size(); ++i) active[i] = i;
  auto seed = check(LineageSeed::create({timeline()}, {}, {}, std::nullopt, std::move(bindings), std::move(active), {}),
                    "seed");
  Manifest m =
      check(check(LineageBuilder::from_seed(std::move(seed), "kelvora/bench", 1), "builder").finish(), "finish");
  out->candidate = check(m.encode(), "encode");
  return out;
}

void walk_ours(benchmark::State& state, const WalkSource& s) {
  for (auto _ : state) {
    auto walked = ingest_checkpoint::walk_roots(*s.store, s.candidate);
    if (!walked) state.SkipWithError(walked.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void walk_peer(benchmark::State& state, const WalkSource& s) {
  for (auto _ : state) {
    for (const auto& [path, address] : s.roots) {
      auto got = s.store->get(path, std::nullopt);
      if (!got || got->address() != address) state.SkipWithError("read failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void describe(const char* name, const PlanSource& s) {
  std::fprintf(stderr, "%s head: %zu active, %zu lineage; container bytes %llu\n", name, s.active, s.lineage,
               static_cast<unsigned long long>(s.container));
}

const int registered = [] {
  describe("history", history_source());
  describe("many fields", many_fields_source());
  benchmark::RegisterBenchmark("plan_1mib_history/kelvora", [](benchmark::State& st) {
    plan_ours(st, history_source());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plan_1mib_history/peer", [](benchmark::State& st) {
    encode_and_hash(st, history_source());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plan_1mib_many_fields/kelvora", [](benchmark::State& st) {
    plan_ours(st, many_fields_source());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plan_1mib_many_fields/peer", [](benchmark::State& st) {
    encode_and_hash(st, many_fields_source());
  })->Unit(benchmark::kMillisecond);

  // Small roots (about 4 KiB), mid-sized ones (about 1 MiB) and eight roots
  // near the 4 MiB bound, each set well inside the 32 MiB total.
  struct Walk {
    const char* name;
    size_t count, entries;
  };
  for (const Walk& w :
       {Walk{"root_walk_256x4k", 256, 64}, Walk{"root_walk_16x1m", 16, 16000}, Walk{"root_walk_7x4m", 7, 64000}}) {
    std::shared_ptr<WalkSource> s = walk_source(w.count, w.entries);
    std::fprintf(stderr, "%s: %zu roots, %llu bytes\n", w.name, s->roots.size(),
                 static_cast<unsigned long long>(s->bytes));
    benchmark::RegisterBenchmark((std::string(w.name) + "/kelvora").c_str(), [s](benchmark::State& st) {
      walk_ours(st, *s);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(w.name) + "/peer").c_str(), [s](benchmark::State& st) {
      walk_peer(st, *s);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
