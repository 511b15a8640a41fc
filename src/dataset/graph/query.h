// Nearest-neighbour queries over one graph field: the query is held against
// the field's graph, a best-first beam search runs from the entry point page
// by page, tombstoned anchors are dropped and the best top_k candidates are
// returned with their anchors, scores and vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/graph/candidate.h"

namespace kelvora {

class Dataset;
struct PreparedQuery;
struct VectorCompressor;

namespace graph {

// Whether a field declared with `algorithm` is answered by a graph (the
// Vamana and Fresh Vamana algorithms, in either namespace).
bool is_graph_algorithm(std::string_view algorithm);

// The similarity of `record` to the normalised query: the compressor's ADC
// score when it offers one (`prepared`), else the dot product in f32 of the
// decoded record and `query`. Protocol "non-finite graph score" for a NaN or
// infinite score.
Result<float, DatasetError> score_node(const VectorCompressor* compressor, const PreparedQuery* prepared,
                                       std::span<const float> query, ByteView record);

// At most top_k candidates of `field`, best first (score descending, then
// node id ascending). The beam is max(L_search, top_k + the tombstoned
// anchors inside the Track's coverage) wide, at most the node count, so
// dropping tombstoned nodes still leaves top_k candidates when the search
// reached that many live ones. An exact compressed graph (params version 4)
// rescores every live candidate against its raw source (rerank_exact)
// before the cut. Reads only.
Result<std::vector<GraphCandidate>, DatasetError> query_graph(const Dataset& dataset, std::string_view field,
                                                              std::span<const float> query, uint64_t top_k);

}  // namespace graph
}  // namespace kelvora
