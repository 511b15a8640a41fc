// Compaction of fragmented cells of an embedding field (raw f32 codes of
// dim 256, 1,032-byte records, 1 MiB Buckets) in a local-directory store.
//
// - compact_field: Dataset::compact of a field of 1,000 cells of 20
//   fragments (4 records each) under an inline index, against the peer:
//   pread(2) and the BLAKE3 C hasher over every fragment, the cell's records
//   gathered, hashed and written with write(2) + fdatasync(2), one directory
//   fsync at the end. Target >= 0.4x. 20,000 entries can pass the inline
//   index bound, which Dataset::compact needs: the run prints the cell count
//   it used.
// - compact_named_cells: compact_spatial_cells of 10 named cells (20
//   fragments of 4 records each; KELVORA_BENCH_CELL_RECORDS sets the records)
//   spread through a paged directory of 1,000,000 entries, printing the index
//   pages read against 10 x tree_height and the requests made, against the
//   peer: plain verified reads (get + address check) of the same index pages
//   and of the cells' fragments from the same store. Target >= 0.5x.
// Each timed run starts from the fragmented Track, bound again untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "connector/fs.h"
#include "core/hasher.h"
#include "core/object_key.h"
#include "dataset/compact/modality.h"
#include "dataset/compact/paged.h"
#include "dataset/dataset.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/builds.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "ratio_main.h"
#include "spatial_entries.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

constexpr uint32_t kDim = 256;
constexpr uint32_t kRecordSize = 8 + 4 * kDim;
constexpr uint64_t kBucketMaxBytes = 1048576;
constexpr uint64_t kFragments = 20;
constexpr uint64_t kRecordsPerFragment = 4;
const uint32_t kFieldCells = bench::sized<uint32_t>(1000, 100);
const size_t kDirectoryEntries = bench::sized<size_t>(1000000, 100000);
constexpr uint32_t kNamedCells = 10;
const uint64_t kCellRecordsPerFragment = [] {
  const char* v = std::getenv("KELVORA_BENCH_CELL_RECORDS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : uint64_t{4};
}();

// The store, recording the paths it is asked to read while switched on.
class ReadRecorder final : public Connector {
 public:
  explicit ReadRecorder(std::shared_ptr<FsConnector> inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    ++puts_;
    return inner_->put(path, std::move(body), precondition);
  }
  std::shared_ptr<WriteBudget> write_budget() const override { return inner_->write_budget(); }
  std::shared_ptr<PayloadReadBudget> read_budget() const override { return inner_->read_budget(); }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    note(path);
    return inner_->get(path, range);
  }
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override {
    note(path);
    return inner_->get_stream(path);
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    note(path);
    return inner_->get_bounded(path, limit);
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    note(path);
    return inner_->get_ranges(path, ranges);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  Result<ListPage, ConnectorError> list_after(std::string_view prefix,
                                              const std::optional<ListCursor>& cursor) override {
    return inner_->list_after(prefix, cursor);
  }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override {
    ++flushes_;
    return inner_->flush();
  }
  bool cheap_requests() const override { return inner_->cheap_requests(); }

  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
    if (on) {
      paths_.clear();
      gets_ = puts_ = flushes_ = 0;
    }
  }
  // GETs, puts and flushes since recording began.
  std::string counts() const {
    return std::to_string(gets_.load()) + " GETs, " + std::to_string(puts_.load()) + " puts, " +
           std::to_string(flushes_.load()) + " flushes";
  }
  std::set<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  FsConnector& inner() const { return *inner_; }

 private:
  void note(std::string_view path) {
    ++gets_;
    std::lock_guard lock(mu_);
    if (recording_) paths_.emplace(path);
  }

  std::shared_ptr<FsConnector> inner_;
  mutable std::mutex mu_;
  bool recording_ = false;
  std::set<std::string> paths_;
  std::atomic<uint64_t> gets_{0}, puts_{0}, flushes_{0};
};

