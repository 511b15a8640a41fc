// Dataset::create of a 50-field Schema in a local-directory store, against
// SQLite creating 50 tables in one transaction with synchronous=FULL. Both
// write a fresh dataset (ours: a new Ref name in one open store; SQLite: a
// new database file) on a real disk directory, and both sync what they write.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/view.h"
#include "dataset/schema.h"
#include "disk_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

constexpr int kFields = 50;

// 50 fields: 25 scalars of every value type, 10 media, 5 text, 5 geometry
// and 5 embeddings.
Schema fifty_fields() {
  Schema s;
  const ScalarValueType types[] = {ScalarType::Int,    ScalarType::Float,       ScalarType::Bool,
                                   ScalarType::String, ScalarType::Categorical, ScalarType::Timestamp};
  int n = 0;
  auto name = [&](const char* prefix) { return std::string(prefix) + std::to_string(n++); };
  for (int i = 0; i < 25; ++i) (void)s.add_field(SchemaField{name("s"), true, FieldKind::Scalar{types[i % 6]}});
  for (int i = 0; i < 10; ++i) (void)s.add_field(SchemaField{name("img"), true, FieldKind::Image{"jpeg", {}, {}}});
  for (int i = 0; i < 5; ++i) (void)s.add_field(SchemaField{name("txt"), true, FieldKind::Text{}});
  for (int i = 0; i < 5; ++i) {
    (void)s.add_field(SchemaField{name("geo"), false, FieldKind::Geometry{GeometryFamily::Point}});
  }
  for (int i = 0; i < 5; ++i) {
    (void)s.add_field(
        SchemaField{name("emb"), true, FieldKind::Embedding{64, "kelvora.lsh-cosine", {}, {}, {}, false, {}}});
  }
  if (s.fields().size() != kFields) std::abort();
  return s;
}

void BM_Create(benchmark::State& state) {
  bench::BenchDir dir{"kelvora-create-bench"};
  auto store = FsConnector::open_root(dir.path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  const Schema schema = fifty_fields();
  // As a Python handle runs it: on a runtime of 4 workers, so the queue's
  // puts run concurrently.
  Runtime runtime(4);
  int n = 0;
  for (auto _ : state) {
    auto ds = runtime.block_on([&] {
      return Dataset::create("bench/d" + std::to_string(n++), schema, *store, entropy::random_16().value(),
                             Publisher::core_package());
    });
    if (!ds) {
      state.SkipWithError(ds.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(ds);
  }
}
BENCHMARK(BM_Create)
    ->Name(
        "create 50-field dataset vs SQLite 50 CREATE TABLE in one transaction, synchronous=FULL (target >= "
        "0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SqliteCreateTables(benchmark::State& state) {
  bench::BenchDir dir{"kelvora-create-bench"};
  int n = 0;
  for (auto _ : state) {
    const std::string file = dir.path() + "/d" + std::to_string(n++) + ".db";
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
      state.SkipWithError("sqlite3_open");
      return;
    }
    std::string sql = "PRAGMA synchronous=FULL; BEGIN;";
    for (int i = 0; i < kFields; ++i) {
      sql += " CREATE TABLE f" + std::to_string(i) + " (t INTEGER PRIMARY KEY, v BLOB);";
    }
    sql += " COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      return;
    }
    sqlite3_close(db);
  }
}
BENCHMARK(BM_SqliteCreateTables)
    ->Name(
        "create 50-field dataset vs SQLite 50 CREATE TABLE in one transaction, synchronous=FULL (target >= "
        "0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
