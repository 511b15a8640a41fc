// Running one compiled plan against the session's pinned snapshot: candidates
// from the plan's source, the WHERE clause as set algebra and residual
// filter, order and limits, then the projected columns cut into batches.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "sql/bind.h"
#include "sql/error.h"
#include "sql/plan.h"
#include "sql/predicate.h"
#include "sql/value.h"

namespace kelvora {

struct ResultBatch {
  // One list of `len` values per result column, in column order.
  std::vector<std::vector<SqlValue>> columns;
  uint64_t len = 0;
};

// The outcome of one execution.
struct QueryResult {
  std::vector<ResultColumn> columns;
  // At most batch_size rows each; none when no row qualifies.
  std::vector<ResultBatch> batches;
  PlanDescription plan;
  // What the snapshot transport charged during the run.
  uint64_t requests = 0;
  uint64_t bytes = 0;
  // Finding, filtering, ordering and limiting the rows.
  uint64_t selection_us = 0;
  // Building the batches.
  uint64_t materialization_us = 0;
  // From the start of the run to the end of the batches.
  uint64_t total_us = 0;
};

// One candidate row; a score for rows of a search.
struct ExecCandidate {
  uint64_t anchor = 0;
  std::optional<float> score;
  friend bool operator==(const ExecCandidate&, const ExecCandidate&) = default;
};

namespace execute {

// Reads each scalar field of `names` that `columns` lacks, at `anchors`
// only, each read bounded by max_candidates rows and checked before and
// after. A field with `conditions` (which every kept row's value meets)
// reads only the index entries of values meeting them.
Result<void, SqlError> load_columns(const QueryPlan& plan, const std::set<std::string>& names,
                                    const std::set<uint64_t>& anchors, ColumnMap& columns,
                                    const ColumnConditions& conditions = {});

// Runs `plan` under the session lock: the budgets reset, nothing read for
// EXPLAIN or LIMIT 0. The first failure ends the run.
Result<QueryResult, SqlError> run_plan(const QueryPlan& plan);

// run_plan, refused at once when the plan's limits are cancelled or past
// their deadline. A run that meets its deadline stops at its next check;
// its storage requests are refused from that moment on.
Result<QueryResult, SqlError> execute(const QueryPlan& plan);

}  // namespace execute
}  // namespace kelvora
