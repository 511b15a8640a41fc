/*
 * Turns Python calls into changes on a dataset handle. Each entry takes the exclusive borrow
 * first, then converts its arguments, so a refused borrow or a bad argument returns before the
 * handle is touched. Commit, metadata entry and description go through one helper that blocks on
 * the object's runtime and maps a failure to a Python error. The application identity skips that
 * helper and only replaces the handle's publisher in memory.
 */
#include "python/method_bodies.h"

#include <memory>
#include <string>
#include <utility>

#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/meta.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_metadata {
namespace {

using py_dataset::handle_of;
using py_dataset::none;

// Runs `write` on the handle inside the object's runtime; a core failure
// becomes RuntimeError with its hint. The caller holds the exclusive borrow.
template <class Write>
PyResult<PyRef> write_blocking(PyObject* self, Write&& write) {
  Dataset& handle = handle_of(self);
  // A copy of the shared pointer, so the call owns a share of the runtime for as long as it
  // blocks.
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  Result<void, DatasetError> done = py_runtime::block_on(std::move(runtime), [&] { return write(handle); });
  if (!done) return std::unexpected(py_error::runtime_error_with_hint(done.error()));
  return none();
}

}  // namespace

PyResult<PyRef> commit(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  return write_blocking(self, [](Dataset& ds) { return py_blocks::commit_py(ds); });
}

PyResult<PyRef> set_meta(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string key = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string value = KV_TRY(args.get(1, py_convert::text, "str"));
  // Capturing by reference is enough: key and value live in this frame, which waits in block_on
  // until the write has returned.
  return write_blocking(self, [&](Dataset& ds) { return py_blocks::set_meta_py(ds, key, value); });
}

PyResult<PyRef> set_application(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string revision = KV_TRY(args.get(1, py_convert::text, "str"));
  // Checked on a copy: a refused component leaves the handle's publisher as
  // it was. Nothing is read or written.
  Dataset& handle = handle_of(self);
  Publisher publisher = handle.publisher();
  auto set = publisher.set_application(std::move(name), std::move(revision));
  if (!set) return std::unexpected(py_error::runtime_error_with_hint(set.error()));
  // Reached only once both components were accepted, so name and revision change together or not
  // at all.
  handle.set_publisher(std::move(publisher));
  return none();
}

PyResult<PyRef> set_description(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string text = KV_TRY(args.get(0, py_convert::text, "str"));
  return write_blocking(self, [&](Dataset& ds) { return meta::set_description(ds, text); });
}

}  // namespace kelvora::py_metadata
