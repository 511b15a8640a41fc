// The scalar field path of the cold append (append::append_scalar_field,
// driven as the cold append drives it) against SQLite (C API, prepared
// statements, one transaction):
//  - 1M rows x 3 scalar fields (categorical of 16 values: bitmap index; int
//    of 100,000 values and string of 10,000 values: B-tree indexes) appended
//    to a fresh dataset on a local-directory store (file://, every object
//    synced), the rows grouped by value as the core groups them, against
//    inserting the same 1M rows into a table with an index on each of the
//    three columns, in a database file on the same disk (synchronous FULL);
//  - 100,000 distinct strings appended into a field whose scalar B-tree
//    already holds 1M strings (memory store), against 100,000 INSERTs into
//    an in-memory table whose indexed TEXT column holds the same 1M strings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/append.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/view.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

// Times two append workloads, each through append::append_scalar_field and through SQLite,
// registered as pairs whose names differ only in the last segment. Small deterministic functions
// turn a row number into its anchor and field values, so both sides get the same data on every
// run. On the kelvora side a ScalarFieldJob is prepared while the clock is paused, either from a
// real dataset (FreshDataset) or by hand around a bulk-built tree (ExistingTree), and then handed
// over with a DrainGuard. The SQLite side binds the same values to one prepared INSERT inside an
// explicit transaction.
const uint64_t kRows = kelvora::bench::sized<uint64_t>(1000000, 100000);
const uint64_t kExisting = kelvora::bench::sized<uint64_t>(1000000, 100000);
const uint64_t kNewStrings = kelvora::bench::sized<uint64_t>(100000, 10000);
constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Row i and row i + 16 share a value, so 1,000,000 rows give 16 groups of 62,500 anchors each.
std::string category(uint64_t i) { return "class-" + std::to_string(i % 16); }
// 7919 has no common factor with 100,000, so any 100,000 consecutive rows visit every value once,
// in scattered order: row 13 gives 102,947 % 100,000 = 2,947. Over 1,000,000 rows each value
// occurs 10 times.
int64_t number(uint64_t i) { return static_cast<int64_t>((i * 7919) % 100000); }
// The same scheme with 10,000 values: row 3 gives 314,187 % 10,000, hence "user-4187", and each
// name returns every 10,000 rows.
std::string name(uint64_t i) { return "user-" + std::to_string((i * 104729) % 10000); }
// Strictly increasing in i with a step of 1,000, so no two rows share an anchor. The values stay
// well below the int64 maximum, which keeps the signed casts in the SQLite binds exact.
uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }

