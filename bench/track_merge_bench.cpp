// Union-merges of paged Track indexes in a local-directory store.
//
// Fragment: a 1,000,000-entry paged trunk and a branch grown from it by 1,000
// Fragments after its last; the merge walks the trunk and the branch pages it
// does not share, appends the branch's own Fragments to the trunk
// copy-on-write and writes the new pages. Peer:
// rebuilding the merged index of 1,001,000 entries with the initial build and
// writing its pages to the same store.
//
// SpatialBucket: a 1,000,000-entry directory and a branch of it that differs
// in 10 cells, merged over the first as merge base. Peer: verified reads of
// the pages the merge read (each distinct page once) from the same store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/name.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/track_merge/fragments.h"
#include "dataset/track_merge/spatial.h"
#include "dataset/writer_util.h"
#include "ratio_main.h"
#include "spatial_entries.h"
#include "store_peer.h"
#include "support/forwarding_connector.h"

namespace {

using namespace kelvora;

// Both the Fragment trunk and the SpatialBucket directory get this many entries, and the added
// entries are numbered from kEntries upwards, so their numbers cannot collide with existing ones
// at either size.
const size_t kEntries = kelvora::bench::sized<size_t>(1000000, 100000);
constexpr size_t kAppended = 1000;
constexpr uint64_t kFrame = 33'000'000;
// Entries are dealt out by i % kCells, so 1,000,000 entries put ten in every cell and 100,000 put
// one in every cell.
constexpr uint32_t kCells = 100000;
constexpr size_t kChanged = 10;
constexpr char kVideo[] = "video.h264";
constexpr char kSpatial[] = "embedding.f32.dim=4.bucketed";

// Records the paths of the whole-object reads it passes on.
class ReadRecorder final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  // The path is noted before the call is passed on, so a read that fails is recorded too. The
  // range is not kept: a path read in several pieces shows up once per call.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    note(path);
    return inner_->get(path, range);
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    note(path);
    return inner_->get_bounded(path, limit);
  }
  // Hands over the paths recorded so far and leaves the list empty. The benchmarks call it before
  // a merge to drop older reads and after it to collect that merge's own.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  void note(std::string_view path) {
    std::lock_guard lock(mutex_);
    paths_.emplace_back(path);
  }
  // Guards paths_ against reads arriving from several threads at once; note and take both hold it
  // while they touch the list.
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Entry i starts exactly where entry i - 1 ends, so consecutive numbers give a gapless time line:
// entry 1 starts at 1700000000033000000 and ends 33,000,000 later. Hashing the number gives
// entries distinct addresses, while the size cycles through 40000 to 44999.
FragmentEntry fragment(uint64_t i) {
  const uint64_t start = 1700000000000000000ull + i * kFrame;
  return FragmentEntry{
      start, start + kFrame, 40000 + (i % 5000), Multihash::hash_bytes(as_bytes("fragment " + std::to_string(i))),
      false, std::nullopt};
}

using kelvora::bench::bucket;

// State shared by the four benchmarks: one store holding the pages of both indexes, and for each
// index the two Track sides ready to merge. The timed code reads through recorder, while setup and
// page writes go straight to store, so they do not show up in the recorded reads.
struct Fixture {
  // The runtime a Python Dataset runs its verbs on.
  Runtime runtime{4};
  std::shared_ptr<FsConnector> store;
  // Wraps store and is the connector the Dataset is built on, so reads the merges make through the
  // Dataset are noted here.
  std::shared_ptr<ReadRecorder> recorder;
  Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  std::unique_ptr<Dataset> dataset;
  // Left default-constructed; the SpatialBucket merge passes it for all three manifests of its
  // context.
  Manifest manifest;
  // Every stored object's address by path, and the paths of index pages.
  std::map<std::string, Multihash> stored;
  // Filled by put_all alone. Track objects stored by side are therefore absent, which lets the
  // SpatialBucket benchmark separate page reads from other reads.
  std::set<std::string> page_paths;

  // Kept after the build because the rebuild peer joins both lists into the merged index's input.
  std::vector<FragmentEntry> fragments;
  std::vector<FragmentEntry> appended;
  // The two sides of one merge and their binding.
  struct Merge {
    LoadedTrack trunk;
    LoadedTrack branch;
    MergeBinding binding;
  };
  std::optional<Merge> fragment_merge;
  std::optional<Merge> spatial_merge;

