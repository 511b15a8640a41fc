// The top-10 vector query of Dataset.iter_vector against FAISS IndexIVFFlat
// (python3-faiss) on the same partitions, one thread each:
//   iter_vector_1m_ivf1024_nprobe32: 1,000,000 clustered unit vectors of dim
//     128 on a local-directory store in /dev/shm, in an embedding field
//     indexed by 1,024 IVF cells that train_and_publish_ivf_centroids
//     (the module function, in an embedded interpreter) trained on 65,536 of
//     them; 200 queries with nprobe 32. Ours is the core under the method,
//     Filter::iter with a lone Vector clause and an empty field set (rows
//     carry their anchors only); the peer is index.search of one query at a
//     time over an IndexIVFFlat whose quantizer holds the same centroids,
//     with nprobe 32 and the same vectors, inside Python. Each side runs
//     every query once to warm up, then once timed; the reported time is the
//     median query latency, and both print recall@10 against an exact
//     search (IndexFlatIP).
// KELVORA_BENCH_ITER_N overrides the vector count.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "connector/fs.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/batch.h"
#include "dataset/publisher.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "py_peer.h"
#include "python/classes.h"
#include "vector_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvora;

// The Python scripts write 128 as a literal in their reshape, training and index calls, so a
// change here has to be made there too.
constexpr uint32_t kDim = 128;
constexpr uint32_t kCells = 1024;
constexpr uint64_t kProbe = 32;
constexpr uint64_t kTopK = 10;
constexpr size_t kQueries = 200;
constexpr size_t kTrainRows = 65536;
constexpr size_t kTopics = 4096;
constexpr size_t kChunk = 50000;
constexpr std::array<uint8_t, 16> kNonce = {6, 4, 1, 4};

// An unset variable gives one million; otherwise the text is read in base 10.
size_t vector_count() {
  const char* n = std::getenv("KELVORA_BENCH_ITER_N");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 1000000;
}

// The Python half: the training call, the exact neighbours and the FAISS
// side, in two scripts (the second needs the trained centroids); the
// constants they use are set before each.
const char* kTrain = R"(
import numpy as np
x = np.fromfile(VECTORS, dtype="<f4").reshape(N, 128)
ADDRESS = train_and_publish_ivf_centroids(BACKEND, np.ascontiguousarray(x[:TRAIN]), 128, CELLS, 10)
del x
)";

// The exact neighbours come first, on four threads, and that index is deleted before the IVF one
// is filled. One thread is then set for everything that is timed. is_trained is set by hand
// because the quantizer gets its centroids from the file and train() is not called; add() refuses
// an untrained index. The results of the first peer_pass are dropped as the warm-up.
const char* kPeer = R"(
import time
import numpy as np
x = np.fromfile(VECTORS, dtype="<f4").reshape(N, 128)
q = np.fromfile(QUERIES, dtype="<f4").reshape(-1, 128)
import faiss
faiss.omp_set_num_threads(4)
exact = faiss.IndexFlatIP(128)
exact.add(x)
_, truth = exact.search(q, TOPK)
del exact
TRUTH = truth.astype("<i8").tobytes()

faiss.omp_set_num_threads(1)
quantizer = faiss.IndexFlatIP(128)
quantizer.add(np.fromfile(CENTROIDS_FILE, dtype="<f4").reshape(CELLS, 128))
index = faiss.IndexIVFFlat(quantizer, 128, CELLS, faiss.METRIC_INNER_PRODUCT)
index.is_trained = True
index.add(x)
index.nprobe = PROBE

def peer_pass():
    times, found = [], []
    for i in range(len(q)):
        start = time.perf_counter()
        _, ids = index.search(q[i : i + 1], TOPK)
        times.append(time.perf_counter() - start)
        found.append(ids[0])
    return times, found

peer_pass()
times, found = peer_pass()
PEER_P50 = float(np.median(times))
PEER_P99 = float(np.quantile(times, 0.99))
PEER_RECALL = float(np.mean([len(set(f) & set(t)) / TOPK for f, t in zip(found, truth)]))
del index, quantizer, x
)";

// Both times are in seconds until report() turns them into milliseconds; recall is a fraction from
// 0 to 1.
struct Stats {
  double p50 = 0;
  double p99 = 0;
  double recall = 0;
};

struct Setup {
  // Empty means that build() reached its end. It returns at the first failure and leaves the later
  // fields at their defaults, so check this before reading anything else.
  std::string error;
  // Row-major, kQueries rows of kDim floats; query i starts at i * kDim.
  std::vector<float> queries;
  // kTopK exact neighbours per query, query-major.
  std::vector<int64_t> truth;
  std::unique_ptr<Dataset> ds;
  Stats peer;
};

// A function-local static, because the exit handler in build() is a lambda without captures and
// needs some other way to reach the path.
fs::path& work_dir() {
  static fs::path dir;
  return dir;
}

