// Dataset writers of derived layers: an image layer created (or recreated)
// and grown over a parent field, and a typed scalar layer over one.
#pragma once

#include "python/entry.h"

namespace kelvora::py_layers {

PyResult<PyRef> add_image_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> append_image_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_layer(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_layers