  // Built by whichever benchmark asks first and shared by the rest. The object is deliberately
  // reachable for the whole run and is not destroyed at exit, so its runtime and store stay valid
  // for every benchmark.
  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  // The page's content address is part of the key, so equal pages of one modality share a path.
  // The modality must parse as a tag, since the result is unwrapped without a check.
  std::string page_path(std::string_view modality, const Multihash& address) const {
    return ObjectKey::track_index_page(timeline, ModalityTag::parse(modality).value(), address).to_path();
  }
  // The address must be the hash of the bytes, because the read peer compares what it reads with
  // stored. An existing map entry is kept as it is, which is harmless since these paths are built
  // from the address. With no precondition on the put, the rebuild peer can write the same pages
  // in every iteration.
  bool put(const std::string& path, const Multihash& address, std::span<const uint8_t> bytes) {
    stored.emplace(path, address);
    return store->put(path, Bytes::copy_from(ByteView(bytes.data(), bytes.size())), PutPrecondition::none())
        .has_value();
  }
  // Stops at the first failed put, leaving earlier pages stored; callers treat false as the end of
  // the setup or of the benchmark.
  bool put_all(std::string_view modality, const std::vector<pager::PageBody>& pages) {
    for (const pager::PageBody& p : pages) {
      const std::string path = page_path(modality, p.address);
      page_paths.insert(path);
      if (!put(path, p.address, p.bytes)) return false;
    }
    return true;
  }
  // The side over `index`, its Track stored, with its entry.
  std::pair<LoadedTrack, TrackEntry> side(std::string_view modality, ObjectKind kind, const ObjectIndex& index) {
    // The bounds 0 and 1 are repeated in with_kind below, so the Track and the entry bound to it
    // agree.
    const Track track{std::string(modality), timeline, 0, 1, index, std::nullopt};
    const std::vector<uint8_t> bytes = dataset::encode_track_with_init_segment(track).value();
    // The address comes from the encoded bytes, so two calls over the same index yield the same
    // object at the same path.
    const Multihash address = Multihash::hash_bytes(bytes);
    const std::string path = ObjectKey::track(timeline, ModalityTag::parse(modality).value(), address).to_path();
    if (!put(path, address, bytes)) std::abort();
    TrackEntry entry = TrackEntry::create(timeline, "field", std::string(modality), address)
                           .value()
                           .with_kind("continuous", 0, 1)
                           .value();
    return {LoadedTrack{track, TrackKind::Continuous, kind, ModalityTag::parse(modality).value()}, std::move(entry)};
  }

 private:
  // The order matters: the recorder needs an open store, the Dataset needs the recorder, and both
  // builds write to the store and use the timeline, which its member initialiser has set by then.
  Fixture() {
    store = FsConnector::open_root(kelvora::bench::run_base("kelvora-track-merge-bench")).value();
    recorder = std::make_shared<ReadRecorder>(store);
    dataset = std::make_unique<Dataset>(recorder, RefName::parse("main").value(), Schema{}, timeline, std::nullopt);
    build_fragments();
    build_spatial();
  }

  // Builds and stores the trunk's pages, grows the branch from the trunk by a copy-on-write
  // append, then wraps both references as merge sides. The trunk must be stored before the append,
  // which works on it through the store.
  void build_fragments() {
    for (size_t i = 0; i < kEntries; ++i) fragments.push_back(fragment(i));
    // Numbering goes on from kEntries, so the first appended Fragment starts exactly at the end of
    // the trunk's last one.
    for (size_t i = 0; i < kAppended; ++i) appended.push_back(fragment(kEntries + i));
    auto built = pager::build_fragment_index(kVideo, fragments);
    if (!built || !put_all(kVideo, built->pages)) std::abort();
    // Requires the build to have produced a paged index; an inline one would make std::get throw.
    // kEntries must stay large enough for that.
    const PagedReference trunk = std::get<PagedReference>(built->index.value());
    const ResolvedTrackEntry track{kVideo,
                                   ModalityTag::parse(kVideo).value(),
                                   "continuous",
                                   {0, 1},
                                   Multihash::hash_bytes(as_bytes("track")),
                                   timeline,
                                   TrackKind::Continuous,
                                   ObjectKind::Fragment};
    // Uses store rather than recorder, so setup reads are not counted. The returned pages must be
    // stored as well, or the branch reference would point at pages the merge cannot load.
    auto grown = pager::append_copy_on_write(*store, track, appended, trunk, 256);
    if (!grown || !put_all(kVideo, grown->pages)) std::abort();
    auto [t, te] = side(kVideo, ObjectKind::Fragment, ObjectIndex(trunk));
    auto [b, be] = side(kVideo, ObjectKind::Fragment, ObjectIndex(grown->reference));
    // The Tracks are moved but the entries te and be are copied into the binding. The last field
    // is empty here, whereas the SpatialBucket binding carries a merge base.
    fragment_merge.emplace(Merge{std::move(t), std::move(b), MergeBinding{te, be, std::nullopt}});
    std::fprintf(stderr, "Fragment trunk: %llu entries, %llu pages, tree_height %u; branch: %llu pages\n",
                 static_cast<unsigned long long>(trunk.total_items), static_cast<unsigned long long>(trunk.page_count),
                 trunk.tree_height, static_cast<unsigned long long>(grown->reference.page_count));
  }

