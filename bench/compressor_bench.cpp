// Vector compressors and k-means against FAISS (Debian's python3-faiss),
// the same data on both sides, one thread each unless
// KELVORA_BENCH_THREADS says otherwise:
//   pq_scan: top-10 by PQ ADC scores of 1,000,000 codes (dim 768, m 96,
//     k 256) for 100 queries, table preparation included, against
//     IndexPQ(768, 96, 8, inner product).search; both sides train their own
//     codebooks on the first 20,000 vectors. Prints recall@10 of both
//     against the exact inner-product top 10.
//   rabitq1_scan: the same queries over 1-bit RaBitQ codes with correction
//     factors against IndexScalarQuantizer QT_8bit.search.
//   kmeans: 100,000 × 768 into 1,024 cells, 10 iterations, against
//     faiss.Kmeans(spherical=True).train.
// The peer runs in bench/compressor_faiss_peer.py and reports the seconds of
// its FAISS call alone. KELVORA_BENCH_COMPRESSOR_N, _NQ and
// KELVORA_BENCH_KMEANS_N override the sizes.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/vector/kmeans.h"
#include "protocol/vector/pq.h"
#include "protocol/vector/rabitq.h"
#include "protocol/vector/vector_compressor.h"
#include "vector_peer.h"

namespace {

using kelvora::VectorCompressor;

// Both sides are built for this width, and kM has to divide it evenly: 768 / 96 leaves 8
// dimensions per PQ subspace.
constexpr uint32_t kDim = 768;
constexpr uint32_t kM = 96;
// With 256 centroids a centroid index runs from 0 to 255 and fits one byte, which is why pq_setup
// gives kM as the code length in bytes.
constexpr uint32_t kK = 256;
constexpr size_t kTopK = 10;
constexpr size_t kTrain = 20000;
// PQ training iterations on both sides (FAISS's default for its codebooks).
constexpr uint32_t kPqIterations = 25;
constexpr uint32_t kCells = 1024;
constexpr uint32_t kKmeansIterations = 10;
constexpr size_t kClusters = 1000;

// An unset variable gives the fallback. A set one is parsed as decimal, and text without leading
// digits parses as 0, not as the fallback.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}
size_t vector_count() { return env_size("KELVORA_BENCH_COMPRESSOR_N", 1000000); }
size_t query_count() { return env_size("KELVORA_BENCH_COMPRESSOR_NQ", 100); }
// Capped at vector_count because k-means samples a prefix of the same rows; the span built in
// BM_Kmeans_Ours would otherwise run past them.
size_t kmeans_count() { return std::min(vector_count(), env_size("KELVORA_BENCH_KMEANS_N", 100000)); }
int threads() { return static_cast<int>(env_size("KELVORA_BENCH_THREADS", 1)); }
// Setup work (encoding a million vectors) runs on this many threads.
constexpr int kSetupThreads = 3;

// Advances the caller's state by a fixed odd step and returns a mixed copy of it. The sequence
// therefore depends on the starting state alone, which keeps the data the same from run to run.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}
// The shift keeps the top 24 bits, which a float holds exactly. Scaling by 2^-24 gives [0, 1), and
// the rest maps that to [-1, 1): for example 0x800000 becomes 0.5 and then 0.0.
float uniform(uint64_t& s) { return static_cast<float>(splitmix(s) >> 40) * 0x1p-24f * 2.0f - 1.0f; }

// Scales kDim floats in place to length 1. The vector must not be all zeros, since the division by
// its length would then yield NaN.
void normalise(float* v) {
  float s = 0.0f;
  for (uint32_t t = 0; t < kDim; ++t) s += v[t] * v[t];
  const float n = std::sqrt(s);
  for (uint32_t t = 0; t < kDim; ++t) v[t] /= n;
}

// Unit vectors around kClusters unit centres (noise about 0.8 of the
// centre's length), so neighbours are clear but PQ has to tell them apart.
void fill_rows(std::vector<float>& out, size_t n, uint64_t stream, const std::vector<float>& centres) {
  out.resize(n * kDim);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      // Each row starts from its own state, made of the stream in the high half and the row index
      // in the low half. The rows thus come out the same however TBB splits the range, and streams
      // 1 and 2 share no starting state while n stays below 2^32.
      uint64_t s = stream * 0x100000000u + i;
      const float* c = centres.data() + (splitmix(s) % kClusters) * kDim;
      float* v = out.data() + i * kDim;
      // Noise uniform in ±0.05 has a root mean square of 0.05 / √3, about 0.029, per dimension.
      // Over 768 dimensions that is 0.029 × 27.7, or about 0.8 in length.
      for (uint32_t t = 0; t < kDim; ++t) v[t] = c[t] + 0.05f * uniform(s);
      normalise(v);
    }
  });
}

