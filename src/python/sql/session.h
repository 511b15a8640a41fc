// The SqlSession class: read-only SQL over the Manifest a Ref named when the
// session opened, on a runtime the object owns.
#pragma once

#include <memory>

#include "python/entry.h"

namespace kelvora {

struct SqlSessionCore;

struct SqlSessionValue {
  SqlSessionValue(std::unique_ptr<SqlSessionCore> session, std::shared_ptr<Runtime> runtime);
  SqlSessionValue(SqlSessionValue&&) noexcept;
  ~SqlSessionValue();
  // Declared first so that the session goes before its runtime.
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<SqlSessionCore> session;
};

namespace py_sql {

// SqlSession.open(ref_name, backend): the connector of the backend, a runtime
// of the object's own, and the session opened with the default limits.
PyResult<PyRef> open(PyObject* self, const BoundArgs& args);
// query(sql, params, options): the result as JSON text.
PyResult<PyRef> query(PyObject* self, const BoundArgs& args);
// explain(sql, params, options): the compiled plan as JSON text; reads nothing.
PyResult<PyRef> explain(PyObject* self, const BoundArgs& args);
// The manifest attribute: the pinned Manifest's base32 address.
PyResult<PyRef> manifest(PyObject* self);

}  // namespace py_sql
}  // namespace kelvora
