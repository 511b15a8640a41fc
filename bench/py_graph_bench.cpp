// Graph fields from Python against hnswlib, one CPU for the whole process
// (so one thread each): bench/py_graph.py imports the module from this build
// tree, builds a graph field over 100,000 clustered 128-d unit vectors with
// build_graph_index (r 32, l_build 100, two passes, file:// store) against
// hnswlib add_items (M 16, ef_construction 100), then answers 1,000 queries
// one at a time with iter_vector against knn_query at the smallest ef whose
// recall@10 reaches ours. Ratios are hnswlib's build seconds over ours and
// hnswlib's per-query p50 over ours; the script's recall and latency lines
// are printed as they come. Quick mode: 10,000 vectors, 200 queries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ratio_main.h"
#include "vector_peer.h"

namespace {

namespace fs = std::filesystem;

// The build tree this program belongs to (its bench/ folder's parent).
fs::path build_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

std::string case_name(const std::string& what) {
  if (what == "build") {
    return "py_build_graph_index_100k_r32 vs hnswlib add_items M16 ef_construction100, one CPU (target >= 0.5x)";
  }
  return "py_iter_vector_graph_top10_p50 vs hnswlib knn_query at equal recall@10, one CPU (target >= 1x)";
}

void BM_PyGraph(benchmark::State& state) {
  const fs::path script = kelvora::bench::peer_script(__FILE__, "py_graph.py");
  const std::string sizes =
      kelvora::bench::sized<std::string>("--n 100000 --queries 1000", "--n 10000 --queries 200");
  const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + script.string() +
                          "' --rows --build '" + build_dir().string() + "' " + sizes;
  for (auto _ : state) {
    const bool ran = kelvora::bench::run_row_script(cmd, [](const char* line) {
      char what[16];
      double ours = 0;
      double peer = 0;
      if (std::sscanf(line, "row %15s %lf %lf", what, &ours, &peer) != 3) return false;
      kelvora::bench::report_ratio(case_name(what), ours, peer);
      return true;
    });
    if (!ran) {
      state.SkipWithError("py_graph.py failed");
      return;
    }
  }
}

BENCHMARK(BM_PyGraph)->Name("py_graph")->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1);

}  // namespace
