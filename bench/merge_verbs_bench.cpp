// The merge verbs over a dataset of one integer field on a local-directory
// store (file://, every object synced), each against a same-run peer:
//  - union-merge: two branches of a 1M-row base each append 10,000 rows,
//    then one is merged into the other (merge::merge, the union strategy).
//    Peer: the two appends themselves, timed in the same round. The objects
//    the merge reads and writes are printed beside the appends' writes.
//  - fast-forward: a fresh branch at the base moves onto a tip 10,000
//    Manifests ahead. Peer: reading, hashing and decoding those Manifests
//    down the first-parent chain.
//  - tombstone fold: two branches delete 100,000 anchors each and their
//    tombstone heads are folded into one index (merge's fold, which reads
//    both trees and writes nothing). Peer: verified reads of the objects the
//    fold read, each once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/merge/tombstones.h"
#include "dataset/merge/verbs.h"
#include "dataset/meta.h"
#include "dataset/refs.h"
#include "dataset/sample.h"
#include "dataset/tombstone/delete.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"
#include "ratio_main.h"
#include "store_peer.h"
#include "support/forwarding_connector.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

const uint64_t kBaseRows = kelvora::bench::sized<uint64_t>(1'000'000, 100'000);
const uint64_t kBranchRows = kelvora::bench::sized<uint64_t>(10'000, 2'000);
const uint64_t kChain = kelvora::bench::sized<uint64_t>(10'000, 1'000);
// Two branches each delete this many rows, taking every second one, so twice this number must not
// exceed kBaseRows: 200,000 of 1,000,000, or 40,000 of 100,000.
const uint64_t kDeleted = kelvora::bench::sized<uint64_t>(100'000, 20'000);
// Strategy codes as merge::merge takes them.
constexpr uint8_t kFastForward = 0;
constexpr uint8_t kUnion = 2;
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Maps a row index to its anchor, 1,000 apart, so row 3 gets 1700000000000003000. Appends and
// deletions share this mapping, which is how a deletion hits an existing row.
uint64_t anchor(uint64_t i) { return 1'700'000'000'000'000'000ull + i * 1000; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the reads and writes passing through it and, while `recording`,
// keeps the path of every whole-object read.
class CountingConnector final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    // The inner read finishes before counted() is entered, so its lock is never held during I/O
    // and parallel reads stay parallel.
    return counted(path, inner_->get(path, range));
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    return counted(path, inner_->get_bounded(path, limit));
  }
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    // Counts attempts, including puts that then fail. The size has to be read before the body is
    // moved away.
    ++puts;
    put_bytes += body.size();
    return inner_->put(path, std::move(body), precondition);
  }

  struct Counts {
    uint64_t gets, get_bytes, puts, put_bytes;
  };
  // The four numbers are loaded one after another, not as one snapshot, so take them while no
  // operation is running.
  Counts counts() const { return {gets.load(), get_bytes.load(), puts.load(), put_bytes.load()}; }
  void record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    // Starting clears the previous paths; stopping keeps them, so recorded() can be called
    // afterwards.
    if (on) paths_.clear();
  }
  std::set<std::string> recorded() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it without the lock.
    return paths_;
  }

  std::atomic<uint64_t> gets{0}, get_bytes{0}, puts{0}, put_bytes{0};

 private:
  Result<GetResult, ConnectorError> counted(std::string_view path, Result<GetResult, ConnectorError> got) {
    // A failed read counts as a GET but adds no bytes.
    ++gets;
    if (got) get_bytes += got->bytes.size();
    std::lock_guard lock(mutex_);
    // The set folds repeated reads of one object into a single path, and a ranged read leaves its
    // path without the range.
    if (recording_) paths_.emplace(path);
    return got;
  }
  std::mutex mutex_;
  bool recording_ = false;
  std::set<std::string> paths_;
};

// The counters are unsigned, so the later reading must be on the left.
CountingConnector::Counts operator-(const CountingConnector::Counts& a, const CountingConnector::Counts& b) {
  return {a.gets - b.gets, a.get_bytes - b.get_bytes, a.puts - b.puts, a.put_bytes - b.put_bytes};
}

void print_counts(const char* what, const CountingConnector::Counts& c) {
  std::printf("  %-34s GETs %8llu (%10llu bytes), PUTs %8llu (%10llu bytes)\n", what,
              static_cast<unsigned long long>(c.gets), static_cast<unsigned long long>(c.get_bytes),
              static_cast<unsigned long long>(c.puts), static_cast<unsigned long long>(c.put_bytes));
}

[[noreturn]] void fail(const char* what, const DatasetError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
  std::abort();
}

// Unwraps a result or ends the process, since a benchmark with a failed step has no meaningful
// time.
template <class T>
T must(const char* what, Result<T, DatasetError> r) {
  if (!r) fail(what, r.error());
  return std::move(*r);
}
void must(const char* what, Result<void, DatasetError> r) {
  if (!r) fail(what, r.error());
}

