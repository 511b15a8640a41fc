// The Dataset handle's read paths against their peers:
//  - fetch::get_verified_object of a 256 MiB object in a local-directory
//    store, whole process (kelvora_verified_read) against `cat FILE |
//    b3sum --num-threads 1`, which also reads and hashes every byte;
//  - a cached_track hit against a primary-key SELECT of a row on an
//    in-memory SQLite table through the C API (prepared statement).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

// Runs `argv` to its end with its output discarded; the wall time, or a
// negative value when it failed.
double run_process(const std::vector<std::string>& argv) {
  // The clock starts before fork, so the result covers process creation, program start-up, the
  // work itself and the exit.
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only stdout is redirected; error messages of the child still reach the terminal.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    // execvp wants an array of mutable char pointers ending in a null pointer. The pointers refer
    // to strings owned by argv, which stay alive until the program is replaced.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the parent, and 127 is the shell's code for a command that
    // could not be run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A death by signal counts as a failure just like a nonzero exit. The number printed is the raw
  // wait status, so on Linux an exit code of 127 appears as 32512 (127 * 256).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), status);
    return -1;
  }
  return secs;
}

// Stores one pseudo-random object through the connector, then times two external programs on the
// resulting file and reports the best time of each. Nothing is reported when the setup or a timed
// run fails.
void verified_read_vs_b3sum() {
  // A real disk directory beside the build, not tmpfs.
  std::string tmpl = (std::filesystem::current_path() / "kelvora-dataset-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is copied into root only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  const std::string root = tmpl;
  // 256 << 20 is 268,435,456 bytes, a multiple of 8, so the last 8-byte copy in the fill loop ends
  // exactly at the end of the buffer.
  constexpr size_t kSize = size_t{256} << 20;
  std::vector<uint8_t> body(kSize);
  // The fixed seed gives the same body on every run. It must not be zero, because the xorshift
  // steps below would then yield zeros forever.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(body.data() + i, &x, 8);
  }
  const Multihash address = Multihash::hash_bytes(body);
  const std::string key = ObjectKey::manifest(address).to_path();
  auto store = FsConnector::open_root(root).value();
  if (!store->put(key, Bytes::copy_from(body), PutPrecondition::none())) return;
  body = {};
  const std::string file = root + "/" + key;
  // The peer reads the file directly and not through the connector, so the object has to sit at
  // exactly root/key.
  if (!std::filesystem::exists(file)) {
    std::fprintf(stderr, "object file %s not found\n", file.c_str());
    return;
  }
  const std::vector<std::string> ours = {KELVORA_VERIFIED_READ, root, key, address.to_base32()};
  // The shell is needed for the pipe, and the single quotes keep a path with spaces in one piece.
  const std::vector<std::string> peer = {"sh", "-c", "cat '" + file + "' | b3sum --num-threads 1"};
  // Warm the page cache for both, then take the best of five alternating runs.
  run_process(ours);
  run_process(peer);
  // The start value of 1e9 seconds is larger than any real run, so the first measurement replaces
  // it. Taking the minimum drops runs slowed by other activity on the machine.
  double best_ours = 1e9, best_peer = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double o = run_process(ours);
    const double p = run_process(peer);
    if (o < 0 || p < 0) return;
    best_ours = std::min(best_ours, o);
    best_peer = std::min(best_peer, p);
  }
  std::printf("get_verified_object 256 MiB: ours %.3f s, cat | b3sum %.3f s\n", best_ours, best_peer);
  bench::report_ratio("get_verified_object 256 MiB vs cat | b3sum -j1 (target >= 0.83x)", best_ours, best_peer);
  std::filesystem::remove_all(root);
}

// One handle whose current Manifest binds one Track, cached and checked.
struct CachedTrackFixture {
  std::unique_ptr<Dataset> dataset;
  Multihash track_address = Multihash::hash_bytes({});
  ModalityTag modality = ModalityTag::parse("video.h264").value();

