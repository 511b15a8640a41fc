// The entity methods of the Dataset class: enabling a typed key namespace,
// the four optimistic writes and the lookup, with the key, identity-map and
// record conversions they share.
#pragma once

#include "python/entry.h"

namespace kelvora::py_entity {

PyResult<PyRef> enable_entity_keys(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> create_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> upsert_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> supersede_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> delete_entity(PyObject* self, const BoundArgs& args);

}  // namespace kelvora::py_entity
