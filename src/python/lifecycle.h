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
// The live anchors of the handle's Manifest: every one, their number, or
// those in [start_ns, end_ns) of the named fields.
PyResult<PyRef> list_anchors(PyObject* self, const BoundArgs& args);
PyResult<PyRef> count(PyObject* self, const BoundArgs& args);
PyResult<PyRef> distinct_anchors(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_lifecycle
