/*
 * Turns one SQL text into a QueryPlan: it checks the budgets, parses, pins the dataset's view,
 * refuses the forms it does not support, and then binds the FROM source, the select list and the
 * WHERE. Some spellings parse to the same tree, so the helpers also look at the statement's
 * tokens. A BindContext carries tokens, parameters and Schema through the binding steps, and its
 * `search` flag has to be set before the select list and WHERE are bound. The first refusal ends
 * compilation.
 */
#include "sql/compile.h"

#include <utility>

#include "dataset/dataset.h"
#include "dataset/schema.h"
#include "dataset/view.h"
#include "sql/adapter.h"
#include "sql/session.h"
#include "sql/tree.h"

namespace kelvora::sql {
namespace {

// The explicit std::string is needed because a string_view does not convert to one implicitly.
SqlError unsupported(std::string_view text) { return SqlError::unsupported(std::string(text)); }

// The refusal text when name, call form and argument count match none of the three sources.
constexpr std::string_view kSourceForms =
    "FROM dataset, vector_search(field,$vector,k,nprobe) or text_search(field,query,k)";

// The first token of the statement's query: after EXPLAIN when there is one.
std::optional<size_t> query_start(const SqlTokens& tokens, bool explain) {
  auto first = tokens.first();
  // compile refuses EXPLAIN options before calling this, so the token right after EXPLAIN begins
  // the query.
  if (explain && first) first = tokens.next(*first);
  return first;
}

// Whether the LIMIT count came from a FETCH FIRST clause: the keyword before
// the count (past its parentheses) is not LIMIT.
bool is_fetch(const SqlTokens& tokens, const PgQuery__Node& count) {
  int32_t location = -1;
  switch (count.node_case) {
    case PG_QUERY__NODE__NODE_A_CONST: location = count.a_const->location; break;
    case PG_QUERY__NODE__NODE_PARAM_REF: location = count.param_ref->location; break;
    case PG_QUERY__NODE__NODE_COLUMN_REF: location = count.column_ref->location; break;
    case PG_QUERY__NODE__NODE_A_EXPR:
      // A prefix operator, as in LIMIT -$1, is positioned at its own token, which starts the
      // count. An infix operator sits between its operands, so the token before it would not be
      // LIMIT; its location stays -1 and the token scan below decides.
      if (count.a_expr->lexpr == nullptr) location = count.a_expr->location;
      break;
    default: break;
  }
  if (location < 0) {
    // A count-less FETCH FIRST ROW ONLY has no position; any other count is
    // judged by whether the text holds a FETCH keyword.
    if (count.node_case == PG_QUERY__NODE__NODE_A_CONST) return true;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens.is(i, PG_QUERY__TOKEN__FETCH)) return true;
    }
    return false;
  }
  auto i = tokens.at(location);
  // With no token at the position the keyword cannot be established, so the count is treated as
  // FETCH and compile refuses the statement.
  if (!i) return true;
  auto before = tokens.prev(*i);
  while (before && tokens.is(*before, PG_QUERY__TOKEN__ASCII_40)) before = tokens.prev(*before);
  // In LIMIT (5) the walk from 5 passes the parenthesis and finds LIMIT, giving false; in FETCH
  // FIRST 5 ROWS ONLY the token before 5 is FIRST, giving true.
  return !before || !tokens.is(*before, PG_QUERY__TOKEN__LIMIT);
}

Result<std::optional<uint64_t>, SqlError> bind_limit(const BindContext& cx, const PgQuery__SelectStmt& s,
                                                     uint64_t max_rows) {
  if (s.limit_offset != nullptr) return std::unexpected(unsupported("only LIMIT integer"));
  // An empty optional means no LIMIT and differs from LIMIT 0, which run_plan answers without
  // reading rows.
  if (s.limit_count == nullptr) return std::optional<uint64_t>();
  const PgQuery__Node& count = *s.limit_count;
  // LIMIT ALL and LIMIT NULL both parse to a null constant, so the token at its position is what
  // identifies ALL.
  if (count.node_case == PG_QUERY__NODE__NODE_A_CONST && count.a_const->isnull) {
    const auto i = cx.tokens.at(count.a_const->location);
    if (i && cx.tokens.is(*i, PG_QUERY__TOKEN__ALL)) return std::unexpected(unsupported("only LIMIT integer"));
  }
  const uint64_t limit = KV_TRY(bind::nonnegative_integer(cx, count));
  // A LIMIT equal to max_rows passes: with max_rows 1000, 1000 is accepted and 1001 refused.
  if (limit > max_rows) return std::unexpected(SqlError::resource_limit("LIMIT exceeds max_rows"));
  return std::optional<uint64_t>(limit);
}

