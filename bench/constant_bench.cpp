// Constants and metadata on a local-directory store (a directory beside the
// build, on a real disk):
// - get_constant_bytes of a 1 MiB Global Constant against plain reads of the
//   same two files (the Constant Track and the Constant Object) each hashed
//   with the BLAKE3 C library: the verified read's floor;
// - set_meta, one published Manifest, against SQLite committing one
//   single-row upsert with synchronous=FULL in a database file in the same
//   directory. Both sync what they write.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/meta.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "protocol/track/track.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

using bench::BenchDir;
using bench::read_and_hash;

// One dataset "bench" holding a 1 MiB Global Constant, its store, and the
// files of its Constant Track and Constant Object.
struct ConstantFixture {
  // Members are destroyed in reverse order, so ds goes before the runtime and the directory it
  // works with. Keep dir first and ds after runtime.
  BenchDir dir{"kelvora-constant-bench"};
  Runtime runtime{4};
  std::unique_ptr<Dataset> ds;
  std::string track_file;
  std::string object_file;
  // Empty means the fixture is ready. The constructor cannot return a failure, so it stores the
  // message here, and each benchmark has to check it before using the other members.
  std::string error;

  ConstantFixture() {
    auto store = FsConnector::open_root(dir.path());
    if (!store) {
      error = "cannot open the store";
      return;
    }
    auto made = Dataset::create("bench", Schema{}, *store, entropy::random_16().value(), Publisher::core_package());
    if (!made) {
      error = made.error().display();
      return;
    }
    ds = std::move(*made);
    std::vector<uint8_t> value(constant::kMaxConstantBytes);
    // Fills the value with a repeatable byte pattern: the multiplication comes first, then bits 24
    // to 31 are kept. For i = 1 the product is 0x9E3779B1 and the byte 0x9E; for i = 2 it is 0x3C.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    if (auto added = runtime.block_on([&] { return constant::add_global_constant(*ds, "blob", "source.bin", value); });
        !added) {
      error = added.error().display();
      return;
    }
    // Holding the view keeps the reference to its field track below valid; a temporary view could
    // be released at the end of the statement.
    const std::shared_ptr<const DatasetView> bound_pin = ds->view();
    const FieldTrack& bound = bound_pin->field_tracks.at("blob");
    const ModalityTag tag = ModalityTag::parse(bound.modality).value();
    track_file = dir.path() + "/" + ObjectKey::track(ds->view()->timeline, tag, bound.track).to_path();
    // The object's key is derived from the hash of the value itself, so its path can be worked out
    // without asking the store.
    const Multihash object = Multihash::hash_bytes(value);
    object_file = dir.path() + "/" + ObjectKey::constant_value(ds->view()->timeline, tag, object).to_path();
    // Catches a mismatch between the derived keys and the real layout during setup, before the
    // plain-read benchmark tries to open the files.
    if (!std::filesystem::exists(track_file) || !std::filesystem::exists(object_file)) {
      error = "the constant's files are not where their keys say";
    }
  }
};

ConstantFixture& constant_fixture() {
  // Built on the first call and shared by both read benchmarks, so they read the very same files.
  static ConstantFixture fixture;
  return fixture;
}

void BM_GetConstant(benchmark::State& state) {
  ConstantFixture& f = constant_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = f.runtime.block_on([&] { return constant::get_constant(*f.ds, "blob"); });
    // The size check makes sure that a short result is reported as an error and not timed as a
    // fast read.
    if (!got || got->size() != constant::kMaxConstantBytes) {
      state.SkipWithError(got ? "wrong size" : got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  // Counts only the value, not the track file that is read as well. The plain-read side counts the
  // same amount, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(constant::kMaxConstantBytes));
}
// Real time is used because waiting for the disk or for the runtime's threads would not show up in
// this thread's CPU time.
BENCHMARK(BM_GetConstant)
    ->Name("get_constant_bytes 1 MiB vs two plain reads + BLAKE3 (target >= 0.67x)/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_PlainReadsAndHash(benchmark::State& state) {
  ConstantFixture& f = constant_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<uint8_t> track;
  std::vector<uint8_t> object;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    // Fresh buffers each time, as a reader returning the bytes would need.
    track = {};
    object = {};
    // The second digest overwrites the first, as only the cost of hashing matters here; nothing is
    // compared with an expected hash.
    if (!read_and_hash(f.track_file, track, digest) || !read_and_hash(f.object_file, object, digest)) {
      state.SkipWithError("plain read failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(object.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(constant::kMaxConstantBytes));
}
BENCHMARK(BM_PlainReadsAndHash)
    ->Name("get_constant_bytes 1 MiB vs two plain reads + BLAKE3 (target >= 0.67x)/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SetMeta(benchmark::State& state) {
  // Uses a directory and dataset of its own, so the manifests published here do not pile up in the
  // store that the constant benchmarks read.
  BenchDir dir{"kelvora-constant-bench"};
  auto store = FsConnector::open_root(dir.path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  Runtime runtime(4);
  auto made = Dataset::create("bench", Schema{}, *store, entropy::random_16().value(), Publisher::core_package());
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  std::unique_ptr<Dataset> ds = std::move(*made);
  int64_t n = 0;
  for (auto _ : state) {
    auto set = runtime.block_on(
        [&] { return meta::set_meta(*ds, "kelvora.owner", CborValue::text("owner " + std::to_string(n++))); });
    if (!set) {
      state.SkipWithError(set.error().display().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SetMeta)
    ->Name("set_meta vs SQLite single-row commit, synchronous=FULL (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SqliteSingleRowCommit(benchmark::State& state) {
  BenchDir dir{"kelvora-constant-bench"};
  sqlite3* db = nullptr;
  const std::string file = dir.path() + "/meta.db";
  // SQLite normally hands back a connection even when opening fails, so the message can be read
  // from it and it still has to be closed.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* upsert = nullptr;
  // Prepared once, outside the loop, so parsing is not timed. The key is fixed and is the primary
  // key, so the table never grows beyond one row.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta (k, v) VALUES ('kelvora.owner', ?1)", -1, &upsert, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    // One autocommit statement: its own transaction, synced at commit.
    const std::string value = "owner " + std::to_string(n++);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on the
    // lifetime of the local string. Parameter numbers start at 1.
    sqlite3_bind_text(upsert, 1, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(upsert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      // Leaves the loop without returning, so the statement and the connection below are still
      // released.
      break;
    }
    // A stepped statement has to be reset before the next iteration can bind a new value to it.
    sqlite3_reset(upsert);
  }
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(upsert);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteSingleRowCommit)
    ->Name("set_meta vs SQLite single-row commit, synchronous=FULL (target >= 0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
