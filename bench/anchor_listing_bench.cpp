// The anchor listing of 1M anchors (one scalar int field of 1,000 values,
// appended in four batches to a local-directory store, file://) against
// reading the same 1M anchors, ascending, out of an indexed INTEGER column of
// a SQLite database file on the same disk (prepared statement, every row
// stepped and collected, as fetchall() does). Both sides keep their handle
// or connection open between iterations; each iteration reads and decodes
// what it lists (our verified pack reads, SQLite's index pages).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

// Two benchmarks load the same generated anchors, one into a Dataset and one into a SQLite table,
// then time only the listing. anchor() and value() give both loaders identical rows, so the
// results are comparable. Loading finishes before the timed loop, and every pass checks that it
// got kAnchors entries, which stops a short listing from counting as a fast one.
const uint64_t kAnchors = kelvora::bench::sized<uint64_t>(1000000, 100000);
constexpr uint64_t kBatches = 4;
constexpr std::array<uint8_t, 16> kNonce = {7, 1, 7, 1, 7, 1, 7, 1, 2, 2, 2, 2, 3, 3, 3, 3};

uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }
// 7919 shares no factor with 1000, so any 1,000 consecutive indexes give each value from 0 to 999
// once: i = 1 gives 919, i = 2 gives 838.
int64_t value(uint64_t i) { return static_cast<int64_t>((i * 7919) % 1000); }

void BM_ListAnchors(benchmark::State& state) {
  // Declared first and so destroyed last: the Dataset and the runtime below are gone before the
  // directory object is.
  bench::BenchDir dir{"kelvora-anchor-listing-bench"};
  auto store = FsConnector::open_root(dir.path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  Schema schema;
  (void)schema.add_field(SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}});
  Runtime runtime(4);
  auto made = runtime.block_on(
      [&] { return Dataset::create("main", std::move(schema), *store, kNonce, Publisher::core_package()); });
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  Dataset& ds = **made;
  for (uint64_t b = 0; b < kBatches; ++b) {
    // The division must be exact, or fewer than kAnchors samples are appended and the size check
    // below fails. Both counts given to sized() divide by 4, into 250,000 or 25,000 samples.
    std::vector<Sample> batch(kAnchors / kBatches);
    for (uint64_t j = 0; j < batch.size(); ++j) {
      // Index over the whole run, so anchors keep rising across batches: with 250,000 per batch, b
      // = 1 and j = 0 give i = 250,000.
      const uint64_t i = b * batch.size() + j;
      batch[j].anchor = anchor(i);
      batch[j].fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(value(i))});
    }
    auto appended = runtime.block_on([&] { return ds.append(std::move(batch)); });
    if (!appended) {
      state.SkipWithError(appended.error().display().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto listed = runtime.block_on([&] { return iter::list_anchors(ds, 0, uint64_t{INT64_MAX}, std::nullopt); });
    if (!listed || listed->size() != kAnchors) {
      state.SkipWithError(listed ? "wrong anchor count" : listed.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnchors));
}
// Wall time is what counts here, because work done on the runtime's own threads would not show in
// the calling thread's CPU time.
BENCHMARK(BM_ListAnchors)
    ->Name("list 1M anchors on file:// vs SQLite fetch of an indexed column (target >= 1x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SqliteFetchIndexed(benchmark::State& state) {
  bench::BenchDir dir{"kelvora-anchor-listing-bench"};
  const std::string file = dir.path() + "/items.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open");
    return;
  }
  // BEGIN puts all the inserts into one transaction; otherwise SQLite would commit each row on its
  // own and the setup would be far slower.
  if (sqlite3_exec(db, "CREATE TABLE items (t INTEGER NOT NULL, n INTEGER); BEGIN;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items (t, n) VALUES (?1, ?2)", -1, &insert, nullptr);
  for (uint64_t i = 0; i < kAnchors; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(anchor(i)));
    sqlite3_bind_int64(insert, 2, value(i));
    sqlite3_step(insert);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // Building the index after the load sorts the column once instead of updating the tree for each
  // insert.
  if (sqlite3_exec(db, "COMMIT; CREATE INDEX items_t ON items (t);", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* select = nullptr;
  // The anchors are distinct, so DISTINCT drops no row and the count must still equal kAnchors.
  sqlite3_prepare_v2(db, "SELECT DISTINCT t FROM items ORDER BY t", -1, &select, nullptr);
  for (auto _ : state) {
    std::vector<uint64_t> rows;
    while (sqlite3_step(select) == SQLITE_ROW) rows.push_back(static_cast<uint64_t>(sqlite3_column_int64(select, 0)));
    sqlite3_reset(select);
    if (rows.size() != kAnchors) {
      state.SkipWithError("wrong row count");
      // Leaves by break, not return, so that the statement and the connection below are still
      // released.
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  // Must come before sqlite3_close, which refuses to close a connection that has unfinalized
  // statements.
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnchors));
}
BENCHMARK(BM_SqliteFetchIndexed)
    ->Name("list 1M anchors on file:// vs SQLite fetch of an indexed column (target >= 1x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
