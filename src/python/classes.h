// The module's classes: their values, type objects (made on first use, once
// per process) and the functions that make new objects of them.
#pragma once

#include "python/entry.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync.h"
#include "dataset/error.h"
#include "dataset/batch.h"
#include "dataset/scalar_value.h"
#include "dataset/schema.h"

namespace kelvora {

class Dataset;
struct HttpStats;

enum class ClassId : uint8_t { SqlSession, Schema, GeometryReader, Dataset, ConvertResult, StreamBatchIter };

// The class's type object (borrowed; it lives for the process), created on
// first use; the creation error otherwise.
PyResult<PyObject*> type_object(ClassId id);

// The PyType_Spec pieces of one class, provided by the file of the class.
struct ClassSpec {
  const char* name;  // qualified: "builtins.Schema", "kelvora._native.ConvertResult"
  const char* doc;
  int basicsize;
  std::vector<PyType_Slot> slots;  // without Py_tp_doc and the terminator
};
ClassSpec schema_class_spec();
ClassSpec dataset_class_spec();
ClassSpec sql_session_class_spec();
ClassSpec geometry_reader_class_spec();
ClassSpec convert_result_class_spec();
ClassSpec stream_batch_iter_class_spec();

// The module functions, null-terminated.
PyMethodDef* module_function_table();

// --- Schema ----------------------------------------------------------------

using SchemaObject = PyObj<Schema>;
// The Schema of a `schema` argument: an instance of Schema (or a subtype),
// read under a shared borrow and copied.
PyResult<Schema> schema_from_py(PyObject* obj);

// --- Dataset ---------------------------------------------------------------

struct PyDatasetValue {
  PyDatasetValue(std::unique_ptr<Dataset> handle, std::shared_ptr<Runtime> runtime,
                 std::shared_ptr<HttpStats> http_stats);
  PyDatasetValue(PyDatasetValue&&) noexcept;
  std::unique_ptr<Dataset> handle;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<HttpStats> http_stats;  // only for an HTTP backend
  ~PyDatasetValue();
};

namespace py_dataset {
// The core handle of a Python Dataset object (which always holds one).
Dataset& handle_of(PyObject* self);
// A share of the object's runtime.
inline std::shared_ptr<Runtime> runtime_of(PyObject* self) { return object_value<PyDatasetValue>(self).runtime; }
// Python's None, as a method result.
inline PyResult<PyRef> none() { return PyRef::borrow(Py_None); }
// Runs work(handle) on the object's runtime, keeping or releasing the
// interpreter lock as the running entry declares; its result unchanged.
template <class Work>
decltype(auto) block_on_handle(PyObject* self, Work&& work) {
  Dataset& handle = handle_of(self);
  return py_runtime::block_on(runtime_of(self), [&]() -> decltype(auto) { return work(handle); });
}
// Runs `op` (returning Result<T, DatasetError>) on the object's runtime, the
// interpreter lock as the entry declares; a failure becomes the RuntimeError
// with its operator hint. The caller holds the borrow `op` needs.
template <class Op>
auto run_blocking(PyObject* self, Op&& op) -> PyResult<typename decltype(op())::value_type> {
  auto result = py_runtime::block_on(runtime_of(self), std::forward<Op>(op));
  if (!result) return std::unexpected(py_error::runtime_error_with_hint(result.error()));
  if constexpr (std::is_void_v<typename decltype(op())::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// A new Python Dataset owning `handle` and sharing `runtime` (and the HTTP
// counters, when given).
PyResult<PyRef> wrap_dataset(std::unique_ptr<Dataset> handle, std::shared_ptr<Runtime> runtime,
                             std::shared_ptr<HttpStats> http_stats);
}  // namespace py_dataset

}  // namespace kelvora
