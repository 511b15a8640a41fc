/*
 * Moves constant values between Python and a Dataset, as plain bytes or as declared arrays, and
 * decommissions a modality. Each Python-facing method first borrows the object, then converts its
 * arguments, and then runs the core operation through run_blocking on the object's runtime.
 * Methods that change the Dataset borrow it exclusively and readers share it; the borrow is a
 * local, so it covers the blocking part too. The array writer collects its arguments in an
 * ArrayConstantArgs and leaves parsing and writing to add_array_constant_bytes_impl, which relies
 * on the caller's borrow.
 */
#include "python/constants.h"
#include "core/echo.h"
#include "python/method_bodies.h"

#include <iterator>
#include <memory>
#include <utility>

#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora {
namespace {

using py_dataset::handle_of;
using py_dataset::none;
using py_dataset::run_blocking;

BorrowFlag& borrow_of(PyObject* self) { return object_borrow<PyDatasetValue>(self); }

// Copies the payload into a new Python bytes object, so the result does not depend on the lifetime
// of the C++ buffer.
PyResult<PyRef> bytes_to_py(const Bytes& payload) {
  PyObject* out =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()), static_cast<Py_ssize_t>(payload.size()));
  if (out == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(out);
}

}  // namespace

namespace py_constants {

PyResult<PyRef> add_constant_bytes(PyObject* self, const BoundArgs& args) {
  // A refused borrow returns before any argument is looked at, so a conflict is reported ahead of
  // a wrong argument type.
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string modality = KV_TRY(args.get(1, py_convert::text, "str"));
  std::vector<uint8_t> value = KV_TRY(args.get(2, py_convert::bytes, "bytes"));
  Dataset& handle = handle_of(self);
  KV_TRY(run_blocking(self, [&] { return py_blocks::add_constant_py(handle, field, modality, value); }));
  return none();
}

PyResult<PyRef> get_constant_bytes(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  // A name the Schema lacks is told apart from a field of another kind.
  if (handle.view()->schema.field(field) == nullptr) {
    // Built as a DatasetError so that it gets the same RuntimeError and operator hint as a failure
    // coming out of run_blocking.
    return std::unexpected(py_error::runtime_error_with_hint(
        DatasetError::schema(text::cat("get_constant: no field ", echo_quoted(field), " in this Schema"))));
  }
  Bytes payload = KV_TRY(run_blocking(self, [&] { return py_blocks::get_constant_py(handle, field); }));
  return bytes_to_py(payload);
}

PyResult<PyRef> add_array_constant_bytes(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  py_dataset::ArrayConstantArgs a;
  a.field_name = KV_TRY(args.get(0, py_convert::text, "str"));
  a.dtype = KV_TRY(args.get(1, py_convert::text, "str"));
  a.shape = KV_TRY(args.get(2, py_convert::u64_sequence, "Sequence"));
  // The order here is the order of the Python arguments: endianness is argument 3 and axis_order
  // argument 9, followed by value at 10 and family at 11. All seven are plain strings, so swapping
  // two entries would still compile and store them under the wrong names.
  std::string* texts[] = {&a.endianness, &a.layout, &a.codec, &a.semantic_type, &a.units, &a.frame, &a.axis_order};
  for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = KV_TRY(args.get(3 + i, py_convert::text, "str"));
  a.value = KV_TRY(args.get(10, py_convert::bytes, "bytes"));
  a.family = KV_TRY(args.get(11, py_convert::text, "str"));
  KV_TRY(py_dataset::add_array_constant_bytes_impl(self, std::move(a)));
  return none();
}

PyResult<PyRef> get_array_constant_bytes(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  Bytes payload = KV_TRY(run_blocking(self, [&] { return constant::get_array_constant(handle, field); }));
  return bytes_to_py(payload);
}

PyResult<PyRef> decommission_modality(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  Dataset& handle = handle_of(self);
  KV_TRY(run_blocking(self, [&] { return handle.decommission_modality(field); }));
  return none();
}

}  // namespace py_constants

namespace py_dataset {

PyResult<void> add_array_constant_bytes_impl(PyObject* self, ArrayConstantArgs args) {
  py_convert::ArrayDescriptorArgs descriptor;
  descriptor.family = args.family;
  descriptor.dtype = args.dtype;
  descriptor.shape = std::move(args.shape);
  descriptor.endianness = args.endianness;
  descriptor.layout = args.layout;
  descriptor.codec = args.codec;
  descriptor.semantic_type = args.semantic_type;
  descriptor.units = args.units;
  descriptor.frame = args.frame;
  descriptor.axis_order = args.axis_order;
  // Both storage kinds are fixed here and are not among the caller's arguments.
  descriptor.track_kind = "constant";
  descriptor.object_kind = "constant";
  auto kind = py_convert::array_descriptor_from_args(descriptor);
  // A refused declaration returns as ValueError before run_blocking is reached, so no write has
  // started.
  if (!kind) return std::unexpected(PyErr::value_error(std::move(kind.error())));
  // array_descriptor_from_args wraps its success in FieldKind::Array, so a null here means a
  // broken invariant and not bad input.
  const auto* array = kind->get<FieldKind::Array>();
  if (array == nullptr) panic("an array descriptor parsed to a field kind other than `array`");
  Dataset& handle = handle_of(self);
  // The lambda refers to args and to the parsed kind in this frame, which works because
  // run_blocking returns only once the operation has its result.
  return run_blocking(
      self, [&] { return py_blocks::add_array_constant_py(handle, args.field_name, array->kind, args.value); });
}

}  // namespace py_dataset
}  // namespace kelvora
