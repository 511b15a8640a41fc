// The scalar filter arguments of the iteration methods: `where_eq` (a dict of
// field to value) and `predicates` (a list of (field, op, value) items)
// become Where and Or clauses typed by the Schema.
#pragma once

#include "python/error.h"

#include <optional>
#include <string_view>
#include <vector>

#include "dataset/batch.h"
#include "dataset/schema.h"

namespace kelvora::py_convert {

// The comparison an op word names ("==" or "eq" … ">=" or "ge", matched
// bytewise); none for "in" and for unknown words.
std::optional<ScalarOp> comparison_of(std::string_view word);

// ValueError "`in` predicate value must be a list".
PyErr in_predicate_not_list_error();

// One Eq clause per `where_eq` entry in the dict's order, then one clause per
// `predicates` item in list order ("in" becomes an Or of Eq clauses). Either
// argument may be null or None. The first failure ends the conversion.
PyResult<std::vector<Filter>> filter_clauses_from_py(const Schema& schema, PyObject* where_eq, PyObject* predicates);

}  // namespace kelvora::py_convert
