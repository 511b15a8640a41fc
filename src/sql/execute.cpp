/*
 * Runs a QueryPlan under its session's lock and returns the rows in columnar batches. Candidates
 * come from a vector or text search or, for FROM dataset, from the WHERE tree's sets or scalar
 * columns; the WHERE then filters them, LIMIT cuts the list, and projected columns are read for
 * the rows left. A ColumnMap passed through these steps keeps loaded columns for later ones.
 * Limits are checked around reads and before each batch, so a stop ends the run with an error
 * rather than partial rows.
 */
#include "sql/execute.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/scalar_read.h"
#include "dataset/schema.h"
#include "dataset/text/query.h"
#include "dataset/view.h"
#include "sql/interval.h"
#include "sql/session.h"
#include "sql/transport.h"

namespace kelvora::execute {
namespace {

// Projected and null-tested columns read at the same time, at most.
constexpr size_t kMaxColumnReadsInFlight = 8;

// Anchors the WHERE tree admits in several runs are read as a set of
// anchors when the runs hold at most this many in all.
constexpr uint64_t kMaxListedAnchors = 65536;

// Where the rows of FROM dataset can lie: inside `window`, and among
// `anchors` when set.
struct AnchorScope {
  // Half-open: `upper` itself is outside, as the loops over runs below show.
  sql::AnchorInterval window;
  std::optional<std::set<uint64_t>> anchors;

