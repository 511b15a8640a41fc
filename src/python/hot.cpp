#include "python/method_bodies.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/multihash.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_hot {
namespace {

using py_dataset::handle_of;
using py_dataset::none;

// A `list` (or subclass), as a new reference.
PyResult<PyRef> list(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "list"));
  return PyRef::borrow(obj);
}

// A spec identifier: 33 bytes beginning with the BLAKE3 tag, taken as they
// are. The Multihash error's text otherwise.
Result<Multihash, std::string> spec_identifier(const std::vector<uint8_t>& raw) {
  auto spec = Multihash::from_bytes(ByteView(raw.data(), raw.size()));
  if (!spec) return std::unexpected(spec.error().display());
  return *spec;
}

// The field-qualified identities of `embedding_specs`, in the dict's order.
// The first failing entry ends the walk; key and value conversions raise
// their own errors, a refused identifier names the key.
PyResult<IdentityMap> field_identities(PyObject* specs) {
  // The items are snapshotted: a value's conversion may run code that
  // changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(specs));
  if (!items) return std::unexpected(PyErr::fetch());
  IdentityMap out;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::string key = KV_TRY(py_convert::text(PyTuple_GetItem(pair, 0)));
    std::vector<uint8_t> raw = KV_TRY(py_convert::byte_sequence(PyTuple_GetItem(pair, 1)));
    auto spec = spec_identifier(raw);
    if (!spec) {
      return std::unexpected(PyErr::value_error("embedding_specs[" + debug_string(key) + "]: " + spec.error()));
    }
    out.insert_or_assign(std::move(key), *spec);
  }
  return out;
}

}  // namespace

PyResult<PyRef> append_hot(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  PyRef samples_list = KV_TRY(args.get(0, list, "list"));
  std::optional<std::vector<uint8_t>> spec_bytes = KV_TRY(args.get_opt(1, py_convert::bytes));
  std::optional<PyRef> specs_dict = KV_TRY(args.get_opt(2, py_convert::dict));
  Dataset& handle = handle_of(self);
  std::vector<Sample> samples = KV_TRY(py_convert::samples_for_view(samples_list.get(), *handle.view()));
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;

  // Every identity is checked before the lock is released and before
  // anything is read or written.
  std::optional<Multihash> spec_id;
  if (spec_bytes) {
    auto spec = spec_identifier(*spec_bytes);
    if (!spec) return std::unexpected(PyErr::value_error("spec_id: " + spec.error()));
    spec_id = *spec;
  }
  std::optional<IdentityMap> identities;
  if (specs_dict) {
    IdentityMap map = KV_TRY(field_identities(specs_dict->get()));
    // An empty dict selects no field-qualified identity.
    if (!map.empty()) identities = std::move(map);
  }
  if (spec_id && identities) {
    return std::unexpected(PyErr::value_error(
        "append_hot accepts either the legacy single spec_id or field-qualified embedding_specs, not both"));
  }

  auto appended = py_runtime::block_on(
      std::move(runtime), [&] { return py_blocks::append_hot_py(handle, std::move(samples), spec_id, identities); });
  if (!appended) return std::unexpected(py_error::runtime_error_with_hint(appended.error()));
  PyObject* out = PyLong_FromUnsignedLongLong(*appended);
  if (out == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(out);
}

PyResult<PyRef> flush_hot(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto flushed = py_runtime::block_on(std::move(runtime), [&] { return py_blocks::flush_hot_py(handle); });
  if (!flushed) return std::unexpected(py_error::runtime_error_with_hint(flushed.error()));
  return none();
}

PyResult<PyRef> configure_hot_shard(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  // Both are converted before either is stored: a refused one changes
  // nothing.
  const uint32_t flush_threshold = KV_TRY(args.get(0, py_convert::u32, "int"));
  const uint32_t ttl_seconds = KV_TRY(args.get(1, py_convert::u32, "int"));
  handle_of(self).configure_hot_shard(flush_threshold, ttl_seconds);
  return none();
}

}  // namespace kelvora::py_hot
