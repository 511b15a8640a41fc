// Graph fields on a file:// store against hnswlib (libhnswlib-dev, in this
// process), the same unit vectors on both sides, one thread each:
//   build: Dataset graph build of 100,000 × 128 unit vectors (1,000
//     Gaussian clusters), r 64, l_build 100, alpha 1.2, two passes, pages
//     and objects written, against hnswlib HierarchicalNSW (inner product,
//     M 32, ef_construction 100) adding the same vectors.
//   query: 1,000 warm queries (every page already in the handle's cache),
//     top 10, through the graph query (its beam is the GraphIndex's
//     L_search 100), against hnswlib at the smallest ef whose recall@10
//     reaches ours (equal recall). Recall is against the exact top 10.
// Pages read per query are counted on a cold pass with the cache disabled.
// KELVORA_BENCH_GRAPH_FIELD_N and KELVORA_BENCH_GRAPH_FIELD_NQ override the
// sizes.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/graph/build.h"
#include "dataset/graph/query.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "graph_bench.h"
#include "protocol/session/cache.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

constexpr uint32_t kDim = 128;
constexpr size_t kClusters = 1000;
constexpr size_t kTopK = 10;
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::vector<size_t> kEfs = {10, 15, 20, 30, 40, 50, 60, 80, 100, 150, 200, 300, 400};

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Data {
  std::vector<std::vector<float>> base;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint32_t>> truth;
};

std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const double n = std::sqrt(s);
  for (float& x : v) x = static_cast<float>(x / n);
  return v;
}

Data make_data(size_t n, size_t nq) {
  std::mt19937_64 rng(42);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
  for (auto& c : centers)
    for (float& x : c) x = g(rng);
  auto draw = [&] {
    const auto& c = centers[rng() % kClusters];
    std::vector<float> v(kDim);
    for (uint32_t i = 0; i < kDim; ++i) v[i] = c[i] + 0.35f * g(rng);
    return unit(std::move(v));
  };
  Data d;
  for (size_t i = 0; i < n; ++i) d.base.push_back(draw());
  for (size_t i = 0; i < nq; ++i) d.queries.push_back(draw());
  d.truth.resize(nq);
  for (size_t qi = 0; qi < nq; ++qi) {
    std::vector<std::pair<float, uint32_t>> s(n);
    for (size_t i = 0; i < n; ++i) {
      float dot = 0;
      for (uint32_t k = 0; k < kDim; ++k) dot += d.base[i][k] * d.queries[qi][k];
      s[i] = {-dot, static_cast<uint32_t>(i)};
    }
    std::partial_sort(s.begin(), s.begin() + kTopK, s.end());
    for (size_t k = 0; k < kTopK; ++k) d.truth[qi].push_back(s[k].second);
  }
  return d;
}

double recall(const Data& d, const std::vector<std::vector<uint32_t>>& got) {
  size_t hit = 0;
  for (size_t qi = 0; qi < got.size(); ++qi) {
    for (uint32_t id : got[qi]) hit += std::count(d.truth[qi].begin(), d.truth[qi].end(), id);
  }
  return static_cast<double>(hit) / static_cast<double>(got.size() * kTopK);
}

// Node i carries anchor 1000 + i.
uint32_t node_of(uint64_t anchor) { return static_cast<uint32_t>(anchor - 1000); }

