// Hybrid queries: a lexical and a vector retriever over one Dataset, an
// optional scalar filter pushed down into both or applied to their results,
// a cost plan that can trim the candidate depths under a latency bound, and
// four rules that fuse the two ranked lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/iter/query_hybrid.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_value.h"
#include "protocol/text/text_index.h"

namespace kelvora {

class Dataset;

struct Fusion {
  enum class Kind : uint8_t { Rrf, Linear, Max, Pareto };
  Kind kind = Kind::Rrf;
  float rrf_k = 60.0f;
  float text_weight = 1.0f;
  float vector_weight = 1.0f;
};

struct HybridScalarFilter {
  std::string field;
  ScalarOp op = ScalarOp::Eq;
  ScalarValue value = ScalarValue::integer(0);
};

struct HybridQuery {
  std::string text_field;
  std::string text_query;
  std::string vector_field;
  std::vector<float> vector_query;
  uint64_t top_k = 10;
  uint64_t text_k = 100;
  uint64_t vector_k = 100;
  std::optional<HybridScalarFilter> scalar_filter;
  bool text_required = false;
  bool vector_required = false;
  Fusion fusion;
  std::optional<Multihash> spec_id;
};

enum class HybridPlan : uint8_t { NoFilter, PreFilter, PostFilter };

// "no_filter", "pre_filter", "post_filter".
std::string_view hybrid_plan_word(HybridPlan plan);

struct HybridTrace {
  HybridPlan plan = HybridPlan::NoFilter;
  uint64_t scalar_match_count = 0;
  uint64_t requested_text_k = 0;
  uint64_t requested_vector_k = 0;
  uint64_t executed_text_k = 0;
  uint64_t executed_vector_k = 0;
  uint64_t projected_cost_us = 0;
  bool degraded = false;
  friend bool operator==(const HybridTrace&, const HybridTrace&) = default;
};

struct HybridResult {
  std::vector<RankedAnchor> hits;
  HybridTrace trace;
};

namespace text {

// The most scalar matches pushed down into the retrievers.
inline constexpr uint64_t kPreFilterMaxMatches = 1024;

// The defaults of the planned query: 1000 µs fixed, 1 per scalar match, 20
// per text and 100 per vector candidate, no latency bound.
query_hybrid::HybridCostModel default_cost_model();

// What the candidate gate checks: the scalar matches (none: no filter) and
// the anchors of each retriever's list when that list is required.
struct HybridGates {
  const std::unordered_set<uint64_t>* matches = nullptr;
  bool text_required = false;
  bool vector_required = false;
  const std::unordered_set<uint64_t>* text_anchors = nullptr;
  const std::unordered_set<uint64_t>* vector_anchors = nullptr;
};

bool hybrid_admits(const HybridGates& gates, uint64_t anchor);

// Fuses the two lists (best first) under `fusion`, admitting only what the
// gates admit; every admitted anchor once, in rank order, cut to `top_k`.
std::vector<RankedAnchor> fuse(const Fusion& fusion, std::span<const RankedAnchor> text_list,
                               std::span<const RankedAnchor> vector_list, const HybridGates& gates, uint64_t top_k);

Result<HybridResult, DatasetError> hybrid_query(const Dataset& dataset, const HybridQuery& query,
                                                const query_hybrid::HybridCostModel& cost);

}  // namespace text
}  // namespace kelvora
