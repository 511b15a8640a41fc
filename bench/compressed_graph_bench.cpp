// Compressed and Fresh graph fields on a file:// store, one thread on each
// side, peers in this process:
//   compress: compressing a 100,000 × 128 graph with PQ m 16 (k 256) and
//     exact rerank, pages read, encoded, written and published, against
//     FAISS IndexPQ sa_encode of the same unit vectors with the same
//     codebooks plus writing the same files (synced, as the store syncs).
//   audit: auditing the compressed graph (every node decoded, every node
//     proved against its raw source) on a cold handle, against reading and
//     hashing every page file the audit reads.
//   append: appending 5,000 nodes to the 100,000-node Fresh graph (adopted
//     untimed), against hnswlib add of the same 5,000 vectors into a
//     100,000-vector index (inner product, M 32, ef_construction 100);
//     pages written against pages changed.
// KELVORA_BENCH_COMPRESSED_GRAPH_N overrides the graph size,
// KELVORA_BENCH_FRESH_APPEND_N the number of appended nodes.
#include <benchmark/benchmark.h>
#include <faiss/IndexPQ.h>
#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>
#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/graph/audit.h"
#include "dataset/graph/build.h"
#include "dataset/graph/compress.h"
#include "dataset/graph/fresh.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "graph_bench.h"
#include "protocol/vector/vector_compressor.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

constexpr uint32_t kDim = 128;
constexpr uint32_t kM = 16;
constexpr uint32_t kK = 256;
constexpr size_t kClusters = 1000;
constexpr size_t kTrain = 20000;
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 7};

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `n` unit vectors around 1,000 Gaussian centres.
std::vector<std::vector<float>> make_vectors(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::mt19937_64 centre_rng(42);
  std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
  for (auto& c : centers)
    for (float& x : c) x = g(centre_rng);
  std::vector<std::vector<float>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centers[rng() % kClusters];
    std::vector<float> v(kDim);
    double s = 0;
    for (uint32_t k = 0; k < kDim; ++k) {
      v[k] = c[k] + 0.35f * g(rng);
      s += double(v[k]) * v[k];
    }
    const double norm = std::sqrt(s);
    for (float& x : v) x = static_cast<float>(x / norm);
    out.push_back(std::move(v));
  }
  return out;
}

// Writes every file of `written` under `dir`, each synced with its
// directory; the seconds.
double write_synced(const std::string& dir, const kelvora::bench::WrittenFiles& written) {
  const auto start = std::chrono::steady_clock::now();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) std::abort();
  size_t i = 0;
  for (const auto& [rel, bytes] : written.files) {
    const std::string path = dir + "/" + std::to_string(i++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::fdatasync(fd) != 0 || ::fsync(dir_fd) != 0) std::abort();
    ::close(fd);
  }
  ::close(dir_fd);
  return seconds_since(start);
}

size_t graph_pages(const kelvora::bench::WrittenFiles& written) {
  size_t n = 0;
  for (const auto& [rel, bytes] : written.files) n += rel.find("graph-page") != std::string::npos;
  return n;
}

