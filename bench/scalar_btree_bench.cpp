// The scalar B-tree against SQLite's B-tree index (in-memory database, C API,
// prepared statements), over 1M int64 entries with random values:
//  - bulk build of the tree against CREATE INDEX on a 1M-row table (the
//    table's rows hold what a leaf entry holds: value, time extent, bucket);
//  - 10,000 copy-on-write inserts in one batch (pages collected and encoded,
//    not written) against 10,000 INSERTs into the indexed table in one
//    transaction;
//  - an Eq walk of the tree, its pages in the warm object cache, against a
//    SELECT of one value through the index;
//  - printed only: the pages per entry after ten appends of random values,
//    bulk built, grown by single inserts and grown by batch merges.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "dataset/scalar_btree/tree.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

// Compares bulk build, batch insert and equality lookup on a scalar B-tree with the same work in
// SQLite, and prints how many pages three ways of growing a tree need. An entry depends only on
// its number i, so the tree and the SQLite table hold the same values, extents and buckets. Trees
// are built in memory as pages plus a reference; the pages must be put in a store before a
// TreeSource can read them from that reference. The stored tree is shared by the insert and lookup
// benchmarks, and neither changes it.
const size_t kEntries = kelvora::bench::sized<size_t>(1000000, 100000);
constexpr size_t kInserts = 10000;
// Build, insert, merge and walk all use these same parameters; pages written with one set must be
// read with that set.
constexpr BTreeParams kParams{1, 4096, 256};

// Every step (adding a constant, xor with a right shift, multiplying by an odd number) can be
// undone modulo 2^64, so different inputs always give different outputs. Unsigned wraparound is
// part of the method.
uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Outputs with the top bit set become negative, so the values spread over the whole int64 range,
// and no two i share one.
int64_t value_at(uint64_t i) { return static_cast<int64_t>(splitmix(i)); }

// Encodes v as a CBOR integer: major type 0 holds v itself, major type 1 holds -1 - v.
std::vector<uint8_t> int_value(int64_t v) {
  std::vector<uint8_t> out;
  if (v >= 0) {
    cbor::append_head(out, 0, static_cast<uint64_t>(v));
  } else {
    // Adding 1 before negating avoids overflow: -500 is stored as 499, and the smallest int64
    // becomes 9223372036854775807, while negating it directly would not fit.
    cbor::append_head(out, 1, static_cast<uint64_t>(-(v + 1)));
  }
  return out;
}

Multihash bucket_of(uint64_t i) {
  // Integer division gives 1,000 consecutive entries the same bucket: 0 to 999 hash the number 0,
  // and entry 1,000 is the first to hash 1.
  const uint64_t b = i / 1000;
  return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(&b), sizeof b));
}

// Entry 5 covers 5,000 to 5,001. The two trailing fields, pack offset and byte size, stay unset
// here; the pages-per-entry run fills them in.
ScalarBTreeLeafEntry entry_at(uint64_t i) {
  const auto v = int_value(value_at(i));
  return ScalarBTreeLeafEntry{
      Bytes::copy_from(ByteView(v)), i * 1000, i * 1000 + 1, bucket_of(i), std::nullopt, std::nullopt};
}

// Made once, on first use, and shared read-only. A caller that hands the entries to build must
// pass a copy.
const std::vector<ScalarBTreeLeafEntry>& base_entries() {
  static const std::vector<ScalarBTreeLeafEntry> entries = [] {
    std::vector<ScalarBTreeLeafEntry> out;
    out.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) out.push_back(entry_at(i));
    return out;
  }();
  return entries;
}

// Numbering goes on from kEntries, and because value_at never repeats, none of these values is
// already in the base tree.
const std::vector<ScalarBTreeLeafEntry>& new_entries() {
  static const std::vector<ScalarBTreeLeafEntry> entries = [] {
    std::vector<ScalarBTreeLeafEntry> out;
    for (uint64_t i = kEntries; i < kEntries + kInserts; ++i) out.push_back(entry_at(i));
    return out;
  }();
  return entries;
}

