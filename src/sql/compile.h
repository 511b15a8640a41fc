// Compiling one SQL text into a QueryPlan against a session's pinned
// snapshot. Reads the session's Schema and Manifest address, nothing from
// storage.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "sql/error.h"
#include "sql/options.h"
#include "sql/plan.h"
#include "sql/value.h"

namespace kelvora {

struct SqlSessionCore;

namespace sql {

// One SELECT, or EXPLAIN SELECT, in the PostgreSQL dialect: FROM dataset,
// vector_search(field, $vector, k, nprobe) or text_search(field, query, k);
// plain column names; a WHERE of comparisons under AND, OR and NOT; an
// integer LIMIT. Budgets are checked before scanning and parsing; every
// other form is refused with its own message. `limits` moves into the plan.
Result<QueryPlan, SqlError> compile(const SqlSessionCore& session, std::string_view text, const SqlParams& params,
                                    SqlLimits limits);

// Bounds of their own on the params and options JSON texts, checked on the
// size before either is read: `max_sql_bytes` bounds only the statement,
// and it is known only once the options are read.
inline constexpr uint64_t kMaxParamsBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxOptionsBytes = uint64_t{64} << 10;
// "SQL parameters too large: more than 1048576 bytes".
SqlError params_too_large();
// "SQL options too large: more than 65536 bytes".
SqlError options_too_large();

// The params and options JSON texts of a statement, read in that order and
// the options resolved into limits; reads no storage.
struct StatementInputs {
  SqlParams params;
  SqlLimits limits;
};
Result<StatementInputs, SqlError> read_statement_inputs(std::string_view params_json, std::string_view options_json);

// The plan description of `text` as JSON, compiled with `params` and
// `limits`; reads no storage.
Result<std::string, SqlError> explain(const SqlSessionCore& session, std::string_view text, const SqlParams& params,
                                      SqlLimits limits);
// explain, with the params and options JSON texts read (in that order) first.
Result<std::string, SqlError> explain(const SqlSessionCore& session, std::string_view text,
                                      std::string_view params_json, std::string_view options_json);

}  // namespace sql
}  // namespace kelvora