// A fresh directory beside the system's temporary files (a real disk here).
std::string fresh_dir() {
  // mkdtemp replaces the six trailing X characters in place, so the template must end in them and
  // must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-scalar-append-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The rows' values of one field grouped by key bytes, as the core groups them.
template <class ValueAt>
std::vector<append::ScalarValueGroup> group(ValueAt value_at) {
  // Maps key bytes to a position in groups rather than to a pointer, because push_back may move
  // the groups.
  std::unordered_map<std::string, size_t> index;
  std::vector<append::ScalarValueGroup> groups;
  for (uint64_t i = 0; i < kRows; ++i) {
    ScalarValue value = value_at(i);
    std::vector<uint8_t> key = value.to_cbor_bytes();
    // groups.size() is the position a new group would take. If the key is already known,
    // try_emplace leaves the map alone and returns the old position: for the categories, row 16
    // finds group 0 and adds its anchor after row 0's.
    auto [it, fresh] = index.try_emplace(std::string(key.begin(), key.end()), groups.size());
    // The map has its own copy of the key bytes by now, so key can be moved into the group.
    if (fresh) groups.push_back(append::ScalarValueGroup{std::move(value), std::move(key), {}});
    // Rows are visited in ascending order, so the anchors in each group ascend, and the groups
    // themselves stand in order of first appearance.
    groups[it->second].anchors.push_back(anchor(i));
  }
  return groups;
}

// A dataset with fields c (categorical), n (int) and s (string) on a fresh
// local-directory store.
struct FreshDataset {
  std::string dir = fresh_dir();
  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> ds;

  // Any failure aborts the process, so a benchmark never runs on a half-made dataset.
  FreshDataset() {
    store = FsConnector::open_root(dir).value();
    Schema schema;
    if (!schema.add_field({"c", true, FieldKind::Scalar{ScalarType::Categorical}})) std::abort();
    if (!schema.add_field({"n", true, FieldKind::Scalar{ScalarType::Int}})) std::abort();
    if (!schema.add_field({"s", true, FieldKind::Scalar{ScalarType::String}})) std::abort();
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) std::abort();
    ds = std::move(*made);
  }
  ~FreshDataset() {
    // The dataset goes before the store it was created on, and both are released before the
    // directory under them is deleted.
    ds.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // Gathers what append_scalar_field needs for one field from the dataset's current view. The
  // field must exist in the schema, since the at() lookup throws for an unknown name.
  append::ScalarFieldJob job(const std::string& field, std::vector<append::ScalarValueGroup> groups) {
    // Holds the view for the whole call, because binding is a reference into its field_tracks.
    const std::shared_ptr<const DatasetView> binding_pin = ds->view();
    const FieldTrack& binding = binding_pin->field_tracks.at(field);
    const ModalityTag tag = ModalityTag::parse(binding.modality).value();
    append::ScalarFieldJob out{field,
                               std::move(groups),
                               binding,
                               ds->resolved_track_entry(binding.track).value(),
                               hot_shard::active_scalar_overlay(*ds, binding.track, tag).value(),
                               std::nullopt,
                               tag,
                               ds->view()->timeline,
                               ds->view()->cache};
    const ScalarIndex index = scalar_btree::resolve_index(scalar_btree::IndexContext::of(*ds->view()), field).value();
    // The job starts with btree empty, and it is filled only if the resolved index has B-tree
    // parameters. The fanouts come from the index itself, not from constants here.
    if (const BTreeParams* p = index.params.btree()) {
      out.btree = append::ScalarBTreeIndex{index.algorithm, p->leaf_fanout, p->internal_fanout};
    }
    return out;
  }
};

// Creating the dataset and resolving the jobs are not timed; grouping the rows and appending the
// three fields are. Each iteration starts from an empty dataset in its own directory.
void BM_RowsOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<FreshDataset>();
    std::vector<append::ScalarFieldJob> jobs;
    // Jobs are made with empty groups so that the untimed lookup is separate from the timed
    // grouping that fills them in below.
    jobs.push_back(fresh->job("c", {}));
    jobs.push_back(fresh->job("n", {}));
    jobs.push_back(fresh->job("s", {}));
    DrainGuard guard(fresh->store, "append");
    state.ResumeTiming();

    jobs[0].groups = group([](uint64_t i) { return ScalarValue::categorical(category(i)); });
    jobs[1].groups = group([](uint64_t i) { return ScalarValue::integer(number(i)); });
    jobs[2].groups = group([](uint64_t i) { return ScalarValue::string(name(i)); });
    // The fields are appended one after another, all under the same guard.
    for (const auto& job : jobs) {
      auto grown = append::append_scalar_field(job, guard);
      if (!grown) state.SkipWithError(grown.error().display().c_str());
      benchmark::DoNotOptimize(grown);
    }

    state.PauseTiming();
    // Jobs are dropped before the dataset they were resolved from, with the clock stopped so that
    // deleting the files does not count.
    jobs.clear();
    fresh.reset();
    // The timer has to be running again when control returns to the loop head.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RowsOurs)
    ->Name("1M rows x 3 scalar fields, file:// vs SQLite executemany, indexed, one transaction (target >= 1x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// For statements whose result rows don't matter: no callback is given, and any error ends the
// process.
void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_RowsPeer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/rows.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA synchronous = FULL");
    exec(db, "CREATE TABLE t (anchor INTEGER, c TEXT, n INTEGER, s TEXT)");
    // The indexes exist before the first row, so every INSERT also updates three B-trees.
    exec(db, "CREATE INDEX t_c ON t (c)");
    exec(db, "CREATE INDEX t_n ON t (n)");
    exec(db, "CREATE INDEX t_s ON t (s)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    state.ResumeTiming();

    // Without an explicit transaction SQLite would commit, and sync, after every single row.
    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kRows; ++i) {
      const std::string c = category(i);
      const std::string s = name(i);
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(anchor(i)));
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call, so the
      // binding does not depend on the lifetime of the loop's local strings.
      sqlite3_bind_text(insert, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, number(i));
      sqlite3_bind_text(insert, 4, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    // The commit is timed because this is where the transaction is made durable.
    exec(db, "COMMIT");

    state.PauseTiming();
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
    // statement goes first.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RowsPeer)
    ->Name("1M rows x 3 scalar fields, file:// vs SQLite executemany, indexed, one transaction (target >= 1x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The modulus is prime and does not divide the multiplier, so all i below it give different
// strings, in scattered order. For i = 1 the result is "existing-654435747".
std::string existing_string(uint64_t i) { return "existing-" + std::to_string(i * 2654435761ull % 1000000007ull); }
// Distinct for the same reason, and the other prefix keeps these strings apart from every existing
// one. The product passes the modulus at larger i: 24,690 gives 1,000,019,070, hence "new-19063".
std::string new_string(uint64_t i) { return "new-" + std::to_string(i * 40503ull % 1000000007ull); }

// A memory store holding a string field's Track whose scalar B-tree holds
// kExisting distinct strings, one anchor each.
struct ExistingTree {
  std::shared_ptr<Connector> store = MemoryConnector::create();
  std::shared_ptr<ObjectCache> cache = std::make_shared<ObjectCache>();
  Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  ModalityTag tag = ModalityTag::parse("scalar.str.field=s").value();
  std::unique_ptr<append::ScalarFieldJob> job;

  // Builds the tree in bulk, stores its pages, describes them in a Track and assembles the job
  // directly, with no Dataset involved. Nothing here reads the pages through the cache.
  ExistingTree() {
    const Multihash bucket = Multihash::hash_bytes(as_bytes(std::string_view("bucket")));
    std::vector<ScalarBTreeLeafEntry> entries;
    entries.reserve(kExisting);
    for (uint64_t i = 0; i < kExisting; ++i) {
      const auto key = ScalarValue::string(existing_string(i)).to_cbor_bytes();
      // Every entry covers one anchor and a 20-byte slice of the same bucket, laid end to end:
      // entry 3 has offset 60. The last offset, 19,999,980 for 1,000,000 entries, fits in 32 bits.
      entries.push_back(ScalarBTreeLeafEntry{Bytes::copy_from(ByteView(key)), anchor(i), anchor(i) + 1, bucket,
                                             static_cast<uint32_t>(i * 20), 20u});
    }
    // Algorithm and fanouts must match the ScalarBTreeIndex given to the job below, since the
    // append works on these pages with those settings.
    auto tree = scalar_btree::build(kBTreeStringAlgorithm, 4096, 256, std::move(entries));
    if (!tree) std::abort();
    for (const auto& p : tree->pages) {
      // The page key is formed from the timeline, the tag and the page's address. The job carries
      // the same timeline and tag, so they have to stay in step.
      const std::string path = ObjectKey::track_index_page(timeline, tag, p.address).to_path();
      if (!store->put(path, Bytes::copy_from(ByteView(p.bytes)), PutPrecondition::none())) std::abort();
    }
    // The track ends at anchor(kExisting), which is exactly the anchor of the first new string, so
    // the append continues where the existing data stops.
    const Track track{std::string(tag.text()), timeline, anchor(0), anchor(kExisting), tree->reference, std::nullopt};
    const Multihash address = Multihash::hash_bytes(as_bytes(std::string_view("track")));
    job = std::make_unique<append::ScalarFieldJob>(
        append::ScalarFieldJob{"s",
                               {},
                               FieldTrack{address, std::string(tag.text()), FieldIndexEntry{}},
                               ResolvedTrackEntry::create({}, std::string(tag.text()), address, timeline, "event",
                                                          {anchor(0), anchor(kExisting)})
                                   .value(),
                               std::make_shared<const Track>(track),
                               append::ScalarBTreeIndex{std::string(kBTreeStringAlgorithm), 4096, 256},
                               tag,
                               timeline,
                               cache});
    // The strings are distinct, so each one is its own group with a single anchor and no lookup by
    // key is needed.
    for (uint64_t i = 0; i < kNewStrings; ++i) {
      ScalarValue value = ScalarValue::string(new_string(i));
      std::vector<uint8_t> key = value.to_cbor_bytes();
      job->groups.push_back(append::ScalarValueGroup{std::move(value), std::move(key), {anchor(kExisting + i)}});
    }
  }
};

// A new tree and cache are made for each iteration, so every append meets exactly kExisting
// strings. The groups are already in the job, so only the append itself is timed.
void BM_StringsOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto existing = std::make_unique<ExistingTree>();
    DrainGuard guard(existing->store, "append");
    state.ResumeTiming();
    auto grown = append::append_scalar_field(*existing->job, guard);
    if (!grown) state.SkipWithError(grown.error().display().c_str());
    benchmark::DoNotOptimize(grown);
    state.PauseTiming();
    existing.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StringsOurs)
    ->Name("100k distinct strings into a 1M-entry B-tree vs SQLite INSERTs, indexed TEXT (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_StringsPeer(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  exec(db, "CREATE TABLE t (anchor INTEGER, s TEXT)");
  exec(db, "CREATE INDEX t_s ON t (s)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  // Binds, steps and resets the shared statement for one row; both the initial load and the timed
  // inserts go through it.
  auto add = [&](uint64_t a, const std::string& s) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(a));
    sqlite3_bind_text(insert, 2, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  };
  exec(db, "BEGIN");
  for (uint64_t i = 0; i < kExisting; ++i) add(anchor(i), existing_string(i));
  exec(db, "COMMIT");
  // The new strings are formatted before the loop, matching the other side, where they are
  // prepared while the clock is paused.
  std::vector<std::string> fresh;
  for (uint64_t i = 0; i < kNewStrings; ++i) fresh.push_back(new_string(i));
  // The table is loaded once, ahead of the loop, so only the transaction with the new rows is
  // measured.
  for (auto _ : state) {
    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kNewStrings; ++i) add(anchor(kExisting + i), fresh[i]);
    exec(db, "COMMIT");
    state.PauseTiming();
    exec(db, "DELETE FROM t WHERE rowid > 1000000");
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_StringsPeer)
    ->Name("100k distinct strings into a 1M-entry B-tree vs SQLite INSERTs, indexed TEXT (target >= 0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
