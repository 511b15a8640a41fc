// What every reader of a Vamana graph field shares: the GraphIndex and its
// pages loaded through the handle's ObjectCache, one node read page by page
// with every page held against the GraphIndex that names it, stored vector
// records turned back into f32 values, and the check of a field's GraphIndex
// against its Schema entry and compressor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"

namespace kelvora {

struct DatasetView;
struct VectorCompressor;

namespace graph {

// One node of a graph as stored.
struct LoadedNode {
  // Exactly record_bytes bytes.
  std::vector<uint8_t> vector;
  // Node ids, each below the graph's node count, in stored order.
  std::vector<uint32_t> neighbours;
  uint64_t anchor = 0;
  friend bool operator==(const LoadedNode&, const LoadedNode&) = default;
};

// The pages one call has touched, by page index; each is fetched at most
// once per call and was held against the call's GraphIndex when it entered.
using GraphPageMap = std::unordered_map<uint32_t, std::shared_ptr<const GraphPage>>;

// What node loads read through: the graph Track's page addresses, the
// field's modality, the GraphIndex and the hash every page must be bound to
// (the GraphIndex's address, or a Fresh graph's lineage root).
struct NodeSource {
  std::span<const Multihash> pages;
  const ModalityTag* modality = nullptr;
  const GraphIndex* index = nullptr;
  Multihash binding;
};

// A node as it sits in its page: the record and neighbour ids point into
// the page, which the call's GraphPageMap keeps alive.
struct NodeView {
  ByteView record;
  std::span<const uint64_t> neighbours;
  uint64_t anchor = 0;
};

// A GraphPage laid out for walking the graph: the header fields its check
// against the GraphIndex reads, and the nodes packed into flat arrays, so
// that reading a node touches its record and its neighbour ids and nothing
// else. Cached beside the GraphPage under the same address.
struct PackedGraphPage {
  // The page's header fields; no nodes.
  GraphPage header;
  // Node k's external id.
  std::vector<uint64_t> ids;
  // The records back to back, byte for byte as stored; held in floats so
  // that raw f32 records are aligned.
  std::vector<float> records;
  // Node k's neighbours are neighbours[starts[k], starts[k + 1]), in stored
  // order; an id past 2^32 - 1 reads as 2^32 - 1, which no graph holds.
  std::vector<uint64_t> starts;
  std::vector<uint32_t> neighbours;
  // The largest neighbour id on the page (0 without edges).
  uint32_t max_neighbour = 0;

  // Packs a decoded page.
  static PackedGraphPage pack(const GraphPage& page);

  size_t node_count() const { return ids.size(); }
  ByteView record(size_t k) const {
    const size_t size = header.vector_record_bytes;
    return ByteView(reinterpret_cast<const uint8_t*>(records.data()) + k * size, size);
  }
  std::span<const uint32_t> neighbours_of(size_t k) const {
    return std::span(neighbours).subspan(starts[k], starts[k + 1] - starts[k]);
  }
};

// The page holding node `node`, packed, with node_view's page checks: from
// the cache or read verified ("GraphPage"), decoded ("decode GraphPage: {}")
// and held against the GraphIndex and the binding hash.
Result<std::shared_ptr<const PackedGraphPage>, DatasetError> packed_page(const DatasetView& view,
                                                                         const NodeSource& source, uint32_t node);
// Where node `node` sits in `page`, the page packed_page gave for it, with
// node_view's node checks.
Result<size_t, DatasetError> packed_offset(const PackedGraphPage& page, uint32_t node);

// Protocol "graph dimension overflow": a raw record of 4 × dim bytes does not
// fit 32 bits.
DatasetError dimension_overflow_error();
// Protocol "node {} < page {} first_node_id {}".
DatasetError node_before_page_error(uint64_t node, uint32_t page, uint64_t first_node_id);
// Protocol "node {} offset {} out of page {} ({} nodes)".
DatasetError node_offset_error(uint64_t node, uint64_t offset, uint32_t page, uint64_t nodes);

// The GraphIndex at `address`, from the cache or read verified
// ("GraphIndex"), decoded ("decode GraphIndex: {}") and cached at its stored
// length.
Result<std::shared_ptr<const GraphIndex>, DatasetError> load_graph_index(const DatasetView& view,
                                                                         const Multihash& address);

// Node `node` read through `pages` (which may gain its page).
Result<NodeView, DatasetError> node_view(const DatasetView& view, GraphPageMap& pages, const NodeSource& source,
                                         uint32_t node);
// node_view with its record and neighbours copied and the neighbours
// checked against the node count.
Result<LoadedNode, DatasetError> load_node(const DatasetView& view, GraphPageMap& pages, const NodeSource& source,
                                           uint32_t node);

// The ids as u32 node ids, in order; Protocol "graph adjacency is outside
// node_count" for one at or past `node_count`.
Result<std::vector<uint32_t>, DatasetError> check_adjacency(std::span<const uint64_t> ids, uint64_t node_count);

// A record decoded by `compressor` ("graph decode: {}"), or read as
// little-endian f32 values without one.
Result<std::vector<float>, DatasetError> decode_vector(const VectorCompressor* compressor, ByteView record);

// The page binding hash of `index`: its lineage root for Fresh params, else
// its own address (an encoding failure is Protocol with its text).
Result<Multihash, DatasetError> page_binding(const GraphIndex& index);

// The beam width a query starts from: the Vamana or Fresh params' L_search,
// 100 for any other params.
uint32_t l_search(const GraphIndex& index);

// Holds the GraphIndex of `field` against the field's Schema entry and its
// bound compressor (a Fresh GraphIndex first against its lineage root).
// Afterwards page_node_count is at least 1 and the entry point is below the
// node count.
Result<void, DatasetError> validate_layout(const DatasetView& view, std::string_view field, const GraphIndex& index);

}  // namespace graph
}  // namespace kelvora
