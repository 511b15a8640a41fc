// Compaction of one cell of 1,000,000 dim-512 records (2,056 bytes each, raw
// f32 vectors) spread over 100 fragment Buckets in a local-directory store.
//
// - scan_pass: one chunk scan of the whole cell (ranged reads of about
//   1 MiB, each fragment hashed incrementally and checked) against the
//   peer: pread(2) of the same byte ranges plus the BLAKE3 C hasher over each
//   whole fragment. Ratio peer time / our time, target >= 0.5x per pass; the
//   two are timed pass by pass in turn.
// - compact_cell (one run): plan_cell, the deferred puts of every chunk and
//   the flush, printing the bytes read against 2K x the cell's record bytes
//   plus the header reads, and the peak RSS against 2 x bucket_max_bytes plus
//   the payload budget.
// - scalar_compaction: compact_scalar_modality of a field of 1,000 values x
//   100 lists (100 appends, each one pack of 1,000 lists of 10 anchors) on a
//   fresh handle, against the peer: reading the same 100 pack files and
//   CRoaring's own deserialisation, union and serialisation of the same
//   lists. Target >= 0.1x, what reading the tree's pages allows (see
//   bench/targets.cpp). The setup prints the shape of the field's
//   B-tree (pages, height, entries) and the bytes of its pages.
// - scalar_compaction_runtime: the same compaction called on a Runtime of 4
//   workers (so the tree's pages are read several at a time), against the
//   same peer and target; prints the peak of page reads in flight.
// - scalar_tree_reads_floor (no target): the whole-tree walk alone on a fresh
//   handle, off a runtime, against plain verified reads of the same pages
//   (the store's get with its path checks, then BLAKE3 against the address;
//   no decode): what any walk of this tree must pay in this store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <roaring/roaring64map.hh>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/object_read.h"
#include "core/hasher.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/compact/budget.h"
#include "dataset/compact/plan.h"
#include "dataset/compact/scan.h"
#include "dataset/dataset.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/kinds/scalar/compaction.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/vector/spatial_bucket.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

const uint64_t kRecords = bench::sized<uint64_t>(1000000, 50000);
constexpr uint64_t kFragments = 100;
constexpr uint32_t kDim = 512;
constexpr uint32_t kRecordSize = 8 + 4 * kDim;
constexpr uint64_t kBucketMaxBytes = 104857600;
constexpr uint64_t kBatchBytes = 1048576;

struct Fixture {
  std::string dir;
  std::shared_ptr<FsConnector> fs;
  Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  ModalityTag tag = ModalityTag::parse("embedding.bench").value();
  SpatialKey cell = SpatialKey::from_base2("0110").value();
  std::vector<SpatialBucketEntry> entries;
  std::vector<FragmentInput> inputs;
  uint64_t record_bytes = 0;
  // As in a compaction run, a pass takes the record buffer the last one's
  // Bucket gave back.
  std::shared_ptr<ScanBuffers> buffers = ScanBuffers::shared();

  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  ChunkScanSpec spec(ConnectorHandle connector) const {
    return ChunkScanSpec{std::nullopt,
                         "embedding.bench",
                         cell,
                         std::nullopt,
                         std::move(connector),
                         std::make_shared<const std::vector<FragmentInput>>(inputs),
                         kBucketMaxBytes / kRecordSize,
                         kRecordSize,
                         std::nullopt,
                         index_hash(),
                         buffers};
  }
  static Multihash index_hash() { return Multihash::hash_bytes(as_bytes(std::string_view("si"))); }

 private:
  Fixture() {
    dir = bench::run_dir("kelvora-compact-bench", "store");
    fs = FsConnector::open_root(dir).value();
    const uint64_t per_fragment = kRecords / kFragments;
    std::vector<uint8_t> payloads(per_fragment * (kRecordSize - 8));
    for (uint64_t f = 0; f < kFragments; ++f) {
      std::vector<BucketRecordInput> records;
      records.reserve(per_fragment);
      uint64_t x = f * 0x9e3779b97f4a7c15ULL + 1;
      for (auto& b : payloads) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      for (uint64_t i = 0; i < per_fragment; ++i) {
        // Fragments interleave in anchor order, as appends of one cell do.
        records.emplace_back(ByteView(payloads).subspan(i * (kRecordSize - 8), kRecordSize - 8), i * kFragments + f);
      }
      std::vector<uint8_t> bytes =
          SpatialBucket::encode("embedding.bench", kRecordSize, index_hash(), std::nullopt, records).value();
      const Multihash address = Multihash::hash_bytes(bytes);
      const std::string path = ObjectKey::spatial_bucket(timeline, tag, cell, address).to_path();
      entries.push_back(SpatialBucketEntry{cell, 0, 0, bytes.size(), address, std::nullopt, std::nullopt});
      inputs.push_back(FragmentInput{path, Bytes::copy_from(ByteView(bytes).first(160)), 160, kRecordSize,
                                     static_cast<uint32_t>(per_fragment), "embedding.bench", index_hash(),
                                     std::nullopt, bytes.size(), address, std::nullopt});
      record_bytes += per_fragment * kRecordSize;
      if (!fs->put(path, Bytes(std::move(bytes)), PutPrecondition::none())) std::abort();
    }
    std::fprintf(stderr, "cell: %llu records of %u bytes in %llu fragments, %llu record bytes\n",
                 static_cast<unsigned long long>(kRecords), kRecordSize, static_cast<unsigned long long>(kFragments),
                 static_cast<unsigned long long>(record_bytes));
  }
};

// One chunk scan of the whole cell; false after reporting a failure.
bool scan_once(benchmark::State& state, const ChunkScanSpec& spec) {
  auto scan = compact::scan_chunk(spec);
  if (!scan) {
    state.SkipWithError(scan.error().display().c_str());
    return false;
  }
  benchmark::DoNotOptimize(scan->record_count);
  return true;
}

// The peer's pass: the same ranges read with pread(2) into one buffer, each
// fragment hashed and checked against its address.
void peer_pass(const Fixture& f, std::vector<uint8_t>& buffer) {
  const uint64_t batch = buffer.size();
  for (const FragmentInput& in : f.inputs) {
    const int fd = ::open((f.dir + "/" + in.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    Blake3Hasher hasher;
    hasher.update(in.header);
    for (uint64_t at = in.header_size; at < in.byte_size;) {
      const uint64_t n = std::min<uint64_t>(batch, in.byte_size - at);
      uint64_t done = 0;
      while (done < n) {
        const ssize_t got = ::pread(fd, buffer.data() + done, n - done, static_cast<off_t>(at + done));
        if (got <= 0) std::abort();
        done += static_cast<uint64_t>(got);
      }
      hasher.update(ByteView(buffer).first(n));
      at += n;
    }
    ::close(fd);
    if (Multihash::from_hasher(hasher) != in.address) std::abort();
  }
}

// Our passes and the peer's are timed in turn, the first of each pair
// alternating, so that both run on the same CPU in the same state: this
// machine's CPUs differ in speed, and a thread moved between a phase of ours
// and one of the peer's halves or doubles a ratio. Each repetition's means
// are one sample of the ratio. One untimed pair comes first.
void scan_pass_pairs(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const ChunkScanSpec spec = f.spec(f.fs);
  std::vector<uint8_t> buffer(kBatchBytes / kRecordSize * kRecordSize);
  const int repetitions = bench::sized(5, 5);
  const int pairs = bench::sized(3, 4);
  auto seconds = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    if (!scan_once(state, spec)) return;
    peer_pass(f, buffer);
    for (int rep = 0; rep < repetitions; ++rep) {
      double ours = 0;
      double peer = 0;
      for (int i = 0; i < pairs; ++i) {
        bool ok = true;
        const auto ours_pass = [&] { ok = scan_once(state, spec); };
        const auto peer_pass_timed = [&] { peer_pass(f, buffer); };
        if (i % 2 == 0) {
          ours += seconds(ours_pass);
          peer += seconds(peer_pass_timed);
        } else {
          peer += seconds(peer_pass_timed);
          ours += seconds(ours_pass);
        }
        if (!ok) return;
      }
      bench::report_ratio("scan_pass", ours / pairs, peer / pairs);
    }
  }
}

void compact_cell(benchmark::State& state) {
  Fixture& f = Fixture::get();
  auto counting = std::make_shared<bench::CountingStore>(f.fs);
  uint64_t chunks = 0;
  for (auto _ : state) {
    counting->reset();
    // As whole-modality compaction plans a cell: no chunk is kept, so the
    // flush scans every chunk again (the 2K reads printed below).
    auto plan = compact::plan_cell(CellPlanInput{counting, f.timeline, f.tag, f.cell, std::nullopt, f.entries,
                                                 kBucketMaxBytes, nullptr, nullptr, nullptr});
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    chunks = plan->chunks.size();
    auto budget = compact::deferred_budget(kBucketMaxBytes);
    WriteQueue queue("compact");
    for (const ChunkPlan& p : plan->chunks) {
      if (!compact::queue_chunk(queue, f.timeline, f.tag, f.cell, p, budget)) std::abort();
    }
    plan->chunks = {};
    Runtime runtime(4);
    auto flushed = runtime.block_on([&] { return queue.flush(*counting); });
    if (!flushed) {
      state.SkipWithError(flushed.error().display().c_str());
      return;
    }
    const uint64_t expected = 2 * chunks * f.record_bytes + kFragments * 200;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const uint64_t budget_bytes = budget->capacity;
    std::fprintf(stderr,
                 "compact_cell: %llu chunks; bytes read %llu, expected 2K x record bytes + headers = %llu (%s); "
                 "peak RSS %llu MiB, bound 2 x bucket_max_bytes + budget = %llu MiB\n",
                 static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(counting->bytes()),
                 static_cast<unsigned long long>(expected), counting->bytes() == expected ? "equal" : "DIFFERENT",
                 static_cast<unsigned long long>(usage.ru_maxrss / 1024),
                 static_cast<unsigned long long>((2 * kBucketMaxBytes + budget_bytes) >> 20));
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}

// ---------------------------------------------------------------- scalar

constexpr uint64_t kValues = 1000;
constexpr uint64_t kLists = 100;
constexpr uint64_t kAnchorsPerList = 10;
constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

struct ScalarFixture {
  std::string dir;
  std::shared_ptr<FsConnector> fs;
  ModalityTag tag = ModalityTag::parse("scalar.int.field=n").value();
  std::vector<ScalarBucketEntry> entries;
  Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("unset")));

  static ScalarFixture& get() {
    static ScalarFixture* f = new ScalarFixture();
    return *f;
  }
  // A fresh handle on the store, or on `through` when given.
  std::unique_ptr<Dataset> open(ConnectorHandle through = nullptr) const {
    auto ds = Dataset::open("main", std::nullopt, through != nullptr ? std::move(through) : fs);
    if (!ds) std::abort();
    return std::move(*ds);
  }

 private:
  ScalarFixture() {
    dir = bench::run_dir("kelvora-compact-bench", "scalar");
    fs = FsConnector::open_root(dir).value();
    Schema schema;
    (void)schema.add_field(SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}});
    Runtime runtime(4);
    auto made = runtime.block_on(
        [&] { return Dataset::create("main", std::move(schema), fs, kNonce, Publisher::core_package()); });
    if (!made) std::abort();
    Dataset& ds = **made;
    for (uint64_t l = 0; l < kLists; ++l) {
      std::vector<Sample> batch(kValues * kAnchorsPerList);
      for (uint64_t j = 0; j < batch.size(); ++j) {
        batch[j].anchor = 1000 + l * batch.size() + j;
        batch[j].fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(j % kValues))});
      }
      if (!runtime.block_on([&] { return ds.append(std::move(batch)); })) std::abort();
    }
    const std::shared_ptr<const DatasetView> ft_pin = ds.view();
    const FieldTrack& ft = ft_pin->field_tracks.at("n");
    tag = ModalityTag::parse(ft.modality.text()).value();
    timeline = ds.view()->timeline;
    entries = fetch::resolve_scalar_track(ds, ft.track, tag).value();
    std::fprintf(stderr, "scalar field: %zu entries\n", entries.size());
    list_pages(ds, ft.track);
  }

  // The tree's pages in walk order (each read once, verified and decoded
  // here, outside any timed loop), and its shape.
  void list_pages(const Dataset& ds, const Multihash& track) {
    const auto cold = ds.cached_track(track, tag).value();
    const auto* reference = cold->object_index.get<ScalarBTreeReference>();
    if (reference == nullptr) std::abort();
    const scalar_btree::TreeSource source = scalar_btree::TreeSource::of(*ds.view(), tag);
    using Cursor = fetch::TreeCursor<fetch::ScalarBTreePageForm, DatasetError>;
    Cursor cursor(reference->root, std::nullopt, Cursor::Descent{.order = fetch::TreeOrder::BreadthFirst},
                  [&](const Multihash& address, uint32_t, const std::optional<ScalarBTreeInternalEntry>&)
                      -> Result<Cursor::Loaded, DatasetError> {
                    const Bytes bytes =
                        object_read::get(*fs, source.page_key(address), address, ReadPolicy{"page"}).value();
                    page_bytes += bytes.size();
                    return Cursor::Loaded(ScalarBTreePage::decode(bytes).value());
                  });
    while (const Cursor::Visit* visit = cursor.next().value()) pages.push_back(visit->address);
    std::fprintf(stderr,
                 "scalar B-tree: page_count %llu, tree_height %u, total_entries %llu; %zu pages walked, "
                 "%llu page bytes (%.1f per page)\n",
                 static_cast<unsigned long long>(reference->page_count), reference->tree_height,
                 static_cast<unsigned long long>(reference->total_entries), pages.size(),
                 static_cast<unsigned long long>(page_bytes),
                 pages.empty() ? 0.0 : static_cast<double>(page_bytes) / static_cast<double>(pages.size()));
  }

 public:
  std::vector<Multihash> pages;
  uint64_t page_bytes = 0;
};

CompactTarget scalar_target(const Dataset& ds) {
  const std::shared_ptr<const DatasetView> ft_pin = ds.view();
  const FieldTrack& ft = ft_pin->field_tracks.at("n");
  const auto current = ds.load_current_manifest().value();
  for (const TrackEntry& e : current.manifest->tracks.as_lineage()->active) {
    if (e.field == "n") {
      return CompactTarget{"n", e, ft.modality.text(), ModalityTag::parse(ft.modality.text()).value(), ft.track};
    }
  }
  std::abort();
}

// One compaction of the field on a fresh handle (through `store` when
// given), timed; on `runtime` when one is given.
void compact_scalar_field(benchmark::State& state, Runtime* runtime, ConnectorHandle store) {
  ScalarFixture& f = ScalarFixture::get();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Dataset> ds = f.open(store);
    const CompactTarget target = scalar_target(*ds);
    state.ResumeTiming();
    WriteQueue queue("compact");
    const auto run = [&] { return compact::compact_scalar_modality(target, *ds, queue, 0); };
    auto outcome = runtime != nullptr ? runtime->block_on(run) : run();
    if (!outcome || outcome->cells_compacted != kValues) {
      state.SkipWithError(outcome ? "wrong count" : outcome.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(queue.pending().size());
  }
}

void scalar_ours(benchmark::State& state) { compact_scalar_field(state, nullptr, nullptr); }

void scalar_ours_runtime(benchmark::State& state) {
  ScalarFixture& f = ScalarFixture::get();
  Runtime runtime(4);
  auto counting = std::make_shared<bench::CountingStore>(f.fs);
  compact_scalar_field(state, &runtime, counting);
  std::fprintf(stderr, "scalar_compaction_runtime: %llu gets in %llu runs, peak %d in flight\n",
               static_cast<unsigned long long>(counting->gets()),
               static_cast<unsigned long long>(state.iterations()), counting->peak());
}

// The whole-tree walk alone, on a fresh handle.
void tree_walk_ours(benchmark::State& state) {
  ScalarFixture& f = ScalarFixture::get();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Dataset> ds = f.open();
    const CompactTarget target = scalar_target(*ds);
    state.ResumeTiming();
    auto listed = fetch::resolve_scalar_track_shared(*ds, target.track, target.tag);
    if (!listed || (*listed)->size() != f.entries.size()) {
      state.SkipWithError(listed ? "wrong count" : listed.error().display().c_str());
      return;
    }
  }
}

// Plain verified reads of the same pages: get, then BLAKE3 against the
// address; nothing decoded.
void tree_reads_floor(benchmark::State& state) {
  ScalarFixture& f = ScalarFixture::get();
  const std::unique_ptr<Dataset> ds = f.open();
  const scalar_btree::TreeSource source = scalar_btree::TreeSource::of(*ds->view(), f.tag);
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Multihash& address : f.pages) {
      auto got = object_read::get(*f.fs, source.page_key(address), address, ReadPolicy{"scalar B-tree page"});
      if (!got) std::abort();
      bytes += got->size();
    }
  }
  if (bytes != f.page_bytes) std::abort();
}

void scalar_peer(benchmark::State& state) {
  ScalarFixture& f = ScalarFixture::get();
  for (auto _ : state) {
    std::map<std::string, Roaring64Map> sets;
    std::map<Multihash, std::vector<const ScalarBucketEntry*>> by_pack;
    for (const ScalarBucketEntry& e : f.entries) by_pack[e.bucket_address].push_back(&e);
    for (const auto& [address, list] : by_pack) {
      const std::string path = f.dir + "/" + ObjectKey::bucket(f.timeline, f.tag, address).to_path();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      const off_t size = ::lseek(fd, 0, SEEK_END);
      std::vector<char> bytes(static_cast<size_t>(size));
      if (::pread(fd, bytes.data(), bytes.size(), 0) != size) std::abort();
      ::close(fd);
      for (const ScalarBucketEntry* e : list) {
        // One version byte, then the portable 64-bit serialisation.
        const char* at = bytes.data() + *e->pack_offset + 1;
        sets[std::string(e->value.as_string_view())] |= Roaring64Map::readSafe(at, *e->byte_size - 1);
      }
    }
    std::vector<char> pack;
    for (auto& [value, set] : sets) {
      const size_t at = pack.size();
      pack.resize(at + 1 + set.getSizeInBytes(true));
      pack[at] = 1;
      set.write(pack.data() + at + 1, true);
    }
    benchmark::DoNotOptimize(pack.data());
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("scan_pass", scan_pass_pairs)
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_cell_once", compact_cell)->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RegisterBenchmark("scalar_compaction/kelvora", scalar_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scalar_compaction/peer", scalar_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scalar_compaction_runtime/kelvora", scalar_ours_runtime)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scalar_compaction_runtime/peer", scalar_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scalar_tree_reads_floor/kelvora", tree_walk_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scalar_tree_reads_floor/peer", tree_reads_floor)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
