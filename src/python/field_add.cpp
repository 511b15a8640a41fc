/*
 * Implements the Python methods that add one field to a dataset and publish the result before
 * returning. Each method takes the dataset object's exclusive borrow, converts its arguments and
 * ends in add_field_impl, which runs the publish on the dataset's runtime. The borrow lasts for
 * the whole call because the interpreter lock is released during the publish, when another Python
 * thread could otherwise reach the same handle. A successful call returns None.
 */
#include "python/field_add.h"
#include "python/method_bodies.h"

#include <memory>
#include <string>
#include <utility>

#include "core/panic.h"
#include "dataset/evolve.h"
#include "dataset/view.h"
#include "python/classes.h"

namespace kelvora {

class Dataset;

namespace py_dataset {

PyResult<void> add_field_impl(PyDatasetValue& dataset, std::string_view name, FieldKind kind, bool required) {
  // A missing handle is a broken internal invariant, not a mistake in the arguments, so it panics
  // instead of returning an ordinary Python exception.
  if (!dataset.handle) panic("Dataset object without a handle");
  const SchemaField field{std::string(name), required, std::move(kind)};
  Dataset& handle = *dataset.handle;
  // The lambda captures handle and field by reference, so both must stay alive until block_on has
  // handed back the result.
  auto added = py_runtime::block_on(dataset.runtime, [&] { return evolve::add_field_and_publish(handle, field); });
  if (!added) return std::unexpected(py_error::runtime_error_with_hint(added.error()));
  return {};
}

PyResult<void> add_array_impl(PyDatasetValue& dataset, std::string_view name,
                              const py_convert::ArrayDescriptorArgs& args, bool required) {
  auto kind = py_convert::array_descriptor_from_args(args);
  // A descriptor that does not parse becomes ValueError here; a failed publish comes back from
  // add_field_impl as RuntimeError.
  if (!kind) return std::unexpected(PyErr::value_error(std::move(kind.error())));
  return add_field_impl(dataset, name, std::move(*kind), required);
}

}  // namespace py_dataset

namespace py_field_add {
namespace {

using py_dataset::none;

// The steps every method shares once its field kind is built: the borrow is
// already held by the caller.
PyResult<PyRef> add(PyObject* self, std::string_view name, FieldKind kind, bool required) {
  KV_TRY(py_dataset::add_field_impl(object_value<PyDatasetValue>(self), name, std::move(kind), required));
  return none();
}

// add_scalar_*(name, required=False)
template <ScalarType::Value V>
PyResult<PyRef> add_scalar(PyObject* self, const BoundArgs& a) {
  // The borrow is taken before any argument is read, so a dataset that cannot be borrowed is
  // reported first, even when the arguments are wrong too.
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  bool required = KV_TRY(a.get_or(1, py_convert::boolean, "bool", false));
  return add(self, name, FieldKind(FieldKind::Scalar{ScalarType(V)}), required);
}

// add_image / add_video(name, mime=..., required=False): never chunked or
// packed.
template <FieldKindId K>
PyResult<PyRef> add_media(PyObject* self, const BoundArgs& a, const char* default_mime) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  // An omitted mime falls back to the calling method's default: add_image("x") builds its kind
  // with "jpeg" and add_video("x") with "h264", both with required false.
  std::string mime = KV_TRY(a.get_or(1, py_convert::text, "str", std::string(default_mime)));
  bool required = KV_TRY(a.get_or(2, py_convert::boolean, "bool", false));
  FieldKind::Media<K> media{std::move(mime), std::nullopt, std::nullopt};
  return add(self, name, FieldKind(std::move(media)), required);
}

}  // namespace

PyResult<PyRef> add_scalar_int(PyObject* self, const BoundArgs& a) { return add_scalar<ScalarType::Int>(self, a); }
PyResult<PyRef> add_scalar_float(PyObject* self, const BoundArgs& a) { return add_scalar<ScalarType::Float>(self, a); }
PyResult<PyRef> add_scalar_bool(PyObject* self, const BoundArgs& a) { return add_scalar<ScalarType::Bool>(self, a); }
PyResult<PyRef> add_scalar_string(PyObject* self, const BoundArgs& a) {
  return add_scalar<ScalarType::String>(self, a);
}
PyResult<PyRef> add_scalar_categorical(PyObject* self, const BoundArgs& a) {
  return add_scalar<ScalarType::Categorical>(self, a);
}
PyResult<PyRef> add_scalar_timestamp(PyObject* self, const BoundArgs& a) {
  return add_scalar<ScalarType::Timestamp>(self, a);
}

PyResult<PyRef> add_image(PyObject* self, const BoundArgs& a) { return add_media<FieldKindId::Image>(self, a, "jpeg"); }
PyResult<PyRef> add_video(PyObject* self, const BoundArgs& a) { return add_media<FieldKindId::Video>(self, a, "h264"); }

// add_array(name, dtype, shape, endianness, layout, codec, semantic_type,
// units, frame, axis_order, track_kind, object_kind, required, family):
// converted in that order, each omitted one defaulted.
PyResult<PyRef> add_array(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const py_convert::AddArrayArgs args = KV_TRY(py_convert::add_array_args(a, false));
  // This does not go through add, because no field kind exists yet: add_array_impl first parses
  // the descriptor and then calls add_field_impl under the borrow taken above.
  KV_TRY(py_dataset::add_array_impl(object_value<PyDatasetValue>(self), args.name, args.descriptor(), args.required));
  return none();
}

}  // namespace py_field_add
}  // namespace kelvora
