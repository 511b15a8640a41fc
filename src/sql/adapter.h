// Reading the parameters of a statement: the params JSON text, an array
// whose element i is the value of $(i+1).
#pragma once

#include <string_view>

#include "core/result.h"
#include "sql/error.h"
#include "sql/value.h"

namespace kelvora::sql::adapter {

// The values of a params text: one JSON array, white space around it, with
// each element mapped by its kind: null, bool and string as themselves;
// integers as Int within the signed range, else UInt within the unsigned
// one, decided on the number's text; fractions and exponents as Float;
// arrays of numbers as Vector; {"type": "int" | "uint", "value": "<decimal>"}
// as Int or UInt. A text the reader refuses is Binding "SQL parameters: "
// and the reader's message with its line and column; else the first element
// that cannot be mapped decides the Binding error, without a position.
Result<SqlParams, SqlError> parse_params(std::string_view text);

}  // namespace kelvora::sql::adapter