  // Same course as build_fragments, but the trunk side is the base directory itself, so the branch
  // holds the sole changes.
  void build_spatial() {
    std::vector<SpatialBucketEntry> entries;
    entries.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) entries.push_back(bucket(static_cast<uint32_t>(i % kCells), i));
    auto built = pager::build_spatial_bucket_index(kSpatial, entries);
    if (!built || !put_all(kSpatial, built->pages)) std::abort();
    const PagedReference base = std::get<PagedReference>(built->index.value());
    const ResolvedTrackEntry track{kSpatial,
                                   ModalityTag::parse(kSpatial).value(),
                                   "continuous",
                                   {0, 1},
                                   Multihash::hash_bytes(as_bytes("track")),
                                   timeline,
                                   TrackKind::Continuous,
                                   ObjectKind::SpatialBucket};
    std::vector<SpatialBucketEntry> added;
    for (size_t i = 0; i < kChanged; ++i) {
      // One added entry in each of ten evenly spaced cells: kCells / kChanged is 10,000, which
      // gives cells 7, 10007, 20007 and so on up to 90007. The second argument continues past the
      // numbers used for the base entries.
      added.push_back(bucket(static_cast<uint32_t>(i * (kCells / kChanged) + 7), kEntries + i));
    }
    auto grown = pager::append_spatial(*store, track, ObjectIndex(base), {1000, 2000 + kEntries + kChanged}, added);
    if (!grown || !put_all(kSpatial, grown->pages)) std::abort();
    auto [t, te] = side(kSpatial, ObjectKind::SpatialBucket, ObjectIndex(base));
    auto [b, be] = side(kSpatial, ObjectKind::SpatialBucket, grown->index);
    // Encodes the same index as the trunk side and so arrives at the same stored Track. Its entry
    // alone is used, as the merge base, which makes the trunk unchanged relative to the base.
    auto [base_track, base_entry] = side(kSpatial, ObjectKind::SpatialBucket, ObjectIndex(base));
    spatial_merge.emplace(Merge{std::move(t), std::move(b), MergeBinding{te, be, base_entry}});
    std::fprintf(stderr, "SpatialBucket directory: %llu entries, %llu pages, tree_height %u\n",
                 static_cast<unsigned long long>(base.total_items), static_cast<unsigned long long>(base.page_count),
                 base.tree_height);
  }
};

// One Fragment merge with its pages written: the pages written, or an
// error text.
std::variant<size_t, std::string> merge_fragments_once(Fixture& f) {
  // A new queue per call, so its pending count covers this merge and nothing earlier.
  WriteQueue queue("union-merge");
  const Fixture::Merge& m = *f.fragment_merge;
  auto merged = f.runtime.block_on(
      [&] { return track_merge::merge_paged_fragments(*f.dataset, m.trunk, m.branch, m.binding, queue); });
  // Two layers are checked: the outer result holds an error, while a successful but empty inner
  // value means the merge declined to handle these inputs. Both become text for the caller to
  // report.
  if (!merged || !*merged) return merged ? "the merge declined" : merged.error().display();
  // Counted before the flush, while the pages are still pending.
  const size_t written = queue.pending().size();
  // Writing is part of the timed call, as the peer's put_all is, and goes to store directly.
  if (!queue.flush(*f.store)) return "writing the pages failed";
  return written;
}

