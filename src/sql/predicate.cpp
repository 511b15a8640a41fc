/*
 * Resolves a bound WHERE tree against the dataset and applies it to rows. resolve_predicate() runs
 * scalar queries and yields a tree in which comparisons of scalar fields have become anchor sets.
 * From that tree candidate_set() derives the anchors worth visiting, and evaluate() gives the
 * final verdict on each row. column_conditions() works on the bound tree instead, since the
 * resolved one no longer holds the comparisons. Before evaluate() runs, the columns named by
 * null_tested_names() have to be in the row's ColumnMap, because an absent column counts as NULL.
 */
#include "sql/predicate.h"

#include <algorithm>
#include <compare>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/view.h"
#include "dataset/iter/point_reads.h"
#include "sql/plan.h"
#include "sql/session.h"
#include "sql/transport.h"

namespace kelvora::execute {
namespace {

ScalarOp scalar_op(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return ScalarOp::Eq;
    case CompareOp::Ne: return ScalarOp::Ne;
    case CompareOp::Lt: return ScalarOp::Lt;
    case CompareOp::Le: return ScalarOp::Le;
    case CompareOp::Gt: return ScalarOp::Gt;
    case CompareOp::Ge: return ScalarOp::Ge;
  }
  return ScalarOp::Eq;
}

// Whether an ordering agrees with `op`; unordered agrees with nothing.
bool agrees(CompareOp op, std::partial_ordering c) {
  // Needed for Ne above all: an unordered result compares as != 0, so without this line a row with
  // no score would pass `_score <> 0.5`.
  if (c == std::partial_ordering::unordered) return false;
  switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::Ne: return c != 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::Le: return c <= 0;
    case CompareOp::Gt: return c > 0;
    case CompareOp::Ge: return c >= 0;
  }
  return false;
}

// Same-kind values: text bytewise, numbers numerically; any other pair is
// unordered.
std::partial_ordering compare(const SqlValue& a, const SqlValue& b) {
  // There is no conversion between number kinds: a UInt anchor against a Float literal is
  // unordered, and so fails every operator.
  if (a.tag() != b.tag()) return std::partial_ordering::unordered;
  switch (a.tag()) {
    case SqlValue::Tag::String: return a.as_string().compare(b.as_string()) <=> 0;
    case SqlValue::Tag::Float: return a.as_float() <=> b.as_float();
    case SqlValue::Tag::UInt: return a.as_uint() <=> b.as_uint();
    // Null against Null lands here too, so a comparison with NULL is not met even by NULL.
    default: return std::partial_ordering::unordered;
  }
}

// The message spells the number out while the checks use kMaxPredicateDepth, so the two have to be
// changed together.
SqlError too_deep() { return SqlError::binding("predicate depth exceeds 64"); }

// Comparisons of one field that a single index read can answer together:
// every one bounds the field's values from one side or pins them.
bool is_range_op(CompareOp op) { return op != CompareOp::Ne; }

bool is_range_compare(const BoundPredicate& node) {
  return node.kind == BoundPredicate::Kind::ScalarCompare && is_range_op(node.op);
}

// A node of an And chain with the depth it sits at.
struct Conjunct {
  const BoundPredicate* node;
  size_t depth;
};

// The nodes joined by the And chain at `root` (itself an And), left to right.
std::vector<Conjunct> conjuncts_of(const BoundPredicate& root, size_t depth) {
  // Uses its own stack instead of recursion because the depth of the chain has not been checked
  // yet. For (a AND b) AND c with the root at depth 0, the result is a at 2, b at 2, c at 1.
  std::vector<Conjunct> out;
  std::vector<Conjunct> stack{{&root, depth}};
  while (!stack.empty()) {
    const Conjunct c = stack.back();
    stack.pop_back();
    if (c.node->kind != BoundPredicate::Kind::And) {
      out.push_back(c);
      continue;
    }
    // The right side is pushed first so that the left side is popped first, which keeps the nodes
    // in written order.
    stack.push_back({c.node->right.get(), c.depth + 1});
    stack.push_back({c.node->left.get(), c.depth + 1});
  }
  return out;
}