Multihash put_object(Connector& store, const ObjectKey& key, const std::vector<uint8_t>& bytes) {
  if (!store.put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none())) std::abort();
  return Multihash::hash_bytes(bytes);
}

// A store holding a dataset with an embedding layer `e` over an image field,
// whose SpatialBucket index is laid out cell by cell: fragments planted with
// the headers the layer's own Buckets carry, bound through a Track of chosen
// entries, inline or paged.
struct PlantedField {
  std::string dir;
  std::shared_ptr<ReadRecorder> store;
  std::unique_ptr<Dataset> ds;
  std::string modality;
  ModalityTag mtag = ModalityTag::parse("embedding.unset").value();
  std::optional<SpatialBucketHeader> header;
  // The fragmented Track and its coverage, bound again before each run.
  Multihash fragmented = Multihash::hash_bytes(as_bytes(std::string_view("unset")));
  std::pair<uint64_t, uint64_t> coverage{};
  std::optional<PagedReference> paged;
  // Address of every index page of the fragmented Track, by path.
  std::map<std::string, Multihash> pages;

  explicit PlantedField(const std::string& name) {
    dir = bench::run_dir("kelvora-cell-compact-bench", name);
    store = std::make_shared<ReadRecorder>(FsConnector::open_root(dir).value());
    Schema schema;
    if (!schema.add_field(SchemaField{"img", true, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
    ds = Dataset::create("main", std::move(schema), store, {5}, Publisher::core_package()).value();

    IvfCosineParams params;
    params.version = 1;
    params.k = 1;
    params.centroids.assign(kDim, 0.0f);
    params.centroids[0] = 1.0f;
    const SpatialIndex index{std::string(kIvfCosineAlgorithm), "cosine", kDim, 1, params, std::nullopt, {}};
    const std::vector<uint8_t> index_bytes = index.to_canonical_cbor().value();
    const VectorCompressor compressor{std::string(kRawF32Algorithm), "cosine", kDim, 4 * kDim, true, RawF32Params{}};
    const std::vector<uint8_t> compressor_bytes = compressor.to_canonical_cbor().value();
    const std::vector<EmbeddingSample> first = {{1, std::vector<float>(kDim, 0.5f)}};
    const EmbeddingLayerArgs args{
        .name = "e",
        .parent_field = "img",
        .dim = kDim,
        .algorithm = std::string(kIvfCosineAlgorithm),
        .spatial_index =
            put_object(*store, ObjectKey::spatial_index(Multihash::hash_bytes(index_bytes)), index_bytes),
        .compressor = put_object(*store, ObjectKey::vector_compressor(Multihash::hash_bytes(compressor_bytes)),
                                 compressor_bytes),
        .rerank = false,
        .samples = first,
        .version = std::nullopt,
        .bucket_max_bytes = kBucketMaxBytes};
    auto added = ds->add_embedding_layer(args);
    if (!added) fail(added.error().display());
    modality = ds->view().field_tracks.at("e").modality.text();
    mtag = ModalityTag::parse(modality).value();
    const SpatialBucketEntry own = current_entries().front();
    const Bytes bytes = store->inner().get(bucket_path(own), std::nullopt).value().bytes;
    header = SpatialBucket::parse_header(bytes, bytes.size()).value();
    if (header->record_size != kRecordSize) fail("unexpected record size");
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "fixture: %s\n", what.c_str());
    std::abort();
  }

  std::shared_ptr<const Track> current_track() const {
    return ds->cached_track(ds->view().field_tracks.at("e").track, mtag).value();
  }
  std::vector<SpatialBucketEntry> current_entries() const {
    const auto* list = current_track()->object_index.get<TrackEntries>();
    return list == nullptr ? std::vector<SpatialBucketEntry>{} : *list->get<std::vector<SpatialBucketEntry>>();
  }
  std::string bucket_path(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(ds->view().timeline, mtag, e.spatial_key, e.bucket_address).to_path();
  }

  // Plants a fragment of cell `key` holding `count` records from anchor
  // `first` on, `stride` apart.
  SpatialBucketEntry plant(const SpatialKey& key, uint64_t first, uint64_t count, uint64_t stride) const {
    std::vector<std::vector<uint8_t>> codes;
    std::vector<BucketRecordInput> records;
    codes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      std::vector<float> v(kDim, 0.25f);
      const uint64_t a = first + i * stride;
      v[a % kDim] = 1.0f + static_cast<float>(a);
      codes.emplace_back(4 * kDim);
      std::memcpy(codes.back().data(), v.data(), 4 * kDim);
      records.emplace_back(ByteView(codes.back()), a);
    }
    const std::vector<uint8_t> bucket = SpatialBucket::encode(header->modality, kRecordSize, header->spatial_index_hash,
                                                              header->vector_compressor_hash, records)
                                            .value();
    const SpatialBucketEntry e{key,           first, first + (count - 1) * stride + 1, bucket.size(),
                               Multihash::hash_bytes(bucket), std::nullopt, std::nullopt};
    if (!store->inner().put(bucket_path(e), Bytes::copy_from(bucket), PutPrecondition::none())) std::abort();
    return e;
  }

  // Whether `list` builds an inline index.
  bool stays_inline(std::vector<SpatialBucketEntry> list) const {
    pager::sort_spatial_leaf_order(list);
    const pager::BuiltIndex built = pager::build_spatial_bucket_index(modality, list).value();
    return !std::holds_alternative<PagedReference>(built.index.value());
  }

  // Stores a Track holding `list` (inline while the pager keeps it inline,
  // else paged) as the fragmented Track, and binds it.
  void store_fragmented(std::vector<SpatialBucketEntry> list) {
    pager::sort_spatial_leaf_order(list);
    pager::BuiltIndex built = pager::build_spatial_bucket_index(modality, list).value();
    const Multihash timeline = ds->view().timeline;
    for (const pager::PageBody& p : built.pages) {
      const std::string path = ObjectKey::track_index_page(timeline, mtag, p.address).to_path();
      if (!store->inner().put(path, Bytes::copy_from(p.bytes), PutPrecondition::none())) std::abort();
      pages.emplace(path, p.address);
    }
    if (std::holds_alternative<PagedReference>(built.index.value())) {
      paged = std::get<PagedReference>(built.index.value());
    }
    Track t = *current_track();
    t.object_index = std::move(built.index);
    std::tie(t.t_min, t.t_max) = compact::coverage_fold(std::span<const SpatialBucketEntry>(list));
    const std::vector<uint8_t> bytes = ds->encode_track(t).value();
    fragmented = Multihash::hash_bytes(bytes);
    coverage = {t.t_min, t.t_max};
    if (!store->inner().put(ObjectKey::track(timeline, mtag, fragmented).to_path(), Bytes::copy_from(bytes),
                            PutPrecondition::none())) {
      std::abort();
    }
    rebind();
  }

  // Binds the fragmented Track again.
  void rebind() {
    const LineageHead head = ds->lineage_head("bench").value();
    WriteQueue queue("bench");
    const layer::GrownTrack grown{modality, ds->view().timeline, ds->view().field_tracks.at("e").track, fragmented,
                                  coverage};
    auto rebound = layer::rebind_track(*ds, head, "e", grown, queue, RegistryPatch::create({}, {}).value(), "bench");
    if (!rebound) fail(rebound.error().display());
  }
};

// A whole-object read checked against the address it was stored under;
// the bytes go to `sink`.
void verified_read(const std::string& path, const Multihash& address, std::vector<uint8_t>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  sink.resize(static_cast<size_t>(size));
  if (::pread(fd, sink.data(), sink.size(), 0) != size) std::abort();
  ::close(fd);
  Blake3Hasher hasher;
  hasher.update(ByteView(sink));
  if (Multihash::from_hasher(hasher) != address) std::abort();
}

// ---------------------------------------------------------------- compact

struct FieldFixture {
  PlantedField field{"field"};
  uint32_t cells = 0;
  // Fragments by cell, in cell order.
  std::vector<std::vector<SpatialBucketEntry>> by_cell;

