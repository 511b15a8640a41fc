// SQLite FTS5 as the peer of text index benchmarks: an in-memory table
// filled with documents in one transaction, and the ranked MATCH loop.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/text/text_index.h"

namespace kelvora::bench {

// Aborts, naming `what` and SQLite's message, unless `rc` reports success.
inline void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// A fresh in-memory FTS5 table `t` (tokenize 'unicode61 remove_diacritics
// 0', positions kept) holding `docs` by anchor; with `optimize`, its
// segments merged afterwards.
inline sqlite3* fts5_build(std::span<const TextDocument> docs, bool optimize) {
  sqlite3* db = nullptr;
  sqlite_check(sqlite3_open(":memory:", &db), db, "open");
  sqlite_check(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')",
                            nullptr, nullptr, nullptr),
               db, "create");
  sqlite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?1, ?2)", -1, &ins, nullptr), db, "prepare");
  for (const TextDocument& d : docs) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(d.anchor));
    sqlite3_bind_text(ins, 2, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
    sqlite_check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  if (optimize) sqlite_check(sqlite3_exec(db, "INSERT INTO t(t) VALUES('optimize')", nullptr, nullptr, nullptr), db, "optimize");
  return db;
}

// fts5_build timed per iteration; closing the database is not timed.
inline void fts5_build_loop(benchmark::State& state, std::span<const TextDocument> docs, bool optimize) {
  for (auto _ : state) {
    sqlite3* db = fts5_build(docs, optimize);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

// One MATCH query per iteration, cycling through `match`: the best 10 rows
// by bm25 with their scores, stepped to the end. Counts hits/query.
inline void fts5_query_loop(benchmark::State& state, sqlite3* db, const std::vector<std::string>& match) {
  sqlite3_stmt* q = nullptr;
  sqlite_check(
      sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1, &q, nullptr), db,
      "prepare query");
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const std::string& m = match[i++ % match.size()];
    sqlite3_bind_text(q, 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(q, 1));
      ++found;
    }
    sqlite_check(rc, db, "query");
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.counters["hits/query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

}  // namespace kelvora::bench
