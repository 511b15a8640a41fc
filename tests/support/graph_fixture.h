// A dataset with an image field and a Vamana graph field `g` layered on it,
// over a recording memory store, with the ways graph tests plant stored
// states no writer makes: pages and GraphIndexes put past the recorder, and
// a field rebound to a Track listing other pages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/graph/build.h"
#include "dataset/graph/load.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "protocol/lineage/manifest.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/vector_compressor.h"
#include "support/dataset_fixture.h"

namespace kelvora::test {

// `n` pseudo-random vectors of `dim` values in [-1, 1), never zero; anchors
// 100, 103, 106, ...
inline std::vector<EmbeddingSample> graph_samples(size_t n, uint64_t seed = 7, uint32_t dim = 4) {
  std::vector<EmbeddingSample> out;
  uint64_t s = seed;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(s >> 40) / static_cast<double>(1ULL << 24) * 2.0 - 1.0);
  };
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = next();
    v[0] += 0.01f;
    out.push_back({100 + 3 * i, std::move(v)});
  }
  return out;
}

// A product quantizer of 4-dimensional vectors: two subspaces of four
// centroids each, so two code bytes.
inline VectorCompressor pq_compressor() {
  PqParams pq;
  pq.m = 2;
  pq.k = 4;
  pq.codebooks = {0.7f, 0.0f, 0.0f, 0.7f, -0.7f, 0.0f, 0.0f, -0.7f,
                  0.5f, 0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f};
  return VectorCompressor{"kelvora.pq-cosine", "cosine", 4, 2, true, VectorCompressorParams(std::move(pq))};
}

class GraphFixture : public DatasetFixture {
 protected:
  static constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create(schema_of({image_field("img")}), kNonce)); }

  // Builds graph field `g` over `samples` (R 8, L_build 24).
  void build(std::vector<EmbeddingSample> samples, uint32_t dim = 4) {
    graph::GraphBuildRequest r;
    r.name = "g";
    r.parent_field = "img";
    r.dim = dim;
    r.samples = std::move(samples);
    r.r = 8;
    r.l_build = 24;
    auto built = graph::build_graph_index(*ds, std::move(r));
    ASSERT_TRUE(built.has_value()) << built.error().display();
  }

  // Starts over on a new store holding `img` and `g` over graph_samples(n).
  void rebuild(size_t n) {
    store = std::make_shared<RecordingConnector>(MemoryConnector::create());
    ASSERT_NO_FATAL_FAILURE(create(schema_of({image_field("img")}), kNonce));
    ASSERT_NO_FATAL_FAILURE(build(graph_samples(n)));
  }

  const FieldKind::Embedding& declared() const {
    return *ds->view()->schema.field("g")->kind.get<FieldKind::Embedding>();
  }
  Multihash index_address() const { return *declared().spatial_index; }
  GraphIndex index_at(const Multihash& address) {
    const auto got = store->inner()->get(ObjectKey::graph_index(address).to_path(), std::nullopt).value();
    return GraphIndex::decode(got.bytes.view()).value();
  }
  GraphIndex stored_index() { return index_at(index_address()); }
  // Puts `index` past the recorder; its address.
  Multihash put_index(const GraphIndex& index) {
    const std::vector<uint8_t> bytes = index.to_cbor().value();
    return put_object(ObjectKey::graph_index(Multihash::hash_bytes(bytes)), bytes);
  }
  std::vector<Multihash> page_addresses() {
    return *field_track(*ds, "g")->object_index.get<TrackEntries>()->get<std::vector<Multihash>>();
  }
  GraphPage stored_page(size_t p) {
    const Multihash a = page_addresses().at(p);
    const auto got =
        store->inner()->get(ObjectKey::graph_page(ds->view()->timeline, tag("g"), a).to_path(), std::nullopt).value();
    return GraphPage::decode(got.bytes.view()).value();
  }
  // Puts `page` as a page of `g`'s current modality; its address.
  Multihash put_page(const GraphPage& page) {
    const std::vector<uint8_t> bytes = page.to_bytes().value();
    return put_object(ObjectKey::graph_page(ds->view()->timeline, tag("g"), Multihash::hash_bytes(bytes)), bytes);
  }
  // Rebinds `g`, in the handle's Manifest, to a Track like its own listing
  // `pages`; the layer edge of the old binding follows.
  void bind_pages(std::vector<Multihash> pages) {
    Track t = *field_track(*ds, "g");
    t.object_index = ObjectIndex(TrackEntries::graph_pages(std::move(pages)));
    const TrackEntry old = active_entry("g");
    TrackEntry active = old;
    active.address = put_track(*store->inner(), t);
    install("g", active, {}, [](ManifestFields&) {});
    install([&](Manifest& m) {
      for (LayerEdge& e : m.tracks.as_lineage()->edges) {
        if (e.child.address == old.address) e.child.address = active.address;
      }
    });
  }
  // Rebinds `g` to its own pages with page `p` replaced by `edit` of it.
  void plant(size_t p, const std::function<void(GraphPage&)>& edit) {
    GraphPage page = stored_page(p);
    edit(page);
    std::vector<Multihash> pages = page_addresses();
    pages.at(p) = put_page(page);
    bind_pages(std::move(pages));
  }
  size_t puts() const {
    size_t n = 0;
    for (const std::string& call : store->calls()) n += call.starts_with("put ");
    return n;
  }
};

}  // namespace kelvora::test
