// scalar_read::read_column over 1M packed rows on a local-directory store
// (file://, a real disk), warm: the Track in the object cache and the files in
// the page cache. One categorical field of 1,000 values, anchors
// 1.7e18 + i * 1000 ns; each value's bucket holds 1,000 consecutive rows as a
// Roaring bitmap, 64 buckets packed into each pack object (with its Bao
// outboard), so a read is verified ranged reads of 16 packs.
// The peer is SQLite on the same disk: a 1M-row table keyed by anchor
// (INTEGER PRIMARY KEY, the table's own B-tree index) read with
// `SELECT anchor, cat FROM t WHERE anchor >= ? AND anchor < ?` through a
// prepared statement, the rows collected into the same ordered map of
// ScalarValues ours returns. Both sides read the whole column and a window of
// its middle tenth.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/outboard.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/id_list.h"
#include "dataset/scalar_read.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

const uint64_t kRows = kelvora::bench::sized<uint64_t>(1000000, 100000);
constexpr uint64_t kBucketRows = 1000;
constexpr uint64_t kBucketsPerPack = 64;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::array<uint8_t, 16> kNonce = {9, 1, 8, 2, 7, 3, 6, 4, 5, 5, 4, 6, 3, 7, 2, 8};

uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }
std::string category(uint64_t bucket) { return "class-" + std::to_string(bucket); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// Both stores, built once.
struct Stores {
  bench::BenchDir dir{"kelvora-scalar-read"};
  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> ds;
  sqlite3* db = nullptr;
  sqlite3_stmt* range = nullptr;

  Stores() {
    if (dir.path().empty() || !std::filesystem::create_directory(dir.path() + "/store")) fail("scratch directory");
    store = FsConnector::open_root(dir.path() + "/store").value();
    Schema schema;
    if (!schema.add_field({"cat", false, FieldKind::Scalar{ScalarType::Categorical}})) fail("schema");
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) fail(made.error().display());
    bind_packed_track(**made);
    build_peer();
  }
  ~Stores() {
    sqlite3_finalize(range);
    sqlite3_close(db);
  }

  // Writes the packs and a Track of packed entries, and opens the Manifest
  // that binds the field to it.
  void bind_packed_track(Dataset& created) {
    const ModalityTag tag = ModalityTag::parse(created.view()->field_tracks.at("cat").modality).value();
    std::vector<ScalarBucketEntry> entries;
    std::vector<uint8_t> pack;
    std::vector<ScalarBucketEntry> pending;
    const auto seal = [&] {
      const Multihash address = Multihash::hash_bytes(ByteView(pack));
      const std::string key = ObjectKey::bucket(created.view()->timeline, tag, address).to_path();
      if (!put_with_outboard(*store, key, Bytes(std::move(pack)), PutPrecondition::none())) fail("put pack");
      for (ScalarBucketEntry& e : pending) {
        e.bucket_address = address;
        entries.push_back(std::move(e));
      }
      pack.clear();
      pending.clear();
    };
    for (uint64_t b = 0; b < kRows / kBucketRows; ++b) {
      std::vector<uint64_t> anchors;
      for (uint64_t i = b * kBucketRows; i < (b + 1) * kBucketRows; ++i) anchors.push_back(anchor(i));
      const std::vector<uint8_t> bytes = util::roaring_serialize_ids(anchors);
      // The pack address is set when the pack is sealed.
      pending.push_back(ScalarBucketEntry{Bytes(ScalarValue::categorical(category(b)).to_cbor_bytes()), anchors.front(),
                                          anchors.back() + 1, Multihash::hash_bytes(ByteView()),
                                          static_cast<uint32_t>(pack.size()), static_cast<uint32_t>(bytes.size())});
      pack.insert(pack.end(), bytes.begin(), bytes.end());
      if (pending.size() == kBucketsPerPack) seal();
    }
    if (!pending.empty()) seal();

    const CurrentManifest current = created.load_current_manifest().value();
    Manifest m = *current.manifest;
    TrackEntry* bound = nullptr;
    for (TrackEntry& e : m.tracks.as_lineage()->active) {
      if (e.field == "cat") bound = &e;
    }
    if (bound == nullptr) fail("no binding of cat");
    Track track = *created.cached_track(bound->address, tag).value();
    track.t_min = anchor(0);
    track.t_max = anchor(kRows - 1) + 1;
    track.object_index = ObjectIndex(TrackEntries(std::move(entries)));
    const std::vector<uint8_t> track_bytes = track.encode_with_init_segment(ObjectKind::ScalarBucket).value();
    const ObjectKey track_key = ObjectKey::track(created.view()->timeline, tag, Multihash::hash_bytes(track_bytes));
    if (!store->put(track_key.to_path(), Bytes::copy_from(track_bytes), PutPrecondition::none())) fail("put track");
    bound->address = *track_key.address();
    bound->coverage = {track.t_min, track.t_max};
    const std::vector<uint8_t> manifest_bytes = m.encode().value();
    const Multihash manifest = Multihash::hash_bytes(ByteView(manifest_bytes));
    if (!store->put(ObjectKey::manifest(manifest).to_path(), Bytes::copy_from(manifest_bytes),
                    PutPrecondition::none())) {
      fail("put manifest");
    }
    auto opened = Dataset::open_by_manifest(manifest, store);
    if (!opened) fail(opened.error().display());
    ds = std::move(*opened);
  }

  void build_peer() {
    if (sqlite3_open((dir.path() + "/rows.db").c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
    // A page cache that holds the whole table, so warm reads stay in memory.
    exec(db, "PRAGMA cache_size = -262144");
    exec(db, "CREATE TABLE t (anchor INTEGER PRIMARY KEY, cat TEXT NOT NULL)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (anchor, cat) VALUES (?, ?)", -1, &insert, nullptr);
    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kRows; ++i) {
      const std::string c = category(i / kBucketRows);
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(anchor(i)));
      sqlite3_bind_text(insert, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(db, "SELECT anchor, cat FROM t WHERE anchor >= ? AND anchor < ?", -1, &range, nullptr);
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

scalar_read::Column ours(uint64_t start, uint64_t end) {
  auto got = scalar_read::read_column(*stores().ds, "cat", start, end, nullptr, kMax);
  if (!got) fail(got.error().display());
  return std::move(*got);
}

scalar_read::Column peer(uint64_t start, uint64_t end) {
  sqlite3_stmt* stmt = stores().range;
  // Both bounds fit in a signed 64-bit value here.
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(start));
  sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(std::min<uint64_t>(end, INT64_MAX)));
  scalar_read::Column out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const auto len = static_cast<size_t>(sqlite3_column_bytes(stmt, 1));
    out.emplace_hint(out.end(), static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)),
                     ScalarValue::categorical(std::string(text, len)));
  }
  sqlite3_reset(stmt);
  return out;
}