void BM_GraphField(benchmark::State& state) {
  for (auto _ : state) {
    const size_t n = env_size("KELVORA_BENCH_GRAPH_FIELD_N", kelvora::bench::sized<size_t>(100000, 10000));
    const size_t nq = env_size("KELVORA_BENCH_GRAPH_FIELD_NQ", kelvora::bench::sized<size_t>(1000, 200));
    const Data d = make_data(n, nq);
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);

    // Our build, objects written to a local directory.
    kelvora::bench::BenchDir dir{"kelvora-graph-field-bench"};
    auto root = FsConnector::open_root(dir.path());
    if (!root) {
      state.SkipWithError("cannot open the store");
      return;
    }
    Runtime runtime(1);
    auto made = kelvora::bench::image_dataset(runtime, *root, kNonce);
    if (!made) {
      state.SkipWithError(made.error().display().c_str());
      return;
    }
    Dataset& writer = **made;
    graph::GraphBuildRequest request = kelvora::bench::graph_request(d.base, n, kDim);
    auto start = std::chrono::steady_clock::now();
    auto built = runtime.block_on([&] { return graph::build_graph_index(writer, std::move(request)); });
    const double our_build = seconds_since(start);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      return;
    }

    hnswlib::InnerProductSpace space(kDim);
    hnswlib::HierarchicalNSW<float> hnsw(&space, n, 32, 100, 42);
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) hnsw.addPoint(d.base[i].data(), i);
    const double peer_build = seconds_since(start);
    std::printf("build: kelvora %.2f s, hnswlib %.2f s (n %zu)\n", our_build, peer_build, n);
    kelvora::bench::report_ratio("graph_field_build_100k_x_128 vs hnswlib M32 efc100 (target >= 0.33x)", our_build,
                                 peer_build);

    // Queries run on a handle opened afresh through a store that records
    // its reads. Pages read per query: a cold pass with the cache disabled.
    auto recording = std::make_shared<kelvora::bench::RangeRecordingConnector>(*root);
    auto opened = runtime.block_on([&] { return Dataset::open("main", std::nullopt, recording); });
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    Dataset& ds = **opened;
    const uint64_t capacity = ds.view()->cache->capacity();
    ds.view()->cache->set_capacity(0);
    recording->record(true);
    const size_t cold = std::min<size_t>(nq, 100);
    for (size_t qi = 0; qi < cold; ++qi) {
      (void)runtime.block_on([&] { return graph::query_graph(ds, "g", d.queries[qi], kTopK); });
    }
    recording->record(false);
    size_t page_reads = 0;
    for (const auto& [path, ranges] : recording->recorded()) {
      if (path.find("graph-page") != std::string::npos) page_reads += ranges.size();
    }
    std::printf("pages read per query: %.1f\n", static_cast<double>(page_reads) / static_cast<double>(cold));
    ds.view()->cache->set_capacity(capacity);

    // Warm: one pass fills the cache, the next is timed.
    std::vector<std::vector<uint32_t>> got(nq);
    double our_query = 0;
    for (int pass = 0; pass < 2; ++pass) {
      start = std::chrono::steady_clock::now();
      for (size_t qi = 0; qi < nq; ++qi) {
        auto found = runtime.block_on([&] { return graph::query_graph(ds, "g", d.queries[qi], kTopK); });
        if (!found) {
          state.SkipWithError(found.error().display().c_str());
          return;
        }
        got[qi].clear();
        for (const auto& c : *found) got[qi].push_back(node_of(c.anchor));
      }
      our_query = seconds_since(start);
    }
    const double our_recall = recall(d, got);
    std::printf("kelvora: L 100, recall@10 %.4f, %.1f us/query\n", our_recall, 1e6 * our_query / double(nq));

    std::optional<std::pair<size_t, double>> peer;
    for (const size_t ef : kEfs) {
      hnsw.setEf(ef);
      std::vector<std::vector<uint32_t>> theirs(nq);
      start = std::chrono::steady_clock::now();
      for (size_t qi = 0; qi < nq; ++qi) {
        auto top = hnsw.searchKnn(d.queries[qi].data(), kTopK);
        while (!top.empty()) {
          theirs[qi].push_back(static_cast<uint32_t>(top.top().second));
          top.pop();
        }
      }
      const double s = seconds_since(start);
      const double r = recall(d, theirs);
      std::printf("hnswlib: ef %zu, recall@10 %.4f, %.1f us/query\n", ef, r, 1e6 * s / double(nq));
      if (r >= our_recall) {
        peer = {ef, s};
        break;
      }
    }
    if (our_recall < 0.95) std::printf("kelvora recall@10 %.4f is below 0.95\n", our_recall);
    if (peer) {
      kelvora::bench::report_ratio("graph_field_query_warm_fs_recall95 vs hnswlib equal recall (target >= 0.5x)",
                                   our_query, peer->second);
    }
    state.SetIterationTime(our_build);
  }
}

BENCHMARK(BM_GraphField)->Name("graph_field")->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

}  // namespace
