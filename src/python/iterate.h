// The names the batch iteration methods of Dataset share with the filter
// argument conversions.
#pragma once

#include "python/entry.h"
#include "python/filter_args.h"

namespace kelvora {

namespace py_dataset {
// ValueError "`in` predicate value must be a list": the one function behind
// both names.
inline constexpr auto& in_predicate_list_error = py_convert::in_predicate_not_list_error;
}  // namespace py_dataset

}  // namespace kelvora
