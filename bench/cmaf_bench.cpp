// CMAF media against plain peers, in one process, on a local-directory store
// in a directory beside the build (a real disk):
//   read_video_item_range_100x1MiB: the range read of a whole VideoItem of
//     100 standalone Fragments of 1 MiB, against reading the same Fragment
//     files with read(2) into a buffer each, kept until the item is read, and
//     hashing each with BLAKE3.
//   ingest_cmaf_1GiB: ingest of 256 fragment files of 4 MiB (64 MiB in quick
//     mode), against copying the same files with BLAKE3 of each, fdatasync
//     of each copy and an fsync of the directory (the store syncs too). The
//     peak RSS of the process after our ingests is printed.
//   read_video whole process: kelvora_read_video writing an ingested
//     one-minute 720p H.264 clip cut by ffmpeg's CMAF muxer back into one MP4
//     file, against `ffmpeg -i <init + fragments as one fragmented MP4>
//     -c copy` writing the same media to one file; both are timed as whole
//     processes, best of five.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/video_item/ingest.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/video_item/range.h"
#include "dataset/video_item/reassemble.h"
#include "dataset/video_item/write.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "init_segment.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

constexpr std::array<uint8_t, 16> kNonce = {87, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint64_t kSecond = 1'000'000'000;

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

std::unique_ptr<Dataset> create(const std::string& root, Schema schema) {
  fsys::create_directories(root);
  auto ds = Dataset::create("bench", std::move(schema), FsConnector::open_root(root).value(), kNonce,
                            Publisher::core_package());
  if (!ds) {
    std::fprintf(stderr, "create: %s\n", ds.error().display().c_str());
    std::abort();
  }
  return std::move(*ds);
}

// --- Range read of a whole item ------------------------------------------------

struct RangeFixture {
  bench::BenchDir dir{"kelvora-cmaf-range"};
  std::unique_ptr<Dataset> ds;
  std::vector<std::string> fragment_files;
  uint64_t duration = 0;

  RangeFixture() {
    Schema s;
    if (!s.add_field({"clips", false, FieldKind::VideoItem{"h264"}})) std::abort();
    ds = create(dir.path() + "/store", std::move(s));
    VideoItemPublishRequest r;
    r.field = "clips";
    r.item_key = {'a'};
    r.init = Bytes(bench::init_segment());
    for (size_t i = 0; i < 100; ++i) {
      r.fragments.push_back(
          PreparedFragment{Bytes(bench::random_bytes(1 << 20, i + 1)), i * kSecond, (i + 1) * kSecond});
    }
    r.duration = duration = 100 * kSecond;
    auto published = runtime().block_on([&] { return video_item_write::publish_prepared_video_item(*ds, r); });
    if (!published) std::abort();
    const std::shared_ptr<const DatasetView> view_pin = ds->view();
    const DatasetView& view = *view_pin;
    const ModalityTag tag = ModalityTag::parse(view.field_tracks.at("clips").modality.text()).value();
    for (const PreparedFragment& f : r.fragments) {
      const Multihash address = Multihash::hash_bytes(f.data.view());
      fragment_files.push_back(dir.path() + "/store/" +
                               cmaf::fragment_key(view.timeline, tag, r.t_start, address).to_path());
    }
  }
};

RangeFixture& range_fixture() {
  // Destroyed at exit, which removes its directory.
  static RangeFixture f;
  return f;
}

void BM_RangeOurs(benchmark::State& state) {
  RangeFixture& f = range_fixture();
  for (auto _ : state) {
    auto got = runtime().block_on(
        [&] { return video_item_read::read_video_item_range(*f.ds, "clips", ItemKey{'a'}, 0, f.duration); });
    if (!got || !*got || (*got)->fragments.size() != 100) {
      state.SkipWithError("range read failed");
      return;
    }
    benchmark::DoNotOptimize((*got)->fragments.data());
  }
}

// Like the range read, the peer keeps every Fragment in a buffer of its own
// until the whole item is read.
void BM_RangePeer(benchmark::State& state) {
  RangeFixture& f = range_fixture();
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> fragments(f.fragment_files.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (!bench::read_and_hash(f.fragment_files[i], fragments[i], digest)) {
        state.SkipWithError("plain read failed");
        return;
      }
      benchmark::DoNotOptimize(digest.data());
    }
    benchmark::DoNotOptimize(fragments.data());
  }
}

