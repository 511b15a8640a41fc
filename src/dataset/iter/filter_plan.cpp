/*
 * Sorts a filter's clauses into the slots of a FilterPlan by popping them off a stack and acting
 * on each one's kind. An error returns at once, so a plan comes back only after every popped
 * clause was accepted.
 */
#include "dataset/iter/filter_plan.h"

#include <vector>

#include "dataset/text_cat.h"

namespace kelvora::iter {

Result<FilterPlan, DatasetError> check_filter_plan(const Filter& filter, PlanDepth depth) {
  // The clauses still to read, next one last; an explicit stack keeps deep
  // nesting off the call stack.
  std::vector<const Filter*> pending;
  // Pushing back to front makes the first child the next one popped: children A, B, C are stacked
  // C, B, A and read A, B, C.
  auto push_reversed = [&](const std::vector<Filter>& children) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(&*it);
  };
  if (const auto* all = filter.get<Filter::And>()) {
    push_reversed(all->children);
  } else {
    pending.push_back(&filter);
  }
  FilterPlan plan;
  while (!pending.empty()) {
    const Filter& clause = *pending.back();
    pending.pop_back();
    switch (clause.kind()) {
      case Filter::Kind::Vector:
        if (plan.vector != nullptr) {
          return std::unexpected(DatasetError::not_yet_implemented(
              "Phase 2.2", "multiple Vector clauses in one Filter — planner picks one path today"));
        }
        plan.vector = clause.get<Filter::Vector>();
        break;
      case Filter::Kind::TimeRange: {
        if (plan.time_range) {
          return std::unexpected(DatasetError::config("multiple TimeRange clauses in one Filter"));
        }
        const auto& range = *clause.get<Filter::TimeRange>();
        // Equal bounds are refused too: start 5 with end 5 fails, start 5 with end 6 passes.
        if (range.end_ns <= range.start_ns) {
          return std::unexpected(DatasetError::config(
              text::cat("TimeRange end_ns (", range.end_ns, ") must be > start_ns (", range.start_ns, ")")));
        }
        plan.time_range = TimeWindow{range.start_ns, range.end_ns};
        break;
      }
      case Filter::Kind::RandomSample:
      case Filter::Kind::StratifiedSample:
        return std::unexpected(DatasetError::not_yet_implemented("Phase 4", "random / stratified sampling"));
      case Filter::Kind::Where: plan.where_clauses.push_back(clause.get<Filter::Where>()); break;
      case Filter::Kind::And:
        // The children land on top of the stack, where the And was, so And(A, And(B, C), D) is
        // read A, B, C, D.
        if (depth == PlanDepth::ThroughAnd) push_reversed(clause.get<Filter::And>()->children);
        break;
      case Filter::Kind::Empty:
      case Filter::Kind::Or:
      case Filter::Kind::Not: break;
    }
  }
  return plan;
}

}  // namespace kelvora::iter