// The 1M-entry tree in a memory store, its pages in a warm cache.
struct StoredTree {
  ConnectorHandle store = MemoryConnector::create();
  ObjectCache cache;
  // Initialised from cache and *store, so both must be declared above it.
  scalar_btree::TreeSource source{cache, *store, Multihash::hash_bytes(as_bytes(std::string_view("timeline"))),
                                  *ModalityTag::parse("scalar.i64.field=v")};
  // Only a placeholder until the constructor has built the tree.
  ScalarBTreeReference reference{Multihash::hash_bytes({}), 0, 0, 0};

  StoredTree() {
    auto tree = scalar_btree::build(kBTreeInt64Algorithm, kParams.leaf_fanout, kParams.internal_fanout,
                                    std::vector<ScalarBTreeLeafEntry>(base_entries()));
    if (!tree) std::abort();
    // A page that can't be stored aborts the run, since later walks would fail to find it.
    for (const auto& p : tree->pages) {
      if (!store->put(source.page_key(p.address), Bytes::copy_from(ByteView(p.bytes)), PutPrecondition::none())) {
        std::abort();
      }
    }
    reference = tree->reference;
    // Walking the whole tree pulls its pages through the source, which is what warms the cache,
    // and the count shows that every entry can be reached from the reference. It has to come after
    // the pages are stored and the reference is set.
    auto all = scalar_btree::walk_future(source, kBTreeInt64Algorithm, kParams, reference);
    if (!all || all->size() != kEntries) std::abort();
    std::printf("tree: %llu pages, height %u\n", static_cast<unsigned long long>(reference.page_count),
                reference.tree_height);
  }
};

// Built on the first call. Both callers make that call before their timing loop, so the build is
// never measured.
StoredTree& stored_tree() {
  static StoredTree tree;
  return tree;
}

// A 1M-row table of the same entries; `indexed` adds the value index.
struct SqliteTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;

  // Loads all rows in one transaction and creates the index afterwards, so it is built in one go
  // instead of being updated row by row.
  explicit SqliteTable(bool indexed) {
    sqlite3_open(":memory:", &db);
    exec("CREATE TABLE t (v INTEGER, t_start INTEGER, t_end INTEGER, bucket BLOB)");
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    exec("BEGIN");
    for (uint64_t i = 0; i < kEntries; ++i) add(i);
    exec("COMMIT");
    if (indexed) exec("CREATE INDEX t_v ON t (v)");
  }
  ~SqliteTable() {
    // The statement must be finalized first, or sqlite3_close would report the connection as busy.
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Writes the same value, extent and bucket that entry_at(i) holds, so row and leaf entry
  // correspond.
  void add(uint64_t i) {
    const Multihash bucket = bucket_of(i);
    sqlite3_bind_int64(insert, 1, value_at(i));
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(i * 1000));
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(i * 1000 + 1));
    // The bucket is a local, so SQLite is told to copy its bytes.
    sqlite3_bind_blob(insert, 4, bucket.raw().data(), Multihash::kLength, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
};

