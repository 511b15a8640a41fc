// Two comparisons on a memory store, peers in the same process:
//
// 1. The exact phase of a multi-vector query (10,000 documents of 32 tokens
//    of 128 dimensions; 32 query tokens, k_tok 20): the candidates of the
//    per-token queries are found once, then the exact phase (stream the
//    candidates' windows, resolve their exact vectors, score MaxSim) is
//    timed against brute-force MaxSim over the same candidates' token
//    vectors held in memory (target >= 0.33x).
// 2. Re-encoding 100,000 vectors of 128 dimensions into a fresh target layer
//    with an identity transform, chunks of 4,096, against the transform plus
//    append_embedding_rows and one publish per chunk over the same items
//    already in memory (target >= 0.9x). Peak memory (max RSS) is printed.
//
// KELVORA_BENCH_SMALL=1 runs 500 documents and 10,000 vectors.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/concept/query.h"
#include "dataset/dataset.h"
#include "dataset/iter/exact_resolve.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/layer/publish.h"
#include "dataset/multivec/multivec.h"
#include "dataset/reencode/run.h"
#include "dataset/schema.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/multivec.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"

namespace {

using namespace kelvora;

// Builds two fixtures on memory stores, each on first use and kept for the rest of the process,
// and times our path and a hand-written peer on each. The multi-vector fixture indexes random
// documents and finds the candidate set once, so both exact-phase benchmarks score the same
// documents against the same queries. The re-encoding fixture holds one source layer, and its
// benchmarks write into a new target layer in every iteration. Setup failures abort the process,
// while failures in the measured work are reported through SkipWithError.
constexpr uint32_t kDim = 128;
constexpr uint32_t kTokens = 32;
constexpr uint32_t kQueryTokens = 32;
// Asked for per query token, so the 32 tokens bring up to 32 * 20 = 640 token hits before these
// are merged into documents.
constexpr uint64_t kTokK = 20;
// Must stay 2^6, in step with the `bits` of 6 given to the index below.
constexpr uint32_t kCells = 64;
constexpr uint64_t kChunk = 4096;

// Only the presence of the variable counts: KELVORA_BENCH_SMALL=0 also selects the small sizes.
bool small() { return std::getenv("KELVORA_BENCH_SMALL") != nullptr; }
uint64_t doc_count() { return small() ? 500 : 10000; }
uint64_t reencode_count() { return small() ? 10000 : 100000; }

// The components are plain normal draws; the vector is not scaled to unit length, so callers that
// need that normalise it themselves.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = n(rng);
  return v;
}

// Returns the address held in the key, which callers build from the hash of these same bytes. The
// key must therefore carry an address.
Multihash put(Connector& store, const ObjectKey& key, const std::vector<uint8_t>& bytes) {
  if (!store.put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none())) std::abort();
  return *key.address();
}

// Addresses only: they can be resolved just in the store that put_objects wrote to, so the dataset
// has to be created on that same store.
struct Objects {
  Multihash index;
  Multihash compressor;
};

// Writes a random index and one compressor: raw f32 when `adc` is false, 8-bit RaBitQ codes when
// it is true. It draws the centroids from the caller's generator, so the data a fixture draws next
// depends on this call.
Objects put_objects(Connector& store, std::mt19937& rng, bool adc) {
  IvfCosineParams params;
  params.k = kCells;
  for (uint32_t c = 0; c < kCells; ++c) {
    const std::vector<float> v = random_vector(rng);
    // Centroids lie end to end in one flat array of 64 * 128 = 8,192 floats; centroid c starts at
    // 128 * c.
    params.centroids.insert(params.centroids.end(), v.begin(), v.end());
  }
  const SpatialIndex index{.algorithm = std::string(kIvfCosineAlgorithm),
                           .metric = "cosine",
                           .dim = kDim,
                           .bits = 6,
                           .params = params,
                           .embedding_spec_id = std::nullopt,
                           .parents = {}};
  const std::vector<uint8_t> index_bytes = index.to_canonical_cbor().value();
  VectorCompressor compressor{.algorithm = std::string(kRawF32Algorithm),
                              .metric = "cosine",
                              .dim = kDim,
                              .code_bytes = 4 * kDim,
                              .supports_decode = true,
                              .params = RawF32Params{}};
  if (adc) {
    const RabitqParams p{.version = 1, .rotation_seed = {}, .bits_per_dim = 8, .with_correction_factors = false};
    // The code length depends on the parameters, so it is computed from them, unlike the fixed 4 *
    // 128 = 512 bytes of the raw form.
    compressor = VectorCompressor{.algorithm = std::string(kRabitqCosineAlgorithm),
                                  .metric = "cosine",
                                  .dim = kDim,
                                  .code_bytes = *vector_compressor::rabitq_code_length(kDim, p),
                                  .supports_decode = true,
                                  .params = p};
  }
  const std::vector<uint8_t> compressor_bytes = compressor.to_canonical_cbor().value();
  return Objects{put(store, ObjectKey::spatial_index(Multihash::hash_bytes(index_bytes)), index_bytes),
                 put(store, ObjectKey::vector_compressor(Multihash::hash_bytes(compressor_bytes)), compressor_bytes)};
}

