// The one write behind the Dataset methods that add a field to an open,
// published dataset: each call publishes a new Manifest at once; nothing is
// staged.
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

}  // namespace kelvora
