// Collection runs. A dry run of gc::run over a local-directory store holding
// a small dataset and 1,000,000 unreachable objects of the store's own key
// shapes, on a 4-worker runtime as the Python entry runs it, and on the
// calling thread alone, against an in-process readdir + fstatat walk of the
// same tree.
//
// Then on threaded moto: the HEADs of the sweep (a dry sweep of unreachable
// objects, its listing time taken out), 32 in flight on a 4-worker runtime,
// against libcurl keeping 32 signed HEADs of the same keys in flight. Prints
// the peak of HEADs in flight.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector_http/http_connector.h"
#include "core/endian.h"
#include "core/multihash_set.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "dataset/gc/run.h"
#include "dataset/schema.h"
#include "moto_server.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

// Both the number of empty files FsFixture writes and the exact count a dry run must report as
// deletable, so a listing that drops or doubles an entry fails the benchmark. At 1,000,000, the `i
// % 4` split in object_key puts 250,000 files in each of four directories.
const size_t kObjects = bench::sized<size_t>(1000000, 100000);
// Plays the same double role for the moto store: this many keys are put, and the sweep must count
// exactly this many as deletable.
const size_t kHeads = bench::sized<size_t>(2000, 500);
constexpr const char* kTimeline = "timeline";

// Hashes the index as 8 little-endian bytes, so the address depends on `i` alone, whatever the
// host byte order, and a key can be rebuilt from its index without being stored.
Multihash object_address(size_t i) {
  uint8_t seed[8];
  store_le<uint64_t>(seed, i);
  return Multihash::hash_bytes(ByteView(seed, sizeof seed));
}

// Four families in turn: two global ones and two per-Track shapes.
std::string object_key(size_t i, const std::string& timeline) {
  const std::string address = object_address(i).to_base32();
  // Indices 0 to 3 take the cases in order and 4 starts over: 5 gives `graph-index/`, and 6 gives
  // the Track's `track/` directory. The directories FsFixture creates must match these prefixes.
  switch (i % 4) {
    case 0:
      return "tombstones/" + address;
    case 1:
      return "graph-index/" + address;
    case 2:
      return timeline + "/video.h264/track/" + address;
    default:
      return timeline + "/video.h264/index/" + address;
  }
}

// Uses a one-worker runtime that lives only for this call. Failure aborts, since the dry runs need
// a dataset in the store to run against.
std::unique_ptr<Dataset> create_dataset(const ConnectorHandle& store) {
  Schema schema;
  (void)schema.add_field(SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}});
  Runtime runtime(1);
  auto ds = runtime.block_on([&] { return Dataset::create("main", schema, store, Publisher::core_package()); });
  if (!ds) {
    std::fprintf(stderr, "create: %s\n", ds.error().display().c_str());
    std::abort();
  }
  return std::move(*ds);
}

// The store, with the time spent listing and the peak of HEADs in flight.
class TimedStore final : public Connector {
 public:
  explicit TimedStore(ConnectorHandle inner) : inner_(std::move(inner)) {}
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    // The pre-increment yields a count that includes this call, so a lone HEAD records a peak of
    // 1.
    const size_t now = ++in_flight_;
    size_t seen = peak_.load();
    // Raises the peak without a lock. A failed exchange reloads `seen`: with `now` 5 and `seen` 3,
    // if another thread stores 6 first, `seen` becomes 6 and the loop ends, leaving the higher
    // value in place.
    while (seen < now && !peak_.compare_exchange_weak(seen, now)) {
    }
    auto got = inner_->head(path);
    --in_flight_;
    // Sticky: nothing clears the flag, so one failed HEAD also fails each later sweep measured on
    // this store.
    if (!got) failed_ = true;
    return got;
  }
  // Forwarded untimed; only the two paged listing calls below add to `listing_`.
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override {
    return inner_->list(prefix);
  }
  Result<ListPage, ConnectorError> list_after(std::string_view prefix, const std::optional<ListCursor>& c) override {
    const auto start = Clock::now();
    auto page = inner_->list_after(prefix, c);
    listing_ += Clock::now() - start;
    return page;
  }
  Result<ListPage, ConnectorError> list_keys_after(std::string_view prefix,
                                                   const std::optional<ListCursor>& c) override {
    const auto start = Clock::now();
    auto page = inner_->list_keys_after(prefix, c);
    listing_ += Clock::now() - start;
    return page;
  }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  // Sum of the durations of the paged listing calls. It grows across runs, so dry_run and
  // sweep_heads_ours zero it before each one. It stands for elapsed time only as long as those
  // calls do not overlap.
  Clock::duration listing_{};
  std::atomic<size_t> in_flight_{0};
  // Not reset between iterations, so the figure reported is the highest over all sweeps so far.
  std::atomic<size_t> peak_{0};
  std::atomic<bool> failed_{false};

 private:
  ConnectorHandle inner_;
};

