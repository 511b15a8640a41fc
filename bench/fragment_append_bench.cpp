// The image/audio/video path of the cold append on a local-directory store
// (a disk directory, unsynced on both sides) against its peers:
//  - 10,000 whole payloads of 100 KiB, each stored with its Bao outboard,
//    against writing the same bytes as 10,000 plain files and running
//    `b3sum` over them;
//  - 100,000 payloads of 2 KiB packed 64 to an object, against copying them
//    into one buffer, hashing each pack's bytes with the BLAKE3 C library
//    and one write of the whole buffer, in this process.
// Ours runs on a 4-worker runtime, as a Python Dataset does; the peak number
// of puts in flight is printed. Best of several alternating runs.
// The store's create-only puts are durability points (data and directory
// synced before the put returns), so each comparison is also printed
// against its peer with the same syncs: every plain file fdatasync'ed and
// its directory fsync'ed, the single write fdatasync'ed.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed.
#include <benchmark/benchmark.h>
#include <blake3.h>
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
#include "dataset/kinds/media/append.h"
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

constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
#ifndef KELVORA_FRAGMENT_BENCH_RUNS
#define KELVORA_FRAGMENT_BENCH_RUNS 3
#endif
constexpr int kRuns = KELVORA_FRAGMENT_BENCH_RUNS;

// One timed append of `items` into a fresh dataset at `dir`; the seconds.
double append_once(const std::string& dir, const std::vector<FragmentItem>& items, uint32_t pack_items, int& peak) {
  auto fs = FsConnector::open_root(dir);
  if (!fs) std::abort();
  auto store = std::make_shared<InFlightConnector>(*fs);
  Schema schema;
  if (!schema.add_field(SchemaField{"cam", true, FieldKind::Image{"jpeg", std::nullopt, pack_items}})) std::abort();
  auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
  if (!ds) std::abort();
  const std::shared_ptr<const DatasetView> ft_pin = (*ds)->view();
  const FieldTrack& ft = ft_pin->field_tracks.at("cam");
  const ModalityTag tag = ModalityTag::parse(ft.modality).value();
  auto track = (*ds)->cached_track(ft.track, tag).value();
  FragmentFieldJob job{.field = "cam",
                       .modality = ft.modality,
                       .chunk_size = std::nullopt,
                       .pack_items = pack_items,
                       .timeline = (*ds)->view()->timeline,
                       .items = items,
                       .resolved = (*ds)->resolved_track_entry(ft.track).value(),
                       .object_index = track->object_index,
                       .coverage = {track->t_min, track->t_max},
                       .connector = store};
  DrainGuard guard(store, "append");
  Runtime rt(4);
  const auto start = Clock::now();
  auto outcome = rt.block_on([&] { return append::append_fragment_field(std::move(job), guard); });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome) {
    std::fprintf(stderr, "append failed: %s\n", outcome.error().display().c_str());
    std::abort();
  }
  peak = std::max(peak, store->peak());
  return secs;
}

std::vector<FragmentItem> items_over(const Bytes& all, size_t count, size_t size) {
  std::vector<FragmentItem> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t anchor = 1'000'000'000 + 1000 * i;
    items.push_back(FragmentItem{all.slice(i * size, (i + 1) * size), anchor, anchor + 1});
  }
  return items;
}