  static FieldFixture& get() {
    static FieldFixture* f = new FieldFixture();
    return *f;
  }

 private:
  FieldFixture() {
    std::vector<SpatialBucketEntry> all;
    for (uint32_t c = 0; c < kFieldCells; ++c) {
      const SpatialKey key = bench::cell_key(c);
      const uint64_t base = 1000 + c * kFragments * kRecordsPerFragment;
      by_cell.emplace_back();
      for (uint64_t f = 0; f < kFragments; ++f) by_cell.back().push_back(field.plant(key, base + f, kRecordsPerFragment, kFragments));
    }
    // The largest cell count whose entries stay inline.
    cells = kFieldCells;
    auto take = [&](uint32_t n) {
      std::vector<SpatialBucketEntry> out;
      for (uint32_t c = 0; c < n; ++c) out.insert(out.end(), by_cell[c].begin(), by_cell[c].end());
      return out;
    };
    if (!field.stays_inline(take(cells))) {
      uint32_t lo = 1, hi = cells;
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (field.stays_inline(take(mid)) ? lo : hi) = mid;
      }
      cells = lo;
    }
    by_cell.resize(cells);
    all = take(cells);
    field.store_fragmented(std::move(all));
    std::fprintf(stderr,
                 "compact_field: %u cells of %llu fragments (%llu records of %u bytes each)%s; the index is %s\n",
                 cells, static_cast<unsigned long long>(kFragments),
                 static_cast<unsigned long long>(kRecordsPerFragment), kRecordSize,
                 cells < kFieldCells ? ", the largest count whose 20-fragment cells keep the index inline" : "",
                 field.paged ? "PAGED" : "inline");
  }
};

