// The ingest checkpoint planners on a source whose lineage container is near
// the 1 MiB limit, each against one Manifest::encode plus BLAKE3 of that
// source (the work of reading the source's address back, which both planners
// start with).
//
// Plain source: base scalar and VideoItem fields, every eighth with a
// previous version kept as lineage. Indexed source: VideoItem fields each with
// an IVF-cosine layer of its own modality, every fourth layer with a previous
// version kept as lineage.
//
// Each side is timed call by call in turn with the other, so that both run
// on the same CPU: this machine's CPUs differ in speed, and a thread moved
// between a run of ours and a run of the peer's halves or doubles a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/cbor.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/checkpoint.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/video_item.h"
#include "ratio_main.h"

namespace {

using kelvora::BindingKey;
using kelvora::BindingKeyLess;
using kelvora::BindingOrderKey;
using kelvora::CborValue;
using kelvora::LayerEdge;
using kelvora::LineageContainer;
using kelvora::Manifest;
using kelvora::ManifestFields;
using kelvora::Multihash;
using kelvora::TrackEntry;
namespace checkpoint = kelvora::checkpoint;

const Multihash& timeline() {
  static const Multihash t = Multihash::hash_bytes(kelvora::as_bytes("timeline"));
  return t;
}

Multihash hash(const std::string& s) { return Multihash::hash_bytes(kelvora::as_bytes(s)); }

CborValue text(std::string s) { return CborValue::text(std::move(s)); }

CborValue map_of(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(text(k), std::move(v));
  return CborValue::map(std::move(m));
}

const std::string& video_modality() {
  static const std::string m = kelvora::video_item::modality_for_codec("h264");
  return m;
}

std::string field_name(const char* prefix, size_t i) {
  char out[32];
  std::snprintf(out, sizeof out, "%s_%05zu", prefix, i);
  return out;
}

TrackEntry entry(std::string field, std::string modality, const std::string& track, std::string kind,
                 std::string role) {
  auto e = TrackEntry::create(timeline(), std::move(field), std::move(modality), hash(track)).value();
  e = std::move(e).with_kind(std::move(kind), 1, 1000).value();
  e.role = std::move(role);
  return e;
}

// (child, exact parent) key order of edges.
struct EdgeLess {
  bool operator()(const std::pair<BindingKey, BindingKey>& a, const std::pair<BindingKey, BindingKey>& b) const {
    const BindingKeyLess less;
    if (less(a.first, b.first)) return true;
    if (less(b.first, a.first)) return false;
    return less(a.second, b.second);
  }
};

// Bindings and edges gathered in any order and listed in key order.
struct Gather {
  std::map<BindingKey, TrackEntry, BindingKeyLess> active, lineage;
  std::map<std::pair<BindingKey, BindingKey>, LayerEdge, EdgeLess> edges;

