// The JSON text of a query's result: compact, keys in a fixed order, floats
// in their shortest round-trip digits.
#pragma once

#include <string>

#include "sql/value.h"

namespace kelvora {

struct QueryResult;

namespace sql {

// The shortest digits that read back as `v`, always with a fraction or an
// exponent ("0.0", "0.1", "1e300", "1.5e-7"); null when not finite.
void append_json_double(std::string& out, double v);
// The same for a 32-bit value.
void append_json_float(std::string& out, float v);
// One value: null, integers, floats as above, true/false, strings escaped,
// vectors as arrays.
void append_sql_value(std::string& out, const SqlValue& v);

// {"columns":[...],"batches":[...],"explain":{...},"reads":{...},"timings":{...}}
std::string write_result_json(const QueryResult& result);

}  // namespace sql
}  // namespace kelvora
