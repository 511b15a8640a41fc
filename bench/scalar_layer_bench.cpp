// Dataset::add_scalar_layer against SQLite (C API, prepared statement, one
// transaction): 1M (anchor, int) rows of 100,000 distinct values (a scalar
// B-tree over one roaring bucket per value) added as a layer to a fresh
// dataset on a local-directory store (file://, every object synced), against
// inserting the same 1M rows into a table with an index on the value column,
// in a database file on the same disk (synchronous FULL).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

const uint64_t kRows = kelvora::bench::sized<uint64_t>(1000000, 100000);
constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }
int64_t value(uint64_t i) { return static_cast<int64_t>((i * 7919) % 100000); }

const std::vector<ScalarLayerSample>& samples() {
  static const std::vector<ScalarLayerSample> rows = [] {
    std::vector<ScalarLayerSample> out;
    out.reserve(kRows);
    for (uint64_t i = 0; i < kRows; ++i) out.push_back({anchor(i), ScalarValue::integer(value(i))});
    return out;
  }();
  return rows;
}

// A dataset with one image field, the layer's parent, on a fresh
// local-directory store.
struct FreshDataset {
  bench::BenchDir dir{"kelvora-scalar-layer"};
  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> ds;

  FreshDataset() {
    store = FsConnector::open_root(dir.path()).value();
    Schema schema;
    if (!schema.add_field({"img", true, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) std::abort();
    ds = std::move(*made);
  }
};

void BM_LayerOurs(benchmark::State& state) {
  const auto& rows = samples();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<FreshDataset>();
    state.ResumeTiming();

    auto added = fresh->ds->add_scalar_layer("score", "img", ScalarType::Int, rows);
    if (!added) state.SkipWithError(added.error().display().c_str());
    benchmark::DoNotOptimize(added);

    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LayerOurs)
    ->Name("add_scalar_layer 1M rows, file:// vs SQLite indexed table, one transaction (target >= 1x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_LayerPeer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<bench::BenchDir>("kelvora-scalar-layer-sqlite");
    sqlite3* db = nullptr;
    if (sqlite3_open((dir->path() + "/layer.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA synchronous = FULL");
    exec(db, "CREATE TABLE layer (anchor INTEGER, v INTEGER)");
    exec(db, "CREATE INDEX layer_v ON layer (v)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO layer VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
    state.ResumeTiming();

    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(anchor(i)));
      sqlite3_bind_int64(insert, 2, value(i));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");

    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LayerPeer)
    ->Name("add_scalar_layer 1M rows, file:// vs SQLite indexed table, one transaction (target >= 1x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