// The spans in rows point into vectors, so vectors must not be resized or moved once rows is
// filled. truth stays empty when the exact search fails, and recall then reports -1.
struct Data {
  std::vector<float> vectors, queries;
  std::vector<std::span<const float>> rows;
  std::filesystem::path dir;
  std::string vectors_file, queries_file;
  std::vector<int64_t> truth;  // exact top 10 per query
};

double run_peer(const std::string& args) {
  return kelvora::bench::run_python_peer(kelvora::bench::peer_script(__FILE__, "compressor_faiss_peer.py"), args,
                                         threads());
}

// Reads count 64-bit ids in native byte order. The ids are preset to -1, so whatever a short or
// unopened file does not supply stays -1, which is no valid row index.
std::vector<int64_t> read_ids(const std::string& path, size_t count) {
  std::vector<int64_t> ids(count, -1);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(count * 8));
  return ids;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

const Data& data() {
  // Built once, on the first call, and never deleted. The exit handler below relies on this: it
  // calls data() again while the process shuts down and still needs dir.
  static Data* d = [] {
    auto* out = new Data;
    // The arena caps the parallel_for calls inside fill_rows at kSetupThreads, independently of
    // the thread count used for the measured runs.
    tbb::task_arena(kSetupThreads).execute([&] {
      std::vector<float> centres(kClusters * kDim);
      // The centres are drawn one after another from one fixed state and must be complete before
      // fill_rows reads them. Vectors and queries share them, so a query has neighbours in its own
      // cluster.
      uint64_t s = 42;
      for (auto& x : centres) x = uniform(s);
      for (size_t c = 0; c < kClusters; ++c) normalise(centres.data() + c * kDim);
      fill_rows(out->vectors, vector_count(), 1, centres);
      fill_rows(out->queries, query_count(), 2, centres);
    });
    // Taken only after fill_rows has given vectors its final size; a later resize could leave
    // these spans dangling.
    for (size_t i = 0; i < vector_count(); ++i) out->rows.emplace_back(out->vectors.data() + i * kDim, kDim);
    // The process id keeps two benchmark runs on one machine from writing to the same files.
    out->dir = std::filesystem::temp_directory_path() / ("kelvora-compressor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out->dir);
    out->vectors_file = (out->dir / "vectors.f32").string();
    out->queries_file = (out->dir / "queries.f32").string();
    // Both files have to be on disk before the first peer call, which is handed their paths.
    kelvora::bench::write_f32(out->vectors_file, out->vectors);
    kelvora::bench::write_f32(out->queries_file, out->queries);
    std::atexit([] { std::filesystem::remove_all(data().dir); });
    const std::string truth_file = (out->dir / "truth.i64").string();
    const std::string args = "gt " + q(out->vectors_file) + " " + q(out->queries_file) + " " +
                             std::to_string(vector_count()) + " " + std::to_string(query_count()) + " " +
                             std::to_string(kDim) + " " + std::to_string(kTopK) + " " + q(truth_file);
    // A negative result means the peer failed. The benchmarks can still run then, only without a
    // recall figure.
    if (run_peer(args) >= 0) out->truth = read_ids(truth_file, query_count() * kTopK);
    return out;
  }();
  return *d;
}

// Share of the exact top ids that were found, ignoring their order within a query. With 100
// queries truth holds 1,000 ids, so 873 matches give 0.873. Returns -1 when there is no truth or
// the sizes differ.
double recall(const std::vector<int64_t>& ids) {
  const auto& truth = data().truth;
  if (truth.empty() || ids.size() != truth.size()) return -1;
  size_t hit = 0;
  for (size_t qi = 0; qi < query_count(); ++qi) {
    for (size_t a = 0; a < kTopK; ++a) {
      for (size_t b = 0; b < kTopK; ++b) hit += ids[qi * kTopK + a] == truth[qi * kTopK + b];
    }
  }
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

// The kTopK highest scores, higher first, ties to the lower index.
void top_k(const std::vector<float>& scores, int64_t* out) {
  std::pair<float, int64_t> best[kTopK];
  size_t held = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    const float s = scores[i];
    // Once ten are held, a score has to beat the lowest strictly. An equal score with a higher
    // index is dropped here, which is half of the tie rule.
    if (held == kTopK && !(s > best[kTopK - 1].first)) continue;
    // Takes a new slot while there is room, otherwise reuses the last one and so evicts the lowest
    // score. Given 0.9 and 0.5, a score of 0.7 starts at slot 2, shifts 0.5 down and lands in slot
    // 1. The strict comparison stops behind equal scores, keeping the lower index first.
    size_t at = held < kTopK ? held++ : kTopK - 1;
    while (at > 0 && s > best[at - 1].first) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = {s, static_cast<int64_t>(i)};
  }
  // With fewer than kTopK scores the remaining slots become -1, so the caller gets a full row
  // either way.
  for (size_t k = 0; k < kTopK; ++k) out[k] = k < held ? best[k].second : -1;
}

template <class F>
double seconds_of(F&& f) {
  // The steady clock cannot jump when the system time is adjusted, so the difference is a true
  // duration.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Scores every code of `codes` for each query and keeps the top 10.
std::vector<int64_t> search(const VectorCompressor& vc, const std::vector<uint8_t>& codes) {
  const auto& d = data();
  // Query qi owns the kTopK entries from qi * kTopK on, the layout that truth and the peer's id
  // files are read with, so recall can compare them position by position.
  std::vector<int64_t> ids(query_count() * kTopK);
  // One slot per code, allocated once and overwritten for each query.
  std::vector<float> scores(vector_count());
  for (size_t qi = 0; qi < query_count(); ++qi) {
    // Prepared inside the loop so that its cost falls within the time run_ours measures around
    // search.
    const auto prepared = vc.prepare_query(std::span<const float>(d.queries.data() + qi * kDim, kDim)).value();
    // A failed scoring ends the process, because a timing over partly scored queries would mean
    // nothing.
    if (!vc.adc_score_many(prepared, codes, scores)) std::abort();
    top_k(scores, ids.data() + qi * kTopK);
  }
  return ids;
}

// Built once per algorithm and then kept. vc and codes stay as the setup made them, while run_ours
// overwrites ids on each iteration.
struct Compressed {
  VectorCompressor vc;
  std::vector<uint8_t> codes;
  std::vector<int64_t> ids;  // our top 10 per query, after the run
};

// PQ codebooks trained per subspace on the first kTrain vectors (state of
// subspace j: the zero seed with its lowest byte j), then every vector coded.
Compressed& pq_setup() {
  static Compressed* c = [] {
    const auto& d = data();
    auto* out = new Compressed;
    const uint32_t dsub = kDim / kM;
    // The same bound is passed to the peer in BM_Pq_Peer, so both sides train on equally many
    // vectors even when the vector count is set below kTrain.
    const size_t train = std::min(kTrain, vector_count());
    kelvora::PqParams params{.version = 1, .m = kM, .k = kK, .codebooks = {}, .training_seed = {}};
    tbb::task_arena(kSetupThreads).execute([&] {
      for (uint32_t j = 0; j < kM; ++j) {
        std::vector<std::span<const float>> sub;
        // Views the slice of row i that belongs to subspace j without copying it: with dsub 8,
        // subspace 2 covers floats 16 to 23.
        for (size_t i = 0; i < train; ++i) sub.emplace_back(d.rows[i].data() + j * dsub, dsub);
        const auto books = kelvora::vector_compressor::train_kmeans(sub, dsub, kK, kPqIterations, j).value();
        // Appended in order of j, so the codebooks lie in subspace order. Running this loop in
        // parallel would break that order.
        params.codebooks.insert(params.codebooks.end(), books.begin(), books.end());
      }
      out->vc = VectorCompressor{std::string(kelvora::kPqCosineAlgorithm), "cosine", kDim, kM, true, params};
      // The encoder is created from out->vc, so the compressor with its finished codebooks has to
      // be assigned first.
      out->codes = kelvora::pq::Encoder::create(out->vc).value().encode_many(d.rows).value();
    });
    return out;
  }();
  return *c;
}

Compressed& rabitq_setup() {
  static Compressed* c = [] {
    const auto& d = data();
    auto* out = new Compressed;
    // Nothing is trained here. The same params must serve the code length, the compressor and
    // encode_many, or the codes would not match what vc describes.
    kelvora::RabitqParams params{.version = 1, .rotation_seed = {}, .bits_per_dim = 1, .with_correction_factors = true};
    out->vc = VectorCompressor{std::string(kelvora::kRabitqCosineAlgorithm), "cosine", kDim,
                               *kelvora::vector_compressor::rabitq_code_length(kDim, params), true, params};
    tbb::task_arena(kSetupThreads).execute(
        [&] { out->codes = kelvora::rabitq::encode_many(kDim, params, d.rows).value(); });
    return out;
  }();
  return *c;
}

void run_ours(benchmark::State& state, Compressed& c) {
  for (auto _ : state) {
    double s = 0;
    // The clock runs inside the arena, so entering it is not counted, and the search is limited to
    // the configured number of threads.
    tbb::task_arena(threads()).execute([&] { s = seconds_of([&] { c.ids = search(c.vc, c.codes); }); });
    state.SetIterationTime(s);
  }
  // Computed after the loop, outside the reported time, from the ids of the last iteration.
  const double r = recall(c.ids);
  state.counters["recall@10"] = r;
  std::printf("%s recall@10: %.4f\n", c.vc.algorithm.c_str(), r);
}

// args must name ids_file as the peer's output, since recall is read back from that path. The
// reported time is what the peer returns, so starting Python and loading the files do not count.
void run_peer_search(benchmark::State& state, const std::string& args, const std::string& ids_file,
                     const char* label) {
  for (auto _ : state) {
    const double s = run_peer(args);
    if (s < 0) {
      state.SkipWithError("FAISS peer failed (is python3-faiss installed?)");
      // Returning here leaves the benchmark loop, as required after SkipWithError, and avoids
      // reading an id file that may not have been written.
      return;
    }
    state.SetIterationTime(s);
  }
  const double r = recall(read_ids(ids_file, query_count() * kTopK));
  state.counters["recall@10"] = r;
  std::printf("FAISS %s recall@10: %.4f\n", label, r);
}

// pq_setup is evaluated as an argument, so training and encoding are finished before the measured
// loop starts.
void BM_Pq_Ours(benchmark::State& state) { run_ours(state, pq_setup()); }

void BM_Pq_Peer(benchmark::State& state) {
  const auto& d = data();
  const std::string ids = (d.dir / "faiss_pq.i64").string();
  // The values carry no names, so their order is all that tells the peer which is which. A change
  // here needs the same change in the script.
  const std::string args = "pq " + q(d.vectors_file) + " " + q(d.queries_file) + " " + std::to_string(vector_count()) +
                           " " + std::to_string(query_count()) + " " + std::to_string(kDim) + " " + std::to_string(kM) +
                           " " + std::to_string(std::min(kTrain, vector_count())) + " " + std::to_string(threads()) +
                           " " + std::to_string(kTopK) + " " + q(ids);
  run_peer_search(state, args, ids, "IndexPQ");
}

void BM_Rabitq_Ours(benchmark::State& state) { run_ours(state, rabitq_setup()); }

void BM_Rabitq_Peer(benchmark::State& state) {
  const auto& d = data();
  const std::string ids = (d.dir / "faiss_sq8.i64").string();
  // Unlike the PQ call, this one passes neither a subspace count nor a training size.
  const std::string args = "sq8 " + q(d.vectors_file) + " " + q(d.queries_file) + " " +
                           std::to_string(vector_count()) + " " + std::to_string(query_count()) + " " +
                           std::to_string(kDim) + " " + std::to_string(threads()) + " " + std::to_string(kTopK) + " " +
                           q(ids);
  run_peer_search(state, args, ids, "IndexScalarQuantizer QT_8bit");
}

void BM_Kmeans_Ours(benchmark::State& state) {
  const auto& d = data();
  // A view of the first kmeans_count rows; nothing is copied, and the cap in kmeans_count keeps it
  // within rows.
  const std::span<const std::span<const float>> sample(d.rows.data(), kmeans_count());
  for (auto _ : state) {
    double s = 0;
    tbb::task_arena(threads()).execute([&] {
      s = seconds_of([&] {
        // The centroids are not used further, so this keeps the compiler from discarding the work.
        // The fixed seed makes repeated runs train alike.
        benchmark::DoNotOptimize(
            kelvora::vector_compressor::train_kmeans(sample, kDim, kCells, kKmeansIterations, 1234).value());
      });
    });
    state.SetIterationTime(s);
  }
}

void BM_Kmeans_Peer(benchmark::State& state) {
  const auto& d = data();
  // Passes kmeans_count rather than the full vector count, to match the sample in BM_Kmeans_Ours.
  // There is no id file because only time is compared here.
  const std::string args = "kmeans " + q(d.vectors_file) + " " + std::to_string(kmeans_count()) + " " +
                           std::to_string(kDim) + " " + std::to_string(kCells) + " " +
                           std::to_string(kKmeansIterations) + " " + std::to_string(threads());
  for (auto _ : state) {
    const double s = run_peer(args);
    if (s < 0) {
      state.SkipWithError("FAISS peer failed (is python3-faiss installed?)");
      return;
    }
    state.SetIterationTime(s);
  }
}

}  // namespace

// Targets: pq_scan at least 0.5x with recall@10 within 3 points of FAISS;
// rabitq1_scan at least 1x; kmeans at least 0.33x (at most 3x the time).
BENCHMARK(BM_Pq_Ours)
    ->Name("pq_scan_1m_x_768_m96_k256_100q/kelvora")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
// Manual time makes the library report what SetIterationTime received. The single iteration stops
// it from repeating a run that already takes long. The sizes in the name are fixed text and do not
// follow the environment overrides.
BENCHMARK(BM_Pq_Peer)
    ->Name("pq_scan_1m_x_768_m96_k256_100q/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Rabitq_Ours)
    ->Name("rabitq1_scan_1m_x_768_100q/kelvora")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Rabitq_Peer)
    ->Name("rabitq1_scan_1m_x_768_100q/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Kmeans_Ours)
    ->Name("kmeans_100k_x_768_k1024_10it/kelvora")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Kmeans_Peer)
    ->Name("kmeans_100k_x_768_k1024_10it/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
