// Dataset::query_scalar with one value (the "==" query) over 1M rows on a
// local-directory store (file://, a real disk), warm: the index, Track and
// B-tree pages in the object cache and the files in the page cache. Two
// scalar layers over an image field, anchors 0..1M-1:
//  - a categorical field of 100 values (bitmap index, 10,000 rows a value);
//  - an int field of 10,000 values (B-tree index, 100 rows a value).
// The peer is SQLite on the same disk: a 1M-row table (rowid = anchor) with
// an index on each column, `SELECT rowid FROM t WHERE v = ?` through a
// prepared statement, the rowids collected into a vector as ours are. Both
// sides cycle through the same query values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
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
constexpr uint64_t kCategories = 100;
constexpr uint64_t kNumbers = 10000;
constexpr std::array<uint8_t, 16> kNonce = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string category(uint64_t i) { return "class-" + std::to_string(i % kCategories); }
int64_t number(uint64_t i) { return static_cast<int64_t>((i * 7919) % kNumbers); }

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Both stores, built once.
struct Stores {
  bench::BenchDir dir{"kelvora-scalar-query"};
  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> ds;
  sqlite3* db = nullptr;
  sqlite3_stmt* by_category = nullptr;
  sqlite3_stmt* by_number = nullptr;

  Stores() {
    if (dir.path().empty() || !std::filesystem::create_directory(dir.path() + "/store")) std::abort();
    store = FsConnector::open_root(dir.path() + "/store").value();
    Schema schema;
    if (!schema.add_field({"img", false, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) std::abort();
    ds = std::move(*made);
    std::vector<ScalarLayerSample> samples;
    samples.reserve(kRows);
    for (uint64_t i = 0; i < kRows; ++i) samples.push_back({i, ScalarValue::categorical(category(i))});
    if (auto r = ds->add_scalar_layer("cat", "img", ScalarType::Categorical, samples); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }
    samples.clear();
    for (uint64_t i = 0; i < kRows; ++i) samples.push_back({i, ScalarValue::integer(number(i))});
    if (auto r = ds->add_scalar_layer("num", "img", ScalarType::Int, samples); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }

    if (sqlite3_open((dir.path() + "/rows.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "CREATE TABLE t (cat TEXT, num INTEGER)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (rowid, cat, num) VALUES (?, ?, ?)", -1, &insert, nullptr);
    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kRows; ++i) {
      const std::string c = category(i);
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i));
      sqlite3_bind_text(insert, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, number(i));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(insert);
    exec(db, "CREATE INDEX t_cat ON t (cat)");
    exec(db, "CREATE INDEX t_num ON t (num)");
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE cat = ?", -1, &by_category, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE num = ?", -1, &by_number, nullptr);
  }
  ~Stores() {
    sqlite3_finalize(by_category);
    sqlite3_finalize(by_number);
    sqlite3_close(db);
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

std::vector<uint64_t> peer_rows(sqlite3_stmt* stmt) {
  std::vector<uint64_t> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
  sqlite3_reset(stmt);
  return out;
}

// Runs `query` for values 0, 1, 2, ... of `distinct`, after one warming
// pass over all of them; every answer must hold `rows` anchors.
template <class Query>
void run(benchmark::State& state, uint64_t distinct, Query query) {
  const uint64_t rows = kRows / distinct;
  for (uint64_t k = 0; k < distinct; ++k) {
    if (query(k).size() != rows) {
      state.SkipWithError("wrong answer");
      return;
    }
  }
  uint64_t k = 0;
  for (auto _ : state) {
    auto got = query(k);
    if (got.size() != rows) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(got);
    k = (k + 1) % distinct;
  }
}

std::vector<uint64_t> ours(std::string_view field, const ScalarValue& value) {
  auto got = stores().ds->query_scalar(field, std::span<const ScalarValue>(&value, 1));
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().display().c_str());
    std::abort();
  }
  return std::move(*got);
}

void BM_CategoryOurs(benchmark::State& state) {
  run(state, kCategories, [](uint64_t k) { return ours("cat", ScalarValue::categorical(category(k))); });
}
BENCHMARK(BM_CategoryOurs)
    ->Name(
        "query_scalar == on 1M rows, categorical of 100 (bitmap), file:// warm vs SQLite indexed SELECT rowid "
        "(target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMicrosecond);

void BM_CategoryPeer(benchmark::State& state) {
  sqlite3_stmt* stmt = stores().by_category;
  run(state, kCategories, [stmt](uint64_t k) {
    const std::string c = category(k);
    sqlite3_bind_text(stmt, 1, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    return peer_rows(stmt);
  });
}
BENCHMARK(BM_CategoryPeer)
    ->Name(
        "query_scalar == on 1M rows, categorical of 100 (bitmap), file:// warm vs SQLite indexed SELECT rowid "
        "(target >= 0.5x)/peer")
    ->Unit(benchmark::kMicrosecond);

void BM_NumberOurs(benchmark::State& state) {
  run(state, kNumbers, [](uint64_t k) { return ours("num", ScalarValue::integer(static_cast<int64_t>(k))); });
}
BENCHMARK(BM_NumberOurs)
    ->Name(
        "query_scalar == on 1M rows, int of 10,000 (B-tree), file:// warm vs SQLite indexed SELECT rowid "
        "(target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMicrosecond);

void BM_NumberPeer(benchmark::State& state) {
  sqlite3_stmt* stmt = stores().by_number;
  run(state, kNumbers, [stmt](uint64_t k) {
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(k));
    return peer_rows(stmt);
  });
}
BENCHMARK(BM_NumberPeer)
    ->Name(
        "query_scalar == on 1M rows, int of 10,000 (B-tree), file:// warm vs SQLite indexed SELECT rowid "
        "(target >= 0.5x)/peer")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