  // Works from the inside out, because each object is named by the hash of its bytes: the encoded
  // Track gives the address for its TrackEntry, the entry goes into the Manifest, and the hash of
  // the encoded Manifest is what the Dataset is opened on.
  CachedTrackFixture() {
    auto store = MemoryConnector::create();
    const Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
    Track track{"video.h264", timeline, 0, 100, TrackEntries(std::vector<FragmentEntry>{}), std::nullopt};
    auto bytes = dataset::encode_track_with_init_segment(track).value();
    track_address = Multihash::hash_bytes(bytes);
    (void)store->put(ObjectKey::track(timeline, modality, track_address).to_path(), Bytes::copy_from(bytes),
                     PutPrecondition::none());
    TrackEntry entry = TrackEntry::create(timeline, "camera", "video.h264", track_address)
                           .value()
                           .with_kind("continuous", 0, 100)
                           .value();
    auto seed = LineageSeed::create({timeline}, {}, {}, std::nullopt, {entry}, {0}, {}).value();
    Manifest manifest = LineageBuilder::from_seed(std::move(seed), "kelvora/bench", 1).value().finish().value();
    auto manifest_bytes = manifest.encode().value();
    const Multihash manifest_address = Multihash::hash_bytes(manifest_bytes);
    (void)store->put(ObjectKey::manifest(manifest_address).to_path(), Bytes::copy_from(manifest_bytes),
                     PutPrecondition::none());
    dataset = std::make_unique<Dataset>(store, RefName::parse("main").value(), Schema{}, timeline, manifest_address);
    // This first lookup fills the cache, so the timed loop measures hits and not the initial load.
    if (!dataset->cached_track(track_address, modality)) std::abort();
  }
};

void BM_CachedTrackHit(benchmark::State& state) {
  // Static, so repeated calls by the library reuse one fixture with a warm cache.
  static CachedTrackFixture fixture;
  for (auto _ : state) {
    auto track = fixture.dataset->cached_track(fixture.track_address, fixture.modality);
    benchmark::DoNotOptimize(track);
  }
}
BENCHMARK(BM_CachedTrackHit)->Name("cached_track hit vs SQLite primary-key SELECT (target >= 1x)/kelvora");

void BM_SqlitePrimaryKeySelect(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE tracks (id INTEGER PRIMARY KEY, body BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tracks VALUES (?, ?)", -1, &insert, nullptr);
  // Every row shares this 96-byte body. SQLITE_STATIC makes SQLite keep the pointer without
  // copying, so the vector has to outlive the inserts.
  const std::vector<uint8_t> body(96, 7);
  for (int i = 0; i < 1000; ++i) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  // Prepared once outside the loop, so an iteration pays for bind, step, column access and reset
  // but not for parsing SQL.
  sqlite3_prepare_v2(db, "SELECT body FROM tracks WHERE id = ?", -1, &select, nullptr);
  for (auto _ : state) {
    // The ids run from 0 to 999, so 500 is present and the lookup finds a row.
    sqlite3_bind_int(select, 1, 500);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_blob(select, 0));
    // The blob pointer is valid only until the statement is stepped or reset, so the reset comes
    // after its use.
    sqlite3_reset(select);
  }
  // The statement is finalised first because sqlite3_close refuses to close a connection that
  // still has open statements.
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrimaryKeySelect)->Name("cached_track hit vs SQLite primary-key SELECT (target >= 1x)/peer");

void BM_VerifiedRead(benchmark::State& state) {
  // The empty loop only satisfies the library; the time it records for this benchmark means
  // nothing. The comparison runs afterwards and prints its own figures.
  for (auto _ : state) {
  }
  verified_read_vs_b3sum();
}
// One iteration and one repetition keep the expensive comparison from running more than once.
BENCHMARK(BM_VerifiedRead)->Name("get_verified_object whole-process runs")->Iterations(1)->Repetitions(1);

}  // namespace
