// add_image_layer of 10,000 blobs of 100 KiB on a local-directory store (a
// disk directory) against writing the same bytes as 10,000 plain files and
// running `b3sum` over them. Ours runs on a 4-worker runtime, as a Python
// Dataset does; the peak number of puts in flight is printed. Best of
// several alternating runs after a warm-up.
// The store's create-only puts are durability points (data and directory
// synced before the put returns), so the comparison is also printed against
// the peer with every file fdatasync'ed and its directory fsync'ed.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/media/layer.h"
#include "dataset/view.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;
using bench::fresh_dir;
using bench::InFlightConnector;
using bench::random_bytes;
using bench::run_process;
namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
const size_t kCount = kelvora::bench::sized<size_t>(10'000, 1'000);
constexpr size_t kSize = 100 * 1024;
#ifndef KELVORA_IMAGE_LAYER_BENCH_RUNS
#define KELVORA_IMAGE_LAYER_BENCH_RUNS 3
#endif
constexpr int kRuns = KELVORA_IMAGE_LAYER_BENCH_RUNS;

// One timed add of `samples` into a fresh dataset at `dir`; the seconds.
double add_once(const std::string& dir, const std::vector<ImageLayerSample>& samples, int& peak) {
  auto fs = FsConnector::open_root(dir);
  if (!fs) std::abort();
  auto store = std::make_shared<InFlightConnector>(*fs);
  Schema schema;
  if (!schema.add_field(SchemaField{"img", true, FieldKind::Image{"jpeg", std::nullopt, std::nullopt}})) std::abort();
  auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
  if (!ds) std::abort();
  Runtime rt(4);
  const auto start = Clock::now();
  auto added = rt.block_on([&] { return (*ds)->add_image_layer("thumb", "img", samples, "jpeg"); });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!added) {
    std::fprintf(stderr, "add_image_layer failed: %s\n", added.error().display().c_str());
    std::abort();
  }
  peak = std::max(peak, store->peak());
  return secs;
}

void BM_AddImageLayer(benchmark::State& state) {
  for (auto _ : state) {
  }
  const std::string base = bench::bench_base("kelvora-image-layer-bench");
  const Bytes all(random_bytes(kCount * kSize, 1));
  std::vector<ImageLayerSample> samples;
  samples.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i)
    samples.push_back(ImageLayerSample{1000 * i, all.slice(i * kSize, (i + 1) * kSize)});

  int peak = 0;
  double best_ours = 1e9, best_peer = 1e9, best_synced = 1e9;
  for (int run = 0; run <= kRuns; ++run) {
    const std::string ours_dir = fresh_dir(base, "ours");
    const double o = add_once(ours_dir, samples, peak);
    fsys::remove_all(ours_dir);
    const std::string peer_dir = fresh_dir(base, "peer");
    const double p = bench::write_files_then_b3sum(peer_dir, all.data(), kCount, kSize, false);
    fsys::remove_all(peer_dir);
    const std::string synced_dir = fresh_dir(base, "synced");
    const double q = bench::write_files_then_b3sum(synced_dir, all.data(), kCount, kSize, true);
    fsys::remove_all(synced_dir);
    if (run == 0) continue;  // warm-up
    best_ours = std::min(best_ours, o);
    best_peer = std::min(best_peer, p);
    best_synced = std::min(best_synced, q);
  }
  fsys::remove_all(base);
  std::printf(
      "add_image_layer of 10,000 blobs of 100 KiB: ours %.3f s (peak %d puts in flight), plain files + b3sum "
      "%.3f s, synced plain files + b3sum %.3f s\n",
      best_ours, peak, best_peer, best_synced);
  bench::report_ratio("add_image_layer 10,000 x 100 KiB vs plain files + b3sum (target >= 0.6x)", best_ours, best_peer);
  bench::report_ratio("add_image_layer 10,000 x 100 KiB vs synced plain files + b3sum", best_ours, best_synced);
}
BENCHMARK(BM_AddImageLayer)->Name("image layer: add 10,000 blobs")->Iterations(1)->Repetitions(1);

}  // namespace
