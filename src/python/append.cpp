#include "python/method_bodies.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_append {
namespace {

PyResult<PyRef> list(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "list"));
  return PyRef::borrow(obj);
}

// The `embedding_specs` dict in its iteration order: each key a `str`, each
// value the 33-byte address of an EmbeddingSpec. Errors name the bare key;
// the length is checked before the tag byte. Out of line: inlined into
// append_many, GCC 12 reports a false maybe-uninitialized on `specs`.
[[gnu::noinline]] PyResult<IdentityMap> identities_from_py(PyObject* dict) {
  IdentityMap out;
  KV_TRY(py_convert::walk_dict(dict, [&](PyObject* key, PyObject* value) -> PyResult<void> {
    std::string name = KV_TRY(py_convert::text(key));
    std::vector<uint8_t> bytes = KV_TRY(py_convert::byte_sequence(value));
    auto identity = Multihash::from_bytes(bytes);
    if (!identity) {
      return std::unexpected(PyErr::value_error("embedding_specs[" + name + "]: " + identity.error().display()));
    }
    out.insert_or_assign(std::move(name), *identity);
    return {};
  }));
  return out;
}

}  // namespace

PyResult<PyRef> append_many(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  PyRef samples_list = KV_TRY(args.get(0, list, "list"));
  const bool commit = KV_TRY(args.get_or(1, py_convert::boolean, "bool", true));
  std::optional<PyRef> specs = KV_TRY(args.get_opt(2, py_convert::dict));

  auto& value = object_value<PyDatasetValue>(self);
  if (!value.handle) panic("Dataset object without a handle");
  Dataset& handle = *value.handle;
  std::vector<Sample> samples = KV_TRY(py_convert::samples_for_view(samples_list.get(), *handle.view()));
  IdentityMap identities;
  if (specs) identities = KV_TRY(identities_from_py(specs->get()));

  auto appended = py_runtime::block_on(
      value.runtime, [&] { return py_blocks::append_many_py(handle, std::move(samples), commit, identities); });
  if (!appended) return std::unexpected(py_error::runtime_error_with_hint(appended.error()));
  PyObject* count = PyLong_FromUnsignedLongLong(*appended);
  if (count == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(count);
}

}  // namespace kelvora::py_append
