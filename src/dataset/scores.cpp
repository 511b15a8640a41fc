/*
 * Rescales a list of scores in two passes, one to find the range and one to rewrite a copy.
 */
#include "dataset/scores.h"

#include <cmath>
#include <limits>

namespace kelvora::scores {

std::vector<ScoredItem> min_max_normalize(std::span<const ScoredItem> items) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const ScoredItem& item : items) {
    if (std::isnan(item.score)) continue;
    if (item.score < lo) lo = item.score;
    if (item.score > hi) hi = item.score;
  }
  std::vector<ScoredItem> out(items.begin(), items.end());
  const float spread = hi - lo;
  // Also false when no score counted (inf - inf is NaN).
  if (spread > 0.0f) {
    // Scores 2, 4 and 6 become 0, 0.5 and 1; a NaN score stays NaN here but becomes 1.0 below.
    for (ScoredItem& item : out) item.score = (item.score - lo) / spread;
  } else {
    for (ScoredItem& item : out) item.score = 1.0f;
  }
  return out;
}

}  // namespace kelvora::scores
