// The batch iteration methods of Dataset: iter_vector (a top-k vector query
// narrowed by scalar clauses), iter_scalar (a scan narrowed by scalar
// clauses), iter_all_batches (a time-range scan) and iter_stream_batches (the
// streaming iterator gathered), each returning a list of batch dicts.
#pragma once

#include "python/entry.h"
#include "python/filter_args.h"

namespace kelvora {

namespace py_dataset {
// ValueError "`in` predicate value must be a list": the one function behind
// both names.
inline constexpr auto& in_predicate_list_error = py_convert::in_predicate_not_list_error;
}  // namespace py_dataset

namespace py_iterate {

PyResult<PyRef> iter_vector(PyObject* self, const BoundArgs& args);
PyResult<PyRef> iter_scalar(PyObject* self, const BoundArgs& args);
PyResult<PyRef> iter_all_batches(PyObject* self, const BoundArgs& args);
// Every batch of the streaming iterator over one time range, gathered first.
PyResult<PyRef> iter_stream_batches(PyObject* self, const BoundArgs& args);

}  // namespace py_iterate
}  // namespace kelvora
