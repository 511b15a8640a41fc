// A candidate of a graph search, as the search and the exact rerank pass it
// on.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvora::graph {

// One candidate of a graph search.
struct GraphCandidate {
  uint64_t anchor = 0;
  // The node's vector as decoded.
  std::vector<float> vector;
  // Similarity to the query, higher is better.
  float score = 0;
  uint32_t node = 0;
  friend bool operator==(const GraphCandidate&, const GraphCandidate&) = default;
};

}  // namespace kelvora::graph
