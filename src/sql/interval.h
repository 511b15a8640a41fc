// What a query's WHERE clause says about `_anchor`, as one half-open
// interval of anchors, and the elapsed-time measure of a query's timings.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "sql/options.h"

namespace kelvora {

struct BoundPredicate;

namespace sql {

// [lower, upper); empty when lower >= upper. The greatest anchor value lies
// outside every interval.
struct AnchorInterval {
  uint64_t lower = 0;
  uint64_t upper = std::numeric_limits<uint64_t>::max();

  bool contains(uint64_t anchor) const { return lower <= anchor && anchor < upper; }
  friend bool operator==(const AnchorInterval&, const AnchorInterval&) = default;
};

// Narrows `interval` by the `_anchor` comparisons with an unsigned value
// reachable from `predicate` through And nodes; every other node leaves it
// as it is and is not looked into.
void anchor_bounds(const BoundPredicate& predicate, AnchorInterval& interval);

// Disjoint non-empty intervals, ascending, holding the anchor of every row
// `predicate` can accept: an `_anchor` comparison with an unsigned value
// gives the anchors it admits, False none, any other comparison or test
// every anchor of [0, 2^64 - 1); And keeps what both sides keep, Or what
// either keeps.
std::vector<AnchorInterval> anchor_ranges(const BoundPredicate& predicate);

// Whole microseconds from `start` to `now`; 0 when `now` is earlier.
uint64_t elapsed_micros(SqlClock::time_point start, SqlClock::time_point now);
// The same up to the clock's reading now.
uint64_t elapsed_micros(SqlClock::time_point start);

}  // namespace sql
}  // namespace kelvora
