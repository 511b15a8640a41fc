// FsConnector against plain file work on the same file system:
// - 4 KiB plain puts (durable at the next flush) against a bare C loop of
//   open, write, link and unlink, and create-only puts (durable on return)
//   against the same loop with fdatasync and a directory fsync;
// - a whole get of 256 MiB (read and hashed) against reading the same file
//   with read(2) and hashing it with the BLAKE3 C library, in this process;
// - listing the keys of 100,000 objects against walking the same tree with
//   readdir and sorting the names, in this process; listing them with their
//   sizes against the same walk with an fstatat of each file.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp: a disk directory, so
// that the synced puts pay for their syncs) and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;

constexpr size_t kPutSize = 4096;
const int kPutIterations = kelvora::bench::sized(20000, 2000);
constexpr uint64_t kBigSize = uint64_t{256} << 20;
constexpr int kListCount = 100000;

const std::string& bench_base() { return kelvora::bench::run_base("kelvora-fs-bench"); }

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

// ---- 4 KiB puts ------------------------------------------------------------------

template <bool kDurable>
void put_loop_ours(benchmark::State& state) {
  std::string root = fresh_dir("put-ours");
  auto store = kelvora::FsConnector::open_root(root).value();
  kelvora::Bytes body(random_bytes(kPutSize, 1));
  const auto precondition = kDurable ? kelvora::PutPrecondition::create_only() : kelvora::PutPrecondition::none();
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = store->put("objects/" + std::to_string(n++), body, precondition);
    if (!r || !r->is_written()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutSize));
  fsys::remove_all(root);  // after the loop: not timed
}

void BM_Put4KiB_Ours(benchmark::State& state) { put_loop_ours<false>(state); }
void BM_Put4KiB_DurableOurs(benchmark::State& state) { put_loop_ours<true>(state); }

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

// Reads the whole file with read(2) into a buffer of its size, hashing each
// piece as it arrives: what a whole get does, without the store's path
// checks, locking and tag. The buffer is allocated and touched once, before
// timing (the get allocates per call), so this side is the floor.
void BM_Get256MiB_Peer(benchmark::State& state) {
  const std::string& file = big_object().file;
  constexpr size_t kPiece = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBigSize]);
  std::memset(buf.get(), 0, kBigSize);
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    size_t done = 0;
    while (done < kBigSize) {
      ssize_t n = ::read(fd, buf.get() + done, std::min(kPiece, kBigSize - done));
      if (n <= 0) break;
      blake3_hasher_update(&hasher, buf.get() + done, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != kBigSize) {
      state.SkipWithError("short read");
      return;
    }
    std::array<uint8_t, BLAKE3_OUT_LEN> digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    benchmark::DoNotOptimize(digest);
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

// The keys alone (list_keys) or with their sizes (list).
template <bool kSizes>
void list_ours(benchmark::State& state) {
  kelvora::FsConnector& store = *listed_store().store;
  for (auto _ : state) {
    size_t n = 0;
    if constexpr (kSizes) {
      auto r = store.list("");
      if (r) n = r->size();
      benchmark::DoNotOptimize(r);
    } else {
      auto r = store.list_keys("");
      if (r) n = r->size();
      benchmark::DoNotOptimize(r);
    }
    if (n != static_cast<size_t>(kListCount)) {
      state.SkipWithError("list failed");
      return;
    }
  }
}

void BM_List100k_Ours(benchmark::State& state) { list_ours<false>(state); }
void BM_List100kSizes_Ours(benchmark::State& state) { list_ours<true>(state); }

// Walks the tree with readdir, collecting relative file paths (with each
// file's size from fstatat when `sizes` is given), then sorts them: the
// listing's own work without its key checks.
struct Named {
  std::string name;
  uint64_t size;
  bool operator<(const Named& o) const { return name < o.name; }
};
void walk(const std::string& dir, const std::string& prefix, std::vector<Named>& out, bool sizes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      walk(dir + "/" + name, prefix + name + "/", out, sizes);
      continue;
    }
    uint64_t size = 0;
    if (sizes) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      size = static_cast<uint64_t>(st.st_size);
    }
    out.push_back(Named{prefix + name, size});
  }
  ::closedir(d);
}

template <bool kSizes>
void list_peer(benchmark::State& state) {
  const std::string& root = listed_store().root;
  for (auto _ : state) {
    std::vector<Named> names;
    walk(root, "", names, kSizes);
    std::sort(names.begin(), names.end());
    if (names.size() != static_cast<size_t>(kListCount)) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(names.back());
  }
}

void BM_List100k_Peer(benchmark::State& state) { list_peer<false>(state); }
void BM_List100kSizes_Peer(benchmark::State& state) { list_peer<true>(state); }

}  // namespace

BENCHMARK(BM_Put4KiB_Ours)->Name("put_4kib/kelvora")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Put4KiB_Peer)->Name("put_4kib/peer")->Iterations(kPutIterations)->UseRealTime();
// Create-only puts are durable on return: against the loop that syncs too.
BENCHMARK(BM_Put4KiB_DurableOurs)->Name("put_4kib_durable/kelvora")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Put4KiB_DurablePeer)->Name("put_4kib_durable/peer")->Iterations(kPutIterations)->UseRealTime();
BENCHMARK(BM_Get256MiB_Ours)->Name("get_256mib/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get256MiB_Peer)->Name("get_256mib/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100k_Ours)->Name("list_100k/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100k_Peer)->Name("list_100k/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100kSizes_Ours)
    ->Name("list_100k_sizes/kelvora")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100kSizes_Peer)->Name("list_100k_sizes/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
