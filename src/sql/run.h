// One query of a SQL session, from text to the JSON text of its result.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "sql/error.h"
#include "sql/options.h"
#include "sql/value.h"

namespace kelvora {

class Runtime;
struct SqlSessionCore;

namespace sql {

// Compiles `text` against the session's snapshot and runs it on `runtime`
// (the caller's thread blocks on it); the result as compact JSON. Queries
// of one session run one at a time, each with its own budgets.
Result<std::string, SqlError> run_query(const SqlSessionCore& session, Runtime& runtime, std::string_view text,
                                        const SqlParams& params, SqlLimits limits);

}  // namespace sql
}  // namespace kelvora
