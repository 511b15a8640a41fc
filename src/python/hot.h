// Streaming appends of the Dataset class: samples buffered in the hot shard
// of their modality, the forced fold of those buffers, and the handle's
// flush policy.
#pragma once

#include "python/entry.h"

namespace kelvora::py_hot {

PyResult<PyRef> append_hot(PyObject* self, const BoundArgs& args);
PyResult<PyRef> flush_hot(PyObject* self, const BoundArgs& args);
PyResult<PyRef> configure_hot_shard(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_hot
