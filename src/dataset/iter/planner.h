// The graph road's last step of a filtered read, kept apart from the planner
// so it can be exercised without a graph index.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dataset/graph/query.h"
#include "dataset/batch.h"

namespace kelvora::iter {

// One result of a graph query.
using GraphHit = graph::GraphCandidate;

// `hits`, in their order, cut into batches of `batch_size` rows (the last
// holds the rest; `batch_size` >= 1). Each batch has one column, `field`,
// holding the hits' vectors tagged with `algorithm`; scores are dropped. No
// hits give no batches.
std::vector<Batch> graph_hit_batches(std::vector<GraphHit> hits, std::string_view field, std::string_view algorithm,
                                     uint64_t batch_size);

}  // namespace kelvora::iter
