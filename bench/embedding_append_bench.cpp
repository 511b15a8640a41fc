// The embedding field path of the cold append (append::append_embedding_field,
// the per-field step append_many runs), on the same data as its peers:
//   append_100k_x_512_lsh20: one append of 100,000 × 512 f32 vectors to an
//     LSH-cosine 20-bit field of a fresh dataset on a local-directory store
//     in /dev/shm, against the physical limit of the bytes it wrote: a memcpy
//     of them, `b3sum --num-threads 4` over them (whole process) and plain
//     open/write/close of the same files under the same paths.
//   ivf_assign_100k_x_512_k4096: the assignment pass (checks and cell of
//     every vector) to 4,096 IVF centroids against FAISS IndexIVFFlat.add
//     (python3-faiss) with the same centroids, 4 threads on both sides; the
//     peer times add() itself, inside Python.
// KELVORA_BENCH_EMBED_N overrides the vector count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/embedding/append.h"
#include "dataset/view.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "ratio_main.h"
#include "store_peer.h"
#include "vector_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvora;

constexpr uint32_t kDim = 512;
constexpr uint32_t kCentroids = 4096;
// Applies to the assignment benchmarks only. The append's Runtime and the b3sum command spell out
// their own 4, so a change of thread count has to touch those as well.
constexpr int kThreads = 4;
constexpr std::array<uint8_t, 16> kNonce = {4, 3, 2, 1};

size_t vector_count() {
  const char* n = std::getenv("KELVORA_BENCH_EMBED_N");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 100000;
}

// Wall time of one call. The result of f is discarded, so callers pass success or failure out
// through captured variables.
template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same vectors in the forms the benchmarks need: flat rows written to files for the Python
// peer, and Samples for our side. Entry j of the samples and of the anchors belongs to row j.
struct Data {
  std::vector<float> vectors;
  std::vector<float> centroids;
  std::vector<Sample> lsh_samples, ivf_samples;
  std::vector<uint64_t> anchors;
  fs::path dir;
  std::string vectors_file, centroids_file;
};

// Clustered data: a random unit centroid plus noise per vector.
const Data& data() {
  // The object is never deleted, so the exit handler registered below can still read its directory
  // path.
  static Data* d = [] {
    auto* out = new Data;
    const size_t n = vector_count();
    // The fixed seed makes the vectors and centroids repeat from run to run.
    std::mt19937 rng(43);
    std::normal_distribution<float> g;
    out->centroids = bench::unit_rows(rng, g, kCentroids, kDim);
    out->vectors = bench::clustered_rows(rng, g, out->centroids, n, kDim, 0.03F, false);
    for (size_t j = 0; j < n; ++j) {
      // Row j covers the floats from j * 512 up to (j + 1) * 512, so row 2 is 1,024 to 1,535.
      std::vector<float> v(out->vectors.begin() + static_cast<std::ptrdiff_t>(j * kDim),
                           out->vectors.begin() + static_cast<std::ptrdiff_t>((j + 1) * kDim));
      Sample a;
      a.fields.emplace("e", SampleValue::Embedding{"kelvora.lsh-cosine", v});
      out->lsh_samples.push_back(std::move(a));
      Sample b;
      // The LSH sample above took a copy, so the row can be moved here. Swapping the two would
      // leave the other sample with an emptied vector.
      b.fields.emplace("e", SampleValue::Embedding{"kelvora.ivf-cosine", std::move(v)});
      out->ivf_samples.push_back(std::move(b));
      // Anchors rise by 1,000 per vector and so never repeat: vector 3 gets the base value plus
      // 3,000.
      out->anchors.push_back(1700000000000000000ULL + 1000 * j);
    }
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps the files of two simultaneous runs apart.
    out->dir = base / ("kelvora-embedding-bench-" + std::to_string(::getpid()));
    fs::create_directories(out->dir);
    out->vectors_file = (out->dir / "vectors.f32").string();
    out->centroids_file = (out->dir / "centroids.f32").string();
    bench::write_f32(out->vectors_file, out->vectors);
    bench::write_f32(out->centroids_file, out->centroids);
    // atexit accepts a plain function pointer, so the lambda captures nothing and fetches the
    // directory through data(), which is fully initialised by the time it runs.
    std::atexit([] { fs::remove_all(data().dir); });
    return out;
  }();
  return *d;
}

