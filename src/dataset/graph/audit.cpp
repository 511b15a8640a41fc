/*
 * Walks a stored graph page by page and stops at the first check that fails, so reaching the end
 * is itself the result. The view pinned at the start supplies the Track, the compressor and the
 * nodes. The page list is checked for length, then each node is loaded through a shared page map,
 * decoded and tested for finite values. Nodes are gathered one page at a time, and for params
 * version 4 each such batch goes to rerank_exact before the next page is read.
 */
#include "dataset/graph/audit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/graph/load.h"
#include "dataset/graph/publish.h"
#include "dataset/graph/query.h"
#include "dataset/graph/rerank.h"
#include "dataset/view.h"
#include "protocol/track/track.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

Result<uint32_t, DatasetError> audit_graph_index(const Dataset& dataset, std::string_view field) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const BoundGraph graph_field = KV_TRY(bound_graph(dataset, field, DatasetError::config("unknown graph field")));
  const FieldTrack& binding = graph_field.binding;
  const std::shared_ptr<const GraphIndex>& index = graph_field.index;

  const ModalityTag modality = KV_TRY(binding_tag(binding.modality));
  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(*pinned, binding.track, modality));
  const std::vector<Multihash> pages = KV_TRY(track_pages(*track, "graph source is not an inline GraphPage list"));
  const GraphLayout& layout = index->graph_layout;
  std::shared_ptr<const VectorCompressor> compressor;
  if (layout.vector_layout.compressor_hash) {
    compressor = KV_TRY(fetch::load_vector_compressor(*pinned, *layout.vector_layout.compressor_hash));
  }
  // Ceiling division, widened to 64 bits so the sum cannot wrap: 10 nodes at 4 a page give (10 +
  // 3) / 4 = 3 pages.
  const uint64_t page_count = (uint64_t{layout.node_count} + layout.page_node_count - 1) / layout.page_node_count;
  if (pages.size() != page_count) return std::unexpected(DatasetError::protocol("graph page count mismatch"));

  // A fresh index keeps its batch parameters in base. Version 4 is what compress_graph_index
  // writes when rerank is requested.
  const VamanaParams* params = index->params.vamana();
  if (params == nullptr && index->params.fresh() != nullptr) params = &index->params.fresh()->base;
  const bool exact = params != nullptr && params->version == 4;
  // rerank_exact is run for its error result; the scores it gives against this zero query are not
  // read here.
  const std::vector<float> zeros(index->dim, 0.0f);
  const NodeSource source{pages, &modality, index.get(), KV_TRY(page_binding(*index))};
  GraphPageMap map;
  std::vector<GraphCandidate> nodes;
  for (uint64_t p = 0; p < page_count; ++p) {
    const uint64_t first = p * layout.page_node_count;
    const uint64_t end = std::min<uint64_t>(layout.node_count, first + layout.page_node_count);
    nodes.clear();
    for (uint64_t id = first; id < end; ++id) {
      const LoadedNode node = KV_TRY(load_node(*pinned, map, source, static_cast<uint32_t>(id)));
      std::vector<float> v;
      if (compressor != nullptr) {
        auto decoded = compressor->decode_code(node.vector);
        if (!decoded) return std::unexpected(DatasetError::protocol(std::move(decoded.error())));
        v = std::move(*decoded);
      } else {
        v = KV_TRY(decode_vector(nullptr, node.vector));
      }
      if (!std::ranges::all_of(v, [](float x) { return std::isfinite(x); })) {
        return std::unexpected(DatasetError::protocol("graph non-finite vector"));
      }
      nodes.push_back(GraphCandidate{node.anchor, std::move(v), 0.0f, static_cast<uint32_t>(id)});
    }
    // Ids run in page order, so no later node needs page p, and dropping it keeps the map small.
    map.erase(static_cast<uint32_t>(p));
    if (exact) KV_TRY(rerank_exact(dataset, *index, field, zeros, nodes));
  }
  return layout.node_count;
}

}  // namespace kelvora::graph