struct FsFixture {
  std::string root;
  std::shared_ptr<FsConnector> fs;
  std::shared_ptr<TimedStore> timed;

  // Built on the first call and kept until the process ends, so the tree is written once and both
  // dry runs and the readdir peer measure the same files.
  static FsFixture& get() {
    static FsFixture* f = new FsFixture();
    return *f;
  }

 private:
  FsFixture() {
    root = bench::run_dir("kelvora-gc-run-bench", "store");
    fs = FsConnector::open_root(root).value();
    timed = std::make_shared<TimedStore>(fs);
    (void)create_dataset(fs);
    // Empty files: the sweep reads no body, only names and times.
    const std::string timeline = Multihash::hash_bytes(as_bytes(std::string_view(kTimeline))).to_base32();
    // The loop below creates files with plain open, which does not make parent directories, so
    // they must all exist first.
    for (const char* dir : {"tombstones", "graph-index"}) std::filesystem::create_directories(root + "/" + dir);
    for (const char* dir : {"/video.h264/track", "/video.h264/index"}) {
      std::filesystem::create_directories(root + "/" + timeline + dir);
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < kObjects; ++i) {
      const std::string path = root + "/" + object_key(i, timeline);
      // O_EXCL makes an existing name an error. A repeated key therefore aborts here instead of
      // silently leaving fewer than kObjects files.
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    std::fprintf(stderr, "%zu unreachable objects written in %.1f s\n", kObjects,
                 std::chrono::duration<double>(Clock::now() - start).count());
  }
};

// One dry run; aborts the benchmark unless it found every object. Prints
// the share of the store listing once per case.
void dry_run(benchmark::State& state, TimedStore& store, size_t unreachable, const char* label, bool& printed) {
  std::vector<std::string> out;
  // The first sink discards what it gets; the second copies each line into an owned string,
  // because its argument is only a view.
  const gc::GcSinks sinks{[](std::string_view) {}, [&](std::string_view l) { out.emplace_back(l); }};
  store.listing_ = {};
  const auto start = Clock::now();
  // The fixture owns the store, so the handle gets a deleter that does nothing; a default one
  // would delete the store when the last copy of the handle goes away.
  const gc::GcResult result = gc::run(std::shared_ptr<Connector>(&store, [](Connector*) {}), gc::GcOptions{}, sinks);
  if (!printed) {
    printed = true;
    std::fprintf(stderr, "%s: listing %.0f ms of %.0f ms\n", label,
                 std::chrono::duration<double, std::milli>(store.listing_).count(),
                 std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (!result) {
    state.SkipWithError(result.error().display().c_str());
    return;
  }
  // The summary is expected in the second line, for example `deletable: 1000000`. The size test
  // comes first so that `out[1]` is not read when fewer than two lines arrived. An exact match
  // also catches objects of the live dataset being counted as deletable.
  if (out.size() < 2 || out[1] != "deletable: " + std::to_string(unreachable)) {
    state.SkipWithError(("unexpected summary: " + (out.size() < 2 ? std::string("none") : out[1])).c_str());
  }
}

void dry_run_ours(benchmark::State& state) {
  FsFixture& f = FsFixture::get();
  // Created outside the loop, so starting the four workers is not part of the measured time.
  Runtime runtime(4);
  static bool printed = false;
  for (auto _ : state) runtime.block_on([&] { dry_run(state, *f.timed, kObjects, "on a runtime", printed); });
}

void dry_run_one_thread(benchmark::State& state) {
  FsFixture& f = FsFixture::get();
  static bool printed = false;
  for (auto _ : state) dry_run(state, *f.timed, kObjects, "one thread", printed);
}

// The files under the directory `dir` (closed here), each stat'ed once.
size_t walk(int dir, uint64_t& mtimes) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) std::abort();
  size_t files = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Following `.` or `..` would make the recursion revisit this directory or climb out of the
    // tree.
    if (name == "." || name == "..") continue;
    struct stat st;
    // Resolves the name relative to the open directory, so no full path is built. A symbolic link
    // is stat'ed itself and counted as a file, not followed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) std::abort();
      files += walk(sub, mtimes);
    } else {
      ++files;
      // Summing the times gives each stat result a use, which the caller passes to DoNotOptimize.
      mtimes += static_cast<uint64_t>(st.st_mtim.tv_sec);
    }
  }
  ::closedir(d);
  return files;
}