// Makes a Python string literal without escaping anything, so the path must contain no quote or
// backslash.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A missing variable gives -1, which BM_IterVector_Peer recognises as a failed peer by its check
// for p50 <= 0.
double py_float(const bench::PyScript& py, const char* name) {
  PyObject* v = py.get(name);
  return v != nullptr ? PyFloat_AsDouble(v) : -1;
}

// The module functions as builtins, so the scripts see them.
void register_module_functions() {
  kelvora::bench::install_module_functions();
}

// The order matters: the vectors go to disk, the first script trains on them and publishes the
// index, the centroids are read back and written out, the Dataset is filled, and then the second
// script runs on the same vectors and centroids.
void build(Setup& out) {
  const size_t n = vector_count();
  // With the fixed seed a given vector count reproduces the same data. The queries are drawn after
  // the vectors, so another count also changes the queries.
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  const std::vector<float> topics = bench::unit_rows(rng, g, kTopics, kDim);
  std::vector<float> x = bench::clustered_rows(rng, g, topics, n, kDim, 0.06F, true);
  out.queries = bench::clustered_rows(rng, g, topics, kQueries, kDim, 0.06F, true);

  const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  // The process id keeps two runs at the same time out of each other's files.
  work_dir() = base / ("kelvora-iter-vector-bench-" + std::to_string(::getpid()));
  const fs::path dir = work_dir();
  fs::create_directories(dir / "store");
  // Registered after the first call of work_dir(), so at exit this handler runs before the static
  // path it reads is destroyed.
  std::atexit([] { fs::remove_all(work_dir()); });
  bench::write_f32((dir / "vectors.f32").string(), x);
  bench::write_f32((dir / "queries.f32").string(), out.queries);
  // Put in front of both scripts. The centroid file is named here before it exists, which works
  // because the training script does not read it.
  const std::string constants =
      "VECTORS = " + quoted(dir / "vectors.f32") + "\nQUERIES = " + quoted(dir / "queries.f32") +
      "\nCENTROIDS_FILE = " + quoted(dir / "centroids.f32") + "\nBACKEND = 'file://" + (dir / "store").string() +
      "'\nN = " + std::to_string(n) + "\nTRAIN = " + std::to_string(std::min(n, kTrainRows)) +
      "\nCELLS = " + std::to_string(kCells) + "\nPROBE = " + std::to_string(kProbe) +
      "\nTOPK = " + std::to_string(kTopK) + "\n";

  register_module_functions();
  // A placeholder: the block below either overwrites it or returns.
  Multihash address = Multihash::hash_bytes({});
  {
    // The limit of four threads lasts as long as this object, so it ends with the block and covers
    // the training alone.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    bench::PyScript train(constants + kTrain);
    PyObject* a = train.get("ADDRESS");
    if (!train.error.empty() || a == nullptr || !PyBytes_Check(a)) {
      out.error = "training failed";
      return;
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(PyBytes_AsString(a));
    auto parsed = Multihash::from_bytes(ByteView(raw, static_cast<size_t>(PyBytes_Size(a))));
    if (!parsed) {
      out.error = "bad index address";
      return;
    }
    address = *parsed;
  }

  auto opened = FsConnector::open_root((dir / "store").string());
  if (!opened) {
    out.error = "store failed";
    return;
  }
  ConnectorHandle store = *opened;
  // Reading the published index back by its address gives the peer the very centroids that the
  // Dataset's field refers to.
  auto got = store->get(ObjectKey::spatial_index(address).to_path(), std::nullopt);
  if (!got) {
    out.error = "published index missing";
    return;
  }
  auto index = SpatialIndex::decode(got->bytes);
  if (!index || index->params.ivf_cosine() == nullptr) {
    out.error = "published index unreadable";
    return;
  }
  // This has to happen before the second script runs, since that fills its quantizer from this
  // file.
  bench::write_f32((dir / "centroids.f32").string(), index->params.ivf_cosine()->centroids);

  Schema schema;
  FieldKind::Embedding e;
  e.dim = kDim;
  e.algorithm = "kelvora.ivf-cosine";
  e.spatial_index = address;
  (void)schema.add_field({"e", true, e});
  auto ds = Dataset::create("main", schema, store, kNonce, Publisher::core_package());
  if (!ds) {
    out.error = "create failed: " + ds.error().display();
    return;
  }
  out.ds = std::move(*ds);
  // One million rows make 20 appends of 50,000; std::min shortens the last one when n is not a
  // multiple of kChunk.
  for (size_t start = 0; start < n; start += kChunk) {
    std::vector<Sample> samples;
    for (size_t j = start; j < std::min(n, start + kChunk); ++j) {
      Sample s;
      // The anchor is the row number from 0, the same id FAISS gives a vector by its order of
      // adding, so hits and exact neighbours compare directly.
      s.anchor = j;
      const auto row = x.begin() + static_cast<std::ptrdiff_t>(j * kDim);
      s.fields.emplace("e", SampleValue::Embedding{"kelvora.ivf-cosine", std::vector<float>(row, row + kDim)});
      samples.push_back(std::move(s));
    }
    auto appended = out.ds->append(std::move(samples));
    if (!appended) {
      out.error = "append failed: " + appended.error().display();
      return;
    }
  }
  x = {};

  bench::PyScript peer(constants + kPeer);
  PyObject* truth = peer.get("TRUTH");
  if (!peer.error.empty() || truth == nullptr || !PyBytes_Check(truth)) {
    out.error = "peer failed";
    return;
  }
  // Room for 200 x 10 ids, 16,000 bytes. The copy stops at the shorter of the two buffers, and any
  // ids not supplied stay 0.
  out.truth.resize(kQueries * kTopK);
  std::memcpy(out.truth.data(), PyBytes_AsString(truth),
              std::min(out.truth.size() * sizeof(int64_t), static_cast<size_t>(PyBytes_Size(truth))));
  out.peer = {py_float(peer, "PEER_P50"), py_float(peer, "PEER_P99"), py_float(peer, "PEER_RECALL")};
}

// Built once, by whichever benchmark asks first, and kept until the process ends. A failure is
// kept as well, so the other benchmark reports it without a second attempt.
const Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    build(*out);
    return out;
  }();
  return *s;
}

