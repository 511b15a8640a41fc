// Entity writes, one-row commits and lookups on a directory store on a real
// disk:
// - 10,000 create_entity calls (each one published, synced Manifest) against
//   10,000 single-row SQLite transactions inserting into a table with a
//   UNIQUE key, synchronous=FULL, in the same directory (target >= 0.5x);
// - 1,000 one-row append_many commits of an indexed int against 1,000
//   one-row SQLite transactions into a table with the same index,
//   synchronous=FULL (target >= 0.5x);
// - the median get_entity of those keys against the median SQLite lookup by
//   the same key (target >= 0.33x).
// Both sides start from an empty store; the lookups run on what the writes
// left. Printed as peer time / our time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "dataset/dataset.h"
#include "dataset/entity/entity.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

// The lookups take their key numbers modulo this count, so every key they ask for was written by
// the create benchmarks.
const int kWrites = kelvora::bench::sized<int>(10000, 1000);
const int kCommits = kelvora::bench::sized<int>(1000, 200);
constexpr int kLookups = 2000;

// Both sides build keys here and so store and look up identical text: 42 becomes entity-00000042.
std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "entity-%08d", i);
  return buf;
}

// An empty directory `name` inside the scratch directory.
std::string fresh_dir(const std::string& base, const std::string& name) {
  const std::string dir = base + "/" + name;
  // Clearing first means files left by an earlier pass can't make a side start from a filled
  // store.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

bench::BenchDir& scratch() {
  static bench::BenchDir dir("kelvora-entity-bench");
  return dir;
}

// Hands the filled dataset from create_ours to get_ours. It stays empty until create_ours has
// finished all its writes, and get_ours checks for that.
std::unique_ptr<Dataset>& keyed() {
  static std::unique_ptr<Dataset> ds;
  return ds;
}

// Returns a reference to the pointer so that create_peer can set it. The connection is left open
// for get_peer, which needs the table that create_peer filled.
sqlite3*& peer_db() {
  static sqlite3* db = nullptr;
  return db;
}

// Takes the vector by value because nth_element reorders it. It must not be empty. For an even
// count this is the upper of the two middle values: with 2,000 times, the one at sorted index
// 1000.
double median_seconds(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void create_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Emptying the directory and creating the dataset stay off the clock; timing resumes just
    // before the first write.
    state.PauseTiming();
    auto store = FsConnector::open_root(fresh_dir(scratch().path(), "store"));
    Schema schema;
    // The store is tested first, and `*store` is used only after this check has passed.
    if (!store || !schema.add_field({"n", false, FieldKind::Scalar{ScalarType::Int}})) {
      state.SkipWithError("setup");
      return;
    }
    auto made = Dataset::create("main", std::move(schema), *store, {}, Publisher::core_package());
    if (!made || !(*made)->enable_entity_keys(EntityKeyKind::String)) {
      state.SkipWithError("create");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kWrites; ++i) {
      Sample s;
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(i)});
      // One call per key, with no batching, so the loop pays the full cost of a publish for each
      // entity.
      auto written = (*made)->create_entity(EntityKey::text(key_of(i)), std::move(s), {});
      if (!written) {
        state.SkipWithError(written.error().display().c_str());
        return;
      }
    }
    // Reached only when every write succeeded, so a partly filled dataset is never passed on to
    // the lookups.
    keyed() = std::move(*made);
  }
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void create_peer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The old connection is closed before fresh_dir deletes the database file under it.
    if (peer_db() != nullptr) sqlite3_close(peer_db());
    const std::string file = fresh_dir(scratch().path(), "sqlite") + "/entities.db";
    sqlite3* db = nullptr;
    // The conditions run in order and stop at the first failure. FULL makes SQLite sync on each
    // commit, which is what makes it comparable with a synced Manifest.
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || !exec(db, "PRAGMA synchronous=FULL") ||
        !exec(db,
              "CREATE TABLE entities(key TEXT NOT NULL UNIQUE, entity_id BLOB, revision BLOB, anchor INTEGER, "
              "n INTEGER)")) {
      state.SkipWithError("sqlite setup");
      return;
    }
    sqlite3_stmt* insert = nullptr;
    // Prepared once, so parsing the SQL isn't timed. ?2 appears twice: the anchor and n both
    // receive i. The two random blobs fill the id and revision columns.
    sqlite3_prepare_v2(db, "INSERT INTO entities VALUES (?1, randomblob(16), randomblob(16), ?2, ?2)", -1, &insert,
                       nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kWrites; ++i) {
      const std::string k = key_of(i);
      // The explicit BEGIN and COMMIT around a single insert make each row its own synced
      // transaction.
      exec(db, "BEGIN");
      sqlite3_bind_text(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, i);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError("sqlite insert");
        return;
      }
      // A statement that has been stepped must be reset before new values can be bound to it in
      // the next round.
      sqlite3_reset(insert);
      exec(db, "COMMIT");
    }
    // Finalized before the connection is handed over, because sqlite3_close refuses to close a
    // connection that still has open statements.
    sqlite3_finalize(insert);
    peer_db() = db;
  }
}

