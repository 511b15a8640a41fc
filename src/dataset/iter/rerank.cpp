#include "dataset/iter/rerank.h"

#include <algorithm>

namespace kelvora::rerank {

void match_items(std::span<RerankItem> items,
                 std::span<const RecordIdentity> candidates) {
  for (size_t n = 0; n < candidates.size(); ++n) {
    auto it = std::ranges::find_if(items, [&](const RerankItem &item) {
      return item.identity == candidates[n];
    });
    if (it != items.end())
      it->match = n;
  }
}

} // namespace kelvora::rerank
