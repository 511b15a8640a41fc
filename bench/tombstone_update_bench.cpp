// One deletion added to a paged tombstone index of 1,000,000 entries
// (tombstone_index::update_paged over an in-memory store: the head and the
// pages on one root-to-leaf path read and verified, the rewritten pages and
// the new root encoded and hashed, nothing written) against one INSERT, in
// its own transaction, into an in-memory SQLite table of 1,000,000 rows
// (anchor, deleted_at, reason) with a UNIQUE index on anchor. Both sides
// start each insert from a warm 1M-entry structure and add a new anchor at
// a scattered position. The pages read and produced per update are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/tombstone/index_update.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

const uint64_t kEntries = kelvora::bench::sized<uint64_t>(1'000'000, 100'000);
constexpr uint64_t kDeletedAt = 1'700'000'000'000;
constexpr int64_t kIterations = 20'000;

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Stored anchors are even; the i-th insert adds an odd anchor between two of
// them, scattered over the whole range.
uint64_t stored_anchor(uint64_t i) { return 2 * i; }
uint64_t new_anchor(uint64_t i) { return 2 * (splitmix(i) % kEntries) + 1; }

// Counts the object reads that pass through it.
class CountingConnector final : public Connector {
 public:
  explicit CountingConnector(std::shared_ptr<MemoryConnector> inner) : inner_(std::move(inner)) {}
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    ++gets;
    auto r = inner_->get(path, range);
    if (r) {
      bytes += r->bytes.size();
      if (keep) kept.push_back(r->bytes);
    }
    return r;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  uint64_t gets = 0;
  uint64_t bytes = 0;
  // When set, every object read is kept in `kept`.
  bool keep = false;
  std::vector<Bytes> kept;

 private:
  std::shared_ptr<MemoryConnector> inner_;
};

struct StoredIndex {
  std::shared_ptr<CountingConnector> store;
  Multihash timeline;
  Multihash head;
};

StoredIndex& stored_index() {
  static StoredIndex* index = [] {
    auto store = std::make_shared<CountingConnector>(MemoryConnector::create());
    const Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("bench timeline")));
    std::vector<TombstoneEntry> entries;
    entries.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) entries.push_back({stored_anchor(i), kDeletedAt, std::nullopt});
    auto built = tombstone_index::update_paged(std::move(entries), *store, timeline, std::nullopt, kDeletedAt);
    if (!built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().display().c_str());
      std::abort();
    }
    uint64_t bytes = 0;
    for (const auto& [hash, object] : built->objects) {
      bytes += object.size();
      if (!store->put(ObjectKey::tombstones(hash).to_path(), object, PutPrecondition::none())) std::abort();
    }
    std::printf("index: %llu entries in %zu objects, %llu bytes\n", static_cast<unsigned long long>(kEntries),
                built->objects.size(), static_cast<unsigned long long>(bytes));
    return new StoredIndex{store, timeline, built->head};
  }();
  return *index;
}

void BM_UpdateOurs(benchmark::State& state) {
  StoredIndex& index = stored_index();
  uint64_t i = 0;
  uint64_t produced = 0;
  uint64_t produced_bytes = 0;
  const uint64_t gets_before = index.store->gets;
  const uint64_t bytes_before = index.store->bytes;
  for (auto _ : state) {
    auto out = tombstone_index::update_paged({{new_anchor(i++), kDeletedAt, std::string("bench")}}, *index.store,
                                             index.timeline, index.head, kDeletedAt);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    produced += out->objects.size();
    for (const auto& [hash, object] : out->objects) produced_bytes += object.size();
    benchmark::DoNotOptimize(out);
  }
  const double n = static_cast<double>(i);
  state.counters["objects_read"] = static_cast<double>(index.store->gets - gets_before) / n;
  state.counters["bytes_read"] = static_cast<double>(index.store->bytes - bytes_before) / n;
  state.counters["objects_written"] = static_cast<double>(produced) / n;
  state.counters["bytes_written"] = static_cast<double>(produced_bytes) / n;
}
BENCHMARK(BM_UpdateOurs)
    ->Name("one tombstone into a 1M-entry index vs SQLite INSERT into an indexed 1M-row table (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kIterations);

// The floor of our side: hashing what one update reads (to verify it) and
// what it produces (to address it), with nothing decoded or encoded.
void BM_HashFloor(benchmark::State& state) {
  StoredIndex& index = stored_index();
  index.store->keep = true;
  auto out = tombstone_index::update_paged({{new_anchor(0), kDeletedAt, std::string("bench")}}, *index.store,
                                           index.timeline, index.head, kDeletedAt);
  index.store->keep = false;
  if (!out) {
    state.SkipWithError(out.error().display().c_str());
    return;
  }
  std::vector<Bytes> objects = std::move(index.store->kept);
  for (const auto& [hash, object] : out->objects) objects.push_back(object);
  for (auto _ : state) {
    for (const Bytes& object : objects) benchmark::DoNotOptimize(Multihash::hash_bytes(object.view()));
  }
  state.counters["objects_hashed"] = static_cast<double>(objects.size());
}
BENCHMARK(BM_HashFloor)
    ->Name("hashing the objects one update reads and produces (floor of our side)")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kIterations);

struct SqliteTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;

  SqliteTable() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    exec("CREATE TABLE t (anchor INTEGER NOT NULL, deleted_at INTEGER NOT NULL, reason TEXT)");
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    exec("BEGIN");
    for (uint64_t i = 0; i < kEntries; ++i) add(stored_anchor(i), nullptr);
    exec("COMMIT");
    exec("CREATE UNIQUE INDEX t_anchor ON t (anchor)");
  }
  ~SqliteTable() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  bool add(uint64_t anchor, const char* reason) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(anchor));
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(kDeletedAt));
    if (reason != nullptr) {
      sqlite3_bind_text(insert, 3, reason, -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 3);
    }
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  }
};

void BM_UpdatePeer(benchmark::State& state) {
  SqliteTable table;
  uint64_t i = 0;
  for (auto _ : state) {
    // The scattered anchors repeat rarely; a repeat is refused by the
    // UNIQUE index after the same search.
    benchmark::DoNotOptimize(table.add(new_anchor(i++), "bench"));
  }
}
BENCHMARK(BM_UpdatePeer)
    ->Name("one tombstone into a 1M-entry index vs SQLite INSERT into an indexed 1M-row table (target >= 0.5x)/peer")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kIterations);

}  // namespace
