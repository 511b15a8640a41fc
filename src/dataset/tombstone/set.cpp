/*
 * Builds, queries and slices sorted anchor vectors. The binary searches hold only because each set
 * made here is strictly ascending: freshly sorted, cut from a sorted set, or collected in order.
 */
#include "dataset/tombstone/set.h"

#include <algorithm>

namespace kelvora {

TombstoneSet TombstoneSet::from_unsorted(std::vector<uint64_t> anchors) {
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  return TombstoneSet(std::move(anchors));
}

bool TombstoneSet::contains(uint64_t anchor) const {
  return std::binary_search(anchors_.begin(), anchors_.end(), anchor);
}

TombstoneSet TombstoneSet::in_range(uint64_t start, uint64_t end) const {
  if (start >= end) return {};
  const auto first = std::lower_bound(anchors_.begin(), anchors_.end(), start);
  // Searching from first suffices, as end > start here.
  const auto last = std::lower_bound(first, anchors_.end(), end);
  return TombstoneSet(std::vector<uint64_t>(first, last));
}

TombstoneSet TombstoneSetBuilder::finish() && {
  // A single repeat or step back clears sorted_, so true means strictly ascending and nothing is
  // left to remove.
  if (sorted_) return TombstoneSet(std::move(anchors_));
  return TombstoneSet::from_unsorted(std::move(anchors_));
}

}  // namespace kelvora
