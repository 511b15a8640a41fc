// A dataset with one image field `img` over which embedding layers are
// added: a one-cell kelvora.ivf-cosine index (every vector in the cell every
// query probes) and an 8-bit RaBitQ compressor, both stored as a publisher
// would. Layers keep exact vectors (rerank on), so a query whose rerank pool
// covers the field ranks by exact cosine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/batch.h"
#include "dataset/iter/stream.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/query_filter.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "support/dataset_fixture.h"

namespace kelvora::test {

class LayerFixture : public DatasetFixture {
 protected:
  static constexpr Nonce kLayerNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

  void SetUp() override { create(schema_of({image_field("img")}), kLayerNonce); }

  // The one-cell index (of identity `spec_id`, if any) and the compressor of
  // dimension `dim`.
  Multihash one_cell_index(uint32_t dim, std::optional<Multihash> spec_id = std::nullopt) {
    IvfCosineParams params;
    params.version = spec_id ? 2 : 1;
    params.k = 1;
    params.centroids.assign(dim, 0.0f);
    if (dim > 0) params.centroids[0] = 1.0f;
    const SpatialIndex index{.algorithm = std::string(kIvfCosineAlgorithm),
                             .metric = "cosine",
                             .dim = dim,
                             .bits = 1,
                             .params = params,
                             .embedding_spec_id = spec_id,
                             .parents = {}};
    const std::vector<uint8_t> bytes = index.to_canonical_cbor().value();
    return put_object(ObjectKey::spatial_index(Multihash::hash_bytes(bytes)), bytes);
  }
  Multihash raw_compressor(uint32_t dim) {
    const VectorCompressor compressor{.algorithm = std::string(kRawF32Algorithm),
                                      .metric = "cosine",
                                      .dim = dim,
                                      .code_bytes = 4 * dim,
                                      .supports_decode = true,
                                      .params = RawF32Params{}};
    const std::vector<uint8_t> bytes = compressor.to_canonical_cbor().value();
    return put_object(ObjectKey::vector_compressor(Multihash::hash_bytes(bytes)), bytes);
  }
  Multihash rabitq_compressor(uint32_t dim) {
    const RabitqParams params{.version = 1, .rotation_seed = {}, .bits_per_dim = 8, .with_correction_factors = false};
    const VectorCompressor compressor{.algorithm = std::string(kRabitqCosineAlgorithm),
                                      .metric = "cosine",
                                      .dim = dim,
                                      .code_bytes = *vector_compressor::rabitq_code_length(dim, params),
                                      .supports_decode = true,
                                      .params = params};
    const std::vector<uint8_t> bytes = compressor.to_canonical_cbor().value();
    return put_object(ObjectKey::vector_compressor(Multihash::hash_bytes(bytes)), bytes);
  }

  // Adds layer `name` over `img` holding `rows`, rerank on; `version` gives
  // it a distinct versioned modality. `raw` stores exact vectors (no
  // approximate scores: vector queries refuse such a field).
  void add_layer(const std::string& name, uint32_t dim, std::span<const EmbeddingSample> rows,
                 std::optional<uint32_t> version = std::nullopt, bool raw = false) {
    const EmbeddingLayerArgs args{.name = name,
                                  .parent_field = "img",
                                  .dim = dim,
                                  .algorithm = std::string(kIvfCosineAlgorithm),
                                  .spatial_index = one_cell_index(dim),
                                  .compressor = raw ? raw_compressor(dim) : rabitq_compressor(dim),
                                  .rerank = true,
                                  .samples = rows,
                                  .version = version};
    auto added = ds->add_embedding_layer(args);
    ASSERT_TRUE(added.has_value()) << added.error().display();
  }

  // Every (anchor, vector) row of embedding field `field`, ascending by
  // anchor (repeats kept).
  std::vector<EmbeddingSample> rows_of(const std::string& field) {
    std::vector<EmbeddingSample> out;
    auto batches = iter::collect(Dataset::iter_stream(ds, Filter::time_range(0, INT64_MAX), 4096,
                                                      std::set<std::string, std::less<>>{field}));
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    if (!batches) return out;
    for (const Batch& batch : *batches) {
      const Column& column = batch.columns.at(field);
      for (size_t i = 0; i < batch.anchors.size(); ++i) {
        out.push_back({batch.anchors[i], column[i]->get<CellValue::Vector>()->values});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.anchor < b.anchor; });
    return out;
  }
};

}  // namespace kelvora::test
