/*
 * Exposes ingest checkpoints to Python as a two-step exchange: planning returns an encoded plan as
 * bytes, and applying takes such bytes back, decodes them and returns the result as base32 text.
 * Planning and the usage query hold a shared borrow, while applying holds an exclusive one. The
 * dataset calls run through block_on on the object's own runtime, and their errors become runtime
 * errors with a hint.
 */
#include "python/method_bodies.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/ingest_checkpoint.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"

namespace kelvora::py_checkpoints {
namespace {

using py_dataset::handle_of;

// Returns a shared_ptr copy, so the runtime stays alive for the call that uses it.
std::shared_ptr<Runtime> runtime_of(PyObject* self) { return object_value<PyDatasetValue>(self).runtime; }

// A `bytes` argument borrowed, not copied: the bound arguments keep the
// object alive for the call, and a bytes object never changes.
PyResult<ByteView> borrowed_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "bytes"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Asking for the length as well lets the data hold zero bytes; without a length pointer, Python
  // rejects them.
  if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return std::unexpected(PyErr::fetch());
  return ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

// For Python calls that return a new reference, or null with an exception set: the reference is
// owned from here on, and the exception becomes the error.
PyResult<PyRef> steal_or_fetch(PyObject* obj) {
  if (obj == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(obj);
}

// Shared by both planning entries; `indexed` only chooses the planner, and the encoding and error
// handling are the same.
PyResult<PyRef> plan(PyObject* self, const BoundArgs& args, bool indexed) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string scope = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string tag = KV_TRY(args.get(1, py_convert::text, "str"));
  const Dataset& ds = handle_of(self);
  auto planned = py_runtime::block_on(runtime_of(self), [&] {
    return indexed ? ds.plan_indexed_ingest_checkpoint(scope, tag) : ds.plan_ingest_checkpoint(scope, tag);
  });
  if (!planned) return std::unexpected(py_error::runtime_error_with_hint(planned.error()));
  auto encoded = planned->to_canonical_bytes();
  if (!encoded) return std::unexpected(py_error::runtime_error_with_hint(encoded.error()));
  return steal_or_fetch(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()),
                                                  static_cast<Py_ssize_t>(encoded->size())));
}

}  // namespace

PyResult<PyRef> ingest_lineage_usage(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const Dataset& ds = handle_of(self);
  auto usage = py_runtime::block_on(runtime_of(self), [&] { return ds.ingest_lineage_usage(); });
  if (!usage) return std::unexpected(py_error::runtime_error_with_hint(usage.error()));
  // "K" reads an unsigned long long from the variable arguments, where nothing is converted, so
  // the casts must match it exactly.
  return steal_or_fetch(Py_BuildValue("(KK)", static_cast<unsigned long long>(usage->container_bytes),
                                      static_cast<unsigned long long>(usage->limit)));
}

PyResult<PyRef> plan_ingest_checkpoint(PyObject* self, const BoundArgs& args) { return plan(self, args, false); }

PyResult<PyRef> plan_indexed_ingest_checkpoint(PyObject* self, const BoundArgs& args) { return plan(self, args, true); }

PyResult<PyRef> apply_ingest_checkpoint(PyObject* self, const BoundArgs& args) {
  // Exclusive because applying goes through a non-const Dataset; the planning calls use a const
  // one and share.
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  // The view points into the caller's bytes object, so it must not be kept beyond this call.
  const ByteView bytes = KV_TRY(args.get(0, borrowed_bytes, "bytes"));
  const std::string scope = KV_TRY(args.get(1, py_convert::text, "str"));
  // Decoded before block_on, so malformed bytes fail without the dataset being asked to apply
  // anything.
  auto decoded = IngestCheckpointPlan::decode(bytes);
  if (!decoded) return std::unexpected(py_error::runtime_error_with_hint(decoded.error()));
  Dataset& ds = handle_of(self);
  auto applied = py_runtime::block_on(runtime_of(self), [&] { return ds.apply_ingest_checkpoint(*decoded, scope); });
  if (!applied) return std::unexpected(py_error::runtime_error_with_hint(applied.error()));
  const std::string text = applied->to_base32();
  return steal_or_fetch(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace kelvora::py_checkpoints
