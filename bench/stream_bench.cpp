// The streaming batch iterator over N x 128 raw float32 vectors (N = 1M by
// default, $KELVORA_STREAM_BENCH_N to change it) in a local-directory store
// on disk, whole process (kelvora_stream_read: open the dataset, pull every
// row in batches of 256, each bucket read, checked against its address and
// decoded) against two peers reading the same data as processes of their
// own: `cat` of every bucket file of the field (reads, no hashing, no
// decoding), and python3-h5py reading the same (N, 128) float32 array from
// an HDF5 file in 256-row chunks. Data lives under $KELVORA_BENCH_DIR
// (default /var/tmp) and is removed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr uint32_t kDim = 128;
constexpr uint64_t kBase = 1'000'000'000;
constexpr size_t kChunk = 100'000;

// Runs `argv` with standard output discarded; the wall time, or a negative
// value when it failed. Standard error goes to `err_file` when one is given.
using bench::run_process;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void stream_vs_peers() {
  const char* n_env = std::getenv("KELVORA_STREAM_BENCH_N");
  const size_t n = n_env != nullptr ? std::strtoull(n_env, nullptr, 10) : 1'000'000;
  const std::string base = kelvora::bench::bench_base("kelvora-stream-bench");
  const std::string root = base + "/store";
  fsys::create_directories(root);
  auto fs = FsConnector::open_root(root);
  if (!fs) std::abort();

  Schema schema;
  FieldKind::Embedding emb;
  emb.dim = kDim;
  emb.algorithm = "kelvora.lsh-cosine";
  if (!schema.add_field(SchemaField{"v", true, emb})) std::abort();
  auto made = Dataset::create("main", std::move(schema), *fs, kNonce, Publisher::core_package());
  if (!made) std::abort();
  std::unique_ptr<Dataset> ds = std::move(*made);

  // The vectors, appended in chunks and written raw for the HDF5 file. They
  // lie close to one direction, so they fill few cells and full-size
  // buckets, as an embedding field of real data does far more than random
  // noise.
  const std::string raw = base + "/vectors.f32";
  {
    std::ofstream out(raw, std::ios::binary);
    Runtime rt(4);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0F;
    };
    std::vector<float> direction(kDim);
    for (float& c : direction) c = next();
    const auto gen_start = Clock::now();
    for (size_t done = 0; done < n; done += kChunk) {
      const size_t count = std::min(kChunk, n - done);
      std::vector<Sample> samples(count);
      for (size_t i = 0; i < count; ++i) {
        std::vector<float> v(kDim);
        for (uint32_t j = 0; j < kDim; ++j) v[j] = direction[j] + 0.001F * next();
        out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
        samples[i].anchor = kBase + done + i;
        samples[i].fields.emplace("v", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(v)});
      }
      auto appended = rt.block_on([&] { return ds->append(std::move(samples)); });
      if (!appended) {
        std::fprintf(stderr, "append: %s\n", appended.error().display().c_str());
        std::abort();
      }
    }
    std::printf("generated %zu x %u vectors in %.1f s\n", n, kDim,
                std::chrono::duration<double>(Clock::now() - gen_start).count());
  }
  if (run_process(
          {"/usr/bin/python3", KELVORA_STREAM_H5PY_PEER, "write", raw, std::to_string(n), base + "/vectors.h5"}) < 0) {
    fsys::remove_all(base);
    return;
  }
  fsys::remove(raw);

  // Every bucket file of the field, for `cat`.
  const ModalityTag tag = ModalityTag::parse(ds->view()->field_tracks.at("v").modality).value();
  auto entries = fetch::walk_spatial_track(*ds, ds->view()->field_tracks.at("v").track, tag);
  if (!entries) std::abort();
  const std::string list = base + "/buckets.txt";
  uint64_t bucket_bytes = 0;
  {
    std::ofstream out(list);
    for (const SpatialBucketEntry& e : *entries) {
      const std::string file =
          root + "/" + ObjectKey::spatial_bucket(ds->view()->timeline, tag, e.spatial_key, e.bucket_address).to_path();
      bucket_bytes += fsys::file_size(file);
      out << file << "\n";
    }
  }
  std::printf("%zu buckets, %.1f MiB; HDF5 file %.1f MiB\n", entries->size(), bucket_bytes / 1048576.0,
              fsys::file_size(base + "/vectors.h5") / 1048576.0);
  ds.reset();

  const std::string err_file = base + "/stderr";
  const std::vector<std::string> ours = {KELVORA_STREAM_READ, root, "v", "256"};
  const std::vector<std::string> cat = {"sh", "-c", "xargs -a '" + list + "' cat"};
  const std::vector<std::string> h5 = {"/usr/bin/python3", KELVORA_STREAM_H5PY_PEER, "read", base + "/vectors.h5"};
  // Warm the page cache and check every side reads all rows.
  if (run_process(ours, err_file) < 0 || run_process(cat) < 0 || run_process(h5) < 0) {
    fsys::remove_all(base);
    return;
  }
  std::printf("ours: %s", read_file(err_file).c_str());
  double best_ours = 1e9, best_cat = 1e9, best_h5 = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double o = run_process(ours);
    const double c = run_process(cat);
    const double h = run_process(h5);
    if (o < 0 || c < 0 || h < 0) break;
    best_ours = std::min(best_ours, o);
    best_cat = std::min(best_cat, c);
    best_h5 = std::min(best_h5, h);
  }
  std::printf("best of 5: ours %.3f s, cat %.3f s, h5py %.3f s\n", best_ours, best_cat, best_h5);
  bench::report_ratio("iter_stream N x 128 vs cat of the bucket files (target >= 0.7x)", best_ours, best_cat);
  bench::report_ratio("iter_stream N x 128 vs h5py 256-row chunks (target >= 1x)", best_ours, best_h5);
  fsys::remove_all(base);
}

void BM_Stream(benchmark::State& state) {
  for (auto _ : state) {
  }
  stream_vs_peers();
}
BENCHMARK(BM_Stream)->Name("streaming batch iterator whole-process runs")->Iterations(1)->Repetitions(1);

}  // namespace
