// Dataset methods that add one field to an open, published dataset: the six
// scalar kinds, image, video and typed arrays. Each call publishes a new
// Manifest at once; nothing is staged.
#pragma once

#include "python/entry.h"

#include <string_view>

#include "dataset/schema.h"
#include "python/convert.h"

namespace kelvora {

struct PyDatasetValue;

namespace py_dataset {

// Adds `name` of `kind` on the object's runtime with the interpreter lock
// released; a core failure becomes RuntimeError (with its operator hint).
// The caller holds the object's exclusive borrow.
PyResult<void> add_field_impl(PyDatasetValue& dataset, std::string_view name, FieldKind kind, bool required);

// Parses the typed-array arguments (ValueError with the parser's text, and
// nothing published) and adds the resulting `array` field.
PyResult<void> add_array_impl(PyDatasetValue& dataset, std::string_view name,
                              const py_convert::ArrayDescriptorArgs& args, bool required);

}  // namespace py_dataset

namespace py_field_add {

PyResult<PyRef> add_scalar_int(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_float(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_bool(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_string(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_categorical(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_timestamp(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_image(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_video(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_array(PyObject* self, const BoundArgs& args);

}  // namespace py_field_add
}  // namespace kelvora
