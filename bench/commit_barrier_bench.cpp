// Committing many small objects to a local-directory store, as a second
// append into an indexed field does (one B-tree page after another), then
// the flush that precedes the Ref's move:
//   commit_barrier/kelvora: staged create-only puts, one after another, then
//     the flush: one data barrier (concurrent fdatasyncs on the I/O pool),
//     the names, each directory synced once.
//   commit_barrier/peer: the same objects as synced create-only puts (each
//     put syncs its own data before its name appears), then the flush.
// And the form of the barrier itself, on the same files written plainly:
//   barrier_form/kelvora: concurrent fdatasyncs, FsConnector's in flight;
//   barrier_form/peer: one syncfs(2) of the file system.
// Objects of 240 bytes (the median small object of an append), most in one
// directory, a few in two others. Scratch data lives under
// $KELVORA_BENCH_DIR (default /var/tmp, a disk directory: synced against
// synced); $KELVORA_BENCH_BARRIER_N replaces the 5,000 objects (1,000 in
// quick mode). A four-worker runtime, as a Python Dataset runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

constexpr size_t kObjectSize = 240;
constexpr std::string_view kPrefix = "kelvora-commit-barrier";

size_t object_count() {
  static const size_t n = [] {
    const char* env = std::getenv("KELVORA_BENCH_BARRIER_N");
    const long long v = env != nullptr ? std::atoll(env) : 0;
    return v > 0 ? static_cast<size_t>(v) : bench::sized<size_t>(5000, 1000);
  }();
  return n;
}

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

// Distinct bodies each run, so that no run finds another's objects.
std::vector<std::pair<std::string, Bytes>> objects(uint64_t run) {
  std::mt19937_64 rng(run * 7919 + 1);
  std::vector<std::pair<std::string, Bytes>> out;
  out.reserve(object_count());
  for (size_t i = 0; i < object_count(); ++i) {
    std::vector<uint8_t> body(kObjectSize);
    for (size_t k = 0; k + 8 <= body.size(); k += 8) {
      const uint64_t x = rng();
      std::memcpy(body.data() + k, &x, 8);
    }
    const std::string name = Multihash::hash_bytes(ByteView(body)).to_base32();
    const char* dir = i % 64 == 0 ? "buckets/t/f/" : i % 64 == 1 ? "tracks/t/f/" : "pages/t/f/";
    out.emplace_back(dir + name, Bytes(std::move(body)));
  }
  return out;
}

uint64_t next_run() {
  static std::atomic<uint64_t> run{0};
  return ++run;
}

void commit(benchmark::State& state, const PutPrecondition& precondition, const char* name) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::run_dir(kPrefix, name);
    auto store = FsConnector::open_root(root).value();
    auto batch = objects(next_run());
    state.ResumeTiming();
    const bool ok = runtime().block_on([&] {
      for (auto& [path, body] : batch) {
        auto put = store->put(path, body, precondition);
        if (!put || !put->is_written()) return false;
      }
      return store->flush().has_value();
    });
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("put or flush failed");
      return;
    }
    fsys::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(object_count());
}

void BM_Commit_Ours(benchmark::State& state) { commit(state, PutPrecondition::create_only_staged(), "ours"); }
void BM_Commit_Peer(benchmark::State& state) { commit(state, PutPrecondition::create_only(), "peer"); }

// The objects' files written plainly under `root`; their paths.
std::vector<std::string> write_plain(const std::string& root, uint64_t run) {
  std::vector<std::string> paths;
  for (auto& [path, body] : objects(run)) {
    const fsys::path p = fsys::path(root) / path;
    fsys::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    ::close(fd);
    paths.push_back(p.string());
  }
  return paths;
}

template <bool kSyncfs>
void barrier_form(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::run_dir(kPrefix, name);
    const std::vector<std::string> paths = write_plain(root, next_run());
    state.ResumeTiming();
    std::atomic<bool> ok{true};
    if (kSyncfs) {
      const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = fd >= 0 && ::syncfs(fd) == 0;
      if (fd >= 0) ::close(fd);
    } else {
      runtime().block_on([&] {
        for_each_concurrent(paths, FsConnector::kBarrierSyncsInFlight, [&](const std::string& p) {
          const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::fdatasync(fd) != 0) ok = false;
          if (fd >= 0) ::close(fd);
        });
      });
    }
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("sync failed");
      return;
    }
    fsys::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(object_count());
}

void BM_Form_Fdatasync(benchmark::State& state) { barrier_form<false>(state, "fdatasync"); }
void BM_Form_Syncfs(benchmark::State& state) { barrier_form<true>(state, "syncfs"); }

}  // namespace

BENCHMARK(BM_Commit_Ours)->Name("commit_barrier/kelvora")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit_Peer)->Name("commit_barrier/peer")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Form_Fdatasync)->Name("barrier_form/kelvora")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Form_Syncfs)->Name("barrier_form/peer")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
