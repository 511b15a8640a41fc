// Exact scores for the candidates of a compressed graph: each candidate's raw
// vector is read from the raw graph the compressed one was made from, proved
// to be the vector behind the stored code, and scored against the query.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/graph/candidate.h"

namespace kelvora {

class Dataset;
struct GraphIndex;

namespace graph {

// Replaces every candidate's vector and score by its raw vector and the
// exact dot product of the normalised raw vector with `query` (dim values),
// then sorts the list by score descending (IEEE total order, so +0.0 before
// -0.0) and node ascending. The raw source is the exact parent of `field`'s
// active binding in the handle's current Manifest; `index` is the field's
// compressed GraphIndex. Reads only. On failure the list is partly
// rewritten.
Result<void, DatasetError> rerank_exact(const Dataset& dataset, const GraphIndex& index, std::string_view field,
                                        std::span<const float> query, std::vector<GraphCandidate>& candidates);

// Sorts by score descending under the IEEE total order, then node ascending.
void sort_by_score(std::vector<GraphCandidate>& candidates);

}  // namespace graph
}  // namespace kelvora