Result<ResolvedPredicate, SqlError> resolve_at(const QueryPlan& plan, const BoundPredicate& node, size_t depth);

// The live anchors whose value of `field` meets every one of `conditions`,
// as an AnchorSet.
Result<ResolvedPredicate, SqlError> anchor_set(const QueryPlan& plan, const std::string& field,
                                               std::span<const ScalarCondition> conditions) {
  auto anchors = iter::query_scalar(*plan.session->dataset, field, conditions);
  // A stop seen after the query stands in for its outcome.
  KV_TRY(check_limits(plan));
  if (!anchors) return std::unexpected(SqlError::dataset(std::move(anchors.error())));
  // Checked before the anchors are copied into a bitmap, so an oversized result fails without that
  // work.
  KV_TRY(check_candidates(plan, anchors->size()));
  ResolvedPredicate out;
  out.kind = ResolvedPredicate::Kind::AnchorSet;
  out.anchors.addMany(anchors->size(), anchors->data());
  return out;
}

// An And chain holding two or more range comparisons of one field: each
// such field's comparisons are answered by one index read over the values
// they all admit (the rows a field's values pass together are those that
// pass each), at the place of the field's first comparison; every other
// node is resolved as it stands. The parts are joined left to right.
Result<std::optional<ResolvedPredicate>, SqlError> resolve_joined_ranges(const QueryPlan& plan,
                                                                         const BoundPredicate& node, size_t depth) {
  const std::vector<Conjunct> parts = conjuncts_of(node, depth);
  std::map<std::string_view, std::vector<ScalarCondition>> ranges;
  for (const Conjunct& c : parts) {
    if (is_range_compare(*c.node)) ranges[c.node->name].push_back({scalar_op(c.node->op), *c.node->scalar});
  }
  // A field with a single comparison gains nothing from joining and is left to resolve_at(). When
  // no field remains, the empty optional tells resolve_at() to treat the And as an ordinary node.
  std::erase_if(ranges, [](const auto& field) { return field.second.size() < 2; });
  if (ranges.empty()) return std::nullopt;

  std::set<std::string_view> answered;
  std::optional<ResolvedPredicate> joined;
  for (const Conjunct& c : parts) {
    KV_TRY(check_limits(plan));
    // Joined comparisons never pass through resolve_at(), so their depth is checked here. The
    // check stands before the skip below, so a comparison that is already answered is still
    // refused when it sits too deep.
    if (c.depth > sql::bind::kMaxPredicateDepth) return std::unexpected(too_deep());
    std::optional<ResolvedPredicate> part;
    if (const auto field = is_range_compare(*c.node) ? ranges.find(c.node->name) : ranges.end();
        field != ranges.end()) {
      // Answered at its first comparison; the rest are in that answer.
      if (!answered.insert(field->first).second) continue;
      // For `a > 3 AND b = 1 AND a < 9`, the first part reads a with both conditions, {Gt 3, Lt
      // 9}; b is resolved next, and the last part is skipped. The result is And(set of a, set of
      // b).
      part = KV_TRY(anchor_set(plan, c.node->name, field->second));
    } else {
      part = KV_TRY(resolve_at(plan, *c.node, c.depth));
    }
    // The first part stands alone and each later one wraps what came before: p, q, r become
    // And(And(p, q), r). Since ranges is not empty here, at least one part is resolved and the
    // returned optional holds a value.
    if (!joined) {
      joined = std::move(part);
      continue;
    }
    ResolvedPredicate both;
    both.kind = ResolvedPredicate::Kind::And;
    both.left = std::make_unique<ResolvedPredicate>(std::move(*joined));
    both.right = std::make_unique<ResolvedPredicate>(std::move(*part));
    joined = std::move(both);
  }
  return joined;
}

