// The historical Fragment stream over a 100 MiB inline Fragment Track in a
// local-directory store (a disk directory), whole process
// (kelvora_fragment_stream_read: open the dataset, stream the Track through
// the hash into a spool, decode it keeping one range) against
// `cat FILE | b3sum --num-threads 1` of the same object, which also reads
// and hashes every byte. Memory: the peak resident set of our process for
// the 100 MiB Track and for a 1 MiB one, which should be about equal.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed.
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
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
constexpr uint64_t kBase = 1'000'000'000;
constexpr uint64_t kStep = 1000;

void head(std::vector<uint8_t>& out, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(m | static_cast<uint8_t>(arg));
    return;
  }
  int bytes = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
  out.push_back(m | static_cast<uint8_t>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
}

void text(std::vector<uint8_t>& out, std::string_view s) {
  head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void hash(std::vector<uint8_t>& out, const Multihash& h) {
  head(out, 2, Multihash::kLength);
  out.insert(out.end(), h.raw().begin(), h.raw().end());
}

// The canonical bytes of an inline Fragment Track of `count` whole
// payloads, written directly: the encoder's value tree of two million
// entries would not be the thing measured.
std::vector<uint8_t> track_bytes(const Multihash& timeline, size_t count) {
  std::vector<uint8_t> out;
  out.reserve(64 + count * 52);
  head(out, 5, 4);
  text(out, "coverage");
  head(out, 4, 2);
  head(out, 0, kBase);
  head(out, 0, kBase + kStep * (count - 1) + 1);
  text(out, "modality");
  text(out, "image.jpeg");
  text(out, "timeline");
  hash(out, timeline);
  text(out, "object_index");
  head(out, 4, count);
  for (size_t i = 0; i < count; ++i) {
    head(out, 4, 4);
    head(out, 0, kBase + kStep * i);
    head(out, 0, kBase + kStep * i + 1);
    head(out, 0, 100'000);
    uint64_t seed = i;
    hash(out, Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(&seed), sizeof seed)));
  }
  return out;
}

// The same bytes from the Track encoder, for a small count.
std::vector<uint8_t> encoder_bytes(const Multihash& timeline, size_t count) {
  std::vector<FragmentEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    uint64_t seed = i;
    entries.push_back(FragmentEntry{
        kBase + kStep * i, kBase + kStep * i + 1, 100'000,
        Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(&seed), sizeof seed)), false, std::nullopt});
  }
  Track track{"image.jpeg", timeline, kBase, kBase + kStep * (count - 1) + 1, TrackEntries(std::move(entries)),
              std::nullopt};
  return track.encode_with_init_segment(ObjectKind::Fragment).value();
}

// Runs `argv`; the wall time, or a negative value when it failed. Standard
// error goes to `err_file` when one is given.
using bench::run_process;

struct Stored {
  Multihash address;
  std::string file;
  size_t count;
};

Stored store_track(Connector& store, const std::string& root, const Multihash& timeline, size_t count) {
  std::vector<uint8_t> bytes = track_bytes(timeline, count);
  const Multihash address = Multihash::hash_bytes(bytes);
  const std::string key = ObjectKey::track(timeline, ModalityTag::parse("image.jpeg").value(), address).to_path();
  if (!store.put(key, Bytes(std::move(bytes)), PutPrecondition::none())) std::abort();
  return Stored{address, root + "/" + key, count};
}

std::vector<std::string> ours_argv(const std::string& root, const Stored& s) {
  // A range of 100 entries in the middle of the Track.
  const uint64_t start = kBase + kStep * (s.count / 2);
  return {KELVORA_FRAGMENT_STREAM_READ,
          root,
          s.address.to_base32(),
          std::to_string(kBase),
          std::to_string(kBase + kStep * (s.count - 1) + 1),
          std::to_string(start),
          std::to_string(start + kStep * 100)};
}

long max_rss_kib(const std::vector<std::string>& argv, const std::string& err_file) {
  if (run_process(argv, err_file) < 0) return -1;
  FILE* f = std::fopen(err_file.c_str(), "r");
  if (f == nullptr) return -1;
  size_t entries = 0;
  long rss = -1;
  if (std::fscanf(f, "entries %zu max_rss_kib %ld", &entries, &rss) != 2 || entries != 100) rss = -1;
  std::fclose(f);
  return rss;
}

void stream_vs_b3sum() {
  const std::string base = kelvora::bench::bench_base("kelvora-fragment-stream-bench");
  const std::string root = base + "/store";
  fsys::create_directories(root);
  auto fs = FsConnector::open_root(root);
  if (!fs) std::abort();
  Schema schema;
  if (!schema.add_field(SchemaField{"cam", true, FieldKind::Image{"jpeg", std::nullopt, std::nullopt}})) std::abort();
  auto ds = Dataset::create("main", std::move(schema), *fs, kNonce, Publisher::core_package());
  if (!ds) std::abort();
  const Multihash timeline = (*ds)->view()->timeline;
  if (track_bytes(timeline, 3) != encoder_bytes(timeline, 3)) {
    std::fprintf(stderr, "hand-written Track bytes differ from the encoder's\n");
    std::abort();
  }

  const size_t big_count = (size_t{100} << 20) / 51;
  const Stored big = store_track(**fs, root, timeline, big_count);
  const Stored small = store_track(**fs, root, timeline, (size_t{1} << 20) / 51);
  std::printf("Track objects: %.1f MiB (%zu entries), %.1f MiB\n", fsys::file_size(big.file) / 1048576.0, big_count,
              fsys::file_size(small.file) / 1048576.0);

  const std::vector<std::string> ours = ours_argv(root, big);
  const std::vector<std::string> peer = {"sh", "-c", "cat '" + big.file + "' | b3sum --num-threads 1"};
  run_process(ours);
  run_process(peer);
  double best_ours = 1e9, best_peer = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double o = run_process(ours);
    const double p = run_process(peer);
    if (o < 0 || p < 0) return;
    best_ours = std::min(best_ours, o);
    best_peer = std::min(best_peer, p);
  }
  const std::string err_file = base + "/stderr";
  const long rss_big = max_rss_kib(ours, err_file);
  const long rss_small = max_rss_kib(ours_argv(root, small), err_file);
  std::printf(
      "stream 100 MiB Fragment Track: ours %.3f s, cat | b3sum %.3f s; peak RSS %ld KiB (100 MiB Track) vs "
      "%ld KiB (1 MiB Track)\n",
      best_ours, best_peer, rss_big, rss_small);
  bench::report_ratio("stream 100 MiB Fragment Track vs cat | b3sum -j1 (target >= 0.8x)", best_ours, best_peer);
  fsys::remove_all(base);
}

void BM_StreamTrack(benchmark::State& state) {
  for (auto _ : state) {
  }
  stream_vs_b3sum();
}
BENCHMARK(BM_StreamTrack)->Name("historical Fragment stream whole-process runs")->Iterations(1)->Repetitions(1);

}  // namespace
