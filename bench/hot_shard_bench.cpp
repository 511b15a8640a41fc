// Hot appends on a local-directory store (a disk directory under
// $KELVORA_BENCH_DIR, default /var/tmp, removed at exit).
//
// 1. 10,000 single-sample append_hot calls (dim 128, flush threshold 10,000,
//    so the last call folds the buffer). Every call rewrites the whole
//    buffer, so its floor is the buffer's bytes hashed and written; the peer
//    hashes (BLAKE3 C library) and writes, synced and create-only as the
//    store's puts are, one object of each call's buffer size. Target: our
//    per-call latency at most 2 x (peer per-call time + 1 ms).
// 2. flush_hot of 10,000 buffered vectors against append_many of the same
//    Samples into a fresh dataset (target: at most 1.2 x its time).
//
// $KELVORA_HOT_CALLS replaces the 10,000 calls and buffered vectors: the
// buffer grows with every call, so the full run writes about 26 GB per side.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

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
#include "core/hex.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDim = 128;
constexpr std::array<uint8_t, 16> kNonce = {7, 1, 7, 1, 2, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0};
// One buffered item in the v1 object: the two-element array head, the
// anchor (at most 9 bytes here), the byte-string head and the payload.
constexpr size_t kItemBytes = 1 + 9 + 3 + 4 * kDim;

size_t call_count() {
  static const size_t n = [] {
    const char* env = std::getenv("KELVORA_HOT_CALLS");
    const long long v = env != nullptr ? std::atoll(env) : 0;
    return v > 0 ? static_cast<size_t>(v) : size_t{10000};
  }();
  return n;
}

std::string fresh_dir(const std::string& name) { return kelvora::bench::run_dir("kelvora-hot-shard", name); }

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

Schema schema() {
  Schema s;
  if (!s.add_field({"e", false, FieldKind::Embedding{kDim, "kelvora.lsh-cosine", {}, {}, {}, false, {}}})) std::abort();
  return s;
}

Sample sample(size_t i) {
  std::vector<float> v(kDim);
  for (uint32_t j = 0; j < kDim; ++j) v[j] = static_cast<float>((i * 31 + j * 7) % 1000) / 1000.0F - 0.5F;
  Sample s;
  s.anchor = 1000 * (i + 1);
  s.fields.emplace("e", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(v)});
  return s;
}

std::unique_ptr<Dataset> make(const std::string& dir) {
  auto ds = Dataset::create("bench", schema(), FsConnector::open_root(dir).value(), kNonce, Publisher::core_package());
  if (!ds) {
    std::fprintf(stderr, "create: %s\n", ds.error().display().c_str());
    std::abort();
  }
  return std::move(*ds);
}

// Hashes and writes `body` as a create-only file named by its digest, synced
// as the store's puts are.
bool hash_and_write(const std::string& dir, int dir_fd, const std::vector<uint8_t>& body) {
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, body.data(), body.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  const std::string target = dir + "/" + hex::encode(ByteView(digest.data(), digest.size()));
  const std::string tmp = dir + "/object.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return false;
  ::fdatasync(fd);
  ::close(fd);
  if (::link(tmp.c_str(), target.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  ::fsync(dir_fd);
  return true;
}

double g_calls_ours = 0;
double g_calls_peer = 0;

void BM_AppendHotCalls_Ours(benchmark::State& state) {
  const size_t calls = call_count();
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = make(fresh_dir("calls-ours"));
    ds->configure_hot_shard(static_cast<uint32_t>(calls), 3600);
    std::vector<Sample> samples;
    samples.reserve(calls);
    for (size_t i = 0; i < calls; ++i) samples.push_back(sample(i));
    state.ResumeTiming();
    const auto start = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
      auto r = runtime().block_on([&] { return ds->append_hot(nullptr, {std::move(samples[i])}, false); });
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    g_calls_ours = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["per_call_ms"] = g_calls_ours * 1000.0 / static_cast<double>(calls);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls));
}

void BM_AppendHotCalls_Peer(benchmark::State& state) {
  const size_t calls = call_count();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("calls-peer");
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<uint8_t> body;
    body.reserve(128 + calls * kItemBytes);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
      // The buffer after call i: its header and i + 1 items; the first
      // bytes differ per call so every object is new.
      body.resize(128 + (i + 1) * kItemBytes, static_cast<uint8_t>(i));
      std::memcpy(body.data(), &i, sizeof i);
      if (!hash_and_write(dir, dir_fd, body)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    g_calls_peer = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    ::close(dir_fd);
    state.ResumeTiming();
  }
  state.counters["per_call_ms"] = g_calls_peer * 1000.0 / static_cast<double>(calls);
  // The target: ours per call <= 2 x (this per call + 1 ms).
  state.counters["bound_ms"] = 2.0 * (g_calls_peer * 1000.0 / static_cast<double>(calls) + 1.0);
  if (g_calls_ours > 0) {
    const double bound = 2.0 * (g_calls_peer + 0.001 * static_cast<double>(calls));
    bench::report_ratio("append_hot calls vs 2 x (hash + synced write of each buffer + 1 ms) (target >= 1x)",
                        g_calls_ours, bound);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls));
}

void BM_Flush_Ours(benchmark::State& state) {
  const size_t n = call_count();
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = make(fresh_dir("flush-ours"));
    ds->configure_hot_shard(static_cast<uint32_t>(n + 1), 3600);
    std::vector<Sample> samples;
    samples.reserve(n);
    for (size_t i = 0; i < n; ++i) samples.push_back(sample(i));
    auto buffered = runtime().block_on([&] { return ds->append_hot(nullptr, std::move(samples), false); });
    if (!buffered) {
      state.SkipWithError(buffered.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = runtime().block_on([&] { return ds->flush_hot(); });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Flush_Peer(benchmark::State& state) {
  const size_t n = call_count();
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = make(fresh_dir("flush-peer"));
    std::vector<Sample> samples;
    samples.reserve(n);
    for (size_t i = 0; i < n; ++i) samples.push_back(sample(i));
    state.ResumeTiming();
    auto r = runtime().block_on([&] { return ds->append(std::move(samples)); });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_AppendHotCalls_Ours)
    ->Name("append_hot_calls_dim128/kelvora")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendHotCalls_Peer)
    ->Name("append_hot_calls_dim128/peer")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The flush against append_many (target: ratio >= 0.83, i.e. at most 1.2x).
BENCHMARK(BM_Flush_Ours)->Name("flush_hot_dim128/kelvora")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flush_Peer)->Name("flush_hot_dim128/peer")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
