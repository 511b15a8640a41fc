// The Ref verbs' reads and the delete verb on a directory store on a real
// disk, each against a peer doing the same work from the same state:
// - history over a chain of 10,000 Manifests against plain read(2) + the
//   BLAKE3 C hasher + Manifest::decode of the same files, first parent to
//   first parent (target >= 0.8x);
// - the merge base of two branches of 5,000 Manifests each over one fork
//   point, through a fresh session cache, against the same reads, hashes and
//   decodes of every Manifest both walks reach (target >= 0.7x);
// - the merge base of two tips one commit past their fork, the tip of that
//   10,000-Manifest chain, against the same reads of the tips and the fork
//   (target >= 0.5x); the Manifests the search read are printed;
// - delete of 1,000 scattered anchors into a 1,000,000-entry tombstone index
//   (index objects stored create-only, flushed, Manifest published) against
//   SQLite deleting 1,000 scattered rowids of a 1,000,000-row table in one
//   transaction with synchronous=FULL in the same directory (target >= 0.015x:
//   the objects the index's page split forces bound it). The tombstone
//   objects written per delete, and the time of the index update against
//   that of writing its objects, are printed.
// Printed as peer time / our time.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/merge/merge_base.h"
#include "dataset/refs.h"
#include "dataset/tombstone/delete.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/index_update.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "protocol/lineage/container.h"
#include "protocol/session/cache.h"
#include "ratio_main.h"
#include "support/forwarding_connector.h"

