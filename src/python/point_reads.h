// Dataset entries that answer one question without iterating batches: the
// anchors matching a scalar comparison, the distinct values of a scalar
// field, and the anchor index over an embedding field (build and lookup).
#pragma once

#include "python/entry.h"

namespace kelvora::py_point_reads {

PyResult<PyRef> query_scalar(PyObject* self, const BoundArgs& args);
PyResult<PyRef> distinct_values(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_by_anchor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> build_anchor_index(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_point_reads