// first is an index over the whole dataset, so callers choose ranges that do not overlap to get
// distinct anchors. The field value repeats every 9,973 rows: row 9,973 holds 0 again.
std::vector<Sample> rows(uint64_t first, uint64_t count) {
  std::vector<Sample> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    out[i].anchor = anchor(first + i);
    out[i].fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>((first + i) % 9973))});
  }
  return out;
}

// The 1M-row base, made once for the whole run.
struct Base {
  // The same directory seen two ways: datasets work through store, which counts, while peers read
  // through fs and leave the counters alone.
  std::shared_ptr<FsConnector> fs;
  std::shared_ptr<CountingConnector> store;
  std::unique_ptr<Dataset> ds;
  uint64_t next_name = 0;

  static Base& get() {
    // Built on first use and never freed, so it outlasts every benchmark and no destructor runs at
    // exit.
    static Base* b = new Base();
    return *b;
  }
  // One counter serves all prefixes, so names stay unique even when a benchmark repeats.
  std::string fresh_name(const char* prefix) { return prefix + std::to_string(next_name++); }
  // Branches start from main, which nothing here changes after the base append, so each one begins
  // at the base's tip.
  std::unique_ptr<Dataset> branch(const std::string& name) { return must("branch", snapshot::branch(*ds, name)); }

 private:
  Base() {
    fs = FsConnector::open_root(kelvora::bench::run_dir("kelvora-merge-verbs-bench", "store")).value();
    store = std::make_shared<CountingConnector>(fs);
    Schema schema;
    if (!schema.add_field({"n", true, FieldKind::Scalar{ScalarType::Int}})) std::abort();
    ds = must("create", Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package()));
    const auto start = Clock::now();
    // Runs inside the first Base::get(), which the benchmarks call ahead of their loops, so it is
    // not part of any measured round.
    must("base append", ds->append(rows(0, kBaseRows)));
    std::printf("base: %llu rows appended in %.1f s\n", static_cast<unsigned long long>(kBaseRows),
                seconds_since(start));
  }
};

void BM_UnionMerge(benchmark::State& state) {
  Base& base = Base::get();
  for (auto _ : state) {
    // New branches for every round, since a merge changes the trunk and would leave less to do the
    // next time.
    auto trunk = base.branch(base.fresh_name("trunk"));
    const std::string other_name = base.fresh_name("other");
    auto other = base.branch(other_name);

    const auto before_appends = base.store->counts();
    const auto append_start = Clock::now();
    // At full size the trunk takes rows 1,000,000 to 1,009,999 and the other branch 1,010,000 to
    // 1,019,999. No anchor is shared, so the union has no duplicates to settle.
    must("trunk append", trunk->append(rows(kBaseRows, kBranchRows)));
    must("other append", other->append(rows(kBaseRows + kBranchRows, kBranchRows)));
    const double peer = seconds_since(append_start);
    const auto appends = base.store->counts() - before_appends;

    const auto merge_start = Clock::now();
    must("union merge", merge::merge(*trunk, other_name, kUnion));
    const double ours = seconds_since(merge_start);
    // Everything since before_appends, less the appends' share, leaves the merge's own traffic.
    const auto merged = base.store->counts() - before_appends - appends;

    kelvora::bench::report_ratio("union_merge_2x10k_over_1m", ours, peer);
    // The static flag is swapped on the first pass, so the details are printed once per process.
    if (static bool printed = false; !std::exchange(printed, true)) {
      std::printf("union merge of two %llu-row branches over %llu rows:\n",
                  static_cast<unsigned long long>(kBranchRows), static_cast<unsigned long long>(kBaseRows));
      print_counts("the two appends", appends);
      print_counts("the merge", merged);
    }
  }
}
// The library's own time for the iteration also covers branching and the appends; the comparison
// is the one passed to report_ratio.
BENCHMARK(BM_UnionMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The base's tip and a branch kChain Manifests ahead of it on first parents.
struct Chain {
  Multihash from;
  Multihash tip;
  std::string name;
};

Chain make_chain() {
  Base& base = Base::get();
  // Taken before any commit, this is the Manifest where the peer's walk has to stop.
  const Multihash from = *base.ds->view()->current_manifest;
  std::string name = base.fresh_name("chain");
  auto ahead = base.branch(name);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < kChain; ++i) {
    // The text differs at each step, so no commit repeats the value already set.
    must("chain commit", meta::set_meta(*ahead, "kelvora.description", CborValue::text(std::to_string(i))));
  }
  std::printf("chain: %llu commits in %.1f s\n", static_cast<unsigned long long>(kChain), seconds_since(start));
  // Read after the loop, when the branch's view is at its last commit.
  return Chain{from, *ahead->view()->current_manifest, std::move(name)};
}

Chain& chain() {
  static Chain* c = new Chain(make_chain());
  return *c;
}

// Reads, hashes and decodes the Manifests from `tip` down first parents to
// `stop`; returns how many were read.
uint64_t walk_chain(Connector& store, Multihash tip, const Multihash& stop) {
  uint64_t read = 0;
  // Ends only on reaching stop. A Manifest without parents before that means stop is not on the
  // first-parent chain, and the run aborts.
  while (tip != stop) {
    auto got = store.get(ObjectKey::manifest(tip).to_path(), std::nullopt);
    // An object's key is derived from the hash of its bytes, so hashing what was read checks that
    // it is the Manifest asked for.
    if (!got || Multihash::hash_bytes(got->bytes.view()) != tip) std::abort();
    auto manifest = Manifest::decode(got->bytes.view());
    if (!manifest || manifest->parents.empty()) std::abort();
    tip = manifest->parents.front();
    ++read;
  }
  return read;
}

