// The index-training module functions from Python against FAISS
// (python3-faiss) and hnswlib (python3-hnswlib) in the same interpreter, on
// the same 100,000 unit vectors of dim 128 (a NumPy float32 array), with the
// same thread count on both sides (KELVORA_BENCH_TRAIN_THREADS, default 4;
// TBB on ours, OpenMP and OpenBLAS on theirs):
//   ivf: train_and_publish_ivf_centroids, k 256, 10 iterations, against
//     faiss.Kmeans(128, 256, niter=10, spherical=True) (our k-means
//     normalises its centroids too); FAISS subsampling is switched off so
//     both sides cluster every row.
//   pq: train_and_publish_pq_compressor, m 16, k 256, 10 iterations, against
//     faiss.ProductQuantizer(128, 16, 8).train with niter 10 and no
//     subsampling.
//   vamana: train_and_publish_vamana_graph, r 32 (alpha 1.2, l_build 100,
//     two passes), against hnswlib add_items with M 16, ef_construction 100.
// Our calls publish to memory://, so they include encoding, hashing and the
// put of what they build. KELVORA_BENCH_TRAIN_N overrides the row count.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "py_peer.h"
#include "python/classes.h"

namespace {

using kelvora::PyRef;
using kelvora::bench::PyScript;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}
size_t thread_count() { return env_size("KELVORA_BENCH_TRAIN_THREADS", 4); }

const char* kSetup = R"(
import os
# OpenBLAS (under NumPy and FAISS) starts one thread per core otherwise.
os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)
import numpy as np
import faiss
import hnswlib
faiss.omp_set_num_threads(THREADS)
rng = np.random.default_rng(7)
x = rng.standard_normal((N, 128)).astype(np.float32)
x /= np.linalg.norm(x, axis=1, keepdims=True)
x = np.ascontiguousarray(x)

def ivf_ours():
    train_and_publish_ivf_centroids("memory://", x, 128, 256, 10)

def ivf_peer():
    km = faiss.Kmeans(128, 256, niter=10, seed=1, spherical=True, max_points_per_centroid=N, verbose=False)
    km.train(x)

def pq_ours():
    train_and_publish_pq_compressor("memory://", x, 128, 16, 256, 10)

def pq_peer():
    pq = faiss.ProductQuantizer(128, 16, 8)
    pq.cp.niter = 10
    pq.cp.max_points_per_centroid = N
    pq.verbose = False
    pq.train(x)

def vamana_ours():
    train_and_publish_vamana_graph("memory://", x, 128, "embedding.f32.dim=128", r=32)

def vamana_peer():
    index = hnswlib.Index(space="ip", dim=128)
    index.init_index(max_elements=N, M=16, ef_construction=100, random_seed=100)
    index.set_num_threads(THREADS)
    index.add_items(x, np.arange(N), num_threads=THREADS)
)";

// The module functions as builtins, so the script sees them, then the
// script with N and THREADS filled in; made once for the run.
const PyScript& script() {
  static std::unique_ptr<PyScript> s = [] {
    kelvora::bench::install_module_functions();
    std::string setup = kSetup;
    setup = "N = " + std::to_string(env_size("KELVORA_BENCH_TRAIN_N", 100000)) +
            "\nTHREADS = " + std::to_string(thread_count()) + "\n" + setup;
    return std::make_unique<PyScript>(setup);
  }();
  return *s;
}

void run(benchmark::State& state, const char* fn) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, thread_count());
  kelvora::bench::run_python_calls(state, script(), fn);
  state.counters["threads"] = static_cast<double>(thread_count());
}

void BM_Ivf_kelvora(benchmark::State& state) { run(state, "ivf_ours"); }
void BM_Ivf_peer(benchmark::State& state) { run(state, "ivf_peer"); }
void BM_Pq_kelvora(benchmark::State& state) { run(state, "pq_ours"); }
void BM_Pq_peer(benchmark::State& state) { run(state, "pq_peer"); }
void BM_Vamana_kelvora(benchmark::State& state) { run(state, "vamana_ours"); }
void BM_Vamana_peer(benchmark::State& state) { run(state, "vamana_peer"); }

#define KV_TRAIN_BENCH(fn, name, iterations) \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations)

KV_TRAIN_BENCH(BM_Ivf_kelvora, "train_ivf_k256/kelvora", 1);
KV_TRAIN_BENCH(BM_Ivf_peer, "train_ivf_k256/peer", 1);
KV_TRAIN_BENCH(BM_Pq_kelvora, "train_pq_m16_k256/kelvora", 1);
KV_TRAIN_BENCH(BM_Pq_peer, "train_pq_m16_k256/peer", 1);
KV_TRAIN_BENCH(BM_Vamana_kelvora, "train_vamana_r32/kelvora", 1);
KV_TRAIN_BENCH(BM_Vamana_peer, "train_vamana_r32/peer", 1);

}  // namespace
