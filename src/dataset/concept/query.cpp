/*
 * Runs approximate vector queries and fuses their rankings into one scored list. Every version
 * adds its discounted share to a common score map, so an anchor found by several versions collects
 * several shares. The first failing version query ends the call without a partial result.
 */
#include "dataset/concept/query.h"

#include <algorithm>
#include <unordered_map>

#include "dataset/batch.h"
#include "dataset/query_filter.h"

namespace kelvora::logical_concept {

namespace {

// base^exponent in f32 by repeated squaring.
float power(float base, uint64_t exponent) {
  // An exponent of 0 gives 1, so the newest version keeps full weight. For 0.5^5 the result goes
  // 0.5, then 0.5 * 0.0625 = 0.03125.
  float result = 1.0f;
  while (exponent != 0) {
    if ((exponent & 1) != 0) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

}  // namespace

Result<std::vector<TimeAnchor>, DatasetError> ranked_anchors(const Dataset& dataset, std::string_view field,
                                                             std::span<const float> query, uint64_t k,
                                                             const std::optional<Multihash>& spec_id) {
  Filter filter = Filter::Vector{std::string(field), std::vector<float>(query.begin(), query.end()), k, spec_id};
  const std::vector<Batch> batches =
      KV_TRY(Filter::collect_all(std::move(filter), dataset, std::max<uint64_t>(1, k), std::nullopt));
  std::vector<TimeAnchor> anchors;
  for (const Batch& batch : batches) anchors.insert(anchors.end(), batch.anchors.begin(), batch.anchors.end());
  return anchors;
}

Result<std::vector<std::pair<TimeAnchor, float>>, DatasetError> query_logical_concept(
    const Dataset& dataset, std::span<const VersionQuery> versions, uint64_t top_k, float rrf_k,
    float older_version_penalty) {
  if (versions.empty()) {
    return std::unexpected(DatasetError::config("query_logical_concept needs at least one version query"));
  }
  if (top_k == 0) return std::unexpected(DatasetError::config("top_k must be \u2265 1"));

  std::unordered_map<TimeAnchor, float> scores;
  const uint64_t count = versions.size();
  for (uint64_t i = 0; i < count; ++i) {
    const VersionQuery& version = versions[i];
    // With three versions and a penalty of 0.5 the weights are 0.25, 0.5 and 1.
    const float weight = power(older_version_penalty, count - 1 - i);
    const std::vector<TimeAnchor> ranked =
        KV_TRY(ranked_anchors(dataset, version.field, version.vector, top_k, version.spec_id));
    for (size_t r = 0; r < ranked.size(); ++r) {
      // Rank r starts at 0: with rrf_k 60 and weight 1, the best anchor gets 1/61.
      scores[ranked[r]] += weight * (1.0f / ((rrf_k + static_cast<float>(r)) + 1.0f));
    }
  }
  // The map has no useful order; the sort's tie rule makes the cut at top_k repeatable.
  std::vector<std::pair<TimeAnchor, float>> fused(scores.begin(), scores.end());
  sort_by_score(fused);
  if (fused.size() > top_k) fused.resize(top_k);
  return fused;
}

}  // namespace kelvora::logical_concept