void BM_FastForward(benchmark::State& state) {
  Base& base = Base::get();
  // The leading :: is needed because the local variable hides the function of the same name.
  const Chain& chain = ::chain();
  for (auto _ : state) {
    // A fast-forward moves the branch to the tip, so each round needs one that is still at the
    // base.
    auto behind = base.branch(base.fresh_name("behind"));
    const auto before = base.store->counts();
    const auto start = Clock::now();
    const Multihash moved = must("fast-forward", merge::merge(*behind, chain.name, kFastForward));
    const double ours = seconds_since(start);
    // A true fast-forward ends on the existing tip; any other address would mean a new Manifest
    // was written.
    if (moved != chain.tip) std::abort();
    const auto counted = base.store->counts() - before;

    const auto peer_start = Clock::now();
    // Walks through fs, so the peer's reads do not reach the counters.
    const uint64_t read = walk_chain(*base.fs, chain.tip, chain.from);
    const double peer = seconds_since(peer_start);
    // Confirms that each commit added exactly one Manifest, so both sides cover the same chain.
    if (read != kChain) std::abort();

    kelvora::bench::report_ratio("fast_forward_10k_manifests", ours, peer);
    if (static bool printed = false; !std::exchange(printed, true)) {
      std::printf("fast-forward over %llu Manifests:\n", static_cast<unsigned long long>(kChain));
      print_counts("the fast-forward", counted);
    }
  }
}
BENCHMARK(BM_FastForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The tombstone heads of two branches of the base, each having deleted
// kDeleted anchors of its own half of the base.
struct Deletions {
  Multihash trunk_head;
  Multihash branch_head;
};

Multihash delete_from(Dataset& handle, uint64_t first) {
  std::vector<uint64_t> anchors(kDeleted);
  // Takes every second row: first = 0 gives rows 0, 2, 4 and first = 1 gives 1, 3, 5, so the two
  // branches delete disjoint sets.
  for (uint64_t i = 0; i < kDeleted; ++i) anchors[i] = anchor(first + 2 * i);
  must("delete", tombstone::delete_anchors(handle, anchors, std::nullopt));
  // entry below is a reference into this view, so the pointer must be held until the head has been
  // read.
  const std::shared_ptr<const DatasetView> entry_pin = handle.view();
  const std::optional<CborValue>& entry = entry_pin->tombstones_entry;
  if (!entry) std::abort();
  return must("tombstone head", merge::read_tombstone_head(*entry, "trunk"));
}

Deletions& deletions() {
  static Deletions* d = [] {
    Base& base = Base::get();
    auto trunk = base.branch(base.fresh_name("deletes"));
    auto branch = base.branch(base.fresh_name("deletes"));
    // Both deletions happen once, at setup. The fold only reads the resulting heads, so every
    // round can use them again.
    const Multihash trunk_head = delete_from(*trunk, 0);
    return new Deletions{trunk_head, delete_from(*branch, 1)};
  }();
  return *d;
}

void BM_TombstoneFold(benchmark::State& state) {
  Base& base = Base::get();
  const Deletions& deletions = ::deletions();
  const Multihash timeline = base.ds->view()->timeline;
  for (auto _ : state) {
    // Recording covers just the fold, and switching it on drops the paths of the previous round.
    base.store->record(true);
    const auto before = base.store->counts();
    const auto start = Clock::now();
    // Goes through the counting store, so that the objects it reads become the peer's work list.
    auto folded = must("fold", merge::encode_union_tombstone_index(*base.store, timeline, deletions.trunk_head,
                                                                   deletions.branch_head, 1'700'000'000'000));
    const double ours = seconds_since(start);
    const auto counted = base.store->counts() - before;
    base.store->record(false);
    benchmark::DoNotOptimize(folded);

    const std::set<std::string> paths = base.store->recorded();
    const auto peer_start = Clock::now();
    // Reads each distinct object once, one after another, through fs, and hashes it without
    // decoding.
    for (const std::string& path : paths) {
      auto got = base.fs->get(path, std::nullopt);
      if (!got) std::abort();
      benchmark::DoNotOptimize(Multihash::hash_bytes(got->bytes.view()));
    }
    const double peer = seconds_since(peer_start);

    kelvora::bench::report_ratio("tombstone_fold_100k_per_side", ours, peer);
    if (static bool printed = false; !std::exchange(printed, true)) {
      // folded.objects are the index objects returned in memory; the PUT count printed below shows
      // whether any reached the store.
      std::printf("fold of two tombstone heads of %llu anchors each: %zu objects out, %zu distinct read\n",
                  static_cast<unsigned long long>(kDeleted), folded.objects.size(), paths.size());
      print_counts("the fold", counted);
    }
  }
}
BENCHMARK(BM_TombstoneFold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