void BM_CompressedGraph(benchmark::State& state) {
  for (auto _ : state) {
    const size_t n = env_size("KELVORA_BENCH_COMPRESSED_GRAPH_N", kelvora::bench::sized<size_t>(100000, 5000));
    const std::vector<std::vector<float>> base = make_vectors(n, 1);
    const size_t appended_n = env_size("KELVORA_BENCH_FRESH_APPEND_N", kelvora::bench::sized<size_t>(5000, 1000));
    const std::vector<std::vector<float>> extra = make_vectors(appended_n, 2);
    omp_set_num_threads(1);

    kelvora::bench::BenchDir dir{"kelvora-compressed-graph-bench"};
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
    graph::GraphBuildRequest request = kelvora::bench::graph_request(base, n, kDim);
    {
      // The build is set-up, not measured: two threads.
      tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
      auto built = runtime.block_on([&] { return graph::build_graph_index(writer, std::move(request)); });
      if (!built) {
        state.SkipWithError(built.error().display().c_str());
        return;
      }
    }
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    // A second Ref on the same head keeps a raw batch graph for the Fresh run.
    const auto head = (*root)->get(ObjectKey::ref(RefName::parse("main").value()).to_path(), std::nullopt).value();
    (void)(*root)->put(ObjectKey::ref(RefName::parse("fresh").value()).to_path(), head.bytes, PutPrecondition::none());

    // The same codebooks on both sides, trained by FAISS.
    std::vector<float> flat(n * kDim);
    for (size_t i = 0; i < n; ++i) std::copy(base[i].begin(), base[i].end(), flat.begin() + i * kDim);
    faiss::IndexPQ pq(kDim, kM, 8, faiss::METRIC_INNER_PRODUCT);
    pq.train(static_cast<faiss::Index::idx_t>(std::min(n, kTrain)), flat.data());
    PqParams params;
    params.m = kM;
    params.k = kK;
    params.codebooks = pq.pq.centroids;
    const VectorCompressor compressor{"kelvora.pq-cosine", "cosine", kDim, kM, true, VectorCompressorParams(params)};

    std::set<std::string> before = kelvora::bench::files_under(dir.path());
    auto start = std::chrono::steady_clock::now();
    auto compressed = runtime.block_on([&] { return graph::compress_graph_index(writer, "g", compressor, true); });
    const double our_compress = seconds_since(start);
    if (!compressed) {
      state.SkipWithError(compressed.error().display().c_str());
      return;
    }
    const kelvora::bench::WrittenFiles written = kelvora::bench::files_added(dir.path(), before);
    std::vector<uint8_t> codes(n * kM);
    start = std::chrono::steady_clock::now();
    pq.sa_encode(static_cast<faiss::Index::idx_t>(n), flat.data(), codes.data());
    const double peer_encode = seconds_since(start);
    const std::string peer_dir = kelvora::bench::run_dir("kelvora-compressed-graph-peer", "compress");
    const double peer_compress = peer_encode + write_synced(peer_dir, written);
    std::printf("compress: kelvora %.3f s, FAISS sa_encode %.3f s + %zu files (%zu pages, %.1f MB) = %.3f s (n %zu)\n",
                our_compress, peer_encode, written.files.size(), graph_pages(written), double(written.bytes) / 1e6,
                peer_compress, n);
    kelvora::bench::report_ratio("graph_compress_100k_x_128_pq16 vs FAISS sa_encode + writes (target >= 0.5x)",
                                 our_compress, peer_compress);

    // Audit on a cold handle; the peer reads and hashes every page file.
    auto opened = runtime.block_on([&] { return Dataset::open("main", std::nullopt, *root); });
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    auto audited = runtime.block_on([&] { return graph::audit_graph_index(**opened, "g"); });
    const double our_audit = seconds_since(start);
    if (!audited || *audited != n) {
      state.SkipWithError(audited ? "audit count" : audited.error().display().c_str());
      return;
    }
    std::vector<std::string> page_files;
    for (const std::string& rel : kelvora::bench::files_under(dir.path())) {
      if (rel.find("graph-page") != std::string::npos) page_files.push_back(dir.path() + "/" + rel);
    }
    std::vector<uint8_t> buffer;
    std::array<uint8_t, 32> digest{};
    start = std::chrono::steady_clock::now();
    for (const std::string& f : page_files) {
      if (!kelvora::bench::read_and_hash(f, buffer, digest)) std::abort();
    }
    const double peer_audit = seconds_since(start);
    // Proving an exact graph encodes every raw vector again: FAISS's encode
    // of the same vectors is the floor of that part.
    std::printf(
        "audit: kelvora %.3f s, read and hash of %zu page files %.3f s (FAISS sa_encode of the same vectors "
        "%.3f s)\n",
        our_audit, page_files.size(), peer_audit, peer_encode);
    kelvora::bench::report_ratio("graph_audit_100k_x_128_pq16_exact vs verified page reads (target >= 0.5x)", our_audit,
                                 peer_audit);

    // Fresh: adopt untimed, then append the extra nodes.
    auto fresh = runtime.block_on([&] { return Dataset::open("fresh", std::nullopt, *root); });
    if (!fresh) {
      state.SkipWithError(fresh.error().display().c_str());
      return;
    }
    auto adopted = runtime.block_on([&] { return graph::update_fresh_graph(**fresh, "g", {}, false); });
    if (!adopted) {
      state.SkipWithError(adopted.error().display().c_str());
      return;
    }
    std::vector<EmbeddingSample> samples;
    for (size_t i = 0; i < appended_n; ++i) samples.push_back({5'000'000 + i, extra[i]});
    before = kelvora::bench::files_under(dir.path());
    start = std::chrono::steady_clock::now();
    auto appended =
        runtime.block_on([&] { return graph::update_fresh_graph(**fresh, "g", std::move(samples), false); });
    const double our_append = seconds_since(start);
    if (!appended) {
      state.SkipWithError(appended.error().display().c_str());
      return;
    }
    const kelvora::bench::WrittenFiles append_written = kelvora::bench::files_added(dir.path(), before);

    hnswlib::InnerProductSpace space(kDim);
    hnswlib::HierarchicalNSW<float> hnsw(&space, n + appended_n, 32, 100, 42);
    for (size_t i = 0; i < n; ++i) hnsw.addPoint(base[i].data(), i);
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < appended_n; ++i) hnsw.addPoint(extra[i].data(), n + i);
    const double peer_append = seconds_since(start);
    std::printf(
        "append: kelvora %.3f s (node count %u, pages changed %llu, reused %llu, page files written %zu), "
        "hnswlib %.3f s (%zu appended into %zu)\n",
        our_append, appended->node_count, static_cast<unsigned long long>(appended->changed_pages),
        static_cast<unsigned long long>(appended->reused_pages), graph_pages(append_written), peer_append, appended_n,
        n);
    kelvora::bench::report_ratio("graph_fresh_append_5000_into_100k vs hnswlib add (target >= 0.5x)", our_append,
                                 peer_append);
    state.SetIterationTime(our_compress);
  }
}

BENCHMARK(BM_CompressedGraph)
    ->Name("compressed_graph")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

}  // namespace
