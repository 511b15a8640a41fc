// Comparison of two paged SpatialBucket directories of 1,000,000 entries in a
// local-directory store that differ in 10 cells (the second grown from the
// first by a copy-on-write append): the pages the comparison reads against
// 2 x 10 x tree_height (a path per changed cell in each tree), and its time
// against the peer, plain verified reads of the same pages from the same
// store. A tree compared with itself reads nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/pager/spatial_cells.h"
#include "ratio_main.h"
#include "spatial_entries.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

// One lazily built fixture writes two directory trees into a local store, the second derived from
// the first, and both benchmarks work on it. The comparison walks the two trees through fresh
// contexts that share a ledger, then leaves the addresses of the pages it read in the fixture. The
// peer fetches exactly those addresses, so it depends on the comparison having run earlier in the
// same process. The first run of the comparison also prints the page count against its bound, and
// the result of comparing a tree with itself.
const size_t kEntries = kelvora::bench::sized<size_t>(1000000, 100000);
constexpr uint32_t kCells = 100000;
constexpr size_t kChanged = 10;
constexpr char kModality[] = "embedding.f32.dim=4.bucketed";

using kelvora::bench::bucket;

// Member order matters: `track`, `left` and `right` are initialised from `timeline`, which must
// therefore be declared before them. The two references hold zeros until the constructor replaces
// them with the roots of the stored trees.
struct Fixture {
  std::string dir;
  std::shared_ptr<FsConnector> store;
  ModalityTag modality = ModalityTag::parse(kModality).value();
  Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  ResolvedTrackEntry track{kModality,
                           ModalityTag::parse(kModality).value(),
                           "continuous",
                           {0, 1},
                           Multihash::hash_bytes(as_bytes("track")),
                           timeline,
                           TrackKind::Continuous,
                           ObjectKind::SpatialBucket};
  PagedReference left{timeline, 0, 0, 0, 0};
  PagedReference right{timeline, 0, 0, 0, 0};
  // Pages of the latest comparison iteration, left tree first and then right; this is the peer's
  // work list.
  std::vector<Multihash> pages_read;

  // Built on the first call and never deleted. Both benchmarks call it ahead of their timed loops.
  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  // Stops at the first failed write and leaves the pages already written in place; the constructor
  // aborts the process in that case.
  bool put_all(const std::vector<pager::PageBody>& pages) const {
    for (const pager::PageBody& p : pages) {
      if (!store->put(path(p.address), Bytes::copy_from(p.bytes), PutPrecondition::none())) return false;
    }
    return true;
  }
  // Writes and the peer's reads both take their key from here, so they cannot drift apart.
  std::string path(const Multihash& address) const {
    return ObjectKey::track_index_page(timeline, modality, address).to_path();
  }
  // Each call makes a context with its own page cache, while the ledger may be shared so that one
  // count covers both sides of a comparison.
  SpatialMaintenance context(std::shared_ptr<PageLedger> ledger) const {
    return SpatialMaintenance::with_ledger(store, track, timeline, modality, 1, std::move(ledger));
  }

 private:
  Fixture() {
    dir = kelvora::bench::run_base("kelvora-cells-bench");
    store = FsConnector::open_root(dir).value();
    std::vector<SpatialBucketEntry> entries;
    entries.reserve(kEntries);
    // Cells repeat every kCells entries: with 1,000,000 entries, cell 5 receives entries 5,
    // 100005, 200005 and so on, ten in all.
    for (size_t i = 0; i < kEntries; ++i) entries.push_back(bucket(static_cast<uint32_t>(i % kCells), i));
    auto built = pager::build_spatial_bucket_index(track.modality, entries);
    // The first tree must be in the store before the append below, which is given that store and a
    // reference to the tree.
    if (!built || !put_all(built->pages)) std::abort();
    left = std::get<PagedReference>(built->index.value());
    std::vector<SpatialBucketEntry> added;
    // The cells are 7, 10007, up to 90007, spread evenly over the key range, so the changed paths
    // share few pages below the root.
    for (size_t i = 0; i < kChanged; ++i)
      added.push_back(bucket(static_cast<uint32_t>(i * (kCells / kChanged) + 7), kEntries + i));
    // The extent covers old and new entries. With 1,000,000 entries the last added one ends at
    // 2001009, just inside the bound of 2001010.
    auto grown = pager::append_spatial(*store, track, ObjectIndex(left), {1000, 2000 + kEntries + kChanged}, added);
    if (!grown || !put_all(grown->pages)) std::abort();
    right = std::get<PagedReference>(grown->index.value());
    std::fprintf(stderr, "trees: %llu and %llu entries, %llu and %llu pages, tree_height %u and %u\n",
                 static_cast<unsigned long long>(left.total_items), static_cast<unsigned long long>(right.total_items),
                 static_cast<unsigned long long>(left.page_count), static_cast<unsigned long long>(right.page_count),
                 left.tree_height, right.tree_height);
  }
};

