/*
 * Collects the nodes of a field's graph whose anchors fall in a half-open window, grouped by page,
 * with decoded vectors on request. The Track's page list is first matched against the GraphIndex,
 * then the pages are read concurrently in packed form and filtered node by node. The concurrent
 * reads share only data fixed beforehand, and each fills a PageNodes of its own.
 */
#include "dataset/graph/nodes.h"

#include <memory>
#include <numeric>
#include <utility>

#include "core/modality.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/graph/load.h"
#include "dataset/graph/publish.h"
#include "dataset/text_cat.h"
#include "protocol/track/track.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

namespace {

// Pages read at once: each read is one whole GraphPage.
constexpr size_t kPageReadsInFlight = 16;

}  // namespace

Result<std::vector<PageNodes>, DatasetError> window_nodes(const Dataset& dataset, std::string_view field,
                                                          uint64_t start, uint64_t end, NodeValues values) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const BoundGraph graph =
      KV_TRY(bound_graph(dataset, field, DatasetError::protocol(text::cat("no FieldTrack for `", field, "`"))));
  const ModalityTag modality = KV_TRY(binding_tag(graph.binding.modality));
  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(*pinned, graph.binding.track, modality));
  const std::vector<Multihash> pages = KV_TRY(track_pages(*track, "graph source is not an inline GraphPage list"));
  const GraphLayout& layout = graph.index->graph_layout;
  // validate_layout has made page_node_count at least 1.
  const uint64_t page_count = (uint64_t{layout.node_count} + layout.page_node_count - 1) / layout.page_node_count;
  // Rounded up: 10 nodes at 4 per page need (10 + 3) / 4 = 3 pages. This runs before the window
  // test, so a wrong list fails even for an empty window.
  if (pages.size() != page_count) return std::unexpected(DatasetError::protocol("graph page count mismatch"));
  // The coverage spans the anchor of every node.
  if (start >= end || track->t_max <= start || track->t_min >= end) return std::vector<PageNodes>{};

  std::shared_ptr<const VectorCompressor> compressor;
  // Loaded once, ahead of the reads. It stays null for raw records, which decode_vector then reads
  // as f32.
  if (values == NodeValues::Vectors && layout.vector_layout.compressor_hash) {
    compressor = KV_TRY(fetch::load_vector_compressor(*pinned, *layout.vector_layout.compressor_hash));
  }
  // Borrows `pages`, `modality` and the index, which must outlive the reads.
  const NodeSource source{pages, &modality, graph.index.get(), KV_TRY(page_binding(*graph.index))};
  // page_count is at most 2^32 / page_node_count, so every first node id
  // below fits 32 bits.
  std::vector<uint32_t> ordinals(pages.size());
  std::iota(ordinals.begin(), ordinals.end(), uint32_t{0});
  std::vector<PageNodes> read =
      KV_TRY(try_map_concurrent(ordinals, kPageReadsInFlight, [&](uint32_t p) -> Result<PageNodes, DatasetError> {
        const std::shared_ptr<const PackedGraphPage> page =
            KV_TRY(packed_page(*pinned, source, p * layout.page_node_count));
        PageNodes nodes{.page = p, .anchors = {}, .vectors = {}};
        for (size_t k = 0; k < page->node_count(); ++k) {
          const uint64_t anchor = page->ids[k];
          // Anchors are not assumed sorted, so each is tested; `start` is kept and `end` is not.
          if (anchor < start || anchor >= end) continue;
          nodes.anchors.push_back(anchor);
          // Appended in step with the anchors, so equal positions belong to one node.
          if (values == NodeValues::Vectors)
            nodes.vectors.push_back(KV_TRY(decode_vector(compressor.get(), page->record(k))));
        }
        return nodes;
      }));
  // After this, a position in the result no longer equals the page ordinal; use PageNodes::page.
  std::erase_if(read, [](const PageNodes& nodes) { return nodes.anchors.empty(); });
  return read;
}

}  // namespace kelvora::graph
