/*
 * Creates and opens Dataset objects and answers simple questions about an open one. Each opening
 * path makes a new runtime, selects a backend, blocks on the core call, sets the publisher and
 * wraps the handle; that runtime goes into the object, and listed_anchors later blocks on it. The
 * accessors hold a shared borrow while they read the handle's view or list its anchors, and
 * list_anchors, count and distinct_anchors differ only in the window, the fields and the shape of
 * the answer.
 */
#include "python/method_bodies.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector_http/stats.h"
#include "core/multihash.h"
#include "dataset/dataset.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/view.h"
#include "python/backend.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_lifecycle {
namespace {

using py_convert::text_to_py;
using py_dataset::handle_of;

// A new object's runtime and connector, then `open` blocked on; the handle
// gets the Python package identity and is wrapped.
template <class Open>
PyResult<PyRef> open_wrapped(std::string_view backend, Open&& open) {
  // The steps fail in this order: runtime, backend, then the open itself. Callers convert their
  // Python arguments beforehand, so a wrong argument type costs neither a runtime nor a connector.
  std::shared_ptr<Runtime> runtime = KV_TRY(py_runtime::new_runtime());
  SelectedBackend selected = KV_TRY(py_backend::open_backend(backend));
  // The runtime is passed as a copy of the shared pointer because the wrapped object still needs
  // it below.
  auto opened = py_runtime::block_on(runtime, [&] { return open(selected.connector); });
  if (!opened) return std::unexpected(py_error::runtime_error_with_hint(opened.error()));
  std::unique_ptr<Dataset> handle = std::move(*opened);
  // Set before wrapping, so Python code never gets a handle without this identity.
  handle->set_publisher(Publisher::python_package());
  return py_dataset::wrap_dataset(std::move(handle), std::move(runtime), std::move(selected.http_stats));
}

// Largest end an int64 can hold. list_anchors and count pass it with start 0, and distinct_anchors
// uses the same pair when its bounds are left out.
constexpr int64_t kWholeWindowEnd = INT64_MAX;

// The one listing behind list_anchors, count and distinct_anchors, blocked
// on the object's runtime.
PyResult<std::vector<uint64_t>> listed_anchors(PyObject* self, int64_t start_ns, int64_t end_ns,
                                               std::optional<FieldNameSet> fields) {
  // Expects the caller to hold the borrow already, because both `value` and the handle are
  // references into the Python object.
  const auto& value = object_value<PyDatasetValue>(self);
  auto listed = py_runtime::block_on(value.runtime, [&] {
    return py_blocks::anchor_listing_py(handle_of(self), start_ns, end_ns, std::move(fields));
  });
  if (!listed) return std::unexpected(py_error::runtime_error_with_hint(listed.error()));
  return std::move(*listed);
}

// The whole sequence is converted before the set is built, so a bad item leaves no partial set. An
// empty sequence gives a set that is present but empty, which is not the same as leaving the
// argument out.
PyResult<FieldNameSet> field_name_set(PyObject* obj) {
  std::vector<std::string> names = KV_TRY(py_convert::text_sequence(obj));
  return FieldNameSet(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

}  // namespace

PyResult<PyRef> list_anchors(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  return py_convert::u64_list_to_py(KV_TRY(listed_anchors(self, 0, kWholeWindowEnd, std::nullopt)));
}

// Builds the full anchor list and takes its size, so it costs as much as the listing itself, less
// the conversion to Python integers.
PyResult<PyRef> count(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  size_t n = KV_TRY(listed_anchors(self, 0, kWholeWindowEnd, std::nullopt)).size();
  PyObject* out = PyLong_FromSize_t(n);
  if (out == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(out);
}

PyResult<PyRef> distinct_anchors(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  int64_t start_ns = KV_TRY(args.get_or(0, py_convert::i64, "int", int64_t{0}));
  int64_t end_ns = KV_TRY(args.get_or(1, py_convert::i64, "int", kWholeWindowEnd));
  std::optional<FieldNameSet> fields = KV_TRY(args.get_opt(2, field_name_set));
  return py_convert::u64_list_to_py(KV_TRY(listed_anchors(self, start_ns, end_ns, std::move(fields))));
}

PyResult<PyRef> create(PyObject*, const BoundArgs& args) {
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  Schema schema = KV_TRY(args.get(1, schema_from_py, "Schema"));
  std::string backend = KV_TRY(args.get(2, py_convert::text, "str"));
  // The lambda moves the name and schema out of the captured locals, which works because
  // open_wrapped calls it once.
  return open_wrapped(backend, [&](const ConnectorHandle& connector) {
    return py_blocks::create_py(std::move(name), std::move(schema), connector);
  });
}

PyResult<PyRef> open(PyObject*, const BoundArgs& args) {
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  std::optional<Schema> schema = KV_TRY(args.get_opt(1, schema_from_py));
  std::optional<std::string> backend = KV_TRY(args.get_opt(2, py_convert::text));
  // Backend follows the optional schema in the signature and is itself read as optional, so
  // leaving it out is caught here as a ValueError, before any runtime is made.
  if (!backend) return std::unexpected(PyErr::value_error("Dataset.open requires backend=..."));
  return open_wrapped(*backend, [&](const ConnectorHandle& connector) {
    // A given schema is handed to the core; without one, the other helper opens by name alone.
    // Both helpers must return the same type, or the lambda's return type cannot be deduced.
    if (schema) return py_blocks::open_with_schema_py(std::move(name), std::move(*schema), connector);
    return py_blocks::open_inferred_py(std::move(name), connector);
  });
}

PyResult<PyRef> open_by_manifest(PyObject*, const BoundArgs& args) {
  std::string text = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string backend = KV_TRY(args.get(1, py_convert::text, "str"));
  // The backend is selected before the address is read, so its errors come
  // first; the address is checked before any storage access.
  std::shared_ptr<Runtime> runtime = KV_TRY(py_runtime::new_runtime());
  SelectedBackend selected = KV_TRY(py_backend::open_backend(backend));
  auto address = Multihash::parse_base32(text);
  if (!address) return std::unexpected(PyErr::value_error("invalid manifest hash: " + address.error().display()));
  // Only the address and the connector are passed; no dataset name is involved.
  auto opened = py_runtime::block_on(runtime, [&] { return Dataset::open_by_manifest(*address, selected.connector); });
  if (!opened) return std::unexpected(py_error::runtime_error_with_hint(opened.error()));
  std::unique_ptr<Dataset> handle = std::move(*opened);
  // The same finish as in open_wrapped, which is not used here because it leaves no place for the
  // address check between selecting the backend and opening. A change to one should be made in
  // both.
  handle->set_publisher(Publisher::python_package());
  return py_dataset::wrap_dataset(std::move(handle), std::move(runtime), std::move(selected.http_stats));
}

PyResult<PyRef> meta(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return std::unexpected(PyErr::fetch());
  // The local shared pointer keeps this view alive for the whole loop, since the entries are
  // walked by reference.
  const std::shared_ptr<const DatasetView> meta_entries_pin = handle_of(self).view();
  for (const auto& [key, value] : meta_entries_pin->meta_entries) {
    const std::string* text = value.as_text();
    // Entries whose value is not text are left out without an error, so the dict can be smaller
    // than the view's own map.
    if (text == nullptr) continue;
    PyRef k = KV_TRY(text_to_py(key));
    PyRef v = KV_TRY(text_to_py(*text));
    // PyDict_SetItem takes its own references, so `k` and `v` release theirs at the end of each
    // pass.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return std::unexpected(PyErr::fetch());
  }
  return dict;
}

PyResult<PyRef> ref_name(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  // The temporary view lives until the end of this full expression, so the name is converted
  // before the view can be released.
  return text_to_py(handle_of(self).view()->name_text());
}

PyResult<PyRef> timeline(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  return text_to_py(handle_of(self).view()->timeline.to_base32());
}

// Reads name and manifest from one pinned view, so the two belong together. For a view named demo
// with no manifest the text is Dataset(ref_name=demo, manifest=None); with one, the base32 address
// appears quoted inside Some(...).
PyResult<PyRef> repr(PyObject* self) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const Dataset& ds = handle_of(self);
  const std::shared_ptr<const DatasetView> view_pin = ds.view();
  const DatasetView& view = *view_pin;
  std::string out = "Dataset(ref_name=" + view.name_text() + ", manifest=";
  out += view.current_manifest ? "Some(\"" + view.current_manifest->to_base32() + "\")" : std::string("None");
  out += ")";
  return text_to_py(out);
}

}  // namespace kelvora::py_lifecycle
