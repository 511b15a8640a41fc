/*
 * Turns a set of vectors into a stored Vamana graph: it builds the graph, cuts it into one
 * GraphIndex and its pages, and puts them on the write queue. The index goes first, because each
 * page must carry the index's address before the page itself is encoded. The first failing step
 * ends the work and its error is returned; the queue entries made up to then are not withdrawn
 * here.
 */
#include "dataset/graph/storage.h"

#include <utility>

#include "core/parallel.h"
#include "dataset/write_queue.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/vamana.h"

namespace kelvora::graph {

namespace {

constexpr uint32_t kPageNodeCount = 256;
constexpr uint32_t kPageBytesTarget = 65536;
constexpr uint32_t kLSearch = 100;

}  // namespace

DatasetError vamana_build_context(const VamanaParamsError& error) {
  return DatasetError::protocol("vamana build: ", error);
}
DatasetError to_storage_objects_context(const VamanaParamsError& error) {
  return DatasetError::protocol("vamana to_storage_objects: ", error);
}
DatasetError graph_index_encode_context(const GraphIndexError& error) {
  return DatasetError::protocol("GraphIndex encode: ", error);
}
DatasetError graph_page_encode_context(const GraphPageError& error) {
  return DatasetError::protocol("GraphPage encode: ", error);
}
DatasetError fresh_graph_page_error(const GraphPageError& error) { return DatasetError::protocol(error); }
DatasetError vamana_params_error(const VamanaParamsError& error) { return DatasetError::protocol(error); }

Result<QueuedGraph, DatasetError> queue_graph(std::vector<std::vector<float>> vectors,
                                              std::span<const uint64_t> anchors, const GraphBuildRequest& request,
                                              const ModalityTag& key, const Multihash& timeline,
                                              const std::optional<Multihash>& spec_id, WriteQueue& queue) {
  // The values are matched by position, so their order must follow VamanaBuildParams.
  const VamanaBuildParams params{request.seed, request.r, request.alpha, request.l_build, request.passes};
  // The build is long CPU work: it runs on the pool, not on the caller's
  // runtime worker; the graph is the same wherever it is built.
  auto graph = run_on_pool([&] { return vamana::build(std::move(vectors), params); });
  if (!graph) return std::unexpected(vamana_build_context(graph.error()));

  auto objects =
      vamana::to_storage_objects(*graph, key.text(), kPageNodeCount, anchors, std::nullopt, kLSearch, kPageBytesTarget);
  if (!objects) return std::unexpected(to_storage_objects_context(objects.error()));
  // Nothing below reads the graph again, so its contents are dropped before the encoded copies are
  // made.
  graph->vectors.clear();
  graph->adjacency.clear();
  GraphIndex& index = objects->index;
  // Must come before the encoding: the identity and the version are part of the index bytes that
  // get queued. Without an identity both stay as to_storage_objects set them.
  if (spec_id) {
    index.embedding_spec_id = spec_id;
    index.params.vamana()->version = 2;
  }

  auto index_bytes = index.to_cbor();
  if (!index_bytes) return std::unexpected(graph_index_encode_context(index_bytes.error()));
  QueuedGraph out{KV_TRY(queue.queue_put(Bytes(std::move(*index_bytes)), QueuedKey::graph_index())), {}};
  out.pages.reserve(objects->pages.size());
  for (GraphPage& page : objects->pages) {
    // Written before to_bytes, so that the encoded page names its index.
    page.graph_index_hash = out.index;
    auto page_bytes = page.to_bytes();
    if (!page_bytes) return std::unexpected(graph_page_encode_context(page_bytes.error()));
    // The encoded bytes replace the nodes, so the loop does not hold each page twice until its
    // end.
    page.nodes = {};
    out.pages.push_back(KV_TRY(queue.queue_put(Bytes(std::move(*page_bytes)), QueuedKey::graph_page(timeline, key))));
  }
  return out;
}

}  // namespace kelvora::graph