  void add(TrackEntry e, bool is_active) {
    (is_active ? active : lineage).emplace(BindingOrderKey::of(e), std::move(e));
  }
  void edge(const TrackEntry& child, const TrackEntry& parent) {
    edges.emplace(std::pair(BindingOrderKey::of(child), BindingOrderKey::of(parent)),
                  LayerEdge{child.ref(), parent.ref()});
  }
  LineageContainer container() const {
    LineageContainer c;
    for (const auto& [k, e] : active) c.active.push_back(e);
    for (const auto& [k, e] : lineage) c.lineage.push_back(e);
    for (const auto& [k, e] : edges) c.edges.push_back(e);
    return c;
  }
};

// Field i of the plain source: even fields scalar, odd ones VideoItem.
void plain_field(Gather& g, size_t i) {
  const bool scalar = i % 2 == 0;
  const std::string field = field_name("field", i);
  const std::string modality = scalar ? "scalar.f64" : video_modality();
  const std::string kind = scalar ? "event" : "continuous";
  TrackEntry now = entry(field, modality, field + "/1", kind, "base");
  if (i % 8 == 0) {
    TrackEntry before = entry(field, modality, field + "/0", kind, "base");
    g.edge(now, before);
    g.add(std::move(before), false);
  }
  g.add(std::move(now), true);
}

std::string clip_modality(size_t i) { return "embedding.f32.dim=512.bucketed.n=" + std::to_string(i); }

// Group i of the indexed source: a VideoItem field and its IVF layer.
void indexed_group(Gather& g, ManifestFields& registry, size_t i) {
  const std::string camera_field = field_name("camera", i);
  const std::string clip_field = field_name("clip", i);
  TrackEntry camera = entry(camera_field, video_modality(), camera_field, "continuous", "base");
  const std::string role = "layer-of:" + camera.address.to_base32();
  const std::string modality = clip_modality(i);
  TrackEntry clip = entry(clip_field, modality, clip_field + "/1", "continuous", role);
  if (i % 4 == 0) {
    TrackEntry before = entry(clip_field, modality, clip_field + "/0", "continuous", role);
    g.edge(clip, before);
    g.edge(before, camera);
    g.add(std::move(before), false);
  } else {
    g.edge(clip, camera);
  }
  g.add(std::move(camera), true);
  g.add(std::move(clip), true);
  CborValue::Array index;
  index.push_back(CborValue::bytes(hash("ivf " + std::to_string(i)).as_bytes()));
  registry.emplace_back(modality, map_of({{"algorithm", text("kelvora.ivf-cosine")},
                                          {"spatial_index", CborValue::array(std::move(index))}}));
}

struct Source {
  std::shared_ptr<const Manifest> manifest;
  Multihash address;
};

// The largest source of `groups` groups whose container fits the limit,
// read back from its bytes.
template <class Build>
Source source_at_limit(Build build) {
  auto make = [&](size_t n) {
    Manifest m;
    m.writer = "kelvora/bench ingest";
    m.ts = 1700000000000000000ull;
    m.timelines = {timeline()};
    m.registry = {{"kelvora.schema", text("schema")},
                  {video_modality(), map_of({{"kind", text("continuous")}, {"object_kind", text("video-item")}})}};
    Gather g;
    for (size_t i = 0; i < n; ++i) build(g, m.registry, i);
    m.tracks = g.container();
    return m;
  };
  auto len = [](const Manifest& m) { return m.tracks.as_lineage()->encoded_len().value(); };
  size_t n = 256;
  n = kelvora::lineage::kContainerLimitBytes / (len(make(n)) / n);
  while (len(make(n)) > kelvora::lineage::kContainerLimitBytes) n -= 4;
  const auto bytes = make(n).encode().value();
  auto read = Manifest::decode(bytes);
  if (!read) {
    std::fprintf(stderr, "source does not decode: %s\n", read.error().display().c_str());
    std::abort();
  }
  return Source{std::make_shared<const Manifest>(std::move(*read)), Multihash::hash_bytes(bytes)};
}

const Source& plain_source() {
  static const Source s = source_at_limit([](Gather& g, ManifestFields&, size_t i) { plain_field(g, i); });
  return s;
}

const Source& indexed_source() {
  static const Source s = source_at_limit(indexed_group);
  return s;
}

checkpoint::WriterStamp stamp() { return {"kelvora/bench ingest-checkpoint", 1700000000000000001ull}; }

// One call of a planner on `s`; false, with its refusal printed, when it
// refused.
bool plan_once(const Source& s, bool indexed) {
  auto cp = indexed ? checkpoint::plan_indexed(s.manifest, s.address, stamp())
                    : checkpoint::check_plain_eligibility(s.manifest, s.address, stamp());
  benchmark::DoNotOptimize(cp);
  if (!cp) std::fprintf(stderr, "%s\n", cp.error().display().c_str());
  return cp.has_value();
}

// One Manifest::encode and BLAKE3 of the bytes.
bool encode_and_hash(const Source& s) {
  auto bytes = s.manifest->encode();
  if (!bytes) return false;
  Multihash h = Multihash::hash_bytes(*bytes);
  benchmark::DoNotOptimize(h);
  return true;
}

// Seconds `call` takes; negative when it fails.
template <class Call>
double timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = call();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return ok ? took.count() : -1;
}

// Each repetition times calls of the planner and of its peer in turn, the
// first call of each pair alternating, so both run on the same CPU in the
// same state; the mean of each side is one sample of the case's ratio. One
// untimed pair comes first.
void planner_pairs(benchmark::State& state, const char* name, const Source& s, bool indexed) {
  const int repetitions = kelvora::bench::sized(5, 3);
  const int pairs = kelvora::bench::sized(40, 16);
  for (auto _ : state) {
    if (!plan_once(s, indexed) || !encode_and_hash(s)) {
      state.SkipWithError("planner or encode failed");
      return;
    }
    for (int rep = 0; rep < repetitions; ++rep) {
      double ours = 0;
      double peer = 0;
      for (int i = 0; i < pairs; ++i) {
        const bool ours_first = i % 2 == 0;
        const double first =
            ours_first ? timed([&] { return plan_once(s, indexed); }) : timed([&] { return encode_and_hash(s); });
        const double second =
            ours_first ? timed([&] { return encode_and_hash(s); }) : timed([&] { return plan_once(s, indexed); });
        if (first < 0 || second < 0) {
          state.SkipWithError("planner or encode failed");
          return;
        }
        ours += ours_first ? first : second;
        peer += ours_first ? second : first;
      }
      kelvora::bench::report_ratio(name, ours / pairs, peer / pairs);
    }
  }
}

void describe(const char* name, const Source& s) {
  const LineageContainer& c = *s.manifest->tracks.as_lineage();
  std::fprintf(stderr, "%s source: %zu active, %zu lineage, %zu edges; container bytes %llu\n", name, c.active.size(),
               c.lineage.size(), c.edges.size(), static_cast<unsigned long long>(c.encoded_len().value()));
}

const int registered = [] {
  describe("plain", plain_source());
  describe("indexed", indexed_source());
  for (const bool indexed : {false, true}) {
    const char* name = indexed ? "indexed_checkpoint_1mib" : "plain_checkpoint_1mib";
    benchmark::RegisterBenchmark(name,
                                 [name, indexed](benchmark::State& st) {
                                   planner_pairs(st, name, indexed ? indexed_source() : plain_source(), indexed);
                                 })
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
