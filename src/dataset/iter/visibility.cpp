/*
 * Both predicates test tombstones first, so a deleted anchor stays hidden even when the allowed
 * set or the filter would admit it.
 */
#include "dataset/iter/visibility.h"

namespace kelvora::iter {

bool QueryVisibility::operator()(uint64_t anchor) const {
  if (tombstones_->contains(anchor)) return false;
  return allowed_ == nullptr || allowed_->contains(anchor);
}

bool FilterVisibility::operator()(uint64_t anchor) const {
  if (tombstones_->contains(anchor)) return false;
  // Returning here means allowed_ is ignored whenever where matches are given, even if both were
  // passed.
  if (where_matches_ != nullptr) return hot_filter::matches(*filter_, anchor, *where_matches_);
  return allowed_ == nullptr || allowed_->contains(anchor);
}

}  // namespace kelvora::iter
