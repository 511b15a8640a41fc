// Keeping a graph field current without a rebuild: new samples are inserted
// as new nodes and, on request, the graph is re-linked around tombstoned
// anchors. The first update adopts a raw batch graph into the Fresh form,
// which remembers the batch graph as its lineage root; every update rewrites
// only the pages whose bytes change.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/sample.h"

namespace kelvora {

class Dataset;

namespace graph {

// What an update wrote: pages are reused when their address is the one the
// field's Track held at the same ordinal, changed otherwise.
struct FreshReport {
  uint32_t node_count = 0;
  uint64_t changed_pages = 0;
  uint64_t reused_pages = 0;
  friend bool operator==(const FreshReport&, const FreshReport&) = default;
};

// Inserts `samples` (normalised) into `field`'s graph and, with
// `consolidate`, re-links it around the tombstoned anchors; publishes
// ("fresh-graph") unless an already Fresh graph comes out unchanged. Every
// sample is checked before the graph is touched. Node ids are never removed
// or reused. The handle changes only after the publish.
Result<FreshReport, DatasetError> update_fresh_graph(Dataset& dataset, std::string_view field,
                                                     std::vector<EmbeddingSample> samples, bool consolidate);

// Consolidation alone: update_fresh_graph with no samples.
Result<FreshReport, DatasetError> update_fresh_graph_future(Dataset& dataset, std::string_view field);

}  // namespace graph
}  // namespace kelvora
