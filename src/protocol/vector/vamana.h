// Vamana proximity graphs: the refusals of parameter validation, the
// deterministic batch build and its two search primitives, incremental
// insertion and consolidation, and cutting a graph into a GraphIndex and its
// GraphPages.
//
// Every result is fixed bit for bit: similarity is the dot product
// accumulated in f32 in index order with no fused multiply-add, distance is
// 1 - similarity, and every ordering of candidates is total (similarity or
// distance, a NaN after every number, then the lower id), so neither the
// machine, the thread count nor the sorting method changes a graph.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"

namespace kelvora {

struct VamanaParamsErrorSpec {
  KELVORA_ERROR_KINDS(InvalidR, InvalidAlpha, InvalidInputs);

  // alpha below 1.0; carries the value given. Debug: InvalidAlpha(1.0).
  struct InvalidAlpha {
    float alpha = 0;
    static constexpr Kind kKind = Kind::InvalidAlpha;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const InvalidAlpha&, const InvalidAlpha&) = default;
  };
  // The graph builder's own refusal.
  KELVORA_ERROR_KIND_TUPLE(InvalidInputs, (std::string, message));
  using Fields = std::variant<std::monostate, InvalidAlpha, InvalidInputs>;
};

class VamanaParamsError : public ErrorFamily<VamanaParamsError, VamanaParamsErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // r below 1.
  static VamanaParamsError invalid_r();
  static VamanaParamsError invalid_alpha(float alpha);
  static VamanaParamsError invalid_inputs(std::string message);

  std::string display() const;
  KELVORA_ERROR_FAMILY(VamanaParamsError);
};

// Shortest decimal that reads back to the same 32-bit float, in plain
// positional notation: 1.2 gives "1.2", 1.0 gives "1", 1e20 gives
// "100000000000000000000", 1e-7 gives "0.0000001"; "NaN", "inf" and "-inf"
// for the values without digits.
std::string format_f32_plain(float v);

// The error of every graph operation: InvalidR reads as the zero-R refusal,
// InvalidAlpha as alpha below one.
using VamanaError = VamanaParamsError;

struct VamanaBuildParams {
  // Key of the random stream that draws the initial graph.
  std::array<uint8_t, 32> build_seed{};
  // Maximum out-degree, at least 1.
  uint32_t r = 64;
  // Pruning factor of the refinement passes, at least 1.0.
  float alpha = 1.2f;
  // Candidate-list size of the searches made while building.
  uint32_t l_build = 100;
  // Refinement passes; 0 keeps the random initial graph.
  uint32_t build_passes = 2;

  friend bool operator==(const VamanaBuildParams&, const VamanaBuildParams&) = default;
};

struct VamanaGraph {
  // Out-edges of each node: distinct ids below the node count, never the
  // node itself, at most params.r.
  std::vector<std::vector<uint32_t>> adjacency;
  // Node u is vector u; all of one length.
  std::vector<std::vector<float>> vectors;
  VamanaBuildParams params;
  uint32_t entry_point = 0;

  friend bool operator==(const VamanaGraph&, const VamanaGraph&) = default;
};

// What a graph is stored as: its GraphIndex and its pages, in page order,
// each page naming the GraphIndex's address.
struct GraphStorageObjects {
  GraphIndex index;
  std::vector<GraphPage> pages;
};

namespace vamana {

// dot(a, b) in f32, index order, no fused multiply-add; a's length drives
// the loop.
float similarity(std::span<const float> a, std::span<const float> b);
// out[j] = similarity(rows[j], q) for `count` rows of q.size() values each,
// bit for bit; several rows share the SIMD lanes, one row per lane.
void similarity_many(std::span<const float> q, const float* const* rows, size_t count, float* out);
// 1 - similarity(a, b), in f32.
float distance(std::span<const float> a, std::span<const float> b);

// Builds the graph of `vectors` (consumed). Refusals, in order: no vectors,
// r 0, alpha not at least 1.0 (NaN included), a vector whose length differs
// from the first's, a vector with a NaN or infinite component.
Result<VamanaGraph, VamanaError> build(std::vector<std::vector<float>> vectors, const VamanaBuildParams& params);

// Greedy walk from `start` towards `q` with a list of size `l`: every node
// whose similarity was computed, in the order met (start first). Ids met
// must index `vectors` and `adjacency`.
std::vector<uint32_t> greedy_search(const std::vector<std::vector<float>>& vectors,
                                    const std::vector<std::vector<uint32_t>>& adjacency, uint32_t start,
                                    std::span<const float> q, uint32_t l);

// Repeated walks over one graph from its entry point, reusing their scratch
// space. The graph must outlive the searcher and stay unchanged while used.
class Searcher {
 public:
  explicit Searcher(const VamanaGraph& graph);
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The first k ids of the walk's final list of size l, most similar first.
  std::vector<uint32_t> nearest(std::span<const float> q, uint32_t l, size_t k);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The new out-edge list of p from distinct candidates (never p): the alpha
// rule picks the order of the first ids, the closest remaining fill up to
// min(r, candidates).
std::vector<uint32_t> robust_prune(const std::vector<std::vector<float>>& vectors, uint32_t p,
                                   std::vector<uint32_t> candidates, uint32_t r, float alpha);

// Adds `v` as the next node and links it in; the new node's id. Refuses an
// empty graph, a full one (2^32 - 1 nodes), another length than vector 0's
// and a non-finite component, changing nothing.
Result<uint32_t, VamanaError> insert(VamanaGraph& graph, std::vector<float> v);

// Adds vectors one after another as insert() does, each result the same,
// while keeping what each re-pruned list's prune established for the next
// re-prune of that list. The graph must outlive the inserter and its
// vectors must not change; a list changed by anything else is re-pruned in
// full.
class Inserter {
 public:
  explicit Inserter(VamanaGraph& graph);
  ~Inserter();
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  Result<uint32_t, VamanaError> insert(std::vector<float> v);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Re-links the listed nodes around the deleted ones, all against the graph
// as it was on entry, then removes every deleted id from every list and
// moves a deleted entry point to the smallest surviving id. Ids stay
// allocated. Refuses an id at or past the node count, changing nothing.
Result<void, VamanaError> consolidate(VamanaGraph& graph, std::span<const uint32_t> ids,
                                      std::span<const uint32_t> deleted);

// The GraphIndex (version 1, no embedding spec) and the pages of a built
// graph. Without ids every node's id is 0; with them there is one per node.
// Refuses an empty graph and page_node_count 0.
Result<GraphStorageObjects, VamanaError> to_storage_objects(const VamanaGraph& graph, std::string_view modality,
                                                            uint32_t page_node_count,
                                                            std::optional<std::span<const uint64_t>> ids,
                                                            std::optional<Multihash> compressor_hash, uint32_t l_search,
                                                            uint32_t page_bytes_target);

}  // namespace vamana
}  // namespace kelvora
