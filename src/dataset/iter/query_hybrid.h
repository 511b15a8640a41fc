// Cost fit of a planned hybrid query: projects a request's cost and, under a
// latency budget, trims the text and vector candidate counts until it fits.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::query_hybrid {

// Costs in microseconds.
struct HybridCostModel {
  std::optional<uint64_t> max_latency_ms;
  uint64_t fixed_us = 0;
  uint64_t scalar_match_us = 0;
  uint64_t text_candidate_us = 0;
  uint64_t vector_candidate_us = 0;
};

struct HybridCostPlan {
  uint64_t executed_text_k = 0;
  uint64_t executed_vector_k = 0;
  uint64_t projected_cost_us = 0;
  // Either count was reduced.
  bool degraded = false;
  friend bool operator==(const HybridCostPlan&, const HybridCostPlan&) = default;
};

// All arithmetic saturates at 2^64 - 1 (and at 0 below). The cheaper leg is
// trimmed first (text on a tie), then the other; a requested leg keeps at
// least one candidate. Config when the budget cannot cover the fixed and
// match costs plus one candidate of each requested leg.
Result<HybridCostPlan, DatasetError> request_cost(const HybridCostModel& model, uint64_t matches, uint64_t text_k,
                                                  uint64_t vector_k);

}  // namespace kelvora::query_hybrid