namespace {

using namespace kelvora;

const uint32_t kChain = kelvora::bench::sized<uint32_t>(10'000, 1'000);
const uint32_t kSide = kelvora::bench::sized<uint32_t>(5'000, 500);
const uint64_t kIndexEntries = kelvora::bench::sized<uint64_t>(1'000'000, 100'000);
constexpr uint64_t kDeleted = 1'000;

void fail(const std::string& what) {
  std::fprintf(stderr, "refs bench setup: %s\n", what.c_str());
  std::abort();
}

bench::BenchDir& scratch() {
  static bench::BenchDir dir("kelvora-refs-bench");
  return dir;
}

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// --- Manifest DAGs ------------------------------------------------------------

const Multihash& timeline() {
  static const Multihash t = Multihash::hash_bytes(as_bytes(std::string_view("refs bench timeline")));
  return t;
}

// A Manifest like a writer's: one active binding, a writer text, `parent`.
Multihash put_manifest(Connector& store, std::optional<Multihash> parent, uint64_t ts) {
  Manifest m;
  if (parent) m.parents.push_back(*parent);
  m.ts = ts;
  m.timelines = {timeline()};
  m.writer = "kelvora/bench commit";
  const Multihash track = Multihash::hash_bytes(as_bytes(std::to_string(ts)));
  auto entry = TrackEntry::create(timeline(), "camera", "video.h264", track);
  if (!entry) fail("track entry");
  auto bound = std::move(*entry).with_kind("continuous", 0, ts + 1);
  if (!bound) fail("track kind");
  bound->role = "base";
  LineageContainer tracks;
  tracks.active.push_back(std::move(*bound));
  m.tracks = std::move(tracks);
  auto bytes = m.encode();
  if (!bytes) fail("manifest encode");
  const Multihash address = Multihash::hash_bytes(*bytes);
  if (!store.put(ObjectKey::manifest(address).to_path(), Bytes(std::move(*bytes)), PutPrecondition::none())) {
    fail("manifest put");
  }
  return address;
}

// A chain of `n` Manifests over `from`; returns its tip.
Multihash put_chain(Connector& store, std::optional<Multihash> from, uint32_t n, uint64_t ts) {
  for (uint32_t i = 0; i < n; ++i) from = put_manifest(store, from, ts + i);
  return *from;
}

struct Dag {
  std::shared_ptr<FsConnector> store;
  Multihash chain_tip;
  Multihash fork;
  Multihash trunk;
  Multihash branch;
  // One commit each past the chain's tip.
  Multihash near_trunk;
  Multihash near_branch;
};

Dag& dag() {
  static Dag* d = [] {
    std::filesystem::create_directories(scratch().path() + "/dag");
    auto store = FsConnector::open_root(scratch().path() + "/dag");
    if (!store) fail("fs root");
    const Multihash chain = put_chain(**store, std::nullopt, kChain, 1);
    const Multihash fork = put_manifest(**store, std::nullopt, 1'000'000);
    const Multihash trunk = put_chain(**store, fork, kSide, 2'000'000);
    const Multihash branch = put_chain(**store, fork, kSide, 3'000'000);
    const Multihash near_trunk = put_manifest(**store, chain, 5'000'000);
    const Multihash near_branch = put_manifest(**store, chain, 5'000'001);
    if (!(*store)->flush()) fail("flush");
    return new Dag{*store, chain, fork, trunk, branch, near_trunk, near_branch};
  }();
  return *d;
}

// The peer's read of one Manifest: read(2), BLAKE3, decode; its parents.
std::vector<Multihash> peer_read(const Multihash& address, std::vector<uint8_t>& buffer) {
  std::array<uint8_t, 32> digest{};
  const std::string file = dag().store->root() + "/" + ObjectKey::manifest(address).to_path();
  if (!bench::read_and_hash(file, buffer, digest)) fail("peer read " + file);
  auto m = Manifest::decode(ByteView(buffer));
  if (!m) fail("peer decode");
  benchmark::DoNotOptimize(digest);
  return std::move(m->parents);
}

const std::string kHistoryCase =
    "history over 10,000 Manifests vs read(2) + BLAKE3 + Manifest::decode of the same files (target >= 0.8x)";

void history_ours(benchmark::State& state) {
  Dag& d = dag();
  Dataset handle(d.store, RefName::parse("main").value(), Schema{}, timeline(), d.chain_tip);
  for (auto _ : state) {
    auto walked = snapshot::history(handle, kChain);
    if (!walked || walked->size() != kChain) {
      state.SkipWithError(walked ? "short history" : walked.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(walked);
  }
}

void history_peer(benchmark::State& state) {
  Dag& d = dag();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    Multihash cursor = d.chain_tip;
    for (uint32_t n = 1;; ++n) {
      const std::vector<Multihash> parents = peer_read(cursor, buffer);
      if (parents.empty() || n == kChain) break;
      cursor = parents.front();
    }
  }
}

const std::string kMergeBaseCase =
    "merge base of two 5,000-Manifest branches vs read(2) + BLAKE3 + Manifest::decode of the same files (target >= "
    "0.7x)";

void merge_base_ours(benchmark::State& state) {
  Dag& d = dag();
  for (auto _ : state) {
    Session session(d.store, std::make_shared<ObjectCache>());
    auto base = merge_base::resolve(session, d.trunk, d.branch);
    if (!base) {
      state.SkipWithError(base.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(base);
  }
}

void merge_base_peer(benchmark::State& state) {
  Dag& d = dag();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    // Both walks as the search makes them; the fork point is read once.
    for (const Multihash& tip : {d.trunk, d.branch}) {
      Multihash cursor = tip;
      while (true) {
        const std::vector<Multihash> parents = peer_read(cursor, buffer);
        if (parents.empty() || (tip == d.branch && parents.front() == d.fork)) break;
        cursor = parents.front();
      }
    }
  }
}

const std::string kNearForkCase =
    "merge base of two tips one commit past their fork on a 10,000-Manifest history vs read(2) + BLAKE3 + "
    "Manifest::decode of the tips and the fork (target >= 0.5x)";

// Counts Manifest reads.
class ManifestReads final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (path.starts_with("manifests/")) reads.fetch_add(1);
    return inner_->get(path, range);
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    if (path.starts_with("manifests/")) reads.fetch_add(1);
    return inner_->get_bounded(path, limit);
  }
  std::atomic<uint64_t> reads = 0;
};

void near_fork_ours(benchmark::State& state) {
  Dag& d = dag();
  auto counted = std::make_shared<ManifestReads>(d.store);
  for (auto _ : state) {
    Session session(counted, std::make_shared<ObjectCache>());
    auto base = merge_base::resolve(session, d.near_trunk, d.near_branch);
    if (!base || *base != d.chain_tip) {
      state.SkipWithError(base ? "wrong base" : base.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(base);
  }
  const uint64_t per_search = counted->reads.load() / std::max<uint64_t>(state.iterations(), 1);
  state.counters["manifests_read"] = static_cast<double>(per_search);
  std::printf("merge base one commit past the fork of a %u-Manifest history: %llu Manifests read per search\n", kChain,
              static_cast<unsigned long long>(per_search));
}

void near_fork_peer(benchmark::State& state) {
  Dag& d = dag();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (const Multihash& address : {d.near_trunk, d.near_branch, d.chain_tip}) {
      benchmark::DoNotOptimize(peer_read(address, buffer));
    }
  }
}

// --- Delete -------------------------------------------------------------------

// Counts the tombstone objects written through it.
class CountingStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    if (path.starts_with("tombstones/")) tombstone_puts.fetch_add(1);
    return inner_->put(path, std::move(body), precondition);
  }

  std::atomic<uint64_t> tombstone_puts = 0;
};

// Deletes run on a runtime of 4 workers, as a Python Dataset's do.
struct Deleting {
  Runtime runtime{4};
  std::shared_ptr<CountingStore> store;
  std::unique_ptr<Dataset> ds;
  uint64_t round = 0;
};

// A dataset whose index already tombstones the even anchors below 2M.
Deleting& deleting() {
  static Deleting* d = [] {
    std::filesystem::create_directories(scratch().path() + "/delete");
    auto root = FsConnector::open_root(scratch().path() + "/delete");
    if (!root) fail("fs root");
    auto store = std::make_shared<CountingStore>(*root);
    Schema schema;
    if (!schema.add_field({"n", false, FieldKind::Scalar{ScalarType::Int}})) fail("schema");
    auto made = Dataset::create("main", std::move(schema), store, Publisher::core_package());
    if (!made) fail(made.error().display());
    std::vector<uint64_t> anchors;
    anchors.reserve(kIndexEntries);
    for (uint64_t i = 0; i < kIndexEntries; ++i) anchors.push_back(2 * i);
    auto* d = new Deleting;
    auto seeded = d->runtime.block_on([&] { return tombstone::delete_anchors(**made, anchors, std::nullopt); });
    if (!seeded) fail(seeded.error().display());
    std::printf("index: %llu entries in %llu objects\n", static_cast<unsigned long long>(kIndexEntries),
                static_cast<unsigned long long>(store->tombstone_puts.load()));
    d->store = store;
    d->ds = std::move(*made);
    return d;
  }();
  return *d;
}

// The anchors of delete round `round`: odd, scattered over the index.
std::vector<uint64_t> round_anchors(uint64_t round) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < kDeleted; ++i) out.push_back(2 * (splitmix(round * kDeleted + i) % kIndexEntries) + 1);
  return out;
}

