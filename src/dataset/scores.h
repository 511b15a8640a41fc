// Scored results: (id, score) pairs and their min-max rescaling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/debug.h"

namespace kelvora {

struct ScoredItem {
  uint64_t id = 0;
  float score = 0.0f;

  void fmt_debug(Formatter& f) const { f.debug_tuple("").field(id).field(score).finish(); }
  friend bool operator==(const ScoredItem&, const ScoredItem&) = default;
};

namespace scores {
// Each score s becomes (s - min) / (max - min) over the non-NaN scores; every
// score becomes 1.0 when that spread is not above zero (one item, equal
// scores, no non-NaN score). Ids and order are kept.
std::vector<ScoredItem> min_max_normalize(std::span<const ScoredItem> items);
}  // namespace scores

}  // namespace kelvora