Result<ResolvedPredicate, SqlError> resolve_at(const QueryPlan& plan, const BoundPredicate& node, size_t depth) {
  KV_TRY(check_limits(plan));
  if (depth > sql::bind::kMaxPredicateDepth) return std::unexpected(too_deep());
  if (node.kind == BoundPredicate::Kind::And) {
    // Tried before the plain And case below, which would read the index once for each comparison.
    if (auto joined = KV_TRY(resolve_joined_ranges(plan, node, depth))) return std::move(*joined);
  }
  ResolvedPredicate out;
  switch (node.kind) {
    // The anchors stay empty, so evaluate() rejects every row and candidate_set() gives an empty
    // set, which is different from giving none.
    case BoundPredicate::Kind::False: out.kind = ResolvedPredicate::Kind::AnchorSet; return out;
    case BoundPredicate::Kind::PseudoCompare:
      out.kind = ResolvedPredicate::Kind::PseudoCompare;
      out.name = node.name;
      out.op = node.op;
      out.literal = node.pseudo;
      return out;
    case BoundPredicate::Kind::NullTest:
      out.kind = ResolvedPredicate::Kind::NullTest;
      out.name = node.name;
      out.is_null = node.is_null;
      return out;
    case BoundPredicate::Kind::And:
    case BoundPredicate::Kind::Or:
      out.kind = node.kind == BoundPredicate::Kind::And ? ResolvedPredicate::Kind::And : ResolvedPredicate::Kind::Or;
      // The left side is resolved completely first; if it fails, the right side is not queried.
      out.left = std::make_unique<ResolvedPredicate>(KV_TRY(resolve_at(plan, *node.left, depth + 1)));
      out.right = std::make_unique<ResolvedPredicate>(KV_TRY(resolve_at(plan, *node.right, depth + 1)));
      return out;
    case BoundPredicate::Kind::ScalarCompare: break;
  }
  // A ScalarCompare must carry its scalar, as value() throws without one. The span points at this
  // local, which outlives the call.
  const ScalarCondition condition{scalar_op(node.op), node.scalar.value()};
  return anchor_set(plan, node.name, std::span(&condition, 1));
}

// The result is an upper bound, not the answer: rows in it may still fail evaluate(). No value
// means that the tree sets no bound, whereas an empty set means that no row can pass.
std::optional<CandidateSet> candidate_set_at(const ResolvedPredicate& p) {
  switch (p.kind) {
    case ResolvedPredicate::Kind::AnchorSet: return p.anchors;
    case ResolvedPredicate::Kind::PseudoCompare:
    case ResolvedPredicate::Kind::NullTest: return std::nullopt;
    case ResolvedPredicate::Kind::And: {
      std::optional<CandidateSet> left = candidate_set_at(*p.left);
      std::optional<CandidateSet> right = candidate_set_at(*p.right);
      if (left && right) {
        *left &= *right;
        return left;
      }
      // One bounded side is enough for an And: {1, 2, 3} joined with a null test still gives {1,
      // 2, 3}, and evaluate() applies the null test later.
      return left ? std::move(left) : std::move(right);
    }
    case ResolvedPredicate::Kind::Or: {
      std::optional<CandidateSet> left = candidate_set_at(*p.left);
      // An Or with an unbounded side is itself unbounded: `{1, 2, 3} OR x IS NULL` may accept
      // anchor 9, so returning the set alone would lose rows.
      if (!left) return std::nullopt;
      std::optional<CandidateSet> right = candidate_set_at(*p.right);
      if (!right) return std::nullopt;
      *left |= *right;
      return left;
    }
  }
  return std::nullopt;
}

// Does not descend into Or, because a row may pass through the other side. `a > 3 AND (b = 1 OR a
// < 9)` yields only Gt 3 for a.
void collect_conditions(const BoundPredicate& p, ColumnConditions& out) {
  std::vector<const BoundPredicate*> stack{&p};
  while (!stack.empty()) {
    // The reference is to the tree node, not to the stack slot, so it stays valid after the pop.
    const BoundPredicate& node = *stack.back();
    stack.pop_back();
    if (node.kind == BoundPredicate::Kind::And) {
      stack.push_back(node.right.get());
      stack.push_back(node.left.get());
    } else if (is_range_compare(node)) {
      out[node.name].push_back({scalar_op(node.op), *node.scalar});
    }
  }
}

