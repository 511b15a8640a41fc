// Top-10 vector queries from Python against FAISS IndexIVFFlat, one query at
// a time, at nprobe 1, 2, 4, 8 and 64: bench/py_vector_query.py imports the
// module from this build tree, trains 1,024 IVF centroids through
// train_and_publish_ivf_centroids, stores 100,000 clustered 128-d vectors in
// a file:// store and gives FAISS the same vectors and centroids; both sides
// answer the same 1,000 queries in the same process. Each repetition's ratio
// is FAISS's time for all queries over ours (our queries per second over
// FAISS's); the script's lines with recall and p50/p99 latency are printed
// as they come. The same queries also run through SQL vector_search against
// iter_vector at nprobe 8 and 64 (SQL within 1.2x). Quick mode: 20,000
// vectors, 200 queries, 3 repetitions.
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

std::string case_name(int nprobe) {
  const std::string target = nprobe <= 8 || nprobe == 64 ? "(target >= 0.5x)" : "";
  return "py_iter_vector_top10_ivf1024_nprobe" + std::to_string(nprobe) + " vs FAISS IndexIVFFlat, same centroids " +
         target;
}

void BM_PyVectorQuery(benchmark::State& state) {
  const fs::path script = kelvora::bench::peer_script(__FILE__, "py_vector_query.py");
  const std::string sizes =
      kelvora::bench::sized<std::string>("--n 100000 --queries 1000 --repetitions 5 --sql-nprobe 8,64",
                                         "--n 20000 --queries 200 --repetitions 3 --sql-nprobe 8,64");
  const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + script.string() +
                          "' --rows --build '" + build_dir().string() + "' " + sizes;
  for (auto _ : state) {
    const bool ran = kelvora::bench::run_row_script(cmd, [](const char* line) {
      int nprobe = 0;
      double ours = 0;
      double peer = 0;
      if (std::sscanf(line, "sqlrow %d %lf %lf", &nprobe, &ours, &peer) == 3) {
        kelvora::bench::report_ratio("py_sql_vector_search_top10_ivf1024_nprobe" + std::to_string(nprobe) +
                                         " vs Dataset.iter_vector, same query (target >= 0.83x)",
                                     ours, peer);
        return true;
      }
      if (std::sscanf(line, "row %d %lf %lf", &nprobe, &ours, &peer) != 3) return false;
      kelvora::bench::report_ratio(case_name(nprobe), ours, peer);
      return true;
    });
    if (!ran) {
      state.SkipWithError("py_vector_query.py failed");
      return;
    }
  }
}

BENCHMARK(BM_PyVectorQuery)->Name("py_vector_query")->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1);

}  // namespace
