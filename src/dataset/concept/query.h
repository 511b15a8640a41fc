// Logical concept queries: one approximate vector query per version of an
// embedding concept, fused by reciprocal rank with older versions
// discounted. The ranked-anchor query is also the per-token candidate query
// of multi-vector fields.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "core/time.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

// One version of a concept: the field, the query vector and optionally the
// embedding identity the caller believes the field is bound to.
struct VersionQuery {
  std::string field;
  std::vector<float> vector;
  std::optional<Multihash> spec_id;
};

// (`concept` is a reserved word; the module's namespace spells it out.)
namespace logical_concept {

// The anchors of `field`'s approximate vector query for `query` at depth
// `k` (at least 1), best first. The query's errors are returned unchanged.
Result<std::vector<TimeAnchor>, DatasetError> ranked_anchors(const Dataset& dataset, std::string_view field,
                                                             std::span<const float> query, uint64_t k,
                                                             const std::optional<Multihash>& spec_id);

// Fuses the rankings of `versions` (oldest first): the anchor at rank r of
// version i of K scores penalty^(K-1-i) / (rrf_k + r + 1). Best first, ties
// and NaN by anchor ascending, at most `top_k`.
Result<std::vector<std::pair<TimeAnchor, float>>, DatasetError> query_logical_concept(
    const Dataset& dataset, std::span<const VersionQuery> versions, uint64_t top_k, float rrf_k,
    float older_version_penalty);

// Sorts (key, score) pairs by score descending, scores that do not compare
// (NaN) last, then by key ascending.
template <class Key>
void sort_by_score(std::vector<std::pair<Key, float>>& ranked) {
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

}  // namespace logical_concept
}  // namespace kelvora
