// Compressing a raw Vamana graph field: every node's vector becomes its
// compressor code in pages of the same shape, under a new GraphIndex, Track
// and registry key; the raw graph stays in the lineage as the exact source
// of the compressed one.
#pragma once

#include <string_view>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;
struct VectorCompressor;

namespace graph {

// Publishes ("compress-graph") field `field`'s raw batch graph compressed by
// `compressor` under the key "{modality}.version=1": params version 4 with
// `rerank` (queries rescore against the raw graph), else 3. The handle
// changes only after the publish.
Result<void, DatasetError> compress_graph_index(Dataset& dataset, std::string_view field,
                                                const VectorCompressor& compressor, bool rerank);

}  // namespace graph
}  // namespace kelvora
