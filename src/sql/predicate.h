// The WHERE tree at run time: every comparison of a scalar field replaced by
// the set of anchors that satisfy it, the rest decided row by row; the set
// algebra that gives candidates, and the checks a run makes between steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring64map.hh>

#include "core/result.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_read.h"
#include "sql/bind.h"
#include "sql/error.h"
#include "sql/value.h"

namespace kelvora {

struct QueryPlan;

// An ordered set of anchors.
using CandidateSet = ::Roaring64Map;

// Scalar field name -> its column, for every column a run has read.
using ColumnMap = std::map<std::string, scalar_read::Column, std::less<>>;

// Scalar field name -> the comparisons every row a WHERE tree accepts meets
// on that field.
using ColumnConditions = std::map<std::string, std::vector<ScalarCondition>, std::less<>>;

struct ResolvedPredicate {
  enum class Kind : uint8_t { AnchorSet = 0, PseudoCompare = 1, NullTest = 2, And = 3, Or = 4 };
  Kind kind = Kind::AnchorSet;
  // AnchorSet.
  CandidateSet anchors;
  // PseudoCompare and NullTest: the field or pseudo-column.
  std::string name;
  // PseudoCompare.
  CompareOp op = CompareOp::Eq;
  SqlValue literal;
  // NullTest: IS NULL (true) or IS NOT NULL (false).
  bool is_null = false;
  // And and Or.
  std::unique_ptr<ResolvedPredicate> left;
  std::unique_ptr<ResolvedPredicate> right;
};

// One candidate row as the evaluation sees it.
struct ExecRow {
  uint64_t anchor = 0;
  // Present for rows of a search.
  std::optional<float> score;
  // The base32 text of the session's Timeline address.
  std::string_view timeline;
  const ColumnMap* columns = nullptr;
};

namespace execute {

// Cancelled, then past the deadline (both ResourceLimit), then whatever the
// session's transport latched.
Result<void, SqlError> check_limits(const QueryPlan& plan);
// check_limits, then ResourceLimit "candidate count exceeded" when `count`
// is above max_candidates.
Result<void, SqlError> check_candidates(const QueryPlan& plan, uint64_t count);

// `node` with each ScalarCompare replaced by the live anchors matching it
// (the dataset's scalar query), checked before every node and after every
// query; children left before right, one at a time. False becomes an empty
// set. A comparison matching more than max_candidates anchors fails. The
// comparisons other than <> of one field joined by one And chain are one
// query of the values they all admit, in the place of the first of them.
Result<ResolvedPredicate, SqlError> resolve_predicate(const QueryPlan& plan, const BoundPredicate& node);

// The comparisons other than <> reachable from the root through And nodes,
// by field: every row the tree accepts has, in each such field, a value
// meeting them.
ColumnConditions column_conditions(const BoundPredicate& predicate);

// The candidates the tree's sets give: an And of its sides' sets (or the one
// side's), an Or only when both sides give one; none for row-decided nodes.
std::optional<CandidateSet> candidate_set(const ResolvedPredicate& predicate);

// The value of pseudo-column `name` for `row`: UInt anchor, String timeline,
// Float score or Null.
SqlValue pseudo_value(std::string_view name, const ExecRow& row);

// Whether `row` passes; And and Or stop at the first side that decides.
bool evaluate(const ResolvedPredicate& predicate, const ExecRow& row);

// The scalar fields the tree's NullTests name, ascending.
std::set<std::string> null_tested_names(const ResolvedPredicate& predicate);

}  // namespace execute
}  // namespace kelvora
