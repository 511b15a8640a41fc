// Vamana graphs against hnswlib (Debian's python3-hnswlib) and FAISS
// IndexNSGFlat (python3-faiss), the same data on every side, one thread each:
//   build: 100,000 unit vectors of dim 128 (1,000 Gaussian clusters), r 64,
//     l_build 100, alpha 1.2, two passes, against hnswlib M 32,
//     ef_construction 100 (add_items) and IndexNSGFlat R 64 (add).
//   search: 1,000 queries from the same clusters, top 10; each side sweeps
//     its list size (our l, hnswlib's ef, NSG's search_L) and the time of
//     the smallest one reaching recall@10 0.95 against the exact top 10 is
//     compared (queries per second).
// The peers run in bench/graph_peer.py and report the seconds of their
// library calls alone. KELVORA_BENCH_GRAPH_N and KELVORA_BENCH_GRAPH_NQ
// override the sizes; KELVORA_BENCH_GRAPH_NSG=0 skips the FAISS peer.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/vector/vamana.h"
#include "ratio_main.h"

namespace {

constexpr uint32_t kDim = 128;
constexpr size_t kClusters = 1000;
constexpr size_t kTopK = 10;
constexpr double kTargetRecall = 0.95;
// Every size is at least kTopK, and the same list goes to the peer script through sizes_arg, so
// all sides sweep the same settings.
const std::vector<uint32_t> kListSizes = {10, 15, 20, 30, 40, 60, 80, 100, 150, 200, 300, 400, 600};

// The fallback applies only when the variable is unset; text that does not start with a number
// parses as 0.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}
size_t vector_count() { return env_size("KELVORA_BENCH_GRAPH_N", 100000); }
size_t query_count() { return env_size("KELVORA_BENCH_GRAPH_NQ", 1000); }

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One search setting: list size, seconds for all queries, recall@10.
struct SearchPoint {
  uint32_t list_size = 0;
  double seconds = 0;
  double recall = 0;
};

// A negative build_seconds means that no build line has been read; run_peer treats such a run as
// failed.
struct PeerRun {
  double build_seconds = -1;
  std::vector<SearchPoint> searches;
};

// Each row of truth holds the indexes into vectors of the nearest neighbours of the query at the
// same position, best first. dir holds the copies that the peer script reads.
struct Data {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint32_t>> truth;
  std::filesystem::path dir;
};

// Scales to length 1, which makes the inner product equal the cosine: {3, 4} has squared length
// 25, so it is multiplied by 0.2 to give {0.6, 0.8}. The input must not be all zeros, as the scale
// would then be infinite.
std::vector<float> unit(std::vector<float> v) {
  double norm = 0;
  for (const float x : v) norm += double{x} * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

// Writes raw floats in host byte order with no header, so the reader has to be told the row count
// and dimension; run_peer passes both on the command line.
void write_rows(const std::filesystem::path& path, const std::vector<std::vector<float>>& rows) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& r : rows)
    f.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size() * 4));
}

const Data& data() {
  static const Data d = [] {
    Data out;
    // Centers, vectors and queries are drawn in turn from this one generator, so changing the
    // number of vectors also changes the queries.
    std::mt19937_64 gen(20261213);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
    for (auto& c : centers) {
      for (float& x : c) x = normal(gen);
      c = unit(std::move(c));
    }
    const auto draw = [&] {
      const auto& c = centers[gen() % kClusters];
      std::vector<float> v(kDim);
      // Noise of 0.08 per coordinate over 128 coordinates has a length of about 0.9, nearly that
      // of the unit center, so the clusters are broad rather than tight.
      for (uint32_t i = 0; i < kDim; ++i) v[i] = c[i] + 0.08f * normal(gen);
      return unit(std::move(v));
    };
    for (size_t i = 0; i < vector_count(); ++i) out.vectors.push_back(draw());
    for (size_t i = 0; i < query_count(); ++i) out.queries.push_back(draw());

    // Exact top 10 by inner product (not timed).
    out.truth.resize(out.queries.size());
    // Each task writes only the truth rows of its own queries, and the resize above has already
    // created them, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, out.queries.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t qi = r.begin(); qi < r.end(); ++qi) {
        std::vector<std::pair<float, uint32_t>> best;
        for (uint32_t i = 0; i < out.vectors.size(); ++i) {
          // The similarity is negated so that ascending order puts the best match first; equal
          // similarities fall back to the lower index.
          best.emplace_back(-kelvora::vamana::similarity(out.vectors[i], out.queries[qi]), i);
        }
        // Needs at least kTopK vectors, which sets a lower bound of 10 on KELVORA_BENCH_GRAPH_N.
        std::partial_sort(best.begin(), best.begin() + kTopK, best.end());
        for (size_t k = 0; k < kTopK; ++k) out.truth[qi].push_back(best[k].second);
      }
    });

    // The process id keeps the files of concurrent runs apart.
    out.dir = std::filesystem::temp_directory_path() / ("kelvora_graph_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    write_rows(out.dir / "vectors.f32", out.vectors);
    write_rows(out.dir / "queries.f32", out.queries);
    std::ofstream t(out.dir / "truth.i64", std::ios::binary);
    for (const auto& row : out.truth) {
      for (const uint32_t id : row) {
        // Ids are widened to the 8 bytes that the file's i64 suffix stands for, so a query takes
        // 10 * 8 = 80 bytes.
        const int64_t v = id;
        t.write(reinterpret_cast<const char*>(&v), 8);
      }
    }
    return out;
  }();
  return d;
}

