// Checking a graph field end to end: every page against its GraphIndex, every
// node's vector finite, and for an exact compressed graph every node against
// its raw source.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace graph {

// The node count of `field`'s graph once every node has been read and
// checked. Reads only.
Result<uint32_t, DatasetError> audit_graph_index(const Dataset& dataset, std::string_view field);

}  // namespace graph
}  // namespace kelvora