void compact_field_ours(benchmark::State& state) {
  FieldFixture& f = FieldFixture::get();
  for (auto _ : state) {
    state.PauseTiming();
    f.field.rebind();
    state.ResumeTiming();
    auto report = f.field.ds->compact(f.field.modality, 1, 0);
    if (!report || report->cells_compacted != f.cells) {
      state.SkipWithError(report ? "wrong cell count" : report.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(report->manifest);
  }
  state.counters["cells"] = f.cells;
}

void compact_field_peer(benchmark::State& state) {
  FieldFixture& f = FieldFixture::get();
  const std::string out_dir = bench::run_dir("kelvora-cell-compact-bench", "field-peer");
  std::vector<uint8_t> fragment;
  std::vector<uint8_t> output;
  const uint64_t header_size = f.field.header->header_size;
  for (auto _ : state) {
    for (size_t c = 0; c < f.by_cell.size(); ++c) {
      output.clear();
      for (const SpatialBucketEntry& e : f.by_cell[c]) {
        verified_read(f.field.dir + "/" + f.field.bucket_path(e), e.bucket_address, fragment);
        output.insert(output.end(), fragment.begin() + static_cast<ptrdiff_t>(header_size), fragment.end());
      }
      Blake3Hasher hasher;
      hasher.update(ByteView(output));
      const std::string path = out_dir + "/" + Multihash::from_hasher(hasher).to_base32();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, output.data(), output.size()) != static_cast<ssize_t>(output.size()) ||
          ::fdatasync(fd) != 0) {
        std::abort();
      }
      ::close(fd);
    }
    const int dfd = ::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
  }
  state.counters["cells"] = f.cells;
}

// ---------------------------------------------------------------- named cells

struct DirectoryFixture {
  PlantedField field{"directory"};
  std::vector<CellId> named;
  std::vector<SpatialBucketEntry> fragments;
  // Index pages the compaction read, by path: recorded on its first run.
  std::vector<std::pair<std::string, Multihash>> pages_read;

  static DirectoryFixture& get() {
    static DirectoryFixture* f = new DirectoryFixture();
    return *f;
  }