// Takes the element at the rounded-down position, without interpolation: for 200 times, 0.5 gives
// index 99 and 0.99 gives index 197. The input must not be empty, because size() - 1 would wrap.
// The vector is passed by value so that the caller's order survives the sort.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// One pass over the queries: each query's seconds and its hit anchors.
bool run_queries(const Setup& s, std::vector<double>& times, std::vector<std::vector<uint64_t>>& found,
                 std::string& error) {
  times.clear();
  found.clear();
  for (size_t i = 0; i < kQueries; ++i) {
    const auto row = s.queries.begin() + static_cast<std::ptrdiff_t>(i * kDim);
    // Copied before the clock starts, so that the copy is not part of the latency.
    std::vector<float> q(row, row + kDim);
    const auto start = std::chrono::steady_clock::now();
    auto batches = Filter::iter(Filter::vector("e", std::move(q), kTopK), *s.ds, kTopK,
                                std::set<std::string, std::less<>>{}, kProbe, std::nullopt, RerankMode::Inherit);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!batches) {
      error = batches.error().display();
      return false;
    }
    std::vector<uint64_t> hits;
    for (const Batch& b : *batches) hits.insert(hits.end(), b.anchors.begin(), b.anchors.end());
    found.push_back(std::move(hits));
  }
  return true;
}

void report(benchmark::State& state, const Stats& stats) {
  state.counters["recall@10"] = stats.recall;
  state.counters["p50_ms"] = stats.p50 * 1e3;
  state.counters["p99_ms"] = stats.p99 * 1e3;
}

void BM_IterVector_Ours(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // Placed after setup(), so the single-thread limit binds the queries and not the building of the
  // data.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  Stats stats;
  for (auto _ : state) {
    std::vector<double> times;
    std::vector<std::vector<uint64_t>> found;
    std::string error;
    // run_queries clears both vectors on entry, so the first call is the warm-up and the second
    // supplies the figures. If the first fails, the second is skipped and its error is kept.
    if (!run_queries(s, times, found, error) || !run_queries(s, times, found, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    double hit = 0;
    for (size_t i = 0; i < kQueries; ++i) {
      std::unordered_set<int64_t> exact(s.truth.begin() + static_cast<std::ptrdiff_t>(i * kTopK),
                                        s.truth.begin() + static_cast<std::ptrdiff_t>((i + 1) * kTopK));
      for (uint64_t a : found[i]) hit += exact.contains(static_cast<int64_t>(a)) ? 1 : 0;
    }
    // Recall is the hits over all queries divided by 200 x 10: 1,900 hits give 0.95.
    stats = {quantile(times, 0.5), quantile(times, 0.99), hit / static_cast<double>(kQueries * kTopK)};
    // Reports the median of one query, not the length of the whole pass.
    state.SetIterationTime(stats.p50);
  }
  report(state, stats);
  // Negative when our recall is below the peer's.
  state.counters["recall_gap"] = stats.recall - s.peer.recall;
}

void BM_IterVector_Peer(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty() || s.peer.p50 <= 0) {
    state.SkipWithError(s.error.empty() ? "peer failed" : s.error.c_str());
    return;
  }
  // Nothing is searched here; the median that the script measured during setup is handed on.
  for (auto _ : state) state.SetIterationTime(s.peer.p50);
  report(state, s.peer);
}

// One iteration is fixed because each runs all queries twice, and the library would otherwise
// repeat it until enough of the tiny manual time had added up.
BENCHMARK(BM_IterVector_Ours)
    ->Name("iter_vector_1m_ivf1024_nprobe32/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_IterVector_Peer)
    ->Name("iter_vector_1m_ivf1024_nprobe32/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace
