// Adding an embedding layer against FAISS (Debian's python3-faiss), same
// data and thread count on both sides:
//   add_embedding_layer of 100,000 × 128 unit vectors with an IVF index of
//   256 cells and a PQ compressor (16 subspaces of 256 centroids), on a
//   memory store: checks, cell assignment, encoding, bucket packing and
//   hashing, the flush and the publish;
//   against IndexIVFPQ.add of the same vectors, with the same centroids as
//   its coarse quantizer and the same codebooks (codes of the vectors, not of
//   residuals).
// The peer runs in bench/embedding_layer_faiss_peer.py and reports the
// seconds of its add alone. KELVORA_BENCH_LAYER_N overrides the vector
// count, KELVORA_BENCH_THREADS the thread count (default 4).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/view.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "vector_peer.h"

namespace {

using namespace kelvora;

constexpr uint32_t kDim = 128;
constexpr uint32_t kCells = 256;
// Must divide kDim evenly: data() computes 128 / 16 = 8 components per subspace with integer
// division, and a remainder would leave the last components of a vector in no codebook.
constexpr uint32_t kSubspaces = 16;
constexpr uint32_t kCentroidsPerSubspace = 256;

// The fallback applies only when the variable is unset. A set value is parsed as decimal, and text
// that doesn't start with a number gives 0, not the fallback.
size_t env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}
size_t vector_count() { return env_or("KELVORA_BENCH_LAYER_N", 100000); }
int thread_count() { return static_cast<int>(env_or("KELVORA_BENCH_THREADS", 4)); }

struct Data {
  std::vector<float> centroids;  // kCells unit rows
  std::vector<float> codebooks;  // subspace, centroid, component
  std::vector<EmbeddingSample> samples;
  std::filesystem::path dir;
  std::string centroids_file, codebooks_file, vectors_file;
};

// Clustered unit vectors around unit centroids; the codebooks are
// subvectors of sampled data vectors.
const Data& data() {
  // Built once, on the first call, and never deleted, so the exit handler registered below can
  // still read the directory name through data().
  static Data* d = [] {
    auto* out = new Data;
    const size_t n = vector_count();
    // The fixed seed gives repeated runs the same vectors for the same count, so their times can
    // be compared.
    std::mt19937 rng(47);
    std::normal_distribution<float> g;
    out->centroids = bench::unit_rows(rng, g, kCells, kDim);
    // Row-major, n rows of kDim floats. The samples, the codebooks and the peer's vector file are
    // all taken from this one array, which keeps the two sides on identical data.
    const std::vector<float> flat = bench::clustered_rows(rng, g, out->centroids, n, kDim, 0.05f, true);
    out->samples.resize(n);
    for (size_t j = 0; j < n; ++j) {
      const float* v = flat.data() + j * kDim;
      // Sample 3, for example, gets 3000 as its first value and floats 384 to 511 of `flat` as its
      // vector.
      out->samples[j] = EmbeddingSample{1000 * j, std::vector<float>(v, v + kDim)};
    }
    const uint32_t dsub = kDim / kSubspaces;
    out->codebooks.resize(size_t{kSubspaces} * kCentroidsPerSubspace * dsub);
    // Both bounds are inclusive, so n must be at least 1. Rows are drawn with replacement, and two
    // centroids may come from the same vector.
    std::uniform_int_distribution<size_t> row(0, n - 1);
    for (uint32_t s = 0; s < kSubspaces; ++s) {
      for (uint32_t c = 0; c < kCentroidsPerSubspace; ++c) {
        // Takes the slice of a random row that belongs to subspace s. With dsub = 8, subspace 2
        // reads components 16 to 23, and its centroid 5 is written at (2 * 256 + 5) * 8 = 4136.
        const float* src = flat.data() + row(rng) * kDim + size_t{s} * dsub;
        std::copy(src, src + dsub, out->codebooks.data() + (size_t{s} * kCentroidsPerSubspace + c) * dsub);
      }
    }
    // Prefers the memory-backed /dev/shm, which keeps disk speed out of the peer's file reads. The
    // process id in the name keeps parallel runs from sharing a directory.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    out->dir = base / ("kelvora-layer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out->dir);
    out->centroids_file = (out->dir / "centroids.f32").string();
    out->codebooks_file = (out->dir / "codebooks.f32").string();
    out->vectors_file = (out->dir / "vectors.f32").string();
    bench::write_f32(out->centroids_file, out->centroids);
    bench::write_f32(out->codebooks_file, out->codebooks);
    bench::write_f32(out->vectors_file, flat);
    std::atexit([] { std::filesystem::remove_all(data().dir); });
    return out;
  }();
  return *d;
}

// A memory store that counts the puts in flight at once.
class CountingStore final : public Connector {
 public:
  explicit CountingStore(ConnectorHandle inner) : inner_(std::move(inner)) {}
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    // The count includes this put, so a put that runs alone records a peak of 1.
    const int now = ++in_flight;
    int seen = peak.load();
    // Raises the peak without a lock. A failed exchange reloads `seen`, so the loop ends once this
    // put's count is stored or another thread has stored one at least as high: a put that counted
    // 3 stops when it sees 4.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    auto r = inner_->put(path, std::move(body), precondition);
    // Runs for a failed Result too, or later peaks would come out too high.
    --in_flight;
    return r;
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override { return inner_->flush(); }

 private:
  ConnectorHandle inner_;
};

// Stores the bytes under a key the caller has already derived from their hash, and returns the
// address held in that key. The caller must pass the same bytes it hashed. A failed put aborts,
// since the layer could not refer to the object.
Multihash put_object(Connector& store, ObjectKey key, const std::vector<uint8_t>& bytes) {
  if (!store.put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none())) std::abort();
  return *key.address();
}

double run_peer(const std::string& args) {
  return bench::run_python_peer(bench::peer_script(__FILE__, "embedding_layer_faiss_peer.py"), args, thread_count());
}

void BM_AddLayer_Ours(benchmark::State& state) {
  const Data& d = data();
  // Caps TBB for as long as this object lives, here the whole benchmark. The peer is given the
  // same number.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(thread_count()));
  // One store and one dataset serve all iterations, so each iteration adds its layer beside the
  // earlier ones.
  auto store = std::make_shared<CountingStore>(MemoryConnector::create());
  Schema schema;
  if (!schema.add_field(SchemaField{"img", true, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
  auto ds = Dataset::create("bench", std::move(schema), store, {7}, Publisher::core_package()).value();

  const SpatialIndex index{"kelvora.ivf-cosine", "cosine", kDim, 8, IvfCosineParams{1, kCells, d.centroids},
                           std::nullopt,         {}};
  // The index is hashed and stored in the same canonical encoding, so the address passed to the
  // layer matches the stored bytes.
  const Multihash index_address =
      put_object(*store, ObjectKey::spatial_index(Multihash::hash_bytes(index.to_canonical_cbor().value())),
                 index.to_canonical_cbor().value());
  PqParams pq;
  pq.m = kSubspaces;
  pq.k = kCentroidsPerSubspace;
  pq.codebooks = d.codebooks;
  const VectorCompressor compressor{std::string(kPqCosineAlgorithm), "cosine", kDim, kSubspaces, true, pq};
  const std::vector<uint8_t> compressor_bytes = compressor.to_canonical_cbor().value();
  const Multihash compressor_address =
      put_object(*store, ObjectKey::vector_compressor(Multihash::hash_bytes(compressor_bytes)), compressor_bytes);

  // As a Python Dataset runs it: on a runtime of 4 workers.
  Runtime runtime(4);
  // Lives outside the loop so that names never repeat within the dataset: emb0, emb1 and so on.
  int layer = 0;
  for (auto _ : state) {
    // Built before the clock starts, so preparing the arguments isn't part of the measured time.
    const EmbeddingLayerArgs args{.name = "emb" + std::to_string(layer++),
                                  .parent_field = "img",
                                  .dim = kDim,
                                  .algorithm = "kelvora.ivf-cosine",
                                  .spatial_index = index_address,
                                  .compressor = compressor_address,
                                  .samples = d.samples};
    const auto start = std::chrono::steady_clock::now();
    auto published = runtime.block_on([&] { return ds->add_embedding_layer(args); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!published) {
      state.SkipWithError(published.error().display().c_str());
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["vectors"] = static_cast<double>(d.samples.size());
  // Highest count since the store was created, so it covers the setup puts and every iteration,
  // not just the last one.
  state.counters["peak_puts_in_flight"] = store->peak.load();
  std::printf("add_embedding_layer: peak puts in flight %d\n", store->peak.load());
}

void BM_AddLayer_Peer(benchmark::State& state) {
  const Data& d = data();
  // The order is the contract with the peer script: three file paths, then vector count,
  // dimension, cells, subspaces and threads. By default the numbers read 100000 128 256 16 4.
  const std::string args = "'" + d.vectors_file + "' '" + d.centroids_file + "' '" + d.codebooks_file + "' " +
                           std::to_string(d.samples.size()) + " " + std::to_string(kDim) + " " +
                           std::to_string(kCells) + " " + std::to_string(kSubspaces) + " " +
                           std::to_string(thread_count());
  for (auto _ : state) {
    const double s = run_peer(args);
    // A negative time is the failure signal; reporting it as an iteration time would distort the
    // result.
    if (s < 0) {
      state.SkipWithError("FAISS peer failed (is python3-faiss installed?)");
      return;
    }
    state.SetIterationTime(s);
  }
}

}  // namespace

// Manual time is needed because only the span passed to SetIterationTime counts. The name keeps
// saying 100k when the vector count is overridden; the `vectors` counter shows the real one.
BENCHMARK(BM_AddLayer_Ours)
    ->Name("add_embedding_layer_100k_x_128_ivf256_pq16/kelvora")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddLayer_Peer)
    ->Name("add_embedding_layer_100k_x_128_ivf256_pq16/peer")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