 private:
  DirectoryFixture() {
    // 100,000 filler cells of even numbers (their Buckets are never read);
    // the named cells, of odd numbers, spread among them.
    constexpr uint32_t kFillerCells = 100000;
    std::vector<SpatialBucketEntry> all;
    all.reserve(kDirectoryEntries);
    for (size_t i = 0; all.size() + kNamedCells * kFragments < kDirectoryEntries; ++i) {
      all.push_back(bench::bucket(2 * static_cast<uint32_t>(i % kFillerCells), i));
    }
    for (uint32_t n = 0; n < kNamedCells; ++n) {
      const SpatialKey key = bench::cell_key(2 * (n * (kFillerCells / kNamedCells) + 4999) + 1);
      named.push_back(CellId{key, std::nullopt});
      const uint64_t base = 10000000 + n * kFragments * kCellRecordsPerFragment;
      for (uint64_t f = 0; f < kFragments; ++f) {
        fragments.push_back(field.plant(key, base + f, kCellRecordsPerFragment, kFragments));
      }
    }
    all.insert(all.end(), fragments.begin(), fragments.end());
    field.store_fragmented(std::move(all));
    if (!field.paged) PlantedField::fail("the directory stayed inline");
    std::fprintf(stderr, "compact_named_cells: %llu entries, %llu index pages, tree_height %u\n",
                 static_cast<unsigned long long>(field.paged->total_items),
                 static_cast<unsigned long long>(field.paged->page_count), field.paged->tree_height);
  }
};

constexpr CompactLimits kAmple{1000000, uint64_t{1} << 40, 1000000, uint64_t{1} << 40, uint64_t{1} << 40};

void named_cells_ours(benchmark::State& state) {
  DirectoryFixture& f = DirectoryFixture::get();
  uint64_t page_gets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.field.rebind();
    const bool first = f.pages_read.empty();
    if (first) f.field.store->record(true);
    state.ResumeTiming();
    auto report = f.field.ds->compact_spatial_cells(f.field.modality, f.named, 1, kAmple);
    if (!report || report->compacted.size() != kNamedCells) {
      state.SkipWithError(report ? "wrong cell count" : report.error().display().c_str());
      return;
    }
    page_gets = report->index_page_gets;
    if (first) {
      state.PauseTiming();
      f.field.store->record(false);
      for (const std::string& path : f.field.store->paths()) {
        const auto page = f.field.pages.find(path);
        if (page != f.field.pages.end()) f.pages_read.emplace_back(path, page->second);
      }
      const uint64_t bound = uint64_t{kNamedCells} * f.field.paged->tree_height;
      std::fprintf(stderr,
                   "compact_named_cells: %zu cells compacted, %llu index page GETs (%zu distinct pages) against "
                   "10 x tree_height = %llu (%s); the run made %s\n",
                   report->compacted.size(), static_cast<unsigned long long>(page_gets), f.pages_read.size(),
                   static_cast<unsigned long long>(bound), page_gets <= bound ? "met" : "MISSED",
                   f.field.store->counts().c_str());
      state.ResumeTiming();
    }
  }
  state.counters["index_page_gets"] = static_cast<double>(page_gets);
}

void named_cells_peer(benchmark::State& state) {
  DirectoryFixture& f = DirectoryFixture::get();
  if (f.pages_read.empty()) {
    state.SkipWithError("the compaction ran first and recorded no page");
    return;
  }
  FsConnector& store = f.field.store->inner();
  auto read = [&](const std::string& path, const Multihash& address) {
    auto got = store.get(path, std::nullopt);
    if (!got || got->address() != address) std::abort();
    benchmark::DoNotOptimize(got->bytes.size());
  };
  for (auto _ : state) {
    for (const auto& [path, address] : f.pages_read) read(path, address);
    for (const SpatialBucketEntry& e : f.fragments) read(f.field.bucket_path(e), e.bucket_address);
  }
  state.counters["index_page_gets"] = static_cast<double>(f.pages_read.size());
}

const int registered = [] {
  benchmark::RegisterBenchmark("compact_field/kelvora", compact_field_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_field/peer", compact_field_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_named_cells/kelvora", named_cells_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_named_cells/peer", named_cells_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