void diff_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  uint64_t gets = 0;
  size_t changed = 0;
  for (auto _ : state) {
    // A new ledger and new contexts in every iteration make each comparison start with empty
    // caches and a zero count.
    auto ledger = PageLedger::create(1000000, uint64_t{1} << 40);
    SpatialMaintenance l = f.context(ledger);
    SpatialMaintenance r = f.context(ledger);
    auto diff = spatial_maintenance::diff_directories(DirectorySide{DirectorySide::Paged{&l, f.left}},
                                                      DirectorySide{DirectorySide::Paged{&r, f.right}});
    if (!diff) {
      state.SkipWithError("comparison failed");
      return;
    }
    changed = diff->size();
    gets = ledger->usage().first;
    // Recording the addresses is kept off the clock. The list is cleared first, so it describes
    // one comparison however many iterations run.
    state.PauseTiming();
    f.pages_read.clear();
    for (const auto& [address, _] : l.page_cache) f.pages_read.push_back(address);
    for (const auto& [address, _] : r.page_cache) f.pages_read.push_back(address);
    state.ResumeTiming();
  }
  state.counters["pages_read"] = static_cast<double>(gets);
  // The library may call this function several times while it settles on an iteration count; the
  // flag limits the report to one printing.
  static bool printed = false;
  if (printed) return;
  printed = true;
  // A changed cell's root-to-leaf path differs in both trees, and the
  // comparison reads every page whose address differs on either side: both
  // roots, 10 x (tree_height - 1) pages below each, and the new sibling of
  // each leaf the append split, at most 20 x tree_height - 8 in all.
  const uint64_t bound = 2 * kChanged * f.right.tree_height;
  // For a tree_height of 3 the bound is 60, while the worst case above is 2 + 40 + 10 = 52. A miss
  // is only printed; it does not fail the benchmark.
  std::fprintf(stderr, "comparison: %zu changed cells, %llu pages read against 2 x 10 x tree_height = %llu (%s)\n", changed,
               static_cast<unsigned long long>(gets), static_cast<unsigned long long>(bound),
               gets <= bound ? "met" : "MISSED");
  auto ledger = PageLedger::create(1000000, uint64_t{1} << 40);
  SpatialMaintenance a = f.context(ledger);
  SpatialMaintenance b = f.context(ledger);
  auto same = spatial_maintenance::diff_directories(DirectorySide{DirectorySide::Paged{&a, f.right}},
                                                    DirectorySide{DirectorySide::Paged{&b, f.right}});
  // A failed comparison shows up as 9999 changed cells.
  std::fprintf(stderr, "a tree compared with itself: %zu changed cells, %llu pages read\n",
               same ? same->size() : size_t{9999}, static_cast<unsigned long long>(ledger->usage().first));
}

void plain_reads_peer(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // The list is empty when a filter selects the peer alone, so the run is reported as an error and
  // not as a time for reading nothing.
  if (f.pages_read.empty()) {
    state.SkipWithError("the comparison ran first and recorded no page");
    return;
  }
  for (auto _ : state) {
    for (const Multihash& address : f.pages_read) {
      auto got = f.store->get(f.path(address), std::nullopt);
      if (!got || got->address() != address) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(got->bytes.size());
    }
  }
  state.counters["pages_read"] = static_cast<double>(f.pages_read.size());
}

const int registered = [] {
  // The comparison is registered ahead of the peer because the peer reads the page list it leaves
  // behind.
  benchmark::RegisterBenchmark("spatial_diff_10_cells_1m/kelvora", diff_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("spatial_diff_10_cells_1m/peer", plain_reads_peer)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
