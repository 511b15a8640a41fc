/*
 * Answers point questions from Python by running core dataset queries and waiting for their
 * results. Each entry first takes a shared borrow of the Python object and holds it to the end,
 * converts its arguments, then runs the query on the object's runtime through block_on. Errors
 * take two routes: or_raise turns a DatasetError from the core into a Python exception, and
 * checked picks up the exception that a failed C API call left pending. build_anchor_index and
 * get_by_anchor form a pair, the first returning the root hash that the second needs.
 */
#include "python/method_bodies.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "dataset/dataset.h"
#include "dataset/iter/point_reads.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/filter_args.h"
#include "python/method_blocks.h"

namespace kelvora {

namespace py_dataset {

// Blocks on `query` on the object's runtime; the query's own result.
template <class Query>
decltype(auto) query_scalar_blocking(PyObject* self, Query&& query) {
  // The shared_ptr is copied out of the object, so the runtime stays alive for as long as the wait
  // lasts.
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  return py_runtime::block_on(std::move(runtime), std::forward<Query>(query));
}

}  // namespace py_dataset

namespace py_point_reads {
namespace {

using py_dataset::handle_of;
using py_dataset::none;

PyResult<Borrow> borrow_shared(PyObject* self) { return Borrow::shared(object_borrow<PyDatasetValue>(self)); }

PyResult<PyRef> checked(PyObject* p) {
  if (p == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(p);
}

template <class T>
PyResult<T> or_raise(Result<T, DatasetError> r) {
  if (!r) return std::unexpected(py_error::runtime_error_with_hint(r.error()));
  return std::move(*r);
}

// The items of a list (or subclass), each converted to `type`, in order. The
// size is read again on every step: a conversion may run code that shrinks
// the list.
PyResult<std::vector<ScalarValue>> list_values(PyObject* list, ScalarValueType type) {
  std::vector<ScalarValue> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    // The list only lends its item, and converting it may run code that drops it from the list, so
    // it is held by its own reference meanwhile.
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return std::unexpected(PyErr::fetch());
    out.push_back(KV_TRY(py_convert::scalar_value_from_py(item.get(), type)));
  }
  return out;
}

}  // namespace

PyResult<PyRef> query_scalar(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string op = KV_TRY(args.get(1, py_convert::text, "str"));
  // Left unconverted for now: the target type depends on the field, and the expected shape, list
  // or single value, on the operator.
  PyObject* value = args.raw(2);
  const Dataset& handle = handle_of(self);
  // The field is looked at before the operator.
  const ScalarValueType type = KV_TRY(py_convert::scalar_field_type(handle.view()->schema, field));
  std::vector<uint64_t> anchors;
  if (op == "in") {
    // A tuple or other sequence is refused; an empty list passes and is queried with no values.
    if (!PyList_Check(value)) return std::unexpected(PyErr::value_error("`in` requires value to be a list"));
    const std::vector<ScalarValue> values = KV_TRY(list_values(value, type));
    anchors =
        KV_TRY(or_raise(py_dataset::query_scalar_blocking(self, [&] { return handle.query_scalar(field, values); })));
  } else {
    const std::optional<ScalarOp> comparison = py_convert::comparison_of(op);
    if (!comparison) {
      return std::unexpected(PyErr::value_error("unknown op `" + op + "` (use ==, !=, <, <=, >, >=, in)"));
    }
    // Converted before the wait begins, so a value that does not fit the field's type raises
    // without starting a query.
    ScalarValue converted = KV_TRY(py_convert::scalar_value_from_py(value, type));
    anchors = KV_TRY(or_raise(py_dataset::query_scalar_blocking(
        self, [&] { return py_blocks::query_scalar_py(handle, field, *comparison, std::move(converted)); })));
  }
  return py_convert::u64_list_to_py(anchors);
}

PyResult<PyRef> distinct_values(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  const auto counted =
      KV_TRY(or_raise(py_runtime::block_on(runtime, [&] { return iter::distinct_values(handle, field); })));
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(counted.size()))));
  for (size_t i = 0; i < counted.size(); ++i) {
    PyRef value = KV_TRY(py_convert::value_to_py(CellValue(CellValue::Scalar{counted[i].first})));
    PyRef count = KV_TRY(checked(PyLong_FromUnsignedLongLong(counted[i].second)));
    // PyTuple_Pack takes references of its own, while PyList_SetItem takes over the pair's, hence
    // the release() on the next line.
    PyRef pair = KV_TRY(checked(PyTuple_Pack(2, value.get(), count.get())));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

PyResult<PyRef> get_by_anchor(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::vector<uint8_t> root_bytes = KV_TRY(args.get(1, py_convert::bytes, "bytes"));
  const uint64_t anchor = KV_TRY(args.get(2, py_convert::u64, "int"));
  // Only the length and the tag byte are checked here; the pages are
  // checked against their addresses as they are read.
  auto root = Multihash::from_bytes(root_bytes);
  if (!root) return std::unexpected(PyErr::value_error("root hash: " + root.error().display()));
  const Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  const std::optional<std::vector<float>> vector = KV_TRY(
      or_raise(py_runtime::block_on(std::move(runtime), [&] { return handle.get_by_anchor(field, *root, anchor); })));
  // No vector for this anchor is None, not an exception; a vector of length zero would still be an
  // empty list.
  if (!vector) return none();
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(vector->size()))));
  for (size_t i = 0; i < vector->size(); ++i) {
    // Widening is exact but shows the float's rounding: a stored 0.1f reaches Python as
    // 0.10000000149011612.
    PyRef f = KV_TRY(checked(PyFloat_FromDouble(static_cast<double>((*vector)[i]))));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  return list;
}

PyResult<PyRef> build_anchor_index(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  const Multihash root =
      KV_TRY(or_raise(py_runtime::block_on(runtime, [&] { return py_blocks::build_anchor_index_py(handle, field); })));
  // The hash leaves as raw bytes, the form that get_by_anchor parses as its second argument.
  const ByteView bytes = root.as_bytes();
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace py_point_reads
}  // namespace kelvora
