// Dataset writers of versioning and metadata: commit of staged work, one
// metadata entry, the description, and the application identity named in
// the writer text of later Manifests.
#pragma once

#include "python/entry.h"

namespace kelvora::py_metadata {

PyResult<PyRef> commit(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_meta(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_application(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_description(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_metadata