// The whole column, or its middle tenth.
struct Window {
  uint64_t start, end, rows;
};
Window window(bool whole) {
  if (whole) return {0, kMax, kRows};
  return {anchor(kRows / 2), anchor(kRows / 2 + kRows / 10), kRows / 10};
}

template <class Read>
void run(benchmark::State& state, bool whole, Read read) {
  const Window w = window(whole);
  // Warm-up, and both sides must give the same answer.
  const scalar_read::Column first = read(w.start, w.end);
  if (first.size() != w.rows || first != peer(w.start, w.end)) {
    state.SkipWithError("wrong answer");
    return;
  }
  for (auto _ : state) {
    scalar_read::Column got = read(w.start, w.end);
    if (got.size() != w.rows) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.rows));
}

constexpr const char* kWhole =
    "read_column of 1M packed rows, file:// warm vs SQLite range SELECT on the anchor key (target >= 0.67x)";
constexpr const char* kTenth =
    "read_column of a 100k-row window of 1M packed rows, file:// warm vs SQLite range SELECT on the anchor key";

void BM_WholeOurs(benchmark::State& state) { run(state, true, ours); }
void BM_WholePeer(benchmark::State& state) { run(state, true, peer); }
void BM_TenthOurs(benchmark::State& state) { run(state, false, ours); }
void BM_TenthPeer(benchmark::State& state) { run(state, false, peer); }
BENCHMARK(BM_WholeOurs)->Name(std::string(kWhole) + "/kelvora")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholePeer)->Name(std::string(kWhole) + "/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenthOurs)->Name(std::string(kTenth) + "/kelvora")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenthPeer)->Name(std::string(kTenth) + "/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