// The FROM item's name (normalised) and, for a table function, its call.
struct FromItem {
  std::string name;
  // Points into the parsed tree, so it must not outlive the SqlTree held by compile. Null marks a
  // plain name such as dataset.
  const PgQuery__FuncCall* call = nullptr;
};

bool has_column_definitions(const PgQuery__Node& function) {
  // The list holds the call first and its column definitions second. The length and null tests
  // come before items[1] is used, so a lone call or an empty second item gives false.
  return function.node_case == PG_QUERY__NODE__NODE_LIST && function.list->n_items > 1 &&
         function.list->items[1] != nullptr && function.list->items[1]->node_case == PG_QUERY__NODE__NODE_LIST &&
         function.list->items[1]->list->n_items > 0;
}

Result<FromItem, SqlError> from_item(const SqlTokens& tokens, const PgQuery__SelectStmt& s) {
  // The count is tested first, so a statement without FROM does not reach from_clause[0]. FROM a,
  // b arrives as two items but a JOIN as a single join node, hence both tests.
  if (s.n_from_clause != 1 || s.from_clause[0]->node_case == PG_QUERY__NODE__NODE_JOIN_EXPR) {
    return std::unexpected(unsupported("one FROM source, no joins"));
  }
  const PgQuery__Node& item = *s.from_clause[0];
  if (item.node_case == PG_QUERY__NODE__NODE_RANGE_TABLE_SAMPLE) return std::unexpected(unsupported("FROM modifiers"));
  if (item.node_case == PG_QUERY__NODE__NODE_RANGE_VAR) {
    const PgQuery__RangeVar& r = *item.range_var;
    // `inh` is false when the name is written as FROM ONLY name.
    if (r.alias != nullptr || !r.inh) return std::unexpected(unsupported("FROM modifiers"));
    if (r.catalogname[0] != '\0' || r.schemaname[0] != '\0') return std::unexpected(unsupported("qualified FROM name"));
    // The name is read from its source token so that quoting counts: DATASET is lowered and
    // matches dataset, while a double-quoted "Dataset" keeps its capital and matches no source.
    return FromItem{KV_TRY(bind::identifier_at(tokens, r.location)), nullptr};
  }
  if (item.node_case != PG_QUERY__NODE__NODE_RANGE_FUNCTION) return std::unexpected(unsupported("FROM form"));
  const PgQuery__RangeFunction& r = *item.range_function;
  if (r.n_functions != 1 || r.functions[0]->node_case != PG_QUERY__NODE__NODE_LIST ||
      r.functions[0]->list->n_items == 0) {
    return std::unexpected(unsupported("FROM modifiers"));
  }
  const PgQuery__Node& function = *r.functions[0]->list->items[0];
  if (function.node_case != PG_QUERY__NODE__NODE_FUNC_CALL) return std::unexpected(unsupported("FROM form"));
  const PgQuery__FuncCall& call = *function.func_call;
  // Ignoring one of these modifiers would run a different query from the one written, so they are
  // refused.
  if (r.lateral || r.ordinality || r.is_rowsfrom || r.alias != nullptr || r.n_coldeflist != 0 ||
      has_column_definitions(*r.functions[0]) || call.n_agg_order != 0 || call.agg_filter != nullptr ||
      call.agg_within_group || call.agg_distinct || call.func_variadic || call.over != nullptr) {
    return std::unexpected(unsupported("FROM modifiers"));
  }
  if (call.n_funcname != 1) return std::unexpected(unsupported("qualified FROM name"));
  std::string name = KV_TRY(bind::identifier_at(tokens, call.location));
  if (call.agg_star) return std::unexpected(unsupported("named or wildcard function argument"));
  // Arguments are bound by position, so a named one could end up in the wrong slot.
  for (size_t i = 0; i < call.n_args; ++i) {
    if (call.args[i]->node_case == PG_QUERY__NODE__NODE_NAMED_ARG_EXPR) {
      return std::unexpected(unsupported("named or wildcard function argument"));
    }
  }
  return FromItem{std::move(name), &call};
}

Result<QuerySource, SqlError> vector_search(const BindContext& cx, const PgQuery__FuncCall& call,
                                            const SqlLimits& limits) {
  // compile has already matched the argument count, so args[0] to args[3] exist.
  std::string field = KV_TRY(bind::string_value(cx, *call.args[0]));
  const SchemaField* declared = cx.schema.field(field);
  const auto* embedding = declared != nullptr ? declared->kind.get<FieldKind::Embedding>() : nullptr;
  if (embedding == nullptr) return std::unexpected(SqlError::binding("vector_search needs an embedding field"));
  SqlValue vector = KV_TRY(bind::literal_or_parameter(cx, *call.args[1]));
  if (vector.tag() != SqlValue::Tag::Vector) {
    return std::unexpected(SqlError::binding("vector_search requires a vector parameter"));
  }
  // A field of dim 4 accepts a vector of exactly 4 elements; 3 or 5 are refused here, before
  // anything is searched.
  if (vector.as_vector().size() != embedding->dim) {
    return std::unexpected(SqlError::binding("vector dimension mismatch"));
  }
  const uint64_t k = KV_TRY(bind::nonnegative_integer(cx, *call.args[2]));
  const uint64_t nprobe = KV_TRY(bind::nonnegative_integer(cx, *call.args[3]));
  // k may equal max_candidates but not exceed it; zero is refused for both k and nprobe.
  if (k == 0 || nprobe == 0 || k > limits.max_candidates) {
    return std::unexpected(SqlError::resource_limit("invalid k/nprobe or k exceeds max_candidates"));
  }
  return QuerySource{QuerySource::VectorSearch{std::move(field), vector.as_vector(), k, nprobe}};
}

Result<QuerySource, SqlError> text_search(const BindContext& cx, const PgQuery__FuncCall& call,
                                          const SqlLimits& limits) {
  std::string field = KV_TRY(bind::string_value(cx, *call.args[0]));
  const ColumnType type = KV_TRY(bind::pseudo_column(cx.schema, field, cx.search));
  const SchemaField* declared = cx.schema.field(field);
  const auto* scalar = declared != nullptr ? declared->kind.get<FieldKind::Scalar>() : nullptr;
  // The bound type alone is not enough: a name the Schema does not declare as a scalar field
  // leaves `scalar` null and is refused, even if its type came back as String.
  if (type.data_type != SqlDataType::String || scalar == nullptr ||
      static_cast<ScalarType::Value>(scalar->value_type) != ScalarType::String) {
    return std::unexpected(SqlError::binding("text_search needs a scalar string field"));
  }
  std::string query = KV_TRY(bind::string_value(cx, *call.args[1]));
  const uint64_t k = KV_TRY(bind::nonnegative_integer(cx, *call.args[2]));
  if (k == 0 || k > limits.max_candidates) return std::unexpected(SqlError::resource_limit("invalid search k"));
  return QuerySource{QuerySource::TextSearch{std::move(field), std::move(query), k}};
}

}  // namespace

