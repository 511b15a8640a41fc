// Whole-graph reads of a graph field for the readers that visit every field
// of a dataset (the anchor listing, window scans): every page its Track
// lists, read concurrently and held against the field's GraphIndex, gives
// the anchors of its nodes and, when asked, their vectors as decoded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace graph {

// What window_nodes decodes of each node besides its anchor.
enum class NodeValues : uint8_t { AnchorsOnly, Vectors };

// The nodes of one page whose anchors lie in the window, in node order.
struct PageNodes {
  uint32_t page = 0;
  std::vector<uint64_t> anchors;
  // Parallel to `anchors` with NodeValues::Vectors, else empty: the record
  // decoded by the graph's compressor, or read as f32 values without one.
  std::vector<std::vector<float>> vectors;
};

// The nodes of graph field `field`, as the handle binds it, whose anchors lie
// in [start, end), page by page in page order; pages without such nodes are
// left out. A window outside the Track's coverage reads no page. The
// GraphIndex is validated against the Schema first and the Track must list
// exactly the pages its node count needs ("graph page count mismatch").
// Tombstones are not applied. Reads only.
Result<std::vector<PageNodes>, DatasetError> window_nodes(const Dataset& dataset, std::string_view field,
                                                          uint64_t start, uint64_t end, NodeValues values);

}  // namespace graph
}  // namespace kelvora
