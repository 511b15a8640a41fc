// A cold append of 100,000 typed-array items of 2 KiB (dense f32 x 512) into
// a local-directory store, committed, against a plain C loop that hashes the
// same 100,000 payloads with the BLAKE3 C library and writes each as a file
// named by its digest. Both sides write create-only files durably (data
// synced before the name appears, the directory synced after), as the
// store's conditional puts do. Data lives under $KELVORA_BENCH_DIR (default
// /var/tmp, a disk directory) and is removed at exit. The timed region of
// each side starts with its payloads built in memory.
//
// The append runs on a four-worker runtime, as a Python Dataset's does; the
// peak number of puts in flight is reported as a counter.
//
// $KELVORA_COLD_APPEND_ITEMS replaces the 100,000 items: on a disk where one
// synced write takes milliseconds the full run takes many minutes per side.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

constexpr size_t kItemBytes = 2048;
constexpr std::array<uint8_t, 16> kNonce = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};

size_t item_count() {
  static const size_t n = [] {
    const char* env = std::getenv("KELVORA_COLD_APPEND_ITEMS");
    const long long v = env != nullptr ? std::atoll(env) : 0;
    return v > 0 ? static_cast<size_t>(v) : size_t{100000};
  }();
  return n;
}

std::string fresh_dir(const std::string& name) { return kelvora::bench::run_dir("kelvora-cold-append", name); }

// Distinct payloads: item i's first eight bytes are i, the rest a fixed pattern.
std::vector<std::vector<uint8_t>> payloads() {
  const size_t items = item_count();
  std::vector<std::vector<uint8_t>> out(items, std::vector<uint8_t>(kItemBytes));
  for (size_t i = 0; i < items; ++i) {
    for (size_t b = 8; b < kItemBytes; ++b) out[i][b] = static_cast<uint8_t>(b * 31 + 7);
    std::memcpy(out[i].data(), &i, sizeof i);
  }
  return out;
}

// The store with a count of the puts in flight, whose peak is printed.
class PeakStore final : public Connector {
 public:
  explicit PeakStore(ConnectorHandle inner) : inner_(std::move(inner)) {}
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    const uint64_t now = in_flight_.fetch_add(1) + 1;
    uint64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    auto r = inner_->put(path, std::move(body), precondition);
    in_flight_.fetch_sub(1);
    return r;
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override {
    return inner_->get_stream(path);
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    return inner_->get_bounded(path, limit);
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    return inner_->get_ranges(path, ranges);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override { return inner_->flush(); }

  uint64_t peak() const { return peak_.load(); }

 private:
  ConnectorHandle inner_;
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> peak_{0};
};

Runtime& runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

Schema array_schema() {
  DenseArrayDescriptor d;
  d.shape = {kItemBytes / 4};
  Schema s;
  auto kind = ArrayFieldKind::create(d, TrackKind::Event, ObjectKind::Unbucketed).value();
  if (!s.add_field({"frame", true, FieldKind::Array{kind}})) std::abort();
  return s;
}

void BM_ColdAppend_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_dir("ours");
    auto store = std::make_shared<PeakStore>(FsConnector::open_root(root).value());
    auto ds = Dataset::create("bench", array_schema(), store, kNonce, Publisher::core_package());
    if (!ds) {
      state.SkipWithError(ds.error().display().c_str());
      return;
    }
    const size_t items = item_count();
    std::vector<Sample> batch(items);
    auto bodies = payloads();
    for (size_t i = 0; i < items; ++i) {
      batch[i].anchor = 1000 * (i + 1);
      batch[i].fields.emplace("frame", SampleValue::Array{std::move(bodies[i])});
    }
    state.ResumeTiming();
    // On a runtime of four workers, as a Python Dataset runs it, so the Item
    // writes fan out.
    auto appended = runtime().block_on([&] { return (*ds)->append(std::move(batch)); });
    if (!appended || *appended != items) {
      state.SkipWithError(appended ? "short append" : appended.error().display().c_str());
      return;
    }
    state.counters["peak_puts_in_flight"] = static_cast<double>(store->peak());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item_count() * kItemBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * item_count()));
}

void BM_ColdAppend_Peer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("peer");
    const auto bodies = payloads();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string tmp = dir + "/object.tmp";
    state.ResumeTiming();
    for (const auto& body : bodies) {
      std::array<uint8_t, BLAKE3_OUT_LEN> digest;
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      blake3_hasher_update(&hasher, body.data(), body.size());
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      const std::string target = dir + "/" + hex::encode(ByteView(digest.data(), digest.size()));
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        state.SkipWithError("write failed");
        return;
      }
      ::fdatasync(fd);
      ::close(fd);
      if (::link(tmp.c_str(), target.c_str()) != 0) {
        state.SkipWithError("link failed");
        return;
      }
      ::unlink(tmp.c_str());
      ::fsync(dir_fd);
    }
    state.PauseTiming();
    ::close(dir_fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item_count() * kItemBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * item_count()));
}

}  // namespace

BENCHMARK(BM_ColdAppend_Ours)
    ->Name("cold_append_100k_x_2kib/kelvora")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdAppend_Peer)
    ->Name("cold_append_100k_x_2kib/peer")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
