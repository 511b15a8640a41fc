// Flushing a write queue of 10,000 objects of 4 KiB to a local-directory
// store (file://) against a plain C loop writing the same files under the
// same names with the same sync policy: each object created under a temporary
// name, fdatasync'ed, linked to its name and its directory fsync'ed, then the
// store's flush. Both sides start from an empty directory on a disk
// ($KELVORA_BENCH_DIR, default /var/tmp). The flush runs on a 4-worker runtime
// and prints the peak number of puts in flight.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/write_queue.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;

const size_t kObjects = kelvora::bench::sized<size_t>(10000, 1000);
constexpr size_t kSize = 4096;

const std::string& bench_base() { return kelvora::bench::run_base("kelvora-flush-bench"); }

std::string fresh_dir(const std::string& name) {
  std::string dir = bench_base() + "/" + name;
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  return dir;
}

const std::vector<kelvora::Bytes>& bodies() {
  static const std::vector<kelvora::Bytes> b = [] {
    std::vector<kelvora::Bytes> out;
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < kObjects; ++i) {
      std::vector<uint8_t> v(kSize);
      for (size_t k = 0; k < kSize; k += 8) {
        const uint64_t x = rng();
        std::memcpy(v.data() + k, &x, 8);
      }
      out.emplace_back(std::move(v));
    }
    return out;
  }();
  return b;
}

// Counts puts in flight around a store.
class CountingStore final : public kelvora::Connector {
 public:
  explicit CountingStore(std::shared_ptr<kelvora::Connector> inner) : inner_(std::move(inner)) {}
  kelvora::Result<kelvora::PutOutcome, kelvora::ConnectorError> put(std::string_view path, kelvora::Bytes body,
                                                                    const kelvora::PutPrecondition& pre) override {
    const int now = ++in_flight_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    auto r = inner_->put(path, std::move(body), pre);
    --in_flight_;
    return r;
  }
  kelvora::Result<kelvora::GetResult, kelvora::ConnectorError> get(std::string_view path,
                                                                   std::optional<kelvora::ByteRange> range) override {
    return inner_->get(path, range);
  }
  kelvora::Result<kelvora::ObjectHead, kelvora::ConnectorError> head(std::string_view path) override {
    return inner_->head(path);
  }
  kelvora::Result<std::vector<kelvora::ListEntry>, kelvora::ConnectorError> list(std::string_view prefix) override {
    return inner_->list(prefix);
  }
  kelvora::ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  kelvora::ConnectorResult flush() override { return inner_->flush(); }
  int peak() const { return peak_.load(); }

 private:
  std::shared_ptr<kelvora::Connector> inner_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

void flush_ours(benchmark::State& state) {
  kelvora::Runtime runtime(4);
  int peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_dir("ours");
    auto store = std::make_shared<CountingStore>(kelvora::FsConnector::open_root(root).value());
    kelvora::WriteQueue queue("bench");
    for (const auto& b : bodies()) {
      if (!queue.queue_put(b, kelvora::QueuedKey::scalar_index())) std::abort();
    }
    state.ResumeTiming();
    auto r = runtime.block_on([&] { return queue.flush(*store); });
    if (!r) state.SkipWithError(r.error().display().c_str());
    peak = std::max(peak, store->peak());
  }
  state.counters["peak_in_flight"] = peak;
}

void flush_peer(benchmark::State& state) {
  // The same store paths the queue writes, named by each body's address.
  std::vector<std::string> names;
  for (const auto& b : bodies()) names.push_back(kelvora::Multihash::hash_bytes(b).to_base32());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("peer") + "/scalar-index";
    fsys::create_directories(dir);
    state.ResumeTiming();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (size_t i = 0; i < kObjects; ++i) {
      const std::string tmp = dir + "/." + names[i] + ".tmp";
      const std::string target = dir + "/" + names[i];
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, bodies()[i].data(), kSize) != static_cast<ssize_t>(kSize)) std::abort();
      ::fdatasync(fd);
      ::close(fd);
      if (::link(tmp.c_str(), target.c_str()) != 0) std::abort();
      ::unlink(tmp.c_str());
      ::fsync(dir_fd);
    }
    ::close(dir_fd);
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("flush_10000x4KiB/kelvora", flush_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("flush_10000x4KiB/peer", flush_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  return 0;
}();

}  // namespace