void fragment_merge_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // One merge before the timed ones, so that timing starts warm: the I/O
  // pool's threads started and the fixture's writes settled on disk by the
  // first sync.
  const auto warm = merge_fragments_once(f);
  if (const auto* failed = std::get_if<std::string>(&warm)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  size_t read = 0;
  size_t written = 0;
  for (auto _ : state) {
    // Drops the reads of the warm-up or of the previous iteration, so the count taken after the
    // merge belongs to one merge.
    f.recorder->take();
    const auto merged = merge_fragments_once(f);
    if (const auto* failed = std::get_if<std::string>(&merged)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    written = std::get<size_t>(merged);
    read = f.recorder->take().size();
  }
  // Both counters show the last iteration's numbers, not a sum or a mean.
  state.counters["pages_read"] = static_cast<double>(read);
  state.counters["pages_written"] = static_cast<double>(written);
  std::fprintf(stderr, "Fragment merge of %zu branch-only entries: %zu pages read, %zu pages written\n", kAppended,
               read, written);
}

void fragment_rebuild_peer(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // The merged input is joined outside the loop, so the peer is timed on building and writing
  // pages alone.
  std::vector<FragmentEntry> all = f.fragments;
  all.insert(all.end(), f.appended.begin(), f.appended.end());
  size_t written = 0;
  for (auto _ : state) {
    auto built = pager::build_fragment_index(kVideo, all);
    if (!built || !f.put_all(kVideo, built->pages)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    written = built->pages.size();
  }
  state.counters["pages_written"] = static_cast<double>(written);
}

// The distinct index pages the last SpatialBucket merge read.
std::vector<std::string> spatial_pages_read;

// Besides its own timing, this leaves the list of distinct pages in spatial_pages_read, which
// spatial_reads_peer needs; it therefore has to run first.
void spatial_merge_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  std::pair<uint64_t, uint64_t> usage;
  std::vector<std::string> read;
  for (auto _ : state) {
    f.recorder->take();
    // This queue is not flushed: its pages are dropped at the end of the iteration, so the time
    // covers reading and merging but no page writes, matching a peer that just reads.
    WriteQueue queue("union-merge");
    const Manifest& none = f.manifest;
    // A fresh ledger in each iteration keeps the usage figures to a single merge.
    UnionMergeContext context(*f.dataset, none, none, none, PageLedger::create(1000000, uint64_t{1} << 40), queue);
    const Fixture::Merge& m = *f.spatial_merge;
    auto merged = track_merge::merge_paged_spatial_tracks(m.trunk, m.branch, m.binding, context);
    if (!merged) {
      state.SkipWithError(merged.error().display().c_str());
      return;
    }
    // Copied out here because the context, through which the ledger is reached, ends with the
    // iteration.
    usage = context.ledger->usage();
    read = f.recorder->take();
  }
  std::set<std::string> pages;
  for (const std::string& path : read) {
    // The set removes repeated reads and the filter drops paths that are not index pages, so the
    // peer reads each page once. The size of read, printed below, still counts repeats.
    if (f.page_paths.contains(path)) pages.insert(path);
  }
  spatial_pages_read.assign(pages.begin(), pages.end());
  state.counters["ledger_gets"] = static_cast<double>(usage.first);
  state.counters["ledger_bytes"] = static_cast<double>(usage.second);
  std::fprintf(stderr,
               "SpatialBucket merge over %zu changed cells: ledger %llu page GETs, %llu page bytes; %zu reads, %zu "
               "distinct pages\n",
               kChanged, static_cast<unsigned long long>(usage.first), static_cast<unsigned long long>(usage.second),
               read.size(), spatial_pages_read.size());
}

void spatial_reads_peer(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // The list is empty when the merge has not run, for example under a name filter that selects
  // this benchmark alone, or when it stopped on an error. The loop would then time nothing.
  if (spatial_pages_read.empty()) {
    state.SkipWithError("the merge ran first and recorded no page");
    return;
  }
  for (auto _ : state) {
    for (const std::string& path : spatial_pages_read) {
      auto got = f.store->get(path, std::nullopt);
      // The comparison makes this a verified read. The lookup cannot miss, because put_all passes
      // every page path to put, which records the address before writing.
      if (!got || got->address() != f.stored.at(path)) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(got->bytes.size());
    }
  }
  state.counters["pages_read"] = static_cast<double>(spatial_pages_read.size());
}

// Registration does not build the fixture; the first benchmark to run does. Keep each merge ahead
// of its peer, since the SpatialBucket peer depends on the list its merge leaves behind.
const int registered = [] {
  benchmark::RegisterBenchmark(
      "merge 1000 branch-only Fragments into a 1M paged trunk on file:// vs rebuilding the merged index with the "
      "initial build (target >= 20x)/kelvora",
      fragment_merge_ours)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "merge 1000 branch-only Fragments into a 1M paged trunk on file:// vs rebuilding the merged index with the "
      "initial build (target >= 20x)/peer",
      fragment_rebuild_peer)
      ->Unit(benchmark::kMillisecond);
  // Target: the merge decodes every entry of each page read and encodes the rewritten path, the peer only hashes;
  // with the tree-decoding page codec those two steps alone (~31% + ~16% of our time) cost ~14x the peer's time.
  benchmark::RegisterBenchmark(
      "merge two 1M SpatialBucket directories differing in 10 cells on file:// vs verified reads of the pages it "
      "read (target >= 0.03x)/kelvora",
      spatial_merge_ours)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "merge two 1M SpatialBucket directories differing in 10 cells on file:// vs verified reads of the pages it "
      "read (target >= 0.03x)/peer",
      spatial_reads_peer)
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
