// An embedding layer `e` (raw f32 codes, rerank sidecars, 1 MiB Buckets)
// whose SpatialBucket index a test lays out cell by cell: fragments planted
// in the store with the headers the layer's own Buckets carry, and a Track of
// chosen entries published as the field's binding, inline or paged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/compact/modality.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "support/layer_fixture.h"

namespace kelvora::test {

class PlantedCells : public LayerFixture {
 protected:
  static constexpr uint32_t kDim = 256;
  // 8 + 4 × 256: 1,016 records fill one 1 MiB Bucket.
  static constexpr uint32_t kRecordSize = 8 + 4 * kDim;
  static constexpr uint64_t kBucketMaxBytes = 1048576;
  static constexpr uint64_t kPerBucket = kBucketMaxBytes / kRecordSize;

  void SetUp() override {
    LayerFixture::SetUp();
    const std::vector<EmbeddingSample> first = {{1, std::vector<float>(kDim, 0.5f)}};
    const EmbeddingLayerArgs args{.name = "e",
                                  .parent_field = "img",
                                  .dim = kDim,
                                  .algorithm = std::string(kIvfCosineAlgorithm),
                                  .spatial_index = one_cell_index(kDim),
                                  .compressor = raw_compressor(kDim),
                                  .rerank = true,
                                  .samples = first,
                                  .version = std::nullopt,
                                  .bucket_max_bytes = kBucketMaxBytes};
    auto added = ds->add_embedding_layer(args);
    ASSERT_TRUE(added.has_value()) << added.error().display();
    modality = ds->view()->field_tracks.at("e").modality.text();
    mtag = ModalityTag::parse(modality).value();
    const Bytes bytes = store->inner()->get(bucket_path(entries().front()), std::nullopt).value().bytes;
    header = SpatialBucket::parse_header(bytes, bytes.size()).value();
    ASSERT_EQ(header->record_size, kRecordSize);
  }

  // The field's inline entries (empty for a paged index).
  std::vector<SpatialBucketEntry> entries() {
    const auto track = field_track(*ds, "e");
    const auto* list = track->object_index.get<TrackEntries>();
    return list == nullptr ? std::vector<SpatialBucketEntry>{} : *list->get<std::vector<SpatialBucketEntry>>();
  }
  std::string bucket_path(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(ds->view()->timeline, mtag, e.spatial_key, e.bucket_address).to_path();
  }

  // The vector of anchor `a`: equal anchors carry equal records.
  static std::vector<uint8_t> code(uint64_t a) {
    std::vector<float> v(kDim, 0.25f);
    v[a % kDim] = 1.0f + static_cast<float>(a);
    std::vector<uint8_t> out(4 * kDim);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }

  // Plants a fragment of cell `bits` holding `anchors` (and its sidecar);
  // `compressor` false writes the 160-byte header of a raw-vector Bucket.
  // The entry is in its stored form: with a sidecar, a single-table entry
  // stores table 0.
  SpatialBucketEntry plant(std::string_view bits, const std::vector<uint64_t>& anchors,
                           std::optional<uint32_t> table = 0, bool compressor = true) {
    const SpatialKey key = SpatialKey::from_base2(bits).value();
    std::vector<std::vector<uint8_t>> codes;
    for (uint64_t a : anchors) codes.push_back(code(a));
    std::vector<BucketRecordInput> records;
    std::vector<ByteView> exact;
    for (size_t i = 0; i < anchors.size(); ++i) {
      records.emplace_back(ByteView(codes[i]), anchors[i]);
      exact.emplace_back(codes[i]);
    }
    const std::vector<uint8_t> bucket =
        SpatialBucket::encode(header->modality, kRecordSize, header->spatial_index_hash,
                              compressor ? header->vector_compressor_hash : std::nullopt, records)
            .value();
    const std::vector<uint8_t> sidecar = VectorStorage::encode(header->modality, 4 * kDim, exact).value();
    const uint64_t lo = *std::ranges::min_element(anchors);
    const uint64_t hi = *std::ranges::max_element(anchors);
    SpatialBucketEntry e{key, lo, hi + 1, bucket.size(), Multihash::hash_bytes(bucket), table,
                         Multihash::hash_bytes(sidecar)};
    put_raw(*store->inner(), bucket_path(e), bucket);
    put_raw(*store->inner(), ObjectKey::vectors(ds->view()->timeline, mtag, *e.rerank_storage_hash).to_path(),
            sidecar);
    return e;
  }
  static std::vector<uint64_t> span_of(uint64_t first, uint64_t count) {
    std::vector<uint64_t> out(count);
    for (uint64_t i = 0; i < count; ++i) out[i] = first + i;
    return out;
  }

