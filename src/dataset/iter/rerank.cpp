#include "dataset/iter/rerank.h"

#include <algorithm>
#include <limits>

namespace kelvora::rerank {

void match_items(std::span<RerankItem> items, std::span<const RecordIdentity> candidates) {
  for (size_t n = 0; n < candidates.size(); ++n) {
    auto it = std::ranges::find_if(items, [&](const RerankItem& item) { return item.identity == candidates[n]; });
    if (it != items.end()) it->match = n;
  }
}

}  // namespace kelvora::rerank

namespace kelvora::query {

Result<uint64_t, DatasetError> check_rerank_pool(std::optional<uint64_t> requested, uint64_t top_k) {
  if (!requested) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return top_k > kMax / 5 ? kMax : top_k * 5;
  }
  if (*requested == 0 || *requested < top_k) {
    return std::unexpected(DatasetError::config("rerank_pool_size must be positive and at least top_k"));
  }
  return *requested;
}

}  // namespace kelvora::query