// The image field "img" is the parent that both the multi-vector index and the embedding layers
// are attached to.
std::unique_ptr<Dataset> new_dataset(ConnectorHandle store) {
  Schema schema;
  if (!schema.add_field(SchemaField{"img", false, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
  auto made = Dataset::create("main", std::move(schema), std::move(store), {1, 2, 3}, Publisher::core_package());
  if (!made) {
    std::fprintf(stderr, "create: %s\n", made.error().display().c_str());
    std::abort();
  }
  return std::move(*made);
}

template <class F>
auto on_runtime(F&& f) {
  // A static in a template exists once per instantiation, so each distinct lambda type gets its
  // own runtime, made on its first call and not deleted.
  static Runtime* runtime = new Runtime(4);
  return runtime->block_on(std::forward<F>(f));
}

// --- Multi-vector exact phase ------------------------------------------------------------

struct MultiVector {
  std::unique_ptr<Dataset> ds;
  // A document's position equals its id, which the peer relies on when it looks up docs[d].
  std::vector<MultiVectorDocument> docs;
  std::vector<std::vector<float>> unit_queries;
  // Document ids, not token anchors. The set removes repeats, since several tokens of one document
  // may be hit.
  std::set<uint64_t> candidates;
};

// The steps depend on each other: the objects must be stored before the index that names them, and
// the index built before the queries that search it. Both benchmarks call this ahead of their
// timing loops.
MultiVector& multi_vector() {
  static MultiVector* m = [] {
    auto* out = new MultiVector;
    ConnectorHandle store = MemoryConnector::create();
    std::mt19937 rng(7);
    const Objects objects = put_objects(*store, rng, true);
    out->ds = new_dataset(store);
    for (uint64_t d = 0; d < doc_count(); ++d) {
      MultiVectorDocument doc{d, {}};
      for (uint32_t t = 0; t < kTokens; ++t) doc.tokens.push_back(random_vector(rng));
      out->docs.push_back(std::move(doc));
    }
    auto built = on_runtime([&] {
      return multivec::add_multi_vector_index(
          *out->ds, MultiVectorIndex{"mv", "img", kDim, kTokens, out->docs, objects.index, objects.compressor});
    });
    if (!built) {
      std::fprintf(stderr, "build: %s\n", built.error().display().c_str());
      std::abort();
    }
    // Queries near document tokens, so candidates spread over the field.
    for (uint32_t q = 0; q < kQueryTokens; ++q) {
      // Query token q starts from token q % 32 of a randomly chosen document. Noise of standard
      // deviation 0.1 is added to each component, and the result is normalised last, so the noise
      // cannot spoil the unit length.
      const MultiVectorDocument& doc = out->docs[rng() % out->docs.size()];
      std::vector<float> v = doc.tokens[q % kTokens];
      for (float& x : v) x += 0.1f * std::normal_distribution<float>(0.0f, 1.0f)(rng);
      out->unit_queries.push_back(vector::l2_normalize(v));
    }
    on_runtime([&] {
      for (const auto& q : out->unit_queries) {
        const auto ranked = logical_concept::ranked_anchors(*out->ds, "mv", q, kTokK, std::nullopt).value();
        // Integer division turns a token anchor into its document: anchor 70 is token 6 of
        // document 2. This holds only while every document has exactly kTokens tokens.
        for (const uint64_t a : ranked) out->candidates.insert(a / kTokens);
      }
      return 0;
    });
    std::printf("multi-vector: %llu documents, %zu candidates\n", static_cast<unsigned long long>(doc_count()),
                out->candidates.size());
    return out;
  }();
  return *m;
}

// Asks for the best 10 documents, the same cut the peer makes. The candidate search has already
// been done in the fixture and is not part of the time.
void BM_ExactPhase_Ours(benchmark::State& state) {
  MultiVector& m = multi_vector();
  for (auto _ : state) {
    auto ranked = on_runtime(
        [&] { return multivec::exact_max_sim(*m.ds, "mv", kTokens, m.candidates, m.unit_queries, 10); });
    if (!ranked) state.SkipWithError(ranked.error().display().c_str());
    benchmark::DoNotOptimize(ranked);
  }
}

void BM_ExactPhase_Peer(benchmark::State& state) {
  MultiVector& m = multi_vector();
  for (auto _ : state) {
    std::vector<std::pair<uint64_t, float>> scored;
    // Reads the original float tokens straight from memory, without touching the store.
    for (const uint64_t d : m.candidates) scored.emplace_back(d, multivec::max_sim(m.unit_queries, m.docs[d].tokens));
    logical_concept::sort_by_score(scored);
    // The min keeps resize from padding the list with empty entries when there are fewer than 10
    // candidates.
    scored.resize(std::min<size_t>(scored.size(), 10));
    benchmark::DoNotOptimize(scored);
  }
}

// --- Re-encoding -------------------------------------------------------------------------

struct Reencoding {
  explicit Reencoding(Objects o) : objects(o) {}
  std::unique_ptr<Dataset> ds;
  Objects objects;
  // Kept after the source layer is built, because the peer takes its chunks from here and not from
  // the store.
  std::vector<EmbeddingSample> items;
  uint32_t next_version = 2;
};

Reencoding& reencoding() {
  static Reencoding* r = [] {
    ConnectorHandle store = MemoryConnector::create();
    std::mt19937 rng(11);
    // Raw f32 codes, in contrast to the multi-vector fixture.
    auto* out = new Reencoding(put_objects(*store, rng, false));
    out->ds = new_dataset(store);
    // One vector per anchor, counted from 0 without gaps.
    for (uint64_t a = 0; a < reencode_count(); ++a) out->items.push_back({a, random_vector(rng)});
    auto added = on_runtime([&] {
      return out->ds->add_embedding_layer(EmbeddingLayerArgs{.name = "src",
                                                              .parent_field = "img",
                                                              .dim = kDim,
                                                              .algorithm = std::string(kIvfCosineAlgorithm),
                                                              .spatial_index = out->objects.index,
                                                              .compressor = out->objects.compressor,
                                                              .rerank = false,
                                                              .samples = out->items});
    });
    if (!added) std::abort();
    return out;
  }();
  return *r;
}

// A new empty target layer of the next version.
std::string fresh_target(Reencoding& r) {
  // "dst2", then "dst3" and so on. The version only grows, so no name is used twice, whichever
  // benchmark asks.
  const std::string name = "dst" + std::to_string(r.next_version);
  auto added = on_runtime([&] {
    return r.ds->add_embedding_layer(EmbeddingLayerArgs{.name = name,
                                                         .parent_field = "img",
                                                         .dim = kDim,
                                                         .algorithm = std::string(kIvfCosineAlgorithm),
                                                         .spatial_index = r.objects.index,
                                                         .compressor = r.objects.compressor,
                                                         .rerank = false,
                                                         .samples = {},
                                                         .version = r.next_version});
  });
  if (!added) {
    std::fprintf(stderr, "target: %s\n", added.error().display().c_str());
    std::abort();
  }
  // Raised only after the layer was added, so name and version advance together.
  ++r.next_version;
  return name;
}

// Copies the chunk unchanged. Both sides call this same function, so the cost of the copy falls on
// both.
Result<std::vector<EmbeddingSample>, DatasetError> identity(std::span<const EmbeddingSample> chunk) {
  return std::vector<EmbeddingSample>(chunk.begin(), chunk.end());
}

// The figure is the highest value the process has reached so far, so it includes the fixtures and
// any benchmark that ran earlier, and it cannot fall between two prints. Linux reports ru_maxrss
// in KiB, hence the division by 1024.
void print_peak(const char* what) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: peak RSS %.1f MiB\n", what, static_cast<double>(usage.ru_maxrss) / 1024.0);
}

void BM_Reencode_Ours(benchmark::State& state) {
  Reencoding& r = reencoding();
  for (auto _ : state) {
    // Creating the target layer is setup. It is needed in every iteration, because the layer
    // filled by the previous one is no longer empty.
    state.PauseTiming();
    const std::string target = fresh_target(r);
    state.ResumeTiming();
    ReencodeRequest request{.source_field = "src",
                            .target_field = target,
                            .transform = identity,
                            .transform_ref = Multihash::hash_bytes(as_bytes("identity"))};
    // The same chunk size as the peer's loop, so both sides cut the items alike.
    request.batch_size = kChunk;
    auto outcome = on_runtime([&] { return reencode::run(*r.ds, request); });
    if (!outcome) state.SkipWithError(outcome.error().display().c_str());
  }
  print_peak("reencode");
}

void BM_Reencode_Peer(benchmark::State& state) {
  Reencoding& r = reencoding();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fresh_target(r);
    state.ResumeTiming();
    // The lambda returns a Result so that KV_TRY can leave it early with the error, which is then
    // reported once after the runtime call.
    auto done = on_runtime([&]() -> Result<void, DatasetError> {
      // Read once. Each chunk then builds on the head left by the one before.
      LineageHead head = KV_TRY(r.ds->lineage_head("append"));
      // 100,000 items make 25 chunks: 24 full ones cover 98,304 and the last holds 1,696. The min
      // below keeps that last span inside the vector.
      for (size_t offset = 0; offset < r.items.size(); offset += kChunk) {
        const std::span<const EmbeddingSample> chunk(r.items.data() + offset,
                                                     std::min<size_t>(kChunk, r.items.size() - offset));
        const std::vector<EmbeddingSample> out = KV_TRY(identity(chunk));
        // A new queue for each chunk, handed first to the append and then to the rebind.
        WriteQueue queue{"append"};
        layer::GrownRows rows = KV_TRY(layer::append_embedding_rows(out, *r.ds, target, queue));
        // An empty patch: appending rows brings no registry change of its own.
        RegistryPatch patch = KV_TRY(layer::built(RegistryPatch::create({}, {})));
        layer::Rebound rebound =
            KV_TRY(layer::rebind_track(*r.ds, head, target, rows.track, queue, std::move(patch), "append"));
        // Carries the new manifest and its address into the next round. Without this step the next
        // chunk would be bound on top of the old manifest, which does not know the rows just
        // added.
        head = LineageHead{head.session, rebound.manifest_address,
                           std::make_shared<const Manifest>(std::move(rebound.manifest))};
      }
      return {};
    });
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
  print_peak("transform + append_embedding_rows");
}

}  // namespace

// The name carries the peer's description and the target, which the ratio table reads out of it,
// so both registrations must be identical up to the final "/kelvora" or "/peer".
BENCHMARK(BM_ExactPhase_Ours)
    ->Name("multivec_exact_phase vs brute-force MaxSim over the same candidates (target >= 0.33x)/kelvora")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactPhase_Peer)
    ->Name("multivec_exact_phase vs brute-force MaxSim over the same candidates (target >= 0.33x)/peer")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// A fixed count bounds the growth of the dataset: each repetition adds three target layers per
// side.
BENCHMARK(BM_Reencode_Ours)
    ->Name("reencode_identity vs transform + append_embedding_rows (target >= 0.9x)/kelvora")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reencode_Peer)
    ->Name("reencode_identity vs transform + append_embedding_rows (target >= 0.9x)/peer")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