// --- Append against the physical limit ------------------------------------------

// The objects the last append wrote.
bench::WrittenFiles& last_written() {
  // Hands the file paths and contents from our append to the peer, which has nothing to write
  // until our side has run.
  static bench::WrittenFiles w;
  return w;
}

void BM_Append_Ours(benchmark::State& state) {
  // Each iteration appends to a new dataset in a new store, so no run sees partitions left by an
  // earlier one. Only the append call is timed; creating the store, listing its files and deleting
  // it are left out.
  const Data& d = data();
  size_t run = 0;
  for (auto _ : state) {
    const fs::path root = d.dir / ("store-" + std::to_string(run++));
    fs::create_directories(root);
    ConnectorHandle store = FsConnector::open_root(root.string()).value();
    Schema schema;
    FieldKind::Embedding e;
    e.dim = kDim;
    e.algorithm = "kelvora.lsh-cosine";
    e.lsh_bits = 20;
    (void)schema.add_field({"e", true, e});
    auto ds = Dataset::create("main", schema, store, kNonce, Publisher::core_package()).value();
    // Taken after the dataset is created, so the files that creation wrote are not counted as
    // output of the append.
    const std::set<std::string> before = bench::files_under(root);
    // decl below points into this view's schema, so the shared pointer has to be held for as long
    // as decl is used.
    const std::shared_ptr<const DatasetView> decl_pin = ds->view();
    const auto* decl = decl_pin->schema.field("e")->kind.get<FieldKind::Embedding>();
    // Copied by value, because the view returned by this second call is released at the end of the
    // statement.
    const FieldTrack track = ds->view()->field_tracks.at("e");
    Runtime runtime(4);
    DrainGuard guard(store, "append");
    const append::EmbeddingFieldJob job{"e", *decl, track, d.lsh_samples, d.anchors};
    bool ok = true;
    const double s = seconds_of(
        [&] { ok = runtime.block_on([&] { return append::append_embedding_field(*ds, guard, job); }).has_value(); });
    if (!ok) {
      state.SkipWithError("append failed");
      return;
    }
    state.SetIterationTime(s);

    // The contents are read into memory here, so this must happen before the store is removed.
    bench::WrittenFiles w = bench::files_added(root, before);
    state.counters["objects"] = static_cast<double>(w.files.size());
    state.counters["MB"] = static_cast<double>(w.bytes) / 1e6;
    last_written() = std::move(w);
    // Frees the space before the next iteration; in /dev/shm these files occupy memory.
    fs::remove_all(root);
  }
}

void BM_Append_Peer(benchmark::State& state) {
  const Data& d = data();
  const bench::WrittenFiles& w = last_written();
  if (w.files.empty()) {
    state.SkipWithError("our run wrote nothing");
    return;
  }
  // All files joined end to end, so that the copy and the hash each run over one contiguous block.
  std::vector<char> all;
  all.reserve(w.bytes);
  for (const auto& f : w.files) all.insert(all.end(), f.second.begin(), f.second.end());
  const std::string joined = (d.dir / "written.bin").string();
  {
    std::ofstream f(joined, std::ios::binary);
    f.write(all.data(), static_cast<std::streamsize>(all.size()));
  }
  size_t run = 0;
  double copy_s = 0, hash_s = 0, write_s = 0;
  for (auto _ : state) {
    // Constructing the vector zero-fills it, so its memory has already been touched and the timed
    // memcpy does not pay for first-use page faults.
    std::vector<char> target(all.size());
    const double c = seconds_of([&] { std::memcpy(target.data(), all.data(), all.size()); });
    // Makes the copy observable, so the compiler cannot drop it.
    benchmark::DoNotOptimize(target.data());
    const std::string cmd = "b3sum --num-threads 4 --no-names '" + joined + "' > /dev/null";
    // Covers the shell and the start of b3sum as well as the hashing.
    const double h = seconds_of([&] {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("b3sum failed");
    });
    const fs::path root = d.dir / ("plain-" + std::to_string(run++));
    const double wr = seconds_of([&] {
      // Remembers the parent directories already created, so files sharing one cost a single
      // create_directories call.
      std::set<fs::path> made;
      for (const auto& [rel, bytes] : w.files) {
        const fs::path p = root / rel;
        if (made.insert(p.parent_path()).second) fs::create_directories(p.parent_path());
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // A short write is treated as a failure, since the peer must write the same bytes as our
        // append.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
          state.SkipWithError("plain write failed");
        }
        if (fd >= 0) ::close(fd);
      }
    });
    fs::remove_all(root);
    copy_s += c;
    hash_s += h;
    write_s += wr;
    // The limit is the sum of the three steps done one after another: 0.02 s of copying, 0.05 s of
    // hashing and 0.13 s of writing would report 0.20 s.
    state.SetIterationTime(c + h + wr);
  }
  // The printed figures are averages over the iterations, while the library receives the sum for
  // each one.
  const double n = static_cast<double>(state.iterations());
  std::printf(
      "physical limit per run: memcpy %.3f s, b3sum --num-threads 4 %.3f s, plain writes %.3f s of %zu files, "
      "%.1f MB\n",
      copy_s / n, hash_s / n, write_s / n, w.files.size(), static_cast<double>(w.bytes) / 1e6);
  fs::remove(joined);
}

