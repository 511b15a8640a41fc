// The reduction of a Filter to the clause kinds the iteration planners act
// on: at most one time window, at most one Vector clause, and the Where
// clauses in filter order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/batch.h"

namespace kelvora::iter {

struct TimeWindow {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// Points into the Filter it was built from; lives no longer than it.
struct FilterPlan {
  // start_ns < end_ns.
  std::optional<TimeWindow> time_range;
  const Filter::Vector* vector = nullptr;
  std::vector<const Filter::Where*> where_clauses;
};

// How far check_filter_plan opens the filter.
enum class PlanDepth : uint8_t {
  // The children of a top-level And, else the filter itself; a nested And
  // contributes nothing.
  TopLevel,
  // As TopLevel, and an And among the clauses is replaced by its own
  // clauses, at any depth, in place and in order.
  ThroughAnd,
};

// Opens the filter as `depth` says. Or, Not and Empty clauses (and, at
// TopLevel, And clauses) contribute nothing and are not looked into.
// Refuses, at the first offending clause in order, a second Vector or
// TimeRange clause, an empty or reversed window and any sampling clause.
// Reads no storage.
Result<FilterPlan, DatasetError> check_filter_plan(const Filter& filter, PlanDepth depth = PlanDepth::TopLevel);

}  // namespace kelvora::iter