BENCHMARK(BM_RangeOurs)
    ->Name("read_video_item_range_100x1MiB vs read(2) + BLAKE3 (target >= 0.77x)/kelvora")
    ->Iterations(bench::sized(20, 3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangePeer)
    ->Name("read_video_item_range_100x1MiB vs read(2) + BLAKE3 (target >= 0.77x)/peer")
    ->Iterations(bench::sized(20, 3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- CMAF ingest -----------------------------------------------------------------

constexpr size_t kFragmentBytes = 4 << 20;

struct IngestFixture {
  bench::BenchDir dir{"kelvora-cmaf-ingest"};
  std::string init;
  std::vector<CmafFragmentFile> fragments;

  IngestFixture() {
    init = dir.path() + "/init.mp4";
    write(init, bench::init_segment());
    const size_t count = bench::sized<size_t>(256, 16);
    for (size_t i = 0; i < count; ++i) {
      const std::string path = dir.path() + "/frag-" + std::to_string(i) + ".m4s";
      write(path, bench::random_bytes(kFragmentBytes, 1000 + i));
      fragments.push_back(CmafFragmentFile{path, i * kSecond, (i + 1) * kSecond});
    }
  }
  static void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

IngestFixture& ingest_fixture() {
  // Destroyed at exit, which removes its directory.
  static IngestFixture f;
  return f;
}

void BM_IngestOurs(benchmark::State& state) {
  IngestFixture& f = ingest_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = f.dir.path() + "/store";
    Schema s;
    if (!s.add_field({"movie", false, FieldKind::Video{"h264", {}, {}}})) std::abort();
    std::unique_ptr<Dataset> ds = create(root, std::move(s));
    state.ResumeTiming();
    auto report = runtime().block_on([&] { return cmaf::ingest_cmaf_files(*ds, "movie", f.init, f.fragments); });
    state.PauseTiming();
    if (!report) {
      state.SkipWithError(report.error().display().c_str());
      return;
    }
    ds.reset();
    fsys::remove_all(root);
    state.ResumeTiming();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("ingest_cmaf of %zu x %zu MiB: peak RSS %.1f MiB\n", f.fragments.size(), kFragmentBytes >> 20,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}

void BM_IngestPeer(benchmark::State& state) {
  IngestFixture& f = ingest_fixture();
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = f.dir.path() + "/copies";
    fsys::create_directories(root);
    state.ResumeTiming();
    bool ok = true;
    for (const CmafFragmentFile& frag : f.fragments) {
      ok = ok && bench::read_and_hash(frag.fragment_path, buffer, digest);
      const std::string copy = root + "/" + fsys::path(frag.fragment_path).filename().string();
      const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      ok = ok && fd >= 0 && ::write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size()) &&
           ::fdatasync(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("plain copy failed");
      return;
    }
    fsys::remove_all(root);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_IngestOurs)
    ->Name("ingest_cmaf_1GiB vs copy + BLAKE3 + fdatasync (target >= 0.5x)/kelvora")
    ->Iterations(bench::sized(3, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestPeer)
    ->Name("ingest_cmaf_1GiB vs copy + BLAKE3 + fdatasync (target >= 0.5x)/peer")
    ->Iterations(bench::sized(3, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Reassembly, whole processes ---------------------------------------------------

constexpr const char* kReadVideoCase = "read_video whole process vs ffmpeg -i <fragmented mp4> -c copy (target >= 1x)";

// The clip cut by ffmpeg into `dir`: init.m4s and frag-1.m4s onwards; false
// when ffmpeg fails.
bool cut_clip(const std::string& dir, int seconds) {
  const std::string cut = "cd '" + dir +
                          "' && ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
                          "-i testsrc=size=1280x720:rate=30 -t " +
                          std::to_string(seconds) +
                          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 30 -f dash -dash_segment_type mp4 "
                          "-movflags +cmaf -seg_duration 1 -init_seg_name init.m4s "
                          "-media_seg_name 'frag-$Number$.m4s' out.mpd";
  return std::system(cut.c_str()) == 0;
}

void append_file(std::ofstream& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  out << in.rdbuf();
}

void read_video_vs_ffmpeg() {
  bench::BenchDir dir{"kelvora-cmaf-read-video"};
  const std::string clip = dir.path() + "/clip";
  fsys::create_directories(clip);
  if (!cut_clip(clip, bench::sized(60, 10))) {
    std::fprintf(stderr, "ffmpeg could not cut the clip\n");
    return;
  }
  std::vector<CmafFragmentFile> fragments;
  const std::string joined = dir.path() + "/fragmented.mp4";
  {
    std::ofstream out(joined, std::ios::binary);
    append_file(out, clip + "/init.m4s");
    for (uint64_t i = 1;; ++i) {
      const std::string path = clip + "/frag-" + std::to_string(i) + ".m4s";
      if (!fsys::exists(path)) break;
      append_file(out, path);
      fragments.push_back(CmafFragmentFile{path, (i - 1) * kSecond, i * kSecond});
    }
  }
  const std::string root = dir.path() + "/store";
  {
    Schema s;
    if (!s.add_field({"movie", false, FieldKind::Video{"h264", {}, {}}})) std::abort();
    std::unique_ptr<Dataset> ds = create(root, std::move(s));
    auto report =
        runtime().block_on([&] { return cmaf::ingest_cmaf_files(*ds, "movie", clip + "/init.m4s", fragments); });
    if (!report) {
      std::fprintf(stderr, "ingest: %s\n", report.error().display().c_str());
      return;
    }
  }
  const std::string ours_out = dir.path() + "/ours.mp4";
  const std::string peer_out = dir.path() + "/peer.mp4";
  const std::vector<std::string> ours = {KELVORA_READ_VIDEO, root, "movie", ours_out};
  const std::vector<std::string> peer = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                         "-i",     joined,    "-c",           "copy",      peer_out};
  // One run each to warm the page cache, and to check ours is the same media.
  if (bench::run_process(ours) < 0 || bench::run_process(peer) < 0) return;
  if (fsys::file_size(ours_out) != fsys::file_size(joined)) {
    std::fprintf(stderr, "read_video wrote %ju bytes, the clip has %ju\n", fsys::file_size(ours_out),
                 fsys::file_size(joined));
    return;
  }
  std::printf("read_video: %zu fragments, %.1f MiB\n", fragments.size(), fsys::file_size(joined) / 1048576.0);
  for (int i = 0; i < 5; ++i) {
    const double o = bench::run_process(ours);
    const double p = bench::run_process(peer);
    if (o < 0 || p < 0) return;
    bench::report_ratio(kReadVideoCase, o, p);
  }
}

void BM_ReadVideoProcesses(benchmark::State& state) {
  for (auto _ : state) {
  }
  read_video_vs_ffmpeg();
}
BENCHMARK(BM_ReadVideoProcesses)->Name("read_video whole-process runs")->Iterations(1)->Repetitions(1);

}  // namespace