// --- Assignment against FAISS ------------------------------------------------------

void BM_IvfAssign_Ours(benchmark::State& state) {
  const Data& d = data();
  IvfCosineParams params{1, kCentroids, d.centroids};
  // The bits value of 12 goes with kCentroids, as 2^12 is 4,096; change the two together.
  const SpatialIndex index{.algorithm = "kelvora.ivf-cosine",
                           .metric = "cosine",
                           .dim = kDim,
                           .bits = 12,
                           .params = params,
                           .embedding_spec_id = std::nullopt,
                           .parents = {}};
  // Built before timing starts, because the peer also times only its add() call and not the
  // preparation of its index.
  const SpatialKeyAssigner assigner = spatial_index::build_assigner(index).value();
  // Caps TBB for the whole process while this object lives, so it has to stay in scope across the
  // loop.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  for (auto _ : state) {
    bool ok = true;
    const double s = seconds_of([&] {
      // The result is local to the lambda, so releasing it is part of the measured time. Only the
      // success flag is passed out.
      auto r = append::hash_vectors_parallel(d.ivf_samples, "e", kDim, "kelvora.ivf-cosine", assigner, d.anchors);
      ok = r.has_value();
      benchmark::DoNotOptimize(r);
    });
    if (!ok) {
      state.SkipWithError("assignment failed");
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_IvfAssign_Peer(benchmark::State& state) {
  const Data& d = data();
  const fs::path script = bench::peer_script(__FILE__, "embedding_faiss_peer.py");
  // The arguments are positional: vectors file, centroids file, vector count, dimension, centroid
  // count, threads. A new order here needs the same change in the script.
  const std::string args = "'" + d.vectors_file + "' '" + d.centroids_file + "' " +
                           std::to_string(d.ivf_samples.size()) + " " + std::to_string(kDim) + " " +
                           std::to_string(kCentroids) + " " + std::to_string(kThreads);
  for (auto _ : state) {
    // A negative value signals failure; otherwise it is the time measured inside Python, without
    // interpreter start-up or file loading.
    const double seconds = bench::run_python_peer(script, args, kThreads);
    if (seconds < 0) {
      state.SkipWithError("FAISS peer failed (is python3-faiss installed?)");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

}  // namespace

// Our append runs first: the peer writes the bytes our last run wrote.
BENCHMARK(BM_Append_Ours)
    ->Name("append_100k_x_512_lsh20_file_tmpfs/kelvora")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// Manual time makes the library use the sum passed to SetIterationTime, which leaves out directory
// cleanup and buffer allocation.
BENCHMARK(BM_Append_Peer)
    ->Name("append_100k_x_512_lsh20_file_tmpfs/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IvfAssign_Ours)
    ->Name("ivf_assign_100k_x_512_k4096/kelvora")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The iteration count is fixed at three, as on our side, so the library does not launch further
// Python processes to calibrate itself.
BENCHMARK(BM_IvfAssign_Peer)
    ->Name("ivf_assign_100k_x_512_k4096/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
