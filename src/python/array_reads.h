// Dataset entries over typed-array fields: the declaration of one field as a
// dict (from the handle's Schema, nothing read), one item's payload by time
// anchor, and the audit of every stored item of a field.
#pragma once

#include "python/entry.h"

namespace kelvora::py_array_reads {

PyResult<PyRef> array_descriptor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_array_item_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> audit_array_field(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_array_reads
