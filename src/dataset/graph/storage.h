// The stored objects of a graph build: the Vamana graph over the normalised
// sample vectors (built on the data-parallel pool), cut into its GraphIndex
// and GraphPages and queued; the build's arguments, and the texts with which
// graph build and graph storage failures are reported.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/sample.h"
#include "protocol/registry/embedding_identity.h"

namespace kelvora {

class GraphIndexError;
class GraphPageError;
class VamanaParamsError;
class WriteQueue;

namespace graph {

// The arguments of a graph build. Node i of the graph is samples[i].
struct GraphBuildRequest {
  std::string name;
  std::string parent_field;
  uint32_t dim = 0;
  std::vector<EmbeddingSample> samples;
  uint32_t r = 64;
  float alpha = 1.2f;
  uint32_t l_build = 100;
  uint32_t passes = 2;
  std::array<uint8_t, 32> seed{};
  std::optional<EmbeddingSpec> embed_spec;
};

// The Protocol errors of the graph components: "vamana build: {}",
// "vamana to_storage_objects: {}", "GraphIndex encode: {}", "GraphPage
// encode: {}", the GraphPageError text alone, and the Vamana parameter
// refusals of incremental insertion.
DatasetError vamana_build_context(const VamanaParamsError& error);
DatasetError to_storage_objects_context(const VamanaParamsError& error);
DatasetError graph_index_encode_context(const GraphIndexError& error);
DatasetError graph_page_encode_context(const GraphPageError& error);
DatasetError fresh_graph_page_error(const GraphPageError& error);
DatasetError vamana_params_error(const VamanaParamsError& error);

// The queued GraphIndex and its page addresses in page order.
struct QueuedGraph {
  Multihash index;
  std::vector<Multihash> pages;
};

// Builds the graph of `vectors` (node i has anchors[i]) with the request's
// parameters, binds it to `spec_id` when given (params version 2) and queues
// the GraphIndex and every page, each page naming the GraphIndex's address,
// under `timeline` and `key`.
Result<QueuedGraph, DatasetError> queue_graph(std::vector<std::vector<float>> vectors,
                                              std::span<const uint64_t> anchors, const GraphBuildRequest& request,
                                              const ModalityTag& key, const Multihash& timeline,
                                              const std::optional<Multihash>& spec_id, WriteQueue& queue);

}  // namespace graph
}  // namespace kelvora
