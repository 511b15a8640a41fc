// What the graph field benchmarks share: a Dataset "main" holding an image
// field `img` on a store, and the request that builds graph field `g` as a
// layer of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/graph/build.h"

namespace kelvora::bench {

// Dataset "main" with the one field `img`, created on `store`.
inline Result<std::unique_ptr<Dataset>, DatasetError> image_dataset(Runtime& runtime, ConnectorHandle store,
                                                                    const std::array<uint8_t, 16>& nonce) {
  Schema schema;
  (void)schema.add_field(SchemaField{"img", false, FieldKind::Image{"jpeg", {}, {}}});
  return runtime.block_on(
      [&] { return Dataset::create("main", std::move(schema), std::move(store), nonce, Publisher::core_package()); });
}

// The build of `g` over the first `n` of `vectors` (dim values each), node i
// with anchor 1000 + i, default parameters.
inline graph::GraphBuildRequest graph_request(const std::vector<std::vector<float>>& vectors, size_t n,
                                              uint32_t dim) {
  graph::GraphBuildRequest request;
  request.name = "g";
  request.parent_field = "img";
  request.dim = dim;
  for (size_t i = 0; i < n; ++i) request.samples.push_back({1000 + i, vectors[i]});
  return request;
}

}  // namespace kelvora::bench