// Compares ids as sets, so order within the top 10 does not matter. got must be in query order and
// not empty: 9,500 hits over 1,000 queries give 9,500 / 10,000 = 0.95.
double recall_of(const std::vector<std::vector<uint32_t>>& got) {
  size_t hits = 0;
  for (size_t qi = 0; qi < got.size(); ++qi) {
    const std::set<uint32_t> want(data().truth[qi].begin(), data().truth[qi].end());
    for (const uint32_t id : got[qi]) hits += want.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(got.size() * kTopK);
}

std::filesystem::path peer_script() {
  const std::string name = "graph_peer.py";
  // __FILE__ may be a relative path, which resolves only if the working directory matches the one
  // used for compiling.
  const auto beside = std::filesystem::path(__FILE__).parent_path() / name;
  if (std::filesystem::exists(beside)) return beside;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to the directory above the one holding the executable: /src/build/graph_bench with
  // bench/graph_bench.cpp as __FILE__ gives /src/bench/graph_peer.py.
  return exe.parent_path().parent_path() / std::filesystem::path(__FILE__).parent_path() / name;
}

std::string sizes_arg() {
  std::string out;
  for (const uint32_t l : kListSizes) out += (out.empty() ? "" : ",") + std::to_string(l);
  return out;
}

// Runs the script once for both build and sweep, and returns nothing if it cannot start, exits
// with an error or reports no build time. The arguments are positional, so their order here must
// match what the script expects.
std::optional<PeerRun> run_peer(const std::string& kind, const std::string& params) {
  const Data& d = data();
  const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + peer_script().string() +
                          "' " + kind + " '" + (d.dir / "vectors.f32").string() + "' '" +
                          (d.dir / "queries.f32").string() + "' '" + (d.dir / "truth.i64").string() + "' " +
                          std::to_string(d.vectors.size()) + " " + std::to_string(d.queries.size()) + " " +
                          std::to_string(kDim) + " " + params + " " + sizes_arg();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  PeerRun run;
  char line[256];
  // Results arrive as text lines such as "build 12.5" or "search 80 0.4 0.96" (list size, seconds,
  // recall); lines starting with another word are ignored.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "build") {
      in >> run.build_seconds;
    } else if (word == "search") {
      SearchPoint s;
      in >> s.list_size >> s.seconds >> s.recall;
      run.searches.push_back(s);
    }
  }
  // pclose waits for the script to end and yields its exit status, so it has to run before the
  // build time is judged.
  if (::pclose(p) != 0 || run.build_seconds < 0) return std::nullopt;
  return run;
}

// The fastest point of a sweep that reaches the target recall.
std::optional<SearchPoint> at_target(const std::vector<SearchPoint>& sweep) {
  std::optional<SearchPoint> best;
  for (const SearchPoint& s : sweep) {
    // Chooses by time, not by list size: with recall 0.94 in 1 s, 0.96 in 2 s and 0.99 in 3 s, the
    // 2 s point wins. On equal times the earlier entry stays.
    if (s.recall >= kTargetRecall && (!best || s.seconds < best->seconds)) best = s;
  }
  return best;
}

// Carries results from one benchmark to the next: the searches use what the builds left here, and
// the NSG comparison reads our build time and sweep. Unset optionals, an empty sweep or a negative
// time mean that the step has not succeeded.
struct Results {
  std::optional<kelvora::VamanaGraph> graph;
  double our_build = -1;
  std::vector<SearchPoint> our_searches;
  std::optional<PeerRun> hnsw;
  std::optional<PeerRun> nsg;
};
Results& results() {
  static Results r;
  return r;
}

void print_sweep(const char* who, const std::vector<SearchPoint>& sweep) {
  for (const SearchPoint& s : sweep) {
    std::printf("  %-8s list %4u: %8.1f queries/s, recall@10 %.4f\n", who, s.list_size,
                static_cast<double>(data().queries.size()) / s.seconds, s.recall);
  }
}

void BM_Build_Ours(benchmark::State& state) {
  // Calling data() before the thread limit below lets the exact top 10 be computed on all cores
  // when this is the first use.
  const Data& d = data();
  // Limits TBB to one thread for as long as this object lives, to match the single-threaded peers.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  kelvora::VamanaBuildParams params;
  params.r = 64;
  params.l_build = 100;
  params.alpha = 1.2f;
  params.build_passes = 2;
  for (auto _ : state) {
    // build consumes its input, so each iteration copies the vectors first, outside the timed
    // span.
    auto vectors = d.vectors;
    const auto start = std::chrono::steady_clock::now();
    auto graph = kelvora::vamana::build(std::move(vectors), params);
    const double s = seconds_since(start);
    if (!graph) {
      state.SkipWithError(graph.error().display().c_str());
      return;
    }
    // Kept for BM_Search_Ours, which cannot run without it.
    results().graph = std::move(*graph);
    results().our_build = s;
    state.SetIterationTime(s);
  }
}

