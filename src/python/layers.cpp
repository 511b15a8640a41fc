/*
 * Writes derived layers from Python lists of (anchor, value) tuples. An entry takes the exclusive
 * borrow, converts its arguments and the whole sample list into core samples, and only then blocks
 * on the write, so a refused sample means that nothing has been written. The image entries share
 * image_samples and write_blocking; the scalar entry resolves its value type first, because
 * scalar_samples converts by it.
 */
#include "python/method_bodies.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/kinds/media/layer.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_layers {
namespace {

using py_dataset::handle_of;
using py_dataset::none;

// A `list` (or subclass), as a new reference; its items are read later.
PyResult<PyRef> list_arg(PyObject* obj) {
  // Checks the container only. A tuple or generator of valid samples is refused here, while a
  // wrong item is reported later by the sample converters.
  if (!PyList_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "list"));
  return PyRef::borrow(obj);
}

// PyList_Size reports failure as -1, which cast straight to size_t would become the largest
// possible value and make reserve throw. Clamping to 0 merely gives up the preallocation.
size_t list_length(PyObject* list) {
  const Py_ssize_t n = PyList_Size(list);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// (anchor, image) tuples; each image is copied once out of its object.
PyResult<std::vector<ImageLayerSample>> image_samples(PyObject* list) {
  std::vector<ImageLayerSample> out;
  out.reserve(list_length(list));
  // An error returned by the walk leaves through KV_TRY and drops the samples gathered so far, so
  // callers see either the full list or none of it.
  KV_TRY(py_convert::walk_list(list, [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item)) return std::unexpected(PyErr::value_error("each sample must be (anchor, bytes) tuple"));
    // With the length known to be 2, reading items 0 and 1 below cannot go out of range. Those
    // reads give borrowed references owned by the tuple, so they are not released here.
    if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each sample tuple must have len 2"));
    const uint64_t anchor = KV_TRY(py_convert::u64(PyTuple_GetItem(item, 0)));
    std::vector<uint8_t> image = KV_TRY(py_convert::byte_sequence(PyTuple_GetItem(item, 1)));
    out.push_back(ImageLayerSample{anchor, Bytes(std::move(image))});
    return {};
  }));
  return out;
}

// (anchor, value) tuples, each value converted by the declared type.
PyResult<std::vector<ScalarLayerSample>> scalar_samples(PyObject* list, ScalarValueType type) {
  std::vector<ScalarLayerSample> out;
  out.reserve(list_length(list));
  KV_TRY(py_convert::walk_list(list, [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item)) {
      return std::unexpected(PyErr::value_error("samples must be a list of (anchor, value) tuples"));
    }
    if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each sample tuple must have length 2"));
    const uint64_t anchor = KV_TRY(py_convert::u64(PyTuple_GetItem(item, 0)));
    // One declared type applies to every item, so it must be known before the list is walked.
    ScalarValue value = KV_TRY(py_convert::scalar_value_from_py(PyTuple_GetItem(item, 1), type));
    out.push_back(ScalarLayerSample{anchor, std::move(value)});
    return {};
  }));
  return out;
}

// Blocks on the core write; a failure becomes the RuntimeError with its
// operator hint.
template <class Write>
PyResult<PyRef> write_blocking(PyObject* self, Write&& write) {
  // The caller must already hold the exclusive borrow, since this takes none. The callbacks
  // capture the caller's locals by reference, which holds because block_on returns only once the
  // write is done.
  Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto done = py_runtime::block_on(std::move(runtime), [&] { return write(handle); });
  if (!done) return std::unexpected(py_error::runtime_error_with_hint(done.error()));
  return none();
}

}  // namespace

PyResult<PyRef> add_image_layer(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string parent_field = KV_TRY(args.get(1, py_convert::text, "str"));
  PyRef list = KV_TRY(args.get(2, list_arg, "list"));
  std::string mime = KV_TRY(args.get_or(3, py_convert::text, "str", std::string("jpeg")));
  // Converted after the other arguments, so a bad `mime` is reported before a bad sample.
  std::vector<ImageLayerSample> samples = KV_TRY(image_samples(list.get()));
  return write_blocking(self, [&](Dataset& ds) { return ds.add_image_layer(name, parent_field, samples, mime); });
}

// Takes no parent field or mime: the name alone tells the core which layer to extend.
PyResult<PyRef> append_image_layer(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  PyRef list = KV_TRY(args.get(1, list_arg, "list"));
  std::vector<ImageLayerSample> samples = KV_TRY(image_samples(list.get()));
  return write_blocking(self, [&](Dataset& ds) { return ds.append_image_layer(name, samples); });
}

PyResult<PyRef> add_scalar_layer(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string parent_field = KV_TRY(args.get(1, py_convert::text, "str"));
  std::string value_type_text = KV_TRY(args.get(2, py_convert::text, "str"));
  PyRef list = KV_TRY(args.get(3, list_arg, "list"));
  // Resolved after the four arguments are converted but before any sample is read. With value_type
  // "foo" and samples given as 5, the error is about the list; with value_type "foo" and a real
  // list, it is the ValueError below, whatever the items are.
  const std::optional<ScalarValueType> value_type = ScalarType::from_name(value_type_text);
  if (!value_type) {
    return std::unexpected(PyErr::value_error("unknown value_type `" + value_type_text +
                                              "` — expected categorical/string/int/float/bool/timestamp"));
  }
  std::vector<ScalarLayerSample> samples = KV_TRY(scalar_samples(list.get(), *value_type));
  Dataset& handle = handle_of(self);
  // Follows the steps of write_blocking, but moves the names and samples into the helper, so they
  // must not be used after this call.
  auto added = py_runtime::block_on(object_value<PyDatasetValue>(self).runtime, [&] {
    return py_blocks::add_scalar_layer_py(handle, std::move(name), std::move(parent_field), *value_type,
                                          std::move(samples));
  });
  if (!added) return std::unexpected(py_error::runtime_error_with_hint(added.error()));
  return none();
}

}  // namespace kelvora::py_layers
