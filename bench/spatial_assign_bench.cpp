// Spatial key assignment against FAISS (Debian's python3-faiss), one thread
// on both sides, same data:
//   ivf_assign: 200,000 × 768 vectors to their best of 4,096 unit centroids
//     (our IVF assigner) against IndexFlatIP.search(x, 1) loaded with the same
//     centroids; prints the argmax agreement.
//   lsh_assign: cosine LSH keys of 20 bits for the same vectors against
//     IndexLSH(768, 20).add(x).
// The peer runs in bench/spatial_faiss_peer.py and reports the seconds of
// its FAISS call alone. KELVORA_BENCH_SPATIAL_N overrides the vector count.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/lsh_cosine.h"
#include "vector_peer.h"

namespace {

constexpr uint32_t kDim = 768;
constexpr uint32_t kCentroids = 4096;
constexpr uint32_t kLshBits = 20;
constexpr int kThreads = 1;

size_t vector_count() {
  const char* n = std::getenv("KELVORA_BENCH_SPATIAL_N");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 200000;
}

struct Data {
  std::vector<float> centroids;  // unit rows
  std::vector<float> vectors;
  std::vector<std::span<const float>> rows;
  std::filesystem::path dir;
  std::string centroids_file, vectors_file;
};

// Clustered data: each vector is a random centroid plus noise of about the
// centroid's length, so the best centroid is clear but not trivial.
const Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    const size_t n = vector_count();
    std::mt19937 rng(2024);
    std::normal_distribution<float> g;
    out->centroids = kelvora::bench::unit_rows(rng, g, kCentroids, kDim);
    out->vectors = kelvora::bench::clustered_rows(rng, g, out->centroids, n, kDim, 0.03f, false);
    for (size_t j = 0; j < n; ++j) out->rows.emplace_back(out->vectors.data() + j * kDim, kDim);

    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    out->dir = base / ("kelvora-spatial-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out->dir);
    out->centroids_file = (out->dir / "centroids.f32").string();
    out->vectors_file = (out->dir / "vectors.f32").string();
    kelvora::bench::write_f32(out->centroids_file, out->centroids);
    kelvora::bench::write_f32(out->vectors_file, out->vectors);
    std::atexit([] { std::filesystem::remove_all(data().dir); });
    return out;
  }();
  return *d;
}

// Runs the peer; returns its reported seconds, or a negative value.
double run_peer(const std::string& args) {
  return kelvora::bench::run_python_peer(kelvora::bench::peer_script(__FILE__, "spatial_faiss_peer.py"), args,
                                         kThreads);
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint32_t>& our_ivf_ids() {
  static std::vector<uint32_t> ids;
  return ids;
}

void BM_IvfAssign_Ours(benchmark::State& state) {
  const auto& d = data();
  const auto assigner =
      kelvora::IvfCosineAssigner::create(kDim, 12, kelvora::IvfCosineParams{1, kCentroids, d.centroids}).value();
  for (auto _ : state) {
    const double s = seconds_of([&] { our_ivf_ids() = assigner.best_centroids(d.rows).value(); });
    state.SetIterationTime(s);
  }
  state.counters["vectors"] = static_cast<double>(d.rows.size());
}

void BM_IvfAssign_Peer(benchmark::State& state) {
  const auto& d = data();
  const std::string ids_file = (d.dir / "faiss_ids.i64").string();
  const std::string args = "ivf '" + d.vectors_file + "' '" + d.centroids_file + "' " + std::to_string(d.rows.size()) +
                           " " + std::to_string(kDim) + " " + std::to_string(kCentroids) + " " +
                           std::to_string(kThreads) + " '" + ids_file + "'";
  for (auto _ : state) {
    const double s = run_peer(args);
    if (s < 0) {
      state.SkipWithError("FAISS peer failed (is python3-faiss installed?)");
      return;
    }
    state.SetIterationTime(s);
  }
  std::vector<int64_t> faiss_ids(d.rows.size());
  std::ifstream f(ids_file, std::ios::binary);
  f.read(reinterpret_cast<char*>(faiss_ids.data()), static_cast<std::streamsize>(faiss_ids.size() * 8));
  const auto& ours = our_ivf_ids();
  size_t agree = 0;
  for (size_t j = 0; j < ours.size() && j < faiss_ids.size(); ++j) agree += faiss_ids[j] == ours[j];
  const double agreement = ours.empty() ? 0.0 : static_cast<double>(agree) / static_cast<double>(ours.size());
  state.counters["argmax_agreement"] = agreement;
  std::printf("ivf argmax agreement with FAISS: %zu of %zu (%.5f%%)\n", agree, ours.size(), 100.0 * agreement);
}

void BM_LshAssign_Ours(benchmark::State& state) {
  const auto& d = data();
  const auto assigner =
      kelvora::LshCosineAssigner::create(kDim, kLshBits, kelvora::LshCosineParams{1, {7}, std::nullopt}).value();
  for (auto _ : state) {
    const double s = seconds_of([&] { benchmark::DoNotOptimize(assigner.assign_many(d.rows).value()); });
    state.SetIterationTime(s);
  }
}

void BM_LshAssign_Peer(benchmark::State& state) {
  const auto& d = data();
  const std::string args = "lsh '" + d.vectors_file + "' " + std::to_string(d.rows.size()) + " " +
                           std::to_string(kDim) + " " + std::to_string(kLshBits) + " " + std::to_string(kThreads);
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

// Our run comes first: the peer's run compares its argmax ids with ours.
BENCHMARK(BM_IvfAssign_Ours)
    ->Name("ivf_assign_200k_x_768_k4096/kelvora")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IvfAssign_Peer)
    ->Name("ivf_assign_200k_x_768_k4096/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LshAssign_Ours)
    ->Name("lsh_assign_200k_x_768_bits20/kelvora")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LshAssign_Peer)
    ->Name("lsh_assign_200k_x_768_bits20/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