void BM_Build_Hnsw(benchmark::State& state) {
  for (auto _ : state) {
    // The two numbers are M and ef_construction. The same run also returns the search sweep, which
    // BM_Search_Hnsw reports later.
    results().hnsw = run_peer("hnsw", "32 100");
    if (!results().hnsw) {
      state.SkipWithError("hnswlib peer failed (is python3-hnswlib installed?)");
      return;
    }
    // Uses the time the script measured itself, which leaves out interpreter start-up and file
    // loading.
    state.SetIterationTime(results().hnsw->build_seconds);
  }
}

void BM_Search_Ours(benchmark::State& state) {
  const Data& d = data();
  if (!results().graph) {
    state.SkipWithError("no graph was built");
    return;
  }
  for (auto _ : state) {
    kelvora::vamana::Searcher searcher(*results().graph);
    results().our_searches.clear();
    for (const uint32_t l : kListSizes) {
      std::vector<std::vector<uint32_t>> got(d.queries.size());
      const auto start = std::chrono::steady_clock::now();
      for (size_t qi = 0; qi < d.queries.size(); ++qi)
        got[qi] = searcher.nearest(d.queries[qi], std::max<uint32_t>(l, kTopK), kTopK);
      const double s = seconds_since(start);
      // Recall is computed after the clock has been read, so scoring costs no search time.
      results().our_searches.push_back({l, s, recall_of(got)});
    }
    print_sweep("kelvora", results().our_searches);
    const auto best = at_target(results().our_searches);
    if (!best) {
      state.SkipWithError("recall@10 0.95 not reached");
      return;
    }
    // Only the chosen point of the sweep is reported, as the seconds for the whole query set.
    state.SetIterationTime(best->seconds);
    state.counters["list"] = best->list_size;
    state.counters["recall"] = best->recall;
  }
}

// Starts no process: it picks its point from the sweep that BM_Build_Hnsw stored, so that
// benchmark has to run first.
void BM_Search_Hnsw(benchmark::State& state) {
  for (auto _ : state) {
    if (!results().hnsw) {
      state.SkipWithError("hnswlib peer did not run");
      return;
    }
    print_sweep("hnswlib", results().hnsw->searches);
    const auto best = at_target(results().hnsw->searches);
    if (!best) {
      state.SkipWithError("recall@10 0.95 not reached");
      return;
    }
    state.SetIterationTime(best->seconds);
    state.counters["ef"] = best->list_size;
    state.counters["recall"] = best->recall;
  }
}

// FAISS NSG: timed in its own process, compared through report_ratio.
void BM_Nsg(benchmark::State& state) {
  for (auto _ : state) {
    if (env_size("KELVORA_BENCH_GRAPH_NSG", 1) == 0) {
      state.SkipWithError("skipped (KELVORA_BENCH_GRAPH_NSG=0)");
      return;
    }
    results().nsg = run_peer("nsg", "64");
    if (!results().nsg) {
      state.SkipWithError("FAISS NSG peer failed (is python3-faiss installed?)");
      return;
    }
    state.SetIterationTime(results().nsg->build_seconds);
    print_sweep("nsg", results().nsg->searches);
    // Each ratio is reported only if our side has a result, so this benchmark still gives the NSG
    // build time when run alone.
    if (results().our_build > 0) {
      kelvora::bench::report_ratio("vamana_build_vs_faiss_nsg", results().our_build, results().nsg->build_seconds);
    }
    const auto ours = at_target(results().our_searches);
    const auto theirs = at_target(results().nsg->searches);
    if (ours && theirs) {
      kelvora::bench::report_ratio("vamana_search_recall95_vs_faiss_nsg", ours->seconds, theirs->seconds);
    }
  }
}

// Manual time is needed because the bodies measure only part of their work or take seconds from
// the peer. One iteration is enough for such long builds.
#define GRAPH_BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)

// Benchmarks run in the order registered, so the builds must stay ahead of the searches and NSG
// must stay last. A filter that selects only a search ends in its skip message.
GRAPH_BENCH(BM_Build_Ours, "vamana_build_100k_x_128_r64_l100_2pass/kelvora");
GRAPH_BENCH(BM_Build_Hnsw, "vamana_build_100k_x_128_r64_l100_2pass/peer");
GRAPH_BENCH(BM_Search_Ours, "graph_search_1000q_recall95/kelvora");
GRAPH_BENCH(BM_Search_Hnsw, "graph_search_1000q_recall95/peer");
GRAPH_BENCH(BM_Nsg, "faiss_nsg_build_r64");

}  // namespace
