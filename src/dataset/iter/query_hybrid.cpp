/*
 * Prices a hybrid query as a fixed cost plus a cost per match, per text candidate and per vector
 * candidate, and lowers the two candidate counts when a latency limit is set. request_cost first
 * refuses a limit that even one candidate per requested leg would break, then lets trim cut one
 * leg and, if still needed, the other.
 */
#include "dataset/iter/query_hybrid.h"

#include <algorithm>

#include "core/checked.h"
#include "dataset/text_cat.h"

namespace kelvora::query_hybrid {
namespace {

// Removes up to ceil(excess / unit) candidates from `k`, keeping one.
uint64_t trim(uint64_t k, uint64_t unit, uint64_t excess) {
  // A leg whose candidates cost nothing gains nothing from trimming, and the division below needs
  // a non-zero unit.
  if (unit == 0) return k;
  const uint64_t keep_floor = k == 0 ? 0 : k - 1;
  // Rounds up: an excess of 250 at 100 each needs 3 candidates gone, so k = 10 becomes 7 while k =
  // 2 stops at 1.
  const uint64_t need = excess / unit + (excess % unit != 0 ? 1 : 0);
  return k - std::min(need, keep_floor);
}

}  // namespace

Result<HybridCostPlan, DatasetError> request_cost(const HybridCostModel& model, uint64_t matches, uint64_t text_k,
                                                  uint64_t vector_k) {
  const uint64_t base = saturating_add(model.fixed_us, saturating_mul(model.scalar_match_us, matches));
  auto cost = [&](uint64_t t, uint64_t v) {
    return saturating_add(saturating_add(base, saturating_mul(model.text_candidate_us, t)),
                          saturating_mul(model.vector_candidate_us, v));
  };
  HybridCostPlan plan{text_k, vector_k, 0, false};
  if (model.max_latency_ms) {
    const uint64_t budget = saturating_mul(*model.max_latency_ms, 1000);
    uint64_t irreducible = base;
    if (text_k > 0) irreducible = saturating_add(irreducible, model.text_candidate_us);
    if (vector_k > 0) irreducible = saturating_add(irreducible, model.vector_candidate_us);
    if (irreducible > budget) {
      return std::unexpected(
          DatasetError::config(text::cat("hybrid max_latency_ms=", *model.max_latency_ms,
                                         " cannot cover irreducible projected cost ", irreducible, "us")));
    }
    const bool vector_first = model.vector_candidate_us < model.text_candidate_us;
    for (int leg = 0; leg < 2; ++leg) {
      // The cost is recomputed after the first leg, so the second gives up only what is still
      // over.
      const uint64_t current = cost(plan.executed_text_k, plan.executed_vector_k);
      if (current <= budget) break;
      const bool vector_leg = (leg == 0) == vector_first;
      uint64_t& k = vector_leg ? plan.executed_vector_k : plan.executed_text_k;
      k = trim(k, vector_leg ? model.vector_candidate_us : model.text_candidate_us, saturating_sub(current, budget));
    }
  }
  plan.projected_cost_us = cost(plan.executed_text_k, plan.executed_vector_k);
  plan.degraded = plan.executed_text_k != text_k || plan.executed_vector_k != vector_k;
  return plan;
}

}  // namespace kelvora::query_hybrid
