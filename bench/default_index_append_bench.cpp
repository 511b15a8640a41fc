// One committed append of N clustered 128-d vectors to an embedding field
// with the default index (a fresh LSH partition of 2^20 cells, so about one
// bucket per vector) of a fresh dataset on a local-directory store on a disk
// directory, against a plain loop that writes the same object files under
// the same paths and makes them as durable:
//   default_index_append/kelvora: Dataset::append on a four-worker runtime,
//     as a Python Dataset runs it, from Samples built in memory to the moved
//     Ref (every object durable before the Ref moves).
//   default_index_append/peer: the files the last append created (lock files
//     aside), written in batches of kBatch (mkdir, open, write), each batch's
//     files synced with fdatasync, kSyncsInFlight at once (the append's cell
//     tasks in flight), then one pass that fsyncs every directory.
// Scratch data lives under $KELVORA_BENCH_DIR (default /var/tmp, a disk
// directory). $KELVORA_BENCH_DEFAULT_INDEX_N replaces the 20,000 vectors
// (2,000 in quick mode); the counters give the objects and bytes written and
// the peak number of puts in flight.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/embedding/append.h"
#include "dataset/sample.h"
#include "ratio_main.h"
#include "store_peer.h"
#include "vector_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

constexpr uint32_t kDim = 128;
constexpr size_t kClusters = 1024;
constexpr size_t kBatch = 256;
constexpr size_t kSyncsInFlight = append::kMaxCellTasks;
constexpr std::array<uint8_t, 16> kNonce = {8, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::string_view kPrefix = "kelvora-default-index";

size_t vector_count() {
  static const size_t n = [] {
    const char* env = std::getenv("KELVORA_BENCH_DEFAULT_INDEX_N");
    const long long v = env != nullptr ? std::atoll(env) : 0;
    return v > 0 ? static_cast<size_t>(v) : bench::sized<size_t>(20000, 2000);
  }();
  return n;
}

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

const std::vector<float>& vectors() {
  static const std::vector<float> v = [] {
    std::mt19937 rng(76);
    std::normal_distribution<float> g;
    const std::vector<float> centroids = bench::unit_rows(rng, g, kClusters, kDim);
    return bench::clustered_rows(rng, g, centroids, vector_count(), kDim, 0.05F, true);
  }();
  return v;
}

std::vector<Sample> batch() {
  const std::vector<float>& v = vectors();
  std::vector<Sample> out(vector_count());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].anchor = 1000 * (i + 1);
    std::vector<float> row(v.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                           v.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
    out[i].fields.emplace("e", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(row)});
  }
  return out;
}

Schema default_index_schema() {
  Schema s;
  FieldKind::Embedding e;
  e.dim = kDim;
  e.algorithm = "kelvora.lsh-cosine";
  if (!s.add_field({"e", true, e})) std::abort();
  return s;
}

// The objects the last append created.
bench::WrittenFiles& last_written() {
  static bench::WrittenFiles w;
  return w;
}

void BM_Append_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::run_dir(kPrefix, "ours");
    auto store = std::make_shared<bench::InFlightConnector>(FsConnector::open_root(root).value());
    auto ds = Dataset::create("bench", default_index_schema(), store, kNonce, Publisher::core_package());
    if (!ds) {
      state.SkipWithError(ds.error().display().c_str());
      return;
    }
    const std::set<std::string> before = bench::files_under(root);
    std::vector<Sample> samples = batch();
    state.ResumeTiming();
    auto appended = runtime().block_on([&] { return (*ds)->append(std::move(samples)); });
    state.PauseTiming();
    if (!appended || *appended != vector_count()) {
      state.SkipWithError(appended ? "short append" : appended.error().display().c_str());
      return;
    }
    bench::WrittenFiles w = bench::files_added(root, before);
    state.counters["objects"] = static_cast<double>(w.files.size());
    state.counters["MB"] = static_cast<double>(w.bytes) / 1e6;
    state.counters["peak_puts_in_flight"] = static_cast<double>(store->peak());
    last_written() = std::move(w);
    ds->reset();
    fsys::remove_all(root);
    state.ResumeTiming();
  }
}

// Calls fn(i) for i in [0, n), kSyncsInFlight calls at once.
template <class Fn>
void fan_out(size_t n, Fn&& fn) {
  std::vector<size_t> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = i;
  for_each_concurrent(items, kSyncsInFlight, [&](size_t i) { fn(i); });
}

bool sync_path(const std::string& path, int flags, bool data_only) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0;
  ::close(fd);
  return ok;
}

// The same files, written a batch at a time and synced; then every
// directory once.
bool write_synced(const fsys::path& root, const bench::WrittenFiles& w) {
  std::set<std::string> dirs = {root.string()};
  std::atomic<bool> ok{true};
  for (size_t start = 0; start < w.files.size(); start += kBatch) {
    const size_t end = std::min(w.files.size(), start + kBatch);
    for (size_t i = start; i < end; ++i) {
      const fsys::path p = root / w.files[i].first;
      if (dirs.insert(p.parent_path().string()).second) {
        fsys::create_directories(p.parent_path());
        for (fsys::path d = p.parent_path().parent_path(); d != root && dirs.insert(d.string()).second;
             d = d.parent_path()) {
        }
      }
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      const auto& bytes = w.files[i].second;
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
      ::close(fd);
    }
    fan_out(end - start, [&](size_t k) {
      if (!sync_path((root / w.files[start + k].first).string(), O_RDONLY, true)) ok = false;
    });
  }
  const std::vector<std::string> all(dirs.begin(), dirs.end());
  fan_out(all.size(), [&](size_t k) {
    if (!sync_path(all[k], O_RDONLY | O_DIRECTORY, false)) ok = false;
  });
  return ok;
}

void BM_Append_Peer(benchmark::State& state) {
  const bench::WrittenFiles& w = last_written();
  if (w.files.empty()) {
    state.SkipWithError("our run wrote nothing");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fsys::path root = bench::run_dir(kPrefix, "peer");
    state.ResumeTiming();
    const bool ok = runtime().block_on([&] { return write_synced(root, w); });
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("plain write or sync failed");
      return;
    }
    fsys::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(w.files.size());
}

}  // namespace

BENCHMARK(BM_Append_Ours)
    ->Name("default_index_append/kelvora")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_Peer)
    ->Name("default_index_append/peer")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