void collect_null_tested(const ResolvedPredicate& p, std::set<std::string>& names) {
  switch (p.kind) {
    case ResolvedPredicate::Kind::NullTest:
      // Pseudo-columns are left out because evaluate() answers them without looking in the
      // ColumnMap.
      if (!sql::bind::is_pseudo_name(p.name)) names.insert(p.name);
      return;
    case ResolvedPredicate::Kind::And:
    case ResolvedPredicate::Kind::Or:
      collect_null_tested(*p.left, names);
      collect_null_tested(*p.right, names);
      return;
    default: return;
  }
}

}  // namespace

Result<void, SqlError> check_limits(const QueryPlan& plan) {
  KV_TRY(plan.limits.check());
  return sql::check_deadline(*plan.session->transport);
}

Result<void, SqlError> check_candidates(const QueryPlan& plan, uint64_t count) {
  KV_TRY(check_limits(plan));
  // The limit itself is allowed: with the default, 100000 candidates pass and 100001 fail.
  if (count > plan.limits.max_candidates) return std::unexpected(SqlError::resource_limit("candidate count exceeded"));
  return {};
}

// Trees reaching here were built by resolve_predicate, whose depth bound
// also bounds the recursion of the walks below.
Result<ResolvedPredicate, SqlError> resolve_predicate(const QueryPlan& plan, const BoundPredicate& node) {
  return resolve_at(plan, node, 0);
}

std::optional<CandidateSet> candidate_set(const ResolvedPredicate& predicate) { return candidate_set_at(predicate); }

SqlValue pseudo_value(std::string_view name, const ExecRow& row) {
  if (name == "_anchor") return SqlValue::uint(row.anchor);
  if (name == "_timeline") return SqlValue::string(std::string(row.timeline));
  // Any name other than the two above is taken as the score. Widening is exact, so a float score
  // of 0.1 becomes about 0.10000000149 and does not equal the double 0.1.
  if (row.score) return SqlValue::float_(static_cast<double>(*row.score));
  return SqlValue::null();
}

bool evaluate(const ResolvedPredicate& p, const ExecRow& row) {
  switch (p.kind) {
    case ResolvedPredicate::Kind::AnchorSet: return p.anchors.contains(row.anchor);
    case ResolvedPredicate::Kind::PseudoCompare: return agrees(p.op, compare(pseudo_value(p.name, row), p.literal));
    case ResolvedPredicate::Kind::NullTest: {
      // Stays true for _anchor and _timeline, which every row has.
      bool has_value = true;
      if (p.name == "_score") {
        has_value = row.score.has_value();
      } else if (!sql::bind::is_pseudo_name(p.name)) {
        // Only a null test on a scalar field dereferences columns, so the pointer may stay null
        // for trees without one.
        const auto column = row.columns->find(p.name);
        has_value = column != row.columns->end() && column->second.contains(row.anchor);
      }
      // With a value present, IS NULL gives true != true, so the row fails, and IS NOT NULL gives
      // true != false, so it passes.
      return has_value != p.is_null;
    }
    case ResolvedPredicate::Kind::And: return evaluate(*p.left, row) && evaluate(*p.right, row);
    case ResolvedPredicate::Kind::Or: return evaluate(*p.left, row) || evaluate(*p.right, row);
  }
  return false;
}

ColumnConditions column_conditions(const BoundPredicate& predicate) {
  ColumnConditions out;
  collect_conditions(predicate, out);
  return out;
}

std::set<std::string> null_tested_names(const ResolvedPredicate& predicate) {
  std::set<std::string> names;
  collect_null_tested(predicate, names);
  return names;
}

}  // namespace kelvora::execute
