// VideoItem indexes over 1,000,000 items in a local-directory store
// (file://): a warm key lookup through the paged key index
// (fetch::walk_video_key_index, pages from the handle's cache) against a
// primary-key lookup in a SQLite table on disk holding the same items; and
// the copy-on-write replacement of one item in both trees, whose page
// reads and writes are printed as counters (at most tree_height per tree
// plus split siblings).
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ratio_main.h"

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/pager/video_item.h"
#include "dataset/view.h"

namespace {

using namespace kelvora;

const uint32_t kItems = kelvora::bench::sized<uint32_t>(1000000, 100000);
// Must stay a power of two: both lookup loops wrap with & (kProbes - 1), so with 4096 the mask is
// 4095 and pass 4096 starts again at probe 0.
constexpr size_t kProbes = 4096;

void fail(const char* what) {
  std::fprintf(stderr, "video_item_index bench setup: %s\n", what);
  std::exit(1);
}

// The text is 5 letters and dash plus 10 digits, so text + 15 ends the key just before the
// terminator; ten digits hold the largest uint32_t. Zero padding makes byte order equal number
// order: key_of(42) is clip-0000000042 and sorts before key_of(100).
ItemKey key_of(uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "clip-%010u", n);
  return ItemKey(text, text + 15);
}

// State shared by the benchmarks, which only read it. It owns the scratch directory and the SQLite
// handle.
struct Fixture {
  std::string root;
  std::shared_ptr<FsConnector> store;
  std::unique_ptr<Dataset> dataset;
  std::string modality = video_item::modality_for_codec("h264");
  std::optional<ResolvedTrackEntry> entry;
  std::optional<KeyedTrack> track;
  std::vector<VideoItemEntry> items;
  std::vector<ItemKey> probes;
  sqlite3* db = nullptr;
  // The database file lies under root, so it is closed before the tree is removed. A null db is a
  // no-op to close, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Fixture() {
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void put_pages(Fixture& f, const std::vector<pager::PageBody>& pages, bool key_tree) {
  const ModalityTag tag = ModalityTag::parse(f.modality).value();
  for (const auto& p : pages) {
    const std::string path = key_tree
                                 ? ObjectKey::video_item_key_index(f.dataset->view()->timeline, tag, p.address).to_path()
                                 : ObjectKey::track_index_page(f.dataset->view()->timeline, tag, p.address).to_path();
    if (!f.store->put(path, Bytes::copy_from(p.bytes), PutPrecondition::none())) fail("put page");
  }
}

// The order matters: directory, store, dataset, then the index pages that need both, and last the
// SQLite copy of f->items. The caller owns the result.
Fixture* build_fixture() {
  auto* f = new Fixture;
  const char* base = std::getenv("KELVORA_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base != nullptr ? base : "/var/tmp") / "kelvora-vi-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so root is taken from tmpl only after the
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  f->root = tmpl;
  std::filesystem::create_directories(f->root + "/store");
  auto store = FsConnector::open_root(f->root + "/store");
  if (!store) fail("open_root");
  f->store = *store;
  const Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  f->dataset = std::make_unique<Dataset>(f->store, RefName::parse("main").value(), Schema{}, timeline, std::nullopt);

  const Multihash item = Multihash::hash_bytes(as_bytes(std::string_view("item")));
  std::vector<VideoItemKeyEntry> keyed;
  for (uint32_t n = 0; n < kItems; ++n) {
    // Items start every 20 units and last 10, so item 3 covers 60 to 70 and a gap of 10 follows.
    // Keys rise with n as starts do, so both lists come out ordered without a sort.
    f->items.push_back(VideoItemEntry{key_of(n), uint64_t{n} * 20, 10, item});
    keyed.push_back(VideoItemKeyEntry{key_of(n), uint64_t{n} * 20, 10, item});
  }
  auto keys = pager::build_video_item_key_index(keyed, 0, pager::VIDEO_ITEM_WRITE_FANOUT);
  auto time = pager::build_video_item_time_index(f->modality, 0, f->items, pager::VIDEO_ITEM_WRITE_FANOUT);
  if (!keys || !time) fail("build indexes");
  put_pages(*f, keys->pages, true);
  put_pages(*f, time->pages, false);
  const Multihash address = Multihash::hash_bytes(as_bytes(std::string_view("track")));
  // The coverage ends where the last item does: (kItems - 1) * 20 + 10 equals kItems * 20 - 10,
  // which is 19,999,990 for 1,000,000 items.
  f->entry.emplace(ResolvedTrackEntry{f->modality,
                                      ModalityTag::parse(f->modality).value(),
                                      "continuous",
                                      {0, uint64_t{kItems} * 20 - 10},
                                      address,
                                      timeline,
                                      TrackKind::Continuous,
                                      ObjectKind::VideoItem});
  f->track.emplace(KeyedTrack{f->modality, timeline, 0, uint64_t{kItems} * 20 - 10, time->index, keys->index});
  // An xorshift generator with a fixed seed, so every run probes the same keys. The state must not
  // be zero, or it would stay zero. The remainder by kItems keeps each probe among the stored
  // items, which is why a miss counts as a failure below.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < kProbes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f->probes.push_back(key_of(static_cast<uint32_t>(x % kItems)));
  }

  if (sqlite3_open((f->root + "/peer.db").c_str(), &f->db) != SQLITE_OK) fail("sqlite open");
  // WITHOUT ROWID keeps each row in the primary-key tree itself, so a lookup needs one descent.
  // The BEGIN here and the COMMIT after the loop put all inserts in one transaction.
  sqlite3_exec(f->db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE items(k BLOB PRIMARY KEY, t_start "
               "INTEGER, duration INTEGER, address BLOB) WITHOUT ROWID; BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(f->db, "INSERT INTO items VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  for (const VideoItemEntry& e : f->items) {
    // SQLITE_STATIC makes SQLite read the bytes in place instead of copying them; f->items does
    // not change during the loop, so the pointers hold through each step.
    sqlite3_bind_blob(insert, 1, e.item_key.data(), static_cast<int>(e.item_key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(e.t_start));
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(e.duration));
    sqlite3_bind_blob(insert, 4, e.item_address.raw().data(), Multihash::kLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(f->db, "COMMIT;", nullptr, nullptr, nullptr);
  return f;
}

// Built on the first call and kept, since the library may call a benchmark function several times
// while it settles the iteration count. Callers fetch it before their timed loop, and normal exit
// destroys it.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f(build_fixture());
  return *f;
}

void BM_KeyLookup_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    auto found = fetch::walk_video_key_index(*f.dataset, *f.entry, *f.track, f.probes[i++ & (kProbes - 1)]);
    // The outer result is empty on an error, the inner one when the key is absent.
    if (!found || !*found) {
      state.SkipWithError("lookup failed");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyLookup_Ours)
    ->Name("warm key lookup among 1M VideoItems vs SQLite primary key (target >= 0.5x)/kelvora");

void BM_KeyLookup_Peer(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt* select = nullptr;
  // Prepared once outside the loop, so the timing covers bind, step, column read and reset, not
  // SQL parsing.
  sqlite3_prepare_v2(f.db, "SELECT t_start, duration, address FROM items WHERE k = ?", -1, &select, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    const ItemKey& k = f.probes[i++ & (kProbes - 1)];
    sqlite3_bind_blob(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) {
      state.SkipWithError("peer lookup failed");
      // Leaves the loop rather than the function so that the statement is still finalized;
      // sqlite3_close refuses a connection with open statements.
      break;
    }
    // Read before the reset, which ends the life of the blob pointer. Columns count from 0, so 2
    // is the address.
    benchmark::DoNotOptimize(sqlite3_column_blob(select, 2));
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
}
BENCHMARK(BM_KeyLookup_Peer)->Name("warm key lookup among 1M VideoItems vs SQLite primary key (target >= 0.5x)/peer");

// Replaces item 500,000 by a new item of another key in the same place:
// both trees, pages read from the store each time.
void BM_ReplaceOne(benchmark::State& state) {
  Fixture& f = fixture();
  const VideoItemEntry& old = f.items[kItems / 2];
  VideoItemEntry replacement = old;
  // The longer key sorts straight after the old one and before the next item's, and the start and
  // duration are kept, so the replacement takes the same place in both orders.
  replacement.item_key.push_back('r');
  replacement.item_address = Multihash::hash_bytes(as_bytes(std::string_view("new item")));
  // std::get throws if an index is held inline, so this benchmark needs enough items for both to
  // be paged.
  const auto& key_ref = std::get<PagedReference>(f.track->key_index);
  const auto& time_ref = std::get<PagedReference>(f.track->time_index);
  const std::vector<pager::VideoItemUpdate> updates = {{pager::VideoItemUpdate::Kind::Remove, old},
                                                       {pager::VideoItemUpdate::Kind::Insert, replacement}};
  pager::VideoItemKeyStep key_step;
  pager::VideoItemTimeStep time_step;
  for (auto _ : state) {
    // Each pass starts from the same root: the loop neither moves the references nor puts the
    // returned pages, so the work does not build up.
    auto k = pager::update_video_item_key_index(
        pager::VideoItemUpdateContext{*f.store, *f.entry, key_ref, f.entry->coverage, pager::VIDEO_ITEM_WRITE_FANOUT,
                                      pager::PAGE_BOUND},
        key_ref.root, key_ref.tree_height, std::nullopt, updates);
    auto t = pager::update_video_item_time_index(
        pager::VideoItemUpdateContext{*f.store, *f.entry, time_ref, f.entry->coverage, pager::VIDEO_ITEM_WRITE_FANOUT,
                                      pager::PAGE_BOUND},
        time_ref.root, time_ref.tree_height, std::nullopt, updates);
    if (!k || !t) {
      state.SkipWithError((!k ? k.error() : t.error()).display().c_str());
      return;
    }
    // Kept past the loop so the counters can describe the last pass.
    key_step = std::move(*k);
    time_step = std::move(*t);
  }
  state.counters["key_height"] = key_ref.tree_height;
  state.counters["key_read"] = static_cast<double>(key_step.replaced);
  // Counts the pages the update returned.
  state.counters["key_written"] = static_cast<double>(key_step.pages.size());
  state.counters["time_height"] = time_ref.tree_height;
  state.counters["time_read"] = static_cast<double>(time_step.replaced);
  state.counters["time_written"] = static_cast<double>(time_step.pages.size());
}
BENCHMARK(BM_ReplaceOne)->Unit(benchmark::kMicrosecond);

}  // namespace