void readdir_fstatat_peer(benchmark::State& state) {
  FsFixture& f = FsFixture::get();
  for (auto _ : state) {
    uint64_t mtimes = 0;
    // If the root cannot be opened, the -1 makes fdopendir fail and walk aborts.
    const size_t files = walk(::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), mtimes);
    // A lower bound, not equality, because the tree also holds the files of the dataset created in
    // it.
    if (files < kObjects) state.SkipWithError("walk missed files");
    benchmark::DoNotOptimize(mtimes);
  }
}

// When moto did not start, its port is 0, `store` stays null and `keys` stays empty, so users must
// test the port before touching either.
struct MotoFixture {
  bench::Moto moto;
  std::shared_ptr<TimedStore> store;
  std::vector<std::string> keys;

  static MotoFixture& get() {
    static MotoFixture* f = new MotoFixture();
    return *f;
  }

 private:
  MotoFixture() {
    if (moto.port == 0) return;
    auto config = HttpConnectorConfig::with_base_url(moto.base());
    config.credentials = HttpCredentials{moto.key, moto.secret, std::nullopt, "us-east-1", "s3"};
    ConnectorHandle http = HttpConnector::build(std::move(config)).value();
    const std::string timeline = Multihash::hash_bytes(as_bytes(std::string_view(kTimeline))).to_base32();
    Runtime runtime(4);
    for (size_t i = 0; i < kHeads; ++i) keys.push_back(object_key(i, timeline));
    const bool stored = runtime.block_on([&] {
      // Atomic because up to 32 puts may clear it concurrently. It only goes from true to false,
      // so one failure is enough to abort the setup.
      std::atomic<bool> ok{true};
      for_each_concurrent(keys, 32, [&](const std::string& key) {
        if (!http->put(key, Bytes::copy_from(as_bytes(std::string_view("x"))), PutPrecondition::none())) ok = false;
      });
      return ok.load();
    });
    if (!stored) std::abort();
    store = std::make_shared<TimedStore>(http);
  }
};

