// The stored objects of a graph build: the Vamana graph over the normalised
// sample vectors (built on the data-parallel pool), cut into its GraphIndex
// and GraphPages and queued.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/graph/build.h"

namespace kelvora {

class WriteQueue;

namespace graph {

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