  // Entries of `count` cells with 1,500-bit keys after every short key:
  // enough to take an index past the inline bound. Their Buckets are never
  // read.
  static std::vector<SpatialBucketEntry> filler(uint32_t count) {
    std::vector<SpatialBucketEntry> out;
    for (uint32_t c = 0; c < count; ++c) {
      std::string bits(1500, '1');
      for (int i = 0; i < 12; ++i) bits[static_cast<size_t>(20 + i)] = ((c >> (11 - i)) & 1u) != 0 ? '1' : '0';
      const std::string name = "filler " + std::to_string(c);
      out.push_back(SpatialBucketEntry{SpatialKey::from_base2(bits).value(), 1000 + c, 1001 + c, 500,
                                       Multihash::hash_bytes(as_bytes(std::string_view(name))), std::nullopt,
                                       std::nullopt});
    }
    return out;
  }

  // Publishes a Track holding `list` as the field's binding: inline while
  // the pager keeps it inline, else paged.
  void bind(std::vector<SpatialBucketEntry> list) {
    pager::sort_spatial_leaf_order(list);
    pager::BuiltIndex built = pager::build_spatial_bucket_index(modality, list).value();
    const Multihash timeline = ds->view()->timeline;
    for (const pager::PageBody& p : built.pages) {
      put_raw(*store->inner(), ObjectKey::track_index_page(timeline, mtag, p.address).to_path(), p.bytes);
    }
    bind_index(std::move(built.index), compact::coverage_fold(std::span<const SpatialBucketEntry>(list)));
  }

  // Publishes a Track holding `index`, covering `coverage`, as the field's
  // binding.
  void bind_index(ObjectIndex index, std::pair<uint64_t, uint64_t> coverage) {
    const Multihash timeline = ds->view()->timeline;
    Track t = *field_track(*ds, "e");
    t.object_index = std::move(index);
    std::tie(t.t_min, t.t_max) = coverage;
    const std::vector<uint8_t> bytes = ds->encode_track(t).value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put_raw(*store->inner(), ObjectKey::track(timeline, mtag, address).to_path(), bytes);
    const LineageHead head = ds->lineage_head("test").value();
    WriteQueue queue("test");
    const layer::GrownTrack grown{modality, timeline, ds->view()->field_tracks.at("e").track, address,
                                  {t.t_min, t.t_max}};
    auto rebound = layer::rebind_track(*ds, head, "e", grown, queue, RegistryPatch::create({}, {}).value(), "test");
    ASSERT_TRUE(rebound.has_value()) << rebound.error().display();
  }

  size_t puts() const {
    return static_cast<size_t>(
        std::ranges::count_if(store->calls(), [](const std::string& c) { return c.starts_with("put "); }));
  }

  std::string modality;
  ModalityTag mtag = ModalityTag::parse("embedding.unset").value();
  // The header of the layer's own first Bucket.
  std::optional<SpatialBucketHeader> header;
};

inline CellId cell(std::string_view bits, std::optional<uint32_t> table = std::nullopt) {
  return CellId{SpatialKey::from_base2(bits).value(), table};
}

}  // namespace kelvora::test
