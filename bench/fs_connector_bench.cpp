// FsConnector against plain file work on the same file system:
// - 4 KiB create-only puts against a bare C loop of open, write, link and
//   unlink (and, for the durable cost, the same loop with fdatasync and a
//   directory fsync);
// - a whole get of 256 MiB (read and hashed) against `cat | b3sum --num-threads 1`;
// - listing 100,000 objects against `find | sort`.
// Data lives under $KELVORA_BENCH_DIR (default /dev/shm, else /tmp) and is
// removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"

namespace {

namespace fsys = std::filesystem;

constexpr size_t kPutSize = 4096;
constexpr int kPutIterations = 20000;
constexpr uint64_t kBigSize = uint64_t{256} << 20;
constexpr int kListCount = 100000;

// Never destroyed, so the exit handler can still read it.
const std::string* g_base = nullptr;

void remove_base() {
  if (g_base != nullptr) fsys::remove_all(*g_base);
}

const std::string& bench_base() {
  if (g_base == nullptr) {
    const char* env = std::getenv("KELVORA_BENCH_DIR");
    std::string parent = env ? env : fsys::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = parent + "/kelvora-fs-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_base = new std::string(tmpl);
    std::atexit(remove_base);
  }
  return *g_base;
}

// A fresh, empty directory under the bench base.
std::string fresh_dir(const std::string& name) {
  std::string dir = bench_base() + "/" + name;
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  return dir;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// ---- 4 KiB puts ------------------------------------------------------------------

void BM_Put4KiB_Ours(benchmark::State& state) {
  std::string root = fresh_dir("put-ours");
  auto store = kelvora::FsConnector::open_root(root).value();
  kelvora::Bytes body(random_bytes(kPutSize, 1));
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = store->put("objects/" + std::to_string(n++), body, kelvora::PutPrecondition::create_only());
    if (!r || !r->is_written()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutSize));
  fsys::remove_all(root);  // after the loop: not timed
}

template <bool kDurable>
void put_loop_peer(benchmark::State& state, const char* name) {
  std::string dir = fresh_dir(name) + "/objects";
  fsys::create_directories(dir);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<uint8_t> body = random_bytes(kPutSize, 1);
  const std::string tmp = dir + "/obj.tmp";
  uint64_t n = 0;
  for (auto _ : state) {
    std::string target = dir + "/" + std::to_string(n++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      state.SkipWithError("write failed");
      return;
    }
    if (kDurable) ::fdatasync(fd);
    ::close(fd);
    if (::link(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("link failed");
      return;
    }
    ::unlink(tmp.c_str());
    if (kDurable) ::fsync(dir_fd);
  }
  ::close(dir_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutSize));
  fsys::remove_all(fsys::path(dir).parent_path());
}

void BM_Put4KiB_Peer(benchmark::State& state) { put_loop_peer<false>(state, "put-peer"); }
void BM_Put4KiB_DurablePeer(benchmark::State& state) { put_loop_peer<true>(state, "put-peer-durable"); }

// ---- whole get of 256 MiB ----------------------------------------------------------

struct BigObject {
  std::string root;
  std::shared_ptr<kelvora::FsConnector> store;
  std::string file;
};

const BigObject& big_object() {
  static const BigObject big = [] {
    BigObject b;
    b.root = fresh_dir("get");
    b.store = kelvora::FsConnector::open_root(b.root).value();
    kelvora::Bytes body(random_bytes(kBigSize, 2));
    if (!b.store->put("big/object", body, kelvora::PutPrecondition::create_only())) std::abort();
    b.file = b.root + "/big/object";
    return b;
  }();
  return big;
}

void BM_Get256MiB_Ours(benchmark::State& state) {
  const BigObject& big = big_object();
  for (auto _ : state) {
    auto r = big.store->get("big/object", std::nullopt);
    if (!r || r->bytes.size() != kBigSize) {
      state.SkipWithError("get failed");
      return;
    }
    benchmark::DoNotOptimize(r->etag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Get256MiB_Peer(benchmark::State& state) {
  const std::string cmd = "cat '" + big_object().file + "' | b3sum --num-threads 1 > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) {
      state.SkipWithError("cat | b3sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

// ---- listing 100,000 objects ----------------------------------------------------------

struct ListedStore {
  std::string root;
  std::shared_ptr<kelvora::FsConnector> store;
};

const ListedStore& listed_store() {
  static const ListedStore listed = [] {
    ListedStore l;
    l.root = fresh_dir("list");
    std::string dir = l.root + "/manifests";
    fsys::create_directories(dir);
    for (int i = 0; i < kListCount; ++i) {
      std::string name = kelvora::Multihash::hash_bytes(kelvora::as_bytes(std::to_string(i))).to_base32();
      int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    l.store = kelvora::FsConnector::open_root(l.root).value();
    return l;
  }();
  return listed;
}

void BM_List100k_Ours(benchmark::State& state) {
  const ListedStore& listed = listed_store();
  for (auto _ : state) {
    auto r = listed.store->list("");
    if (!r || r->size() != static_cast<size_t>(kListCount)) {
      state.SkipWithError("list failed");
      return;
    }
    benchmark::DoNotOptimize(r->back());
  }
}

void BM_List100k_Peer(benchmark::State& state) {
  const std::string cmd = "cd '" + listed_store().root + "' && find . -type f | LC_ALL=C sort > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) {
      state.SkipWithError("find | sort failed");
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_Put4KiB_Ours)->Name("put_4kib/kelvora")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Put4KiB_Peer)->Name("put_4kib/peer")->Iterations(kPutIterations)->UseRealTime();
// Create-only puts are durable on return: against the loop that syncs too.
BENCHMARK(BM_Put4KiB_Ours)->Name("put_4kib_durable/kelvora")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Put4KiB_DurablePeer)->Name("put_4kib_durable/peer")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Get256MiB_Ours)->Name("get_256mib/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get256MiB_Peer)->Name("get_256mib/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100k_Ours)->Name("list_100k/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100k_Peer)->Name("list_100k/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
