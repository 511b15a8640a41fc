// The fixture of the cell compaction benchmarks: a local-directory store
// holding a dataset whose embedding field (raw f32 codes of dim 256,
// 1,032-byte records, 1 MiB Buckets) has fragmented cells, planted Bucket by
// Bucket and bound through a Track of chosen entries, inline or paged.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/compact/modality.h"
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
#include "store_peer.h"

namespace kelvora::bench {

constexpr uint32_t kDim = 256;
constexpr uint32_t kRecordSize = 8 + 4 * kDim;
constexpr uint64_t kBucketMaxBytes = 1048576;

// The store, recording the paths it is asked to read while switched on.
class ReadRecorder final : public Connector {
 public:
  explicit ReadRecorder(std::shared_ptr<FsConnector> inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    ++puts_;
    {
      std::lock_guard lock(mu_);
      if (recording_) writes_.push_back(Write{std::string(path), body, precondition});
    }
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
    {
      std::lock_guard lock(mu_);
      if (recording_) writes_.push_back(Write{});
    }
    return inner_->flush();
  }
  bool cheap_requests() const override { return inner_->cheap_requests(); }

  // One put made while recording, or a flush (empty path).
  struct Write {
    std::string path;
    Bytes body;
    PutPrecondition precondition;
  };

  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
    if (on) {
      paths_.clear();
      writes_.clear();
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
  // The puts and flushes since recording began, in order.
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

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
  std::vector<Write> writes_;
  std::atomic<uint64_t> gets_{0}, puts_{0}, flushes_{0};
};

inline Multihash put_object(Connector& store, const ObjectKey& key, const std::vector<uint8_t>& bytes) {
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

  // A fresh store in the run directory `name` under `prefix`.
  PlantedField(std::string_view prefix, const std::string& name) {
    dir = run_dir(prefix, name);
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
        .spatial_index = put_object(*store, ObjectKey::spatial_index(Multihash::hash_bytes(index_bytes)), index_bytes),
        .compressor =
            put_object(*store, ObjectKey::vector_compressor(Multihash::hash_bytes(compressor_bytes)), compressor_bytes),
        .rerank = false,
        .samples = first,
        .version = std::nullopt,
        .bucket_max_bytes = kBucketMaxBytes};
    auto added = ds->add_embedding_layer(args);
    if (!added) fail(added.error().display());
    modality = ds->view()->field_tracks.at("e").modality.text();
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
    return ds->cached_track(ds->view()->field_tracks.at("e").track, mtag).value();
  }
  std::vector<SpatialBucketEntry> current_entries() const {
    const auto* list = current_track()->object_index.get<TrackEntries>();
    return list == nullptr ? std::vector<SpatialBucketEntry>{} : *list->get<std::vector<SpatialBucketEntry>>();
  }
  std::string bucket_path(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(ds->view()->timeline, mtag, e.spatial_key, e.bucket_address).to_path();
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
    const SpatialBucketEntry e{
        key,          first,       first + (count - 1) * stride + 1, bucket.size(), Multihash::hash_bytes(bucket),
        std::nullopt, std::nullopt};
    if (!store->inner().put(bucket_path(e), Bytes::copy_from(bucket), PutPrecondition::none())) std::abort();
    return e;
  }

  // Plants `fragments` fragments of cell `key`, `records` records each:
  // fragment f holds anchors base + f, base + f + fragments, ...
  std::vector<SpatialBucketEntry> plant_cell(const SpatialKey& key, uint64_t base, uint64_t fragments,
                                             uint64_t records) const {
    std::vector<SpatialBucketEntry> out;
    out.reserve(fragments);
    for (uint64_t f = 0; f < fragments; ++f) out.push_back(plant(key, base + f, records, fragments));
    return out;
  }

  // Opens the dataset again at its Ref, after another handle moved it.
  void reopen() {
    auto opened = Dataset::open_inferred("main", store);
    if (!opened) fail(opened.error().display());
    ds = std::move(*opened);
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
    const Multihash timeline = ds->view()->timeline;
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
    const layer::GrownTrack grown{modality, ds->view()->timeline, ds->view()->field_tracks.at("e").track, fragmented,
                                  coverage};
    auto rebound = layer::rebind_track(*ds, head, "e", grown, queue, RegistryPatch::create({}, {}).value(), "bench");
    if (!rebound) fail(rebound.error().display());
  }
};

}  // namespace kelvora::bench