void BM_BuildOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // build consumes its input, so each iteration needs its own copy, made while the clock is
    // stopped.
    std::vector<ScalarBTreeLeafEntry> entries(base_entries());
    state.ResumeTiming();
    {
      auto tree =
          scalar_btree::build(kBTreeInt64Algorithm, kParams.leaf_fanout, kParams.internal_fanout, std::move(entries));
      if (!tree) state.SkipWithError("build failed");
      benchmark::DoNotOptimize(tree);
      state.PauseTiming();  // freeing the pages is not timed
    }
    // Placed outside the inner block, so the tree is destroyed at the closing brace while the
    // clock is still paused.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildOurs)
    ->Name("bulk build 1M int64 vs SQLite CREATE INDEX (target >= 1x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The rows are loaded once without an index; only CREATE INDEX is timed.
void BM_BuildPeer(benchmark::State& state) {
  SqliteTable table(false);
  for (auto _ : state) {
    table.exec("CREATE INDEX t_v ON t (v)");
    state.PauseTiming();
    // The index has to go before the next iteration can create one with the same name.
    table.exec("DROP INDEX t_v");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildPeer)
    ->Name("bulk build 1M int64 vs SQLite CREATE INDEX (target >= 1x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The new pages stay in the result and tree.reference is not advanced, so each iteration inserts
// into the same original tree.
void BM_InsertOurs(benchmark::State& state) {
  StoredTree& tree = stored_tree();
  const auto& entries = new_entries();
  for (auto _ : state) {
    // A new context per iteration keeps anything gathered in one batch out of the next.
    scalar_btree::BatchContext batch{tree.source, std::string(kBTreeInt64Algorithm), kParams, {}, {}};
    auto out = scalar_btree::insert_entries(batch, tree.reference, entries);
    // The total confirms that the batch added every entry: 1,000,000 + 10,000 at full size.
    if (!out || out->reference.total_entries != kEntries + kInserts) state.SkipWithError("insert failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InsertOurs)
    ->Name("10k copy-on-write inserts vs SQLite INSERTs, one transaction (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_InsertPeer(benchmark::State& state) {
  SqliteTable table(true);
  for (auto _ : state) {
    table.exec("BEGIN");
    for (uint64_t i = kEntries; i < kEntries + kInserts; ++i) table.add(i);
    table.exec("COMMIT");
    state.PauseTiming();
    table.exec("DELETE FROM t WHERE rowid > 1000000");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InsertPeer)
    ->Name("10k copy-on-write inserts vs SQLite INSERTs, one transaction (target >= 0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A store of one tree's pages, growing as batches are added to it.
struct GrowingTree {
  ConnectorHandle store = MemoryConnector::create();
  ObjectCache cache;
  scalar_btree::TreeSource source{cache, *store, Multihash::hash_bytes(as_bytes(std::string_view("timeline"))),
                                  *ModalityTag::parse("scalar.i64.field=v")};
  // A page count of 0 means that no tree exists yet; BM_PagesPerEntry tests this to decide when to
  // build.
  ScalarBTreeReference reference{Multihash::hash_bytes({}), 0, 0, 0};

  // Stores the pages first and moves the reference last. If a put fails, the reference still names
  // the previous tree, whose pages are untouched.
  bool keep(const std::vector<scalar_btree::BuiltPage>& pages, const ScalarBTreeReference& grown) {
    for (const auto& p : pages) {
      if (!store->put(source.page_key(p.address), Bytes::copy_from(ByteView(p.bytes)), PutPrecondition::none())) {
        return false;
      }
    }
    reference = grown;
    return true;
  }
};

// Pages per entry after ten appends of random values as appends write them
// (a packed entry per value; the first append builds the tree): a bulk build
// of all the entries, the copy-on-write single inserts, and the merge of
// each batch. Printed, not timed.
void BM_PagesPerEntry(benchmark::State& state) {
  // The benchmark library expects its loop to be run, so it is left empty and the work below stays
  // outside the timing.
  for (auto _ : state) {
  }
  const size_t batch = kelvora::bench::sized<size_t>(10000, 2000);
  std::vector<std::vector<ScalarBTreeLeafEntry>> batches(10);
  for (size_t i = 0; i < 10 * batch; ++i) {
    ScalarBTreeLeafEntry e = entry_at(i);
    e.t_start += 1700000000000000000ull;
    e.t_end += 1700000000000000000ull;
    // Offsets start again at 0 in each batch, as % and * are applied from left to right: with
    // batches of 10,000, entry 10,003 goes to batch 1 at offset 3 * 24 = 72.
    e.pack_offset = static_cast<uint32_t>(i % batch * 24);
    e.byte_size = 24;
    batches[i / batch].push_back(std::move(e));
  }
  GrowingTree single;
  GrowingTree merged;
  std::vector<ScalarBTreeLeafEntry> all;
  for (const auto& b : batches) {
    // Collects everything so far, for the bulk build at the end and as the common divisor of the
    // three ratios.
    all.insert(all.end(), b.begin(), b.end());
    // True only for the first batch. Both trees then receive the same built pages, so any later
    // difference comes from how the other nine batches are added.
    if (single.reference.page_count == 0) {
      auto built = scalar_btree::build(kBTreeInt64Algorithm, kParams.leaf_fanout, kParams.internal_fanout, b);
      if (!built || !single.keep(built->pages, built->reference) || !merged.keep(built->pages, built->reference)) {
        state.SkipWithError("build failed");
        return;
      }
      continue;
    }
    // Each tree grows from its own reference and store but gets the same batch, once through
    // single inserts and once through a merge.
    scalar_btree::BatchContext context{single.source, std::string(kBTreeInt64Algorithm), kParams, {}, {}};
    auto inserted = scalar_btree::insert_entries(context, single.reference, b);
    auto grown = scalar_btree::merge_entries(merged.source, kBTreeInt64Algorithm, kParams, merged.reference, b);
    // Both operations must have succeeded before either result is kept, because the checks run
    // from left to right and stop at the first failure.
    if (!inserted || !grown || !single.keep(inserted->pages, inserted->reference) ||
        !merged.keep(grown->pages, grown->reference)) {
      state.SkipWithError("append failed");
      return;
    }
  }
  auto bulk = scalar_btree::build(kBTreeInt64Algorithm, kParams.leaf_fanout, kParams.internal_fanout, all);
  if (!bulk) {
    state.SkipWithError("build failed");
    return;
  }
  // All three page counts are divided by the same number of entries: 500 pages for 100,000 entries
  // would print as 0.00500.
  const auto per_entry = [&](const ScalarBTreeReference& r) {
    return static_cast<double>(r.page_count) / static_cast<double>(all.size());
  };
  std::printf(
      "pages per entry after 10 appends of %zu random values: bulk build %.5f (%llu pages), single inserts %.5f "
      "(%llu pages), merge %.5f (%llu pages)\n",
      batch, per_entry(bulk->reference), static_cast<unsigned long long>(bulk->reference.page_count),
      per_entry(single.reference), static_cast<unsigned long long>(single.reference.page_count),
      per_entry(merged.reference), static_cast<unsigned long long>(merged.reference.page_count));
}
BENCHMARK(BM_PagesPerEntry)->Name("pages per entry after 10 random appends")->Iterations(1)->Repetitions(1);

// Keys of stored values to look up, in a fixed scattered order.
std::vector<int64_t> lookup_values() {
  std::vector<int64_t> out;
  // The remainder always names a stored entry, so every lookup should find something; an entry may
  // be picked more than once. The count of 4,096 is a power of two, which the callers' index mask
  // relies on.
  for (uint64_t i = 0; i < 4096; ++i) out.push_back(value_at(splitmix(i) % kEntries));
  return out;
}

void BM_EqWalkOurs(benchmark::State& state) {
  StoredTree& tree = stored_tree();
  std::vector<std::vector<uint8_t>> keys;
  for (int64_t v : lookup_values()) {
    // Keys are encoded and decoded ahead of the loop, so the timing covers the walk alone.
    keys.push_back(*scalar_btree::decode_key(kBTreeInt64Algorithm, ByteView(int_value(v))));
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division: after 4,095 comes 4,096 & 4095 = 0. It must
    // stay one less than the number of lookup values.
    const auto& q = keys[i++ & 4095];
    auto found = scalar_btree::walk_range_future(tree.source, kBTreeInt64Algorithm, kParams, tree.reference,
                                                 scalar_btree::kOpEq, ByteView(q));
    // An empty result counts as an error, since each key was taken from a stored entry.
    if (!found || found->empty()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_EqWalkOurs)->Name("warm Eq walk on 1M vs SQLite indexed lookup (target >= 0.5x)/kelvora");

void BM_EqWalkPeer(benchmark::State& state) {
  SqliteTable table(true);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.db, "SELECT t_start, t_end, bucket FROM t WHERE v = ?", -1, &select, nullptr);
  const auto values = lookup_values();
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, values[i++ & 4095]);
    size_t rows = 0;
    // Steps until no row is left, so the whole result is read even if a value matched several
    // rows.
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 2));
      ++rows;
    }
    if (rows == 0) state.SkipWithError("no row");
    // Ends this query so that the next value can be bound.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
}
BENCHMARK(BM_EqWalkPeer)->Name("warm Eq walk on 1M vs SQLite indexed lookup (target >= 0.5x)/peer");

}  // namespace