Result<QueryPlan, SqlError> compile(const SqlSessionCore& session, std::string_view text, const SqlParams& params,
                                    SqlLimits limits) {
  KV_TRY(limits.check());
  // build_batches advances by batch_size rows, so a zero would keep its loop from ever moving
  // forward.
  if (limits.batch_size == 0 || limits.max_candidates == 0) {
    return std::unexpected(SqlError::binding("batch_size and max_candidates must be positive"));
  }
  // Checked before parse_sql, so an oversized text costs no parsing.
  if (text.size() > limits.max_sql_bytes) return std::unexpected(SqlError::resource_limit("SQL text too large"));
  const SqlTree tree = KV_TRY(parse_sql(text));
  const SqlTokens& tokens = tree.tokens();
  // `schema` and `cx` refer into this view, so it has to stay held during binding. Moving the
  // pointer into the plan at the end hands over that ownership.
  std::shared_ptr<const DatasetView> pinned = session.dataset->view();
  const Schema& schema = pinned->schema;
  BindContext cx{tokens, params, schema, false};

  // An empty text has no statement, and two separated by a semicolon count as two; both are
  // refused.
  if (tree.result().n_stmts != 1 || tree.result().stmts[0]->stmt == nullptr) {
    return std::unexpected(unsupported("exactly one statement required"));
  }
  QueryPlan plan;
  const PgQuery__Node* stmt = tree.result().stmts[0]->stmt;
  if (stmt->node_case == PG_QUERY__NODE__NODE_EXPLAIN_STMT) {
    if (stmt->explain_stmt->n_options != 0) return std::unexpected(unsupported("EXPLAIN options"));
    plan.explain = true;
    stmt = stmt->explain_stmt->query;
  }
  if (stmt == nullptr || stmt->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) {
    return std::unexpected(unsupported("only SELECT and EXPLAIN SELECT"));
  }
  const PgQuery__SelectStmt& s = *stmt->select_stmt;
  if (s.with_clause != nullptr || s.n_sort_clause != 0 || s.n_locking_clause != 0 ||
      s.limit_option == PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES ||
      (s.limit_count != nullptr && is_fetch(tokens, *s.limit_count))) {
    return std::unexpected(unsupported("query clause"));
  }
  plan.limit = KV_TRY(bind_limit(cx, s, limits.max_rows));
  const auto start = query_start(tokens, plan.explain);
  // A parenthesised SELECT and TABLE dataset parse to the same node as a plain SELECT, so only the
  // first token of the query reveals them.
  if (s.op != PG_QUERY__SET_OPERATION__SETOP_NONE || s.n_values_lists != 0 || !start ||
      tokens.is(*start, PG_QUERY__TOKEN__ASCII_40) || tokens.is(*start, PG_QUERY__TOKEN__TABLE)) {
    return std::unexpected(unsupported("set operation or subquery"));
  }
  if (s.n_distinct_clause != 0 || s.into_clause != nullptr || s.n_group_clause != 0 || s.group_distinct ||
      s.having_clause != nullptr || s.n_window_clause != 0) {
    return std::unexpected(unsupported("SELECT clause"));
  }

  const FromItem from = KV_TRY(from_item(tokens, s));
  const size_t argc = from.call != nullptr ? from.call->n_args : 0;
  if (from.name == "dataset" && from.call == nullptr) {
    plan.source = QuerySource{QuerySource::Dataset{}};
  } else if (from.name == "vector_search" && from.call != nullptr && argc == 4) {
    // Set before the source binds because text_search passes the flag to pseudo_column, and the
    // select list and WHERE later see it through the same context.
    cx.search = true;
    plan.source = KV_TRY(vector_search(cx, *from.call, limits));
  } else if (from.name == "text_search" && from.call != nullptr && argc == 3) {
    cx.search = true;
    plan.source = KV_TRY(text_search(cx, *from.call, limits));
  } else {
    return std::unexpected(unsupported(kSourceForms));
  }
  // These controls are handed over only in a vector query, so with another source they would be
  // silently ignored; they are refused instead.
  if (!std::holds_alternative<QuerySource::VectorSearch>(plan.source.v) &&
      (limits.query_spec_id || limits.rerank_pool_size || limits.rerank_mode != RerankMode::Inherit)) {
    return std::unexpected(SqlError::binding("vector controls require vector_search"));
  }

  SelectList selected = KV_TRY(bind::select_list(cx, s.target_list, s.n_target_list));
  plan.columns = std::move(selected.columns);
  plan.projected_fields = std::move(selected.projected_fields);
  if (s.where_clause != nullptr) plan.predicate = KV_TRY(bind::where_predicate(cx, *s.where_clause, false, 0));

  // EXPLAIN and LIMIT 0 read no rows, a search is bounded by its k, and an index-evaluable WHERE
  // needs no scan. A bare SELECT from dataset with LIMIT 10 still needs allow_scan, because the
  // limit is applied after the candidates are collected. An absent LIMIT does not compare equal to
  // zero.
  const bool scan_allowed = plan.explain || cx.search || (plan.predicate && bind::is_index_evaluable(*plan.predicate)) ||
                            limits.allow_scan || plan.limit == uint64_t{0};
  if (!scan_allowed) return std::unexpected(SqlError::resource_limit("scalar anchor scan requires allow_scan=true"));

  plan.limits = std::move(limits);
  // Stored as a plain pointer, so the session must outlive the plan.
  plan.session = &session;
  // Built before the move below, which leaves `pinned` empty.
  plan.description = describe(plan, pinned->current_manifest.value().to_base32());
  plan.view = std::move(pinned);
  return plan;
}

SqlError params_too_large() {
  return SqlError::resource_limit("SQL parameters too large: more than " + std::to_string(kMaxParamsBytes) + " bytes");
}

SqlError options_too_large() {
  return SqlError::resource_limit("SQL options too large: more than " + std::to_string(kMaxOptionsBytes) + " bytes");
}

Result<StatementInputs, SqlError> read_statement_inputs(std::string_view params_json, std::string_view options_json) {
  // Each size is tested just before its own text is read. A params text of 1048576 bytes passes
  // and one byte more is refused unparsed; when both texts are bad, the params error is the one
  // reported.
  if (params_json.size() > kMaxParamsBytes) return std::unexpected(params_too_large());
  SqlParams params = KV_TRY(adapter::parse_params(params_json));
  if (options_json.size() > kMaxOptionsBytes) return std::unexpected(options_too_large());
  const Options options = KV_TRY(Options::from_json(options_json));
  return StatementInputs{std::move(params), KV_TRY(options.resolve())};
}

Result<std::string, SqlError> explain(const SqlSessionCore& session, std::string_view text,
                                      std::string_view params_json, std::string_view options_json) {
  StatementInputs inputs = KV_TRY(read_statement_inputs(params_json, options_json));
  return explain(session, text, inputs.params, std::move(inputs.limits));
}

Result<std::string, SqlError> explain(const SqlSessionCore& session, std::string_view text, const SqlParams& params,
                                      SqlLimits limits) {
  // A text without the EXPLAIN keyword compiles as an ordinary SELECT here, so it still has to
  // meet the scan rule.
  const QueryPlan plan = KV_TRY(compile(session, text, params, std::move(limits)));
  return plan.write_json();
}

}  // namespace kelvora::sql
