/*
 * Compiling, executing and writing the JSON run as one unit under block_on; KV_TRY leaves at the
 * first error, so later steps are skipped.
 */
#include "sql/run.h"

#include <utility>

#include "core/runtime.h"
#include "sql/compile.h"
#include "sql/execute.h"
#include "sql/result_json.h"

namespace kelvora::sql {

Result<std::string, SqlError> run_query(const SqlSessionCore& session, Runtime& runtime, std::string_view text,
                                        const SqlParams& params, SqlLimits limits) {
  return runtime.block_on([&]() -> Result<std::string, SqlError> {
    // Moves out of the captured `limits`, so the lambda is good for one call.
    const QueryPlan plan = KV_TRY(compile(session, text, params, std::move(limits)));
    const QueryResult result = KV_TRY(execute::execute(plan));
    return write_result_json(result);
  });
}

}  // namespace kelvora::sql