  bool contains(uint64_t anchor) const { return window.contains(anchor) && (!anchors || anchors->contains(anchor)); }
};

// The scope of the rows `predicate` can accept inside `interval`: the
// hull of the runs of anchors it admits, and those anchors themselves when
// they are several runs of few anchors (an IN list written with OR).
AnchorScope scope_of(const BoundPredicate& predicate, const sql::AnchorInterval& interval) {
  AnchorScope scope{interval, std::nullopt};
  const std::vector<sql::AnchorInterval> runs = sql::anchor_ranges(predicate);
  // No run means the predicate admits no anchor, so the window is made empty.
  if (runs.empty()) {
    scope.window = sql::AnchorInterval{0, 0};
    return scope;
  }
  // Taking the first lower and last upper bound relies on the runs being in ascending order.
  // Within a wide interval, runs [3,4) and [900,901) give the window [3,901) and, further down,
  // the anchors {3, 900}.
  scope.window.lower = std::max(scope.window.lower, runs.front().lower);
  scope.window.upper = std::min(scope.window.upper, runs.back().upper);
  uint64_t listed = 0;
  for (const sql::AnchorInterval& run : runs) {
    // Comparing with the room left, rather than adding first, keeps a huge run from overflowing
    // the sum. After a run of 40000 anchors 25536 remain, so a second run of 30000 returns the
    // window alone.
    if (run.upper - run.lower > kMaxListedAnchors - listed) return scope;
    listed += run.upper - run.lower;
  }
  // A single run is already described by the window, so listing its anchors would add nothing.
  if (runs.size() < 2) return scope;
  scope.anchors.emplace();
  for (const sql::AnchorInterval& run : runs) {
    for (uint64_t a = run.lower; a < run.upper; ++a) {
      // The runs ignore the caller's interval, so anchors outside the narrowed window are dropped.
      // The end() hint makes ascending inserts cheap.
      if (scope.window.contains(a)) scope.anchors->insert(scope.anchors->end(), a);
    }
  }
  return scope;
}

// Column `field` of the session's Dataset inside `window`, at `allowed`
// anchors when given; a stop seen after the read stands in for its outcome.
Result<scalar_read::Column, SqlError> read_checked(const QueryPlan& plan, const std::string& field,
                                                   const sql::AnchorInterval& window,
                                                   const std::set<uint64_t>* allowed) {
  KV_TRY(check_limits(plan));
  auto column = scalar_read::read_column(*plan.session->dataset, field, window.lower, window.upper, allowed,
                                         plan.limits.max_candidates);
  // Checked before the read's own error is looked at, so a stop is reported as such and not as a
  // dataset failure.
  KV_TRY(check_limits(plan));
  if (!column) return std::unexpected(SqlError::dataset(std::move(column.error())));
  return std::move(*column);
}

Result<scalar_read::Column, SqlError> read_in_scope(const QueryPlan& plan, const std::string& field,
                                                    const AnchorScope& scope) {
  // A null set means the window is the sole restriction.
  return read_checked(plan, field, scope.window, scope.anchors ? &*scope.anchors : nullptr);
}

void add_anchors(CandidateSet& set, const scalar_read::Column& column) {
  for (const auto& [anchor, value] : column) set.add(anchor);
}

// The candidates of FROM dataset, ascending: the WHERE tree's sets, else
// the anchors of a mandatory IS NOT NULL field, else every scalar field's.
Result<std::vector<ExecCandidate>, SqlError> dataset_candidates(const QueryPlan& plan,
                                                                const ResolvedPredicate* resolved,
                                                                const AnchorScope& scope, ColumnMap& columns) {
  std::optional<CandidateSet> set;
  if (resolved != nullptr) set = candidate_set(*resolved);
  std::optional<std::string> not_null;
  // A mandatory IS NOT NULL has to hold for each matching row, so the anchors with a value in that
  // field include every possible match and one column read replaces the full scan.
  if (!set && plan.predicate) not_null = sql::bind::mandatory_not_null_field(*plan.predicate);
  if (!set && not_null) {
    scalar_read::Column column = KV_TRY(read_in_scope(plan, *not_null, scope));
    set.emplace();
    add_anchors(*set, column);
    KV_TRY(check_candidates(plan, set->cardinality()));
    // Kept because load_columns skips names already in the map.
    columns.insert_or_assign(*not_null, std::move(column));
  } else if (!set) {
    set.emplace();
    for (const SchemaField& field : plan.view->schema.fields()) {
      // Non-scalar fields are skipped, so in this scan an anchor without any scalar value yields
      // no row.
      if (field.kind.get<FieldKind::Scalar>() == nullptr) continue;
      scalar_read::Column column = KV_TRY(read_in_scope(plan, field.name, scope));
      add_anchors(*set, column);
      // Checked after each field, so a scan whose union has grown too large stops before reading
      // the next column.
      KV_TRY(check_candidates(plan, set->cardinality()));
      // Other columns are dropped once their anchors are counted; a field that is null-tested but
      // not projected is read again by load_columns.
      if (std::ranges::find(plan.projected_fields, field.name) != plan.projected_fields.end()) {
        columns.insert_or_assign(field.name, std::move(column));
      }
    }
  }
  // The first check for a set that came from candidate_set, which skips both branches above.
  KV_TRY(check_candidates(plan, set->cardinality()));
  std::vector<ExecCandidate> out;
  for (auto it = set->begin(); it != set->end(); ++it) {
    // Such a set may hold anchors outside the scope, so they are filtered out here.
    if (scope.contains(*it)) out.push_back(ExecCandidate{*it, std::nullopt});
  }
  return out;
}

// The ranked hits of a search source as they come.
template <class Hits>
Result<std::vector<ExecCandidate>, SqlError> ranked(const QueryPlan& plan, Result<Hits, DatasetError> hits) {
  KV_TRY(check_limits(plan));
  if (!hits) return std::unexpected(SqlError::dataset(std::move(hits.error())));
  std::vector<ExecCandidate> out;
  out.reserve(hits->size());
  for (const auto& hit : *hits) out.push_back(ExecCandidate{hit.anchor, hit.score});
  return out;
}

Result<std::vector<ExecCandidate>, SqlError> search_candidates(const QueryPlan& plan) {
  const Dataset& dataset = *plan.session->dataset;
  if (const auto* v = std::get_if<QuerySource::VectorSearch>(&plan.source.v)) {
    iter::VectorQuery query;
    query.query = v->vector;
    query.top_k = v->k;
    query.nprobe = v->nprobe;
    query.rerank_pool_size = plan.limits.rerank_pool_size;
    query.rerank_mode = plan.limits.rerank_mode;
    query.spec_id = plan.limits.query_spec_id;
    return ranked(plan, iter::query_vector(dataset, v->field, query));
  }
  // std::get throws for any other source; run_plan calls this only when the source is not Dataset.
  const auto& t = std::get<QuerySource::TextSearch>(plan.source.v);
  return ranked(plan, text::query_text(dataset, t.field, t.query, t.k));
}

// Orders floats by their IEEE total order (-0.0 before +0.0).
int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  // For a negative float the shifted sign becomes a mask that flips the low 31 bits, so larger
  // magnitudes get smaller keys. +0.0 has key 0; -0.0 has bits 0x80000000, which become
  // 0xFFFFFFFF, that is -1.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Best score first, ascending anchors among equal scores; refuses NaN and
// infinite scores.
Result<void, SqlError> order_by_score(std::vector<ExecCandidate>& list) {
  // Each score must be set, which holds for the candidates `ranked` builds.
  for (const ExecCandidate& c : list) {
    if (!std::isfinite(*c.score)) return std::unexpected(SqlError::read("nonfinite search score"));
  }
  std::ranges::stable_sort(list, [](const ExecCandidate& a, const ExecCandidate& b) {
    const int32_t ka = total_order_key(*a.score);
    const int32_t kb = total_order_key(*b.score);
    if (ka != kb) return ka > kb;
    return a.anchor < b.anchor;
  });
  return {};
}

SqlValue cell_of(const ScalarValue& v) {
  return std::visit(
      []<class T>(const T& x) -> SqlValue {
        if constexpr (std::is_same_v<T, ScalarValue::Float>) {
          return SqlValue::float_(x.value);
        } else if constexpr (std::is_same_v<T, ScalarValue::Bool>) {
          return SqlValue::bool_(x.value);
        } else if constexpr (std::is_same_v<T, ScalarValue::String> || std::is_same_v<T, ScalarValue::Categorical>) {
          return SqlValue::string(x.value);
        } else {
          // The remaining alternatives all become integer cells.
          return SqlValue::int_(x.value);
        }
      },
      v.variant());
}

std::set<uint64_t> anchors_of(const std::vector<ExecCandidate>& list) {
  std::set<uint64_t> out;
  for (const ExecCandidate& c : list) out.insert(c.anchor);
  return out;
}

// The batches of `list`: the projected values of each row, batch_size rows
// at a time, checked before each batch.
Result<std::vector<ResultBatch>, SqlError> build_batches(const QueryPlan& plan, const std::vector<ExecCandidate>& list,
                                                         const std::string& timeline, const ColumnMap& columns) {
  std::vector<ResultBatch> batches;
  // Capping at the list size keeps start + batch_size small. For 2500 rows and a batch_size of
  // 1000 the batches hold 1000, 1000 and 500 rows; an empty list gives none.
  const size_t batch_size = static_cast<size_t>(std::min<uint64_t>(plan.limits.batch_size, list.size()));
  for (size_t start = 0; start < list.size(); start += batch_size) {
    KV_TRY(check_limits(plan));
    const size_t end = std::min(list.size(), start + batch_size);
    ResultBatch batch;
    batch.len = end - start;
    for (const std::string& name : plan.projected_fields) {
      std::vector<SqlValue>& cells = batch.columns.emplace_back();
      cells.reserve(end - start);
      const auto column = columns.find(name);
      for (size_t i = start; i < end; ++i) {
        const ExecCandidate& c = list[i];
        if (sql::bind::is_pseudo_name(name)) {
          cells.push_back(pseudo_value(name, ExecRow{c.anchor, c.score, timeline, &columns}));
          continue;
        }
        const scalar_read::Column* values = column == columns.end() ? nullptr : &column->second;
        const auto value = values != nullptr ? values->find(c.anchor) : scalar_read::Column::const_iterator();
        // A column that was not loaded, or has no entry for the anchor, gives null. The
        // null-pointer test comes first, so the default iterator is never compared.
        cells.push_back(values == nullptr || value == values->end() ? SqlValue::null() : cell_of(value->second));
      }
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

Result<void, SqlError> load_columns(const QueryPlan& plan, const std::set<std::string>& names,
                                    const std::set<uint64_t>& anchors, ColumnMap& columns,
                                    const ColumnConditions& conditions) {
  // The pointers refer into `names`, and following its sorted order is what makes the first
  // failure the first by name.
  std::vector<const std::string*> missing;
  for (const std::string& name : names) {
    if (!columns.contains(name)) missing.push_back(&name);
  }
  // The reads are independent and overlap; a failure is that of the first
  // failing column by name, as one read after another would give.
  std::vector<scalar_read::Column> read = KV_TRY(try_map_concurrent(
      missing, kMaxColumnReadsInFlight, [&](const std::string* name) -> Result<scalar_read::Column, SqlError> {
        const auto known = conditions.find(*name);
        if (known == conditions.end()) return read_checked(plan, *name, sql::AnchorInterval{}, &anchors);
        // The rows kept hold values meeting the conditions: only the index
        // entries of such values are read.
        KV_TRY(check_limits(plan));
        auto column = scalar_read::read_column(*plan.session->dataset, *name, known->second, &anchors,
                                               plan.limits.max_candidates);
        KV_TRY(check_limits(plan));
        if (!column) return std::unexpected(SqlError::dataset(std::move(column.error())));
        return std::move(*column);
      }));
  // Reached only when all reads succeeded, so a failure leaves `columns` as it was. Result i
  // belongs to missing name i.
  for (size_t i = 0; i < missing.size(); ++i) columns.emplace(*missing[i], std::move(read[i]));
  return {};
}

Result<QueryResult, SqlError> run_plan(const QueryPlan& plan) {
  const SqlSessionCore& session = *plan.session;
  // Held until return: the transport's budget and usage are shared by the session, and a second
  // run in between would mix its counts with this one's.
  std::lock_guard session_lock(session.lock);
  KV_TRY(plan.limits.check());
  session.transport->reset_budget(plan.limits);

  QueryResult result;
  result.columns = plan.columns;
  result.plan = plan.description;
  // Returns the columns and the plan description without any batch.
  if (plan.explain || plan.limit == uint64_t{0}) {
    const SqlSnapshotTransport::Usage usage = session.transport->usage();
    result.requests = usage.requests;
    result.bytes = usage.returned_bytes;
    return result;
  }
  // Taken after the lock is acquired, so waiting for another query is not part of the timings.
  const SqlClock::time_point start = SqlClock::now();

  std::optional<ResolvedPredicate> resolved;
  sql::AnchorInterval interval;
  AnchorScope scope;
  ColumnConditions conditions;
  if (plan.predicate) {
    resolved = KV_TRY(resolve_predicate(plan, *plan.predicate));
    sql::anchor_bounds(*plan.predicate, interval);
    scope = scope_of(*plan.predicate, interval);
    conditions = column_conditions(*plan.predicate);
  }

  ColumnMap columns;
  const bool search = !std::holds_alternative<QuerySource::Dataset>(plan.source.v);
  // A search does not receive the WHERE, which is applied to its hits afterwards, so k = 10 with a
  // filter can return fewer than 10 rows.
  auto found =
      search ? search_candidates(plan) : dataset_candidates(plan, resolved ? &*resolved : nullptr, scope, columns);
  std::vector<ExecCandidate> list = KV_TRY(std::move(found));
  KV_TRY(check_candidates(plan, list.size()));
  // Sorted before LIMIT so that the cut keeps the best scores.
  if (search) KV_TRY(order_by_score(list));
  const std::string timeline = plan.view->timeline.to_base32();

  if (resolved) {
    // evaluate looks up null-tested columns in `columns`, so they must be loaded before the filter
    // runs.
    KV_TRY(load_columns(plan, null_tested_names(*resolved), anchors_of(list), columns, conditions));
    std::erase_if(list, [&](const ExecCandidate& c) {
      return !evaluate(*resolved, ExecRow{c.anchor, c.score, timeline, &columns});
    });
  }

  if (plan.limit && list.size() >= *plan.limit) list.resize(static_cast<size_t>(*plan.limit));
  // compile keeps LIMIT at or below max_rows, so for its plans this refusal concerns statements
  // without one.
  if (list.size() > plan.limits.max_rows) {
    return std::unexpected(SqlError::resource_limit("output row count exceeded; supply LIMIT"));
  }
  result.selection_us = sql::elapsed_micros(start);
  const SqlClock::time_point materialization_start = SqlClock::now();

  // Pseudo-columns are left out because build_batches computes them from the row; the set also
  // merges a field selected twice.
  std::set<std::string> projected;
  for (const std::string& name : plan.projected_fields) {
    if (!sql::bind::is_pseudo_name(name)) projected.insert(name);
  }
  // Anchors are collected again after the filter and LIMIT, so values are read just for the rows
  // returned.
  KV_TRY(load_columns(plan, projected, anchors_of(list), columns, conditions));
  result.batches = KV_TRY(build_batches(plan, list, timeline, columns));
  // Catches a stop that came during the last batch, which the check before each batch would miss.
  KV_TRY(check_limits(plan));

  result.materialization_us = sql::elapsed_micros(materialization_start);
  result.total_us = sql::elapsed_micros(start);
  const SqlSnapshotTransport::Usage usage = session.transport->usage();
  result.requests = usage.requests;
  result.bytes = usage.returned_bytes;
  return result;
}

Result<QueryResult, SqlError> execute(const QueryPlan& plan) {
  // Checked before run_plan waits for the session lock, so a plan that fails is refused at once;
  // run_plan repeats the check when it holds the lock.
  KV_TRY(plan.limits.check());
  return run_plan(plan);
}

}  // namespace kelvora::execute
