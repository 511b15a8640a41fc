// Copy-on-write append of 1,000 Fragment entries to a paged Fragment index of
// 1,000,000 entries in a local-directory store (read the routed path, write
// the new pages) against the peer: rebuilding the whole tree of 1,001,000
// entries with the initial build and writing its pages to the same store.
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
#include "fragment_entries.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

namespace fsys = std::filesystem;
using namespace kelvora;

// The second argument is the smaller size that quick mode uses.
const size_t kTreeEntries = kelvora::bench::sized<size_t>(1000000, 100000);
constexpr size_t kAppended = 1000;
using bench::fragment;

// State shared by both benchmarks: an open store that already holds the base tree's pages, the
// entries behind that tree, the batch to append and the reference to the tree. Neither benchmark
// modifies it, so every iteration starts from the same base.
struct Fixture {
  std::string dir;
  std::shared_ptr<FsConnector> store;
  ModalityTag modality = ModalityTag::parse("video.h264").value();
  Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  ResolvedTrackEntry track{
      "video.h264",          ModalityTag::parse("video.h264").value(), "continuous",        {0, 1}, Multihash::hash_bytes(as_bytes("track")), timeline,
      TrackKind::Continuous, ObjectKind::Fragment};
  std::vector<FragmentEntry> entries;
  std::vector<FragmentEntry> appended;
  PagedReference reference;

  // Built on the first call, which both benchmarks make before their timing loop, and kept on the
  // heap without being deleted, so no destructor runs at exit.
  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  // Stops at the first put that fails and leaves the pages before it in the store. The path of a
  // page includes its own address, so pages with different addresses never share a path.
  bool put_all(const std::vector<pager::PageBody>& pages) const {
    for (const pager::PageBody& p : pages) {
      const std::string path = ObjectKey::track_index_page(timeline, modality, p.address).to_path();
      if (!store->put(path, Bytes::copy_from(p.bytes), PutPrecondition::none())) return false;
    }
    return true;
  }

 private:
  // The reference holds a placeholder until the tree has been built and stored below.
  Fixture() : reference{Multihash::hash_bytes(as_bytes("unset")), 0, 0, 0, 0} {
    dir = kelvora::bench::run_base("kelvora-cow-bench");
    store = FsConnector::open_root(dir).value();
    for (size_t i = 0; i < kTreeEntries; ++i) entries.push_back(fragment(i));
    // Numbering continues where the tree ends: with 1,000,000 entries the batch is fragments
    // 1,000,000 to 1,000,999.
    for (size_t i = 0; i < kAppended; ++i) appended.push_back(fragment(kTreeEntries + i));
    auto built = pager::build_fragment_index(track.modality, entries);
    if (!built || !put_all(built->pages)) std::abort();
    // std::get throws unless the index came out paged, so the entry count must stay large enough
    // for that.
    reference = std::get<PagedReference>(built->index.value());
    std::fprintf(stderr, "tree: %llu entries, %llu pages, tree_height %u, fanout %u\n",
                 static_cast<unsigned long long>(reference.total_items),
                 static_cast<unsigned long long>(reference.page_count), reference.tree_height, reference.fanout);
  }
};

void append_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  size_t written = 0;
  uint32_t height = 0;
  for (auto _ : state) {
    // The grown reference is not carried into the next iteration, so the tree being appended to
    // stays at its base size however many iterations run.
    auto grown = pager::append_copy_on_write(*f.store, f.track, f.appended, f.reference, 256);
    if (!grown || !f.put_all(grown->pages)) {
      state.SkipWithError("append failed");
      return;
    }
    written = grown->pages.size();
    height = grown->reference.tree_height;
  }
  state.counters["pages_written"] = static_cast<double>(written);
  // The library may call this function several times while it settles on an iteration count; the
  // flag limits the summary to one line.
  static bool printed = false;
  if (printed) return;
  printed = true;
  // Rewriting one routed path costs one page per level, so pages beyond the height are counted as
  // splits: 7 pages written against height 3 gives 4.
  const size_t splits = written - f.reference.tree_height;
  std::fprintf(stderr,
               "copy-on-write append of %zu: %zu pages written against tree_height %u + %zu splits (%u after)\n",
               kAppended, written, f.reference.tree_height, splits, height);
}

void rebuild_peer(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // The combined list is made once, outside the loop, so copying entries is not charged to the
  // rebuild.
  std::vector<FragmentEntry> all = f.entries;
  all.insert(all.end(), f.appended.begin(), f.appended.end());
  size_t written = 0;
  for (auto _ : state) {
    auto built = pager::build_fragment_index(f.track.modality, all);
    if (!built || !f.put_all(built->pages)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    written = built->pages.size();
  }
  state.counters["pages_written"] = static_cast<double>(written);
}

// The initialiser runs the lambda during static initialisation, which registers both benchmarks
// before the library starts running them.
const int registered = [] {
  // Names without an iteration suffix pair up for the ratio; the rebuild
  // takes seconds, so the single run the library gives it suffices.
  benchmark::RegisterBenchmark("fragment_append_1000_to_1m/kelvora", append_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fragment_append_1000_to_1m/peer", rebuild_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
