// Compiling a 20-token SELECT against a session over a small Schema, against
// SQLite preparing the same text over a table of the same columns, and
// against libpg_query parsing the text to its protobuf tree alone.
#include <benchmark/benchmark.h>
#include <pg_query.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/publisher.h"
#include "dataset/schema.h"
#include "sql/compile.h"
#include "sql/session.h"

namespace {

using namespace kelvora;

// 20 tokens, white space included.
constexpr const char* kSelect = "SELECT a, b FROM dataset WHERE a>5 LIMIT 10";

// The dataset is created under "main" before open_session asks for that name in the same store.
// Nothing is appended, so the session sees a schema and no rows. A failure at any step gives a
// null pointer, which the caller must test before using the session.
std::unique_ptr<SqlSessionCore> open_bench_session() {
  auto store = MemoryConnector::create();
  Schema schema;
  for (const char* name : {"a", "b"}) {
    if (!schema.add_field(SchemaField{name, false, FieldKind::Scalar{ScalarType::Int}})) return nullptr;
  }
  const std::array<uint8_t, 16> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (!Dataset::create("main", std::move(schema), store, nonce, Publisher::core_package())) return nullptr;
  auto session = sql::open_session("main", store, SqlLimits());
  return session ? std::move(*session) : nullptr;
}

void BM_CompileVsSqlite_Ours(benchmark::State& state) {
  auto session = open_bench_session();
  if (!session) {
    state.SkipWithError("session");
    return;
  }
  const SqlParams params;
  for (auto _ : state) {
    // Only compile sits in the loop, as the session is opened once before it. The plan is
    // destroyed at the end of each pass, so its release is timed too, as sqlite3_finalize is for
    // the peer.
    auto plan = sql::compile(*session, kSelect, params, SqlLimits());
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}

void BM_CompileVsSqlite_Peer(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE dataset(a INTEGER, b INTEGER)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite");
    // sqlite3_open can hand back a handle even when it fails, so the failure path closes it as
    // well; closing a null handle does nothing.
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError("prepare");
      // Leaves by break, not return, so that the close after the loop still runs.
      break;
    }
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

void BM_CompileVsPgQuery_Peer(benchmark::State& state) {
  for (auto _ : state) {
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(kSelect);
    if (r.error != nullptr) {
      state.SkipWithError("parse");
      // The result holds memory of the library on failure too, so both paths free it.
      pg_query_free_protobuf_parse_result(r);
      break;
    }
    benchmark::DoNotOptimize(r.parse_tree.data);
    pg_query_free_protobuf_parse_result(r);
  }
}

}  // namespace

BENCHMARK(BM_CompileVsSqlite_Ours)->Name("compile_select_20_tokens/kelvora");
BENCHMARK(BM_CompileVsSqlite_Peer)->Name("compile_select_20_tokens/peer");
// Registered a second time so that each peer has a kelvora entry with the same name stem beside
// it.
BENCHMARK(BM_CompileVsSqlite_Ours)->Name("compile_select_20_tokens_vs_parse/kelvora");
BENCHMARK(BM_CompileVsPgQuery_Peer)->Name("compile_select_20_tokens_vs_parse/peer");