// Prints once where a delete's time goes: the index update (reading the
// touched pages, merging and encoding) and the durable writes of the objects
// it produced (the same staged puts and one flush, into the same store).
// The objects are what the index's page split and fanout force.
void print_phases(Deleting& d) {
  static bool printed = false;
  if (printed) return;
  printed = true;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  const auto current = d.ds->load_current_manifest();
  if (!current) fail("current manifest");
  const auto head = tombstone::registry_head(current->manifest->registry);
  if (!head) fail("tombstone head");
  std::vector<TombstoneEntry> entries;
  for (const uint64_t a : round_anchors(d.round)) entries.push_back(TombstoneEntry{a, 1, std::string("bench")});
  const auto start = Clock::now();
  auto update = tombstone_index::update_paged(std::move(entries), *d.store, d.ds->view()->timeline, *head, 1);
  const auto updated = Clock::now();
  if (!update) fail(update.error().display());
  const auto writing = Clock::now();
  // On the runtime, as the delete runs: the barrier's syncs overlap there.
  const bool stored = d.runtime.block_on([&] {
    auto put = try_for_each_concurrent(update->objects, 64, [&](const std::pair<Multihash, Bytes>& o) -> Result<void, ConnectorError> {
      auto r = d.store->put(ObjectKey::tombstones(o.first).to_path(), o.second, PutPrecondition::create_only_staged());
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
    return put && d.store->flush();
  });
  if (!stored) fail("forced puts");
  const auto written = Clock::now();
  std::printf("delete phases: index update %.1f ms; its %zu objects put and flushed %.1f ms\n", ms(updated - start),
              update->objects.size(), ms(written - writing));
}

// 128-entry pages split on 1,000 scattered anchors: ~1,470 objects a delete, whose durable writes alone take
// ~150 ms against SQLite's ~2.5 ms (at most ~0.017x).
const std::string kDeleteCase =
    "delete of 1,000 anchors into a 1M-entry index vs SQLite deleting 1,000 of 1M rowids, synchronous=FULL (target "
    ">= 0.015x)";

void delete_ours(benchmark::State& state) {
  Deleting& d = deleting();
  const uint64_t before = d.store->tombstone_puts.load();
  uint64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<uint64_t> anchors = round_anchors(d.round++);
    state.ResumeTiming();
    auto done = d.runtime.block_on([&] { return tombstone::delete_anchors(*d.ds, anchors, std::string("bench")); });
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
    ++rounds;
  }
  state.counters["pages_written"] =
      static_cast<double>(d.store->tombstone_puts.load() - before) / static_cast<double>(rounds);
  print_phases(d);
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

sqlite3* peer_table() {
  static sqlite3* db = [] {
    const std::string file = scratch().path() + "/rows.db";
    sqlite3* out = nullptr;
    if (sqlite3_open(file.c_str(), &out) != SQLITE_OK ||
        !exec(out, "CREATE TABLE t (anchor INTEGER PRIMARY KEY, deleted_at INTEGER, reason TEXT)") ||
        !exec(out, "BEGIN")) {
      fail("sqlite setup");
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out, "INSERT INTO t VALUES (?1, 1700000000000, NULL)", -1, &insert, nullptr);
    for (uint64_t i = 0; i < kIndexEntries; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i));
      if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (!exec(out, "COMMIT") || !exec(out, "PRAGMA synchronous=FULL")) fail("sqlite commit");
    return out;
  }();
  return db;
}

void delete_peer(benchmark::State& state) {
  sqlite3* db = peer_table();
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE anchor = ?1", -1, &remove, nullptr);
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint64_t> rows = round_anchors(round++);
    for (uint64_t& r : rows) r /= 2;
    state.ResumeTiming();
    exec(db, "BEGIN");
    for (const uint64_t r : rows) {
      sqlite3_bind_int64(remove, 1, static_cast<int64_t>(r));
      if (sqlite3_step(remove) != SQLITE_DONE) {
        state.SkipWithError("sqlite delete");
        return;
      }
      sqlite3_reset(remove);
    }
    if (!exec(db, "COMMIT")) {
      state.SkipWithError("sqlite commit");
      return;
    }
  }
  sqlite3_finalize(remove);
}

void register_all() {
  const int reps = kelvora::bench::sized(3, 1);
  benchmark::RegisterBenchmark((kHistoryCase + "/kelvora").c_str(), history_ours)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((kHistoryCase + "/peer").c_str(), history_peer)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((kMergeBaseCase + "/kelvora").c_str(), merge_base_ours)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((kMergeBaseCase + "/peer").c_str(), merge_base_peer)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((kNearForkCase + "/kelvora").c_str(), near_fork_ours)
      ->Iterations(200)
      ->Repetitions(reps)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((kNearForkCase + "/peer").c_str(), near_fork_peer)
      ->Iterations(200)
      ->Repetitions(reps)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((kDeleteCase + "/kelvora").c_str(), delete_ours)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((kDeleteCase + "/peer").c_str(), delete_peer)
      ->Iterations(5)->Repetitions(reps)->Unit(benchmark::kMillisecond);
}

const bool kRegistered = (register_all(), true);

}  // namespace