void commit_ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FsConnector::open_root(fresh_dir(scratch().path(), "commits"));
    Schema schema;
    if (!store || !schema.add_field({"n", false, FieldKind::Scalar{ScalarType::Int}})) {
      state.SkipWithError("setup");
      return;
    }
    auto made = Dataset::create("main", std::move(schema), *store, {}, Publisher::core_package());
    if (!made) {
      state.SkipWithError(made.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kCommits; ++i) {
      Sample s;
      // Anchors run from 1 upwards, the same values commit_peer uses as primary keys.
      s.anchor = static_cast<uint64_t>(i) + 1;
      // Scatters the values instead of inserting them in order: i = 1 gives 919, i = 2 gives 838.
      // Since 7919 and 1000 share no factor, 1,000 commits in a row hit each value from 0 to 999
      // once.
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer((i * 7919) % 1000)});
      std::vector<Sample> row;
      row.push_back(std::move(s));
      if (auto written = (*made)->append(std::move(row)); !written) {
        state.SkipWithError(written.error().display().c_str());
        return;
      }
    }
  }
}

void commit_peer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string file = fresh_dir(scratch().path(), "sqlite-commits") + "/rows.db";
    sqlite3* db = nullptr;
    // The extra index on n makes each insert update the table and an index, as our side does for
    // its indexed field.
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || !exec(db, "PRAGMA synchronous=FULL") ||
        !exec(db, "CREATE TABLE rows(anchor INTEGER PRIMARY KEY, n INTEGER)") ||
        !exec(db, "CREATE INDEX rows_n ON rows(n)")) {
      state.SkipWithError("sqlite setup");
      sqlite3_close(db);
      return;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?1, ?2)", -1, &insert, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kCommits; ++i) {
      exec(db, "BEGIN");
      sqlite3_bind_int64(insert, 1, i + 1);
      sqlite3_bind_int64(insert, 2, (i * 7919) % 1000);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError("sqlite insert");
        // Leaves only the inner loop, so the statement and the connection are still released
        // below.
        break;
      }
      sqlite3_reset(insert);
      exec(db, "COMMIT");
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
}

void get_ours(benchmark::State& state) {
  // Depends on create_ours having run earlier in the same process. A filter that selects only the
  // lookups ends here with a message.
  if (!keyed()) {
    state.SkipWithError("create_entity benchmark did not run");
    return;
  }
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kLookups; ++i) {
      // Steps through the keys out of order: with 10,000 keys, i = 1 asks for 7919 and i = 2 for
      // 5838. The key is built before the clock starts, as in get_peer.
      const EntityKey key = EntityKey::text(key_of((i * 7919) % kWrites));
      const auto start = Clock::now();
      auto found = keyed()->get_entity(key);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // Three cases fail the run: an error, no entity for the key, and an entity without a sample.
      // The check comes after the time is taken.
      if (!found || !*found || !(*found)->sample) {
        state.SkipWithError(found ? "no sample" : found.error().display().c_str());
        return;
      }
    }
    // Reports the median of single lookups as the time of the iteration, not the sum, so the
    // result reads as time per lookup.
    state.SetIterationTime(median_seconds(std::move(times)));
  }
}

void get_peer(benchmark::State& state) {
  if (peer_db() == nullptr) {
    state.SkipWithError("sqlite benchmark did not run");
    return;
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(peer_db(), "SELECT entity_id, revision, anchor, n FROM entities WHERE key = ?1", -1, &select,
                     nullptr);
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kLookups; ++i) {
      const std::string k = key_of((i * 7919) % kWrites);
      const auto start = Clock::now();
      // The measured span covers binding, stepping, reading the column and the reset, the full
      // cost of reusing a prepared statement.
      sqlite3_bind_text(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(select) != SQLITE_ROW) {
        state.SkipWithError("sqlite lookup");
        return;
      }
      // Columns count from 0, so 3 is n, the last one selected. Reading it makes sure the row's
      // value is really fetched.
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 3));
      sqlite3_reset(select);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetIterationTime(median_seconds(std::move(times)));
  }
  sqlite3_finalize(select);
}

// One iteration already holds all the writes. The create benchmarks are registered ahead of the
// lookups because the library runs them in that order by default and the lookups need their data.
BENCHMARK(create_ours)
    ->Name("10,000 create_entity vs SQLite UNIQUE-key transactions, synchronous=FULL (target >= 0.5x)/kelvora")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(create_peer)
    ->Name("10,000 create_entity vs SQLite UNIQUE-key transactions, synchronous=FULL (target >= 0.5x)/peer")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(commit_ours)
    ->Name(
        "1,000 one-row append_many commits vs SQLite one-row transactions, synchronous=FULL (target >= 0.5x)/kelvora")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(commit_peer)
    ->Name("1,000 one-row append_many commits vs SQLite one-row transactions, synchronous=FULL (target >= 0.5x)/peer")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
// Manual time is required here: the value passed on is a median, which the library's own clock
// could not produce.
BENCHMARK(get_ours)
    ->Name("get_entity p50 of 10,000 keys vs SQLite lookup by key (target >= 0.33x)/kelvora")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(get_peer)
    ->Name("get_entity p50 of 10,000 keys vs SQLite lookup by key (target >= 0.33x)/peer")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
