// Dataset lifecycle entries: create, open and open_by_manifest, and the
// accessors that read a handle's identity without touching storage.
#pragma once

#include "python/entry.h"

namespace kelvora::py_lifecycle {

PyResult<PyRef> create(PyObject* self, const BoundArgs& args);
PyResult<PyRef> open(PyObject* self, const BoundArgs& args);
PyResult<PyRef> open_by_manifest(PyObject* self, const BoundArgs& args);
PyResult<PyRef> meta(PyObject* self, const BoundArgs& args);
PyResult<PyRef> ref_name(PyObject* self, const BoundArgs& args);
PyResult<PyRef> timeline(PyObject* self, const BoundArgs& args);
PyResult<PyRef> repr(PyObject* self);

}  // namespace kelvora::py_lifecycle
