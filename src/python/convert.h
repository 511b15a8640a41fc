// Conversions of Python argument values into native ones (the plain argument
// kinds), and the typed-array field declaration shared by Schema.add_array,
// Dataset.add_array and the array constants.
#pragma once

#include "python/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/schema.h"

namespace kelvora::py_convert {

// TypeError "'{}' object is not an instance of '{}'" (the object's type name,
// then `type_name`).
PyErr not_an_instance(PyObject* obj, std::string_view type_name);
// The object's type name ("int", "bytearray", ...).
std::string type_name_of(PyObject* obj);

// A `str` (or subclass), as UTF-8.
PyResult<std::string> text(PyObject* obj);
// An int or an object with __index__; the interpreter's TypeError and
// OverflowError otherwise.
PyResult<uint64_t> u64(PyObject* obj);
PyResult<int64_t> i64(PyObject* obj);
// As i64, then range-checked: OverflowError "out of range integral type
// conversion attempted".
PyResult<uint32_t> u32(PyObject* obj);
// A float, an int, or an object with __float__ or __index__.
PyResult<double> f64(PyObject* obj);
// True or False, or a NumPy boolean scalar.
PyResult<bool> boolean(PyObject* obj);
// A `bytes` instance (or subclass), copied; byte arrays and memory views are
// refused.
PyResult<std::vector<uint8_t>> bytes(PyObject* obj);
// The items of any sequence but a `str` (a sequence by the interpreter's
// check or registered as collections.abc.Sequence).
PyResult<std::vector<PyRef>> sequence_items(PyObject* obj);
// Any sequence but a `str`, each item an unsigned 64-bit integer.
PyResult<std::vector<uint64_t>> u64_sequence(PyObject* obj);
// Any sequence but a `str`, each item a `str`.
PyResult<std::vector<std::string>> text_sequence(PyObject* obj);
// The items of a `tuple` (or subclass) of exactly `length` items: "expected
// tuple of length {}, but got tuple of length {}" otherwise.
PyResult<std::vector<PyRef>> tuple_items(PyObject* obj, size_t length);
// A `dict` (or subclass), as a new reference.
PyResult<PyRef> dict(PyObject* obj);

// The `array` field kind of a typed-array declaration with its Track and
// Object kinds; "typed-array field: {}" with the declaration's error.
Result<FieldKind, std::string> typed_array_field(TypedArrayDeclaration declaration, TrackKind track_kind,
                                                 ObjectKind object_kind);

// The texts of an array descriptor as the Python methods take them.
struct ArrayDescriptorArgs {
  std::string_view family = "dense-array";
  std::string_view dtype;
  std::vector<uint64_t> shape;
  std::string_view endianness = "little";
  std::string_view layout = "c";
  std::string_view codec = "raw";
  std::string_view semantic_type = "none";
  std::string_view units = "none";
  std::string_view frame = "none";
  std::string_view axis_order = "none";
  std::string_view track_kind = "event";
  std::string_view object_kind = "unbucketed";
};

// Parses an array descriptor into an `array` field kind; the first refusal's
// message (raised as ValueError by the callers).
Result<FieldKind, std::string> array_descriptor_from_args(const ArrayDescriptorArgs& args);

}  // namespace kelvora::py_convert