void sweep_heads_ours(benchmark::State& state) {
  // Set before the fixture is first built, so that requests to the loopback server bypass any
  // configured proxy from the first put on.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  MotoFixture& f = MotoFixture::get();
  if (f.moto.port == 0) {
    state.SkipWithError("moto did not start");
    return;
  }
  Runtime runtime(4);
  // Left empty, so no listed object counts as reachable and each key becomes a candidate for
  // deletion.
  const MultihashSet reachable;
  const gc::SweepSettings settings{~uint64_t{0}, true, 0, 1};
  for (auto _ : state) {
    f.store->listing_ = {};
    gc::SweepCounters counters;
    const auto start = Clock::now();
    const auto stop = runtime.block_on(
        [&] { return gc::sweep(f.store, reachable, settings, counters, [](std::string_view) {}); });
    // Leaves what the sweep spent outside listing: a 900 ms run with 150 ms of listing reports 750
    // ms. The peer has its keys up front and lists nothing.
    const auto spent = Clock::now() - start - f.store->listing_;
    if (stop || counters.deletable != kHeads || f.store->failed_) {
      state.SkipWithError(stop ? stop->c_str() : "a HEAD failed or the sweep missed objects");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  state.counters["peak_in_flight"] = static_cast<double>(f.store->peak_.load());
  static bool printed = false;
  if (!printed) {
    printed = true;
    std::fprintf(stderr, "sweep: %zu HEADs, peak %zu in flight (bound %zu)\n", kHeads, f.store->peak_.load(),
                 gc::kSweepInFlight);
  }
}

// Returning the full size tells libcurl the data was consumed; a different count would fail the
// transfer.
size_t ignore_body(char*, size_t s, size_t n, void*) { return s * n; }

// libcurl: 32 signed HEADs of the keys in flight, refilled as each ends.
void curl_heads_peer(benchmark::State& state) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  MotoFixture& f = MotoFixture::get();
  if (f.moto.port == 0) {
    state.SkipWithError("moto did not start");
    return;
  }
  const std::string userpwd = f.moto.key + ":" + f.moto.secret;
  // One list shared by all handles. libcurl keeps the pointer without copying the list, so it is
  // freed only after the handles are cleaned up.
  curl_slist* headers = curl_slist_append(
      nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CURLM* multi = curl_multi_init();
  // Sized by the sweep's own bound, so both sides may have the same number of HEADs in flight.
  std::vector<CURL*> easies(gc::kSweepInFlight);
  std::vector<std::string> urls;
  for (const std::string& k : f.keys) urls.push_back(f.moto.base() + k);
  for (CURL*& e : easies) e = curl_easy_init();
  size_t failed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    size_t next = 0;
    // A fresh list of free handles for each iteration; `easies` keeps them all for the final
    // cleanup. Reusing the handles and `multi` lets connections survive from one iteration to the
    // next.
    std::vector<CURL*> idle(easies);
    // Needs a free handle and an unsent key; both call sites test for these first.
    auto start_one = [&] {
      CURL* e = idle.back();
      idle.pop_back();
      curl_easy_setopt(e, CURLOPT_URL, urls[next++].c_str());
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(e, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
      curl_easy_setopt(e, CURLOPT_USERPWD, userpwd.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ignore_body);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, e);
    };
    while (!idle.empty() && next < urls.size()) start_one();
    int running = 1;
    while (running > 0 || next < urls.size()) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        long code = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        // Both checks are needed: libcurl reports CURLE_OK for a completed exchange even when the
        // server answered with an error status such as 403.
        if (msg->data.result != CURLE_OK || code != 200) ++failed;
        curl_multi_remove_handle(multi, msg->easy_handle);
        idle.push_back(msg->easy_handle);
      }
      while (!idle.empty() && next < urls.size()) start_one();
      if (running > 0 || next < urls.size()) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  // Failures are summed over all iterations and reported only here, after the curl resources have
  // been released.
  if (failed != 0) state.SkipWithError("a peer HEAD failed");
}

// Initialising this constant runs the lambda, which registers the benchmarks during static
// initialisation.
const int registered = [] {
  // Wall time is the measure because work done on the runtime's workers does not show in the
  // calling thread's CPU time.
  benchmark::RegisterBenchmark("gc_dry_run_fs/kelvora", dry_run_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("gc_dry_run_fs/peer", readdir_fstatat_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("gc_dry_run_fs_one_thread/kelvora", dry_run_one_thread)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The same peer function under a second name, so the one-thread case has its own `/peer` row to
  // be compared with.
  benchmark::RegisterBenchmark("gc_dry_run_fs_one_thread/peer", readdir_fstatat_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Manual time takes the value given to SetIterationTime, which is how the listing time stays out
  // of the result.
  benchmark::RegisterBenchmark("gc_sweep_heads_moto/kelvora", sweep_heads_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  benchmark::RegisterBenchmark("gc_sweep_heads_moto/peer", curl_heads_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  return 0;
}();

}  // namespace
