// The visibility predicates of the vector searches: whether a candidate's
// anchor may count, asked once per candidate inside the scoring loop. Each
// captures, by reference, sets its caller prepared and keeps alive.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "dataset/fetch/hot_filter.h"
#include "dataset/batch.h"
#include "dataset/tombstone/set.h"

namespace kelvora::iter {

// The anchors a search may return; absent means no restriction.
using AllowedAnchors = std::unordered_set<uint64_t>;

// Not tombstoned, and in the allowed set when there is one (an empty allowed
// set admits nothing).
class QueryVisibility {
 public:
  QueryVisibility(const TombstoneSet& tombstones, const AllowedAnchors* allowed)
      : tombstones_(&tombstones), allowed_(allowed) {}
  bool operator()(uint64_t anchor) const;

 private:
  const TombstoneSet* tombstones_;
  const AllowedAnchors* allowed_;
};

// Not tombstoned, and: with where matches, the filter's value for the anchor
// (hot_filter::matches); without them, in the allowed set when there is one.
class FilterVisibility {
 public:
  FilterVisibility(const TombstoneSet& tombstones, const AllowedAnchors* allowed, const WhereMatchMap* where_matches,
                   const Filter& filter)
      : tombstones_(&tombstones), allowed_(allowed), where_matches_(where_matches), filter_(&filter) {}
  bool operator()(uint64_t anchor) const;

 private:
  const TombstoneSet* tombstones_;
  const AllowedAnchors* allowed_;
  const WhereMatchMap* where_matches_;
  const Filter* filter_;
};

// The predicate of the top-K vector query.
inline QueryVisibility query_visibility(const TombstoneSet& tombstones, const AllowedAnchors* allowed) {
  return QueryVisibility(tombstones, allowed);
}
// The predicate of the filtered iteration.
inline FilterVisibility filter_visibility(const TombstoneSet& tombstones, const AllowedAnchors* allowed,
                                          const WhereMatchMap* where_matches, const Filter& filter) {
  return FilterVisibility(tombstones, allowed, where_matches, filter);
}

}  // namespace kelvora::iter