void whole_images() {
  constexpr size_t kCount = 10'000;
  constexpr size_t kSize = 100 * 1024;
  const std::string base = bench::bench_base("kelvora-fragment-bench");
  const Bytes all(random_bytes(kCount * kSize, 1));
  const std::vector<FragmentItem> items = items_over(all, kCount, kSize);

  auto peer_once = [&](const std::string& dir, bool synced) {
    return bench::write_files_then_b3sum(dir, all.data(), kCount, kSize, synced);
  };

  int peak = 0;
  double best_ours = 1e9, best_peer = 1e9, best_synced = 1e9;
  for (int run = 0; run <= kRuns; ++run) {
    const std::string ours_dir = fresh_dir(base, "ours");
    const double o = append_once(ours_dir, items, 1, peak);
    fsys::remove_all(ours_dir);
    const std::string peer_dir = fresh_dir(base, "peer");
    const double p = peer_once(peer_dir, false);
    fsys::remove_all(peer_dir);
    const std::string synced_dir = fresh_dir(base, "synced");
    const double q = peer_once(synced_dir, true);
    fsys::remove_all(synced_dir);
    if (run == 0) continue;  // warm-up
    best_ours = std::min(best_ours, o);
    best_peer = std::min(best_peer, p);
    best_synced = std::min(best_synced, q);
  }
  fsys::remove_all(base);
  std::printf("10,000 whole 100 KiB payloads: ours %.3f s (peak %d puts in flight), plain files + b3sum %.3f s\n",
              best_ours, peak, best_peer);
  std::printf("  the same files synced + b3sum %.3f s\n", best_synced);
  bench::report_ratio("append 10,000 whole 100 KiB images vs plain files + b3sum (target >= 0.6x)", best_ours,
                      best_peer);
  bench::report_ratio("append 10,000 whole 100 KiB images vs synced plain files + b3sum", best_ours, best_synced);
}

void packed_payloads() {
  constexpr size_t kCount = 100'000;
  constexpr size_t kSize = 2048;
  constexpr uint32_t kPack = 64;
  const std::string base = bench::bench_base("kelvora-fragment-bench");
  const Bytes all(random_bytes(kCount * kSize, 2));
  const std::vector<FragmentItem> items = items_over(all, kCount, kSize);

  auto peer_once = [&](const std::string& dir, bool synced) {
    const auto start = Clock::now();
    std::vector<uint8_t> buffer(kCount * kSize);
    std::array<uint8_t, 32> digest;
    uint64_t fold = 0;
    for (size_t first = 0; first < kCount; first += kPack) {
      const size_t n = std::min<size_t>(kPack, kCount - first);
      uint8_t* pack = buffer.data() + first * kSize;
      for (size_t i = 0; i < n; ++i) std::memcpy(pack + i * kSize, items[first + i].payload.data(), kSize);
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      blake3_hasher_update(&hasher, pack, n * kSize);
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      fold ^= digest[0];
    }
    benchmark::DoNotOptimize(fold);
    const std::string path = dir + "/packs";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    const uint8_t* p = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (synced && ::fdatasync(fd) != 0) std::abort();
    ::close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  int peak = 0;
  double best_ours = 1e9, best_peer = 1e9, best_synced = 1e9;
  for (int run = 0; run <= kRuns; ++run) {
    const std::string ours_dir = fresh_dir(base, "ours");
    const double o = append_once(ours_dir, items, kPack, peak);
    fsys::remove_all(ours_dir);
    const std::string peer_dir = fresh_dir(base, "peer");
    const double p = peer_once(peer_dir, false);
    fsys::remove_all(peer_dir);
    const std::string synced_dir = fresh_dir(base, "synced");
    const double q = peer_once(synced_dir, true);
    fsys::remove_all(synced_dir);
    if (run == 0) continue;
    best_ours = std::min(best_ours, o);
    best_peer = std::min(best_peer, p);
    best_synced = std::min(best_synced, q);
  }
  fsys::remove_all(base);
  std::printf(
      "100,000 payloads of 2 KiB, packs of 64: ours %.3f s (peak %d puts in flight), memcpy + BLAKE3 + one "
      "write %.3f s\n",
      best_ours, peak, best_peer);
  std::printf("  the same with the write synced %.3f s\n", best_synced);
  bench::report_ratio("append 100,000 2 KiB payloads packed by 64 vs memcpy + BLAKE3 + one write (target >= 0.8x)",
                      best_ours, best_peer);
  bench::report_ratio("append 100,000 2 KiB payloads packed by 64 vs memcpy + BLAKE3 + one synced write", best_ours,
                      best_synced);
}

void BM_WholeImages(benchmark::State& state) {
  for (auto _ : state) {
  }
  whole_images();
}
BENCHMARK(BM_WholeImages)->Name("fragment append: whole payloads")->Iterations(1)->Repetitions(1);

void BM_PackedPayloads(benchmark::State& state) {
  for (auto _ : state) {
  }
  packed_payloads();
}
BENCHMARK(BM_PackedPayloads)->Name("fragment append: packed payloads")->Iterations(1)->Repetitions(1);

}  // namespace
