/*
 * Turns Python objects into C++ values and back for the bindings, and parses the textual
 * declaration of a typed array. The converters share one shape, a PyObject* in and a PyResult out,
 * so they can be handed to BoundArgs as they are or applied to the elements of a sequence. When an
 * interpreter call fails, its exception is fetched into the returned PyErr. The sequence
 * converters build on sequence_items and stop at the first bad element. The array parser works on
 * C++ text alone and reports refusals as strings, leaving the choice of exception to its caller.
 */
#include "python/convert.h"

#include <limits>

#include "core/debug.h"
#include "python/entry.h"

namespace kelvora::py_convert {

// Used while wording other errors, so it must not fail itself: any trouble is cleared and gives a
// placeholder.
std::string type_name_of(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t len = 0;
  // s points into a buffer owned by name, so it is copied out before name is destroyed.
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &len) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(s, static_cast<size_t>(len));
}

// Takes ownership of p, so it suits only calls that return a new reference. Passing a borrowed one
// would drop a reference that was never held.
PyResult<PyRef> checked(PyObject* p) {
  if (p == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(p);
}

// The length is passed explicitly, so embedded null characters survive. Text that is not valid
// UTF-8 comes back as an error.
PyResult<PyRef> text_to_py(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyResult<PyRef> u64_to_py(uint64_t n) { return checked(PyLong_FromUnsignedLongLong(n)); }

// The view is sized by the array, so the text needs no terminating null.
PyResult<PyRef> address_to_py(const Multihash& address) {
  char text[Multihash::kTextLength];
  address.write_base32(text);
  return text_to_py(std::string_view(text, sizeof text));
}

PyResult<PyRef> u64_list_to_py(std::span<const uint64_t> values) { return list_to_py(values, u64_to_py); }

PyResult<PyRef> text_list_to_py(std::span<const std::string> values) {
  return list_to_py(values, [](const std::string& s) { return text_to_py(s); });
}

// Accepting a PyResult lets a conversion be nested directly in the call; if it failed, its error
// is passed on and the dict stays untouched. The dict takes its own reference, so value may drop
// its own on return.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<PyRef> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return std::unexpected(PyErr::fetch());
  return {};
}

// For example, an int given where text is wanted reads "'int' object is not an instance of 'str'".
PyErr not_an_instance(PyObject* obj, std::string_view type_name) {
  std::string text = "'";
  text += type_name_of(obj);
  text += "' object is not an instance of '";
  text += type_name;
  text += '\'';
  return PyErr::type_error(std::move(text));
}

// A str can still fail here: one holding a lone surrogate has no UTF-8 form. The buffer belongs to
// obj, so the text is copied.
PyResult<std::string> text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::unexpected(not_an_instance(obj, "str"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return std::unexpected(PyErr::fetch());
  return std::string(s, static_cast<size_t>(len));
}

// PyNumber_Index accepts ints and objects with __index__, such as NumPy integers, but refuses
// floats, so 3.0 is an error and not 3. A negative int fails in the conversion that follows.
PyResult<uint64_t> u64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(PyErr::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals the largest valid value, so 2^64 - 1 is told from a failure only by
  // asking whether an exception is set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return static_cast<uint64_t>(v);
}

PyResult<int64_t> i64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(PyErr::fetch());
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return static_cast<int64_t>(v);
}

namespace {

// An i64 in 0..=max(T).
template <class T>
PyResult<T> unsigned_narrow(PyObject* obj) {
  // Going through i64 keeps the sign, so negative input is refused and does not wrap. For uint8_t,
  // 255 passes, while 256 and -1 give the OverflowError below; 2^63 already fails inside i64 with
  // the interpreter's own message.
  int64_t v = KV_TRY(i64(obj));
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
    return std::unexpected(PyErr::overflow_error("out of range integral type conversion attempted"));
  }
  return static_cast<T>(v);
}

}  // namespace

PyResult<uint32_t> u32(PyObject* obj) { return unsigned_narrow<uint32_t>(obj); }
PyResult<uint16_t> u16(PyObject* obj) { return unsigned_narrow<uint16_t>(obj); }
PyResult<uint8_t> u8(PyObject* obj) { return unsigned_narrow<uint8_t>(obj); }

// Ints are accepted as well as floats, because PyFloat_AsDouble also uses __float__ and __index__.
// As -1.0 is a valid result, the exception check decides whether it marks a failure.
PyResult<double> f64(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return v;
}

// The value is rounded to single precision, so 0.1 would read back in Python as about 0.100000001.
PyResult<float> f32(PyObject* obj) { return static_cast<float>(KV_TRY(f64(obj))); }

namespace {

// Recognises the type by name and module, so NumPy need not be imported or linked. Both spellings
// of the scalar's name occur among NumPy releases, and the module test keeps out Python's own bool
// and unrelated classes of that name.
bool is_numpy_bool(PyObject* obj) {
  std::string name = type_name_of(obj);
  if (name != "bool_" && name != "bool") return false;
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  // A type without a readable __module__ just counts as not NumPy's; the exception must not stay
  // pending behind a plain bool answer.
  if (!module) PyErr_Clear();
  return module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

// Answers without raising, which lets a caller test for a boolean before trying numbers: u64 would
// accept True as 1.
bool is_boolean(PyObject* obj) { return PyBool_Check(obj) || is_numpy_bool(obj); }

PyResult<bool> boolean(PyObject* obj) {
  // True and False are singletons, so comparing identity is enough. Other truthy objects, such as
  // the int 1, are refused at the end.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // NumPy's boolean scalar converts through its truth value.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::unexpected(PyErr::fetch());
    return truth == 1;
  }
  return std::unexpected(not_an_instance(obj, "bool"));
}

// Accepts bytes only; a bytearray or a list of ints is refused here and belongs to byte_sequence.
// The result is a copy and does not depend on obj.
PyResult<std::vector<uint8_t>> bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) return std::unexpected(not_an_instance(obj, "bytes"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return std::unexpected(PyErr::fetch());
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
}

namespace {

// A sequence by the interpreter's check, or registered as
// collections.abc.Sequence.
PyResult<bool> is_sequence(PyObject* obj) {
  // The cheap check comes first, so collections.abc is imported only for objects that fail it.
  if (PySequence_Check(obj)) return true;
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return std::unexpected(PyErr::fetch());
  PyRef seq = PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!seq) return std::unexpected(PyErr::fetch());
  int r = PyObject_IsInstance(obj, seq.get());
  if (r < 0) return std::unexpected(PyErr::fetch());
  return r == 1;
}

}  // namespace

// A str is a sequence to the interpreter, so it is refused first: "abc" would otherwise pass as
// three one-letter items. The result holds its own references, so the items outlive later changes
// to obj.
PyResult<std::vector<PyRef>> sequence_items(PyObject* obj) {
  if (PyUnicode_Check(obj)) return std::unexpected(PyErr::type_error("Can't extract `str` to `Vec`"));
  if (!KV_TRY(is_sequence(obj))) return std::unexpected(not_an_instance(obj, "Sequence"));
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::unexpected(PyErr::fetch());
  std::vector<PyRef> out;
  out.reserve(static_cast<size_t>(n));
  // The length is read once, but fetching an item may run Python code. If the sequence shrinks
  // meanwhile, the fetch fails and its error is returned; items added meanwhile are ignored.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return std::unexpected(PyErr::fetch());
    out.push_back(std::move(item));
  }
  return out;
}

PyResult<std::vector<PyRef>> sequence_of_length(PyObject* obj, size_t length) {
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  if (items.size() != length) {
    return std::unexpected(PyErr::value_error("expected a sequence of length " + std::to_string(length) + " (got " +
                                              std::to_string(items.size()) + ")"));
  }
  return items;
}

// bytes and bytearray are copied as a block. Other sequences go element by element through u8, so
// [1, 255] gives two bytes and [1, 256] an OverflowError.
PyResult<std::vector<uint8_t>> byte_sequence(PyObject* obj) {
  if (PyBytes_Check(obj)) return bytes(obj);
  if (PyByteArray_Check(obj)) {
    // This pointer is valid only until the bytearray is resized, so the contents are copied before
    // any further Python code can run.
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(obj));
    const Py_ssize_t len = PyByteArray_Size(obj);
    if (data == nullptr || len < 0) return std::unexpected(PyErr::fetch());
    return std::vector<uint8_t>(data, data + len);
  }
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<uint8_t> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(KV_TRY(u8(item.get())));
  return out;
}

PyResult<std::vector<uint64_t>> u64_sequence(PyObject* obj) {
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<uint64_t> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(KV_TRY(u64(item.get())));
  return out;
}

PyResult<std::vector<std::string>> text_sequence(PyObject* obj) {
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(KV_TRY(text(item.get())));
  return out;
}

// Duplicates collapse without an error and the order given is lost: ["b", "a", "b"] becomes {"a",
// "b"}.
PyResult<std::set<std::string, std::less<>>> field_name_set(PyObject* obj) {
  std::vector<std::string> names = KV_TRY(text_sequence(obj));
  return std::set<std::string, std::less<>>(std::make_move_iterator(names.begin()),
                                            std::make_move_iterator(names.end()));
}

PyResult<std::vector<PyRef>> tuple_items(PyObject* obj, size_t length) {
  if (!PyTuple_Check(obj)) return std::unexpected(not_an_instance(obj, "tuple"));
  Py_ssize_t n = PyTuple_Size(obj);
  if (n < 0) return std::unexpected(PyErr::fetch());
  if (static_cast<size_t>(n) != length) {
    return std::unexpected(PyErr::value_error("expected tuple of length " + std::to_string(length) +
                                              ", but got tuple of length " + std::to_string(n)));
  }
  std::vector<PyRef> out;
  out.reserve(length);
  // PyTuple_GetItem returns a borrowed reference, hence borrow() here, where sequence_items uses
  // steal() for the new reference it gets from PySequence_GetItem.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyRef::borrow(PyTuple_GetItem(obj, i)));
  return out;
}

// Checks the type and returns another reference to the same dict, not a copy, so later changes to
// it remain visible.
PyResult<PyRef> dict(PyObject* obj) {
  if (!PyDict_Check(obj)) return std::unexpected(not_an_instance(obj, "dict"));
  return PyRef::borrow(obj);
}

PyResult<PyRef> list(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(not_an_instance(obj, "list"));
  return PyRef::borrow(obj);
}

PyResult<Multihash> multihash_from_bytes(ByteView bytes, std::string_view what) {
  auto address = Multihash::from_bytes(bytes);
  if (!address) {
    return std::unexpected(PyErr::value_error(std::string(what) + " multihash: " + address.error().display()));
  }
  return *address;
}

// All three objects are created before any is released into the tuple, so a failure on the way
// frees whatever already exists. PyTuple_SetItem then takes over both references.
PyResult<PyRef> ranked_pair(uint64_t anchor, float score) {
  PyRef a = KV_TRY(u64_to_py(anchor));
  PyRef s = KV_TRY(checked(PyFloat_FromDouble(static_cast<double>(score))));
  PyRef pair = KV_TRY(checked(PyTuple_New(2)));
  PyTuple_SetItem(pair.get(), 0, a.release());
  PyTuple_SetItem(pair.get(), 1, s.release());
  return pair;
}

// ---------------------------------------------------------------------------

Result<FieldKind, std::string> typed_array_field(TypedArrayDeclaration declaration, TrackKind track_kind,
                                                 ObjectKind object_kind) {
  // ArrayFieldKind::create builds the modality tag and words its refusal as
  // "typed-array field: {}".
  auto kind = ArrayFieldKind::create(std::move(declaration), track_kind, object_kind);
  if (!kind) return std::unexpected(kind.error().display());
  return FieldKind(FieldKind::Array{std::move(*kind)});
}

namespace {

std::string quoted(std::string_view text) { return debug_string(std::string(text)); }

}  // namespace

// Checks run in a fixed order and the first refusal is returned: dtype, endianness, the family
// with its layout and codec, then the two storage kinds. A dense array takes layout c or f with
// codec raw or npy; a ragged one only c with offsets-values; CSR only c with raw. So a ragged
// array with codec raw is refused under the unknown-family text.
Result<FieldKind, std::string> array_descriptor_from_args(const ArrayDescriptorArgs& a) {
  auto dtype = Dtype::parse(a.dtype);
  if (!dtype) return std::unexpected("unsupported typed-array dtype `" + std::string(a.dtype) + "`");
  ByteOrder endianness = ByteOrder::Little;
  if (a.endianness == "big") {
    endianness = ByteOrder::Big;
  } else if (a.endianness != "little") {
    return std::unexpected(std::string("invalid typed-array declaration value for `endianness`"));
  }
  // Shared by the ragged and CSR branches; the dense descriptor carries these fields itself.
  auto semantics = [&] {
    ArraySemantics s;
    s.dtype = *dtype;
    s.endianness = endianness;
    s.semantic_type = std::string(a.semantic_type);
    s.units = std::string(a.units);
    s.frame = std::string(a.frame);
    s.axis_order = std::string(a.axis_order);
    return s;
  };
  const std::string unknown_family = "unknown array family or incompatible layout/codec";
  std::optional<TypedArrayDeclaration> declaration;
  if (a.family == "dense-array") {
    DenseArrayDescriptor d;
    d.dtype = *dtype;
    d.shape = a.shape;
    d.endianness = endianness;
    if (a.layout == "c") {
      d.layout = ArrayOrder::C;
    } else if (a.layout == "f") {
      d.layout = ArrayOrder::F;
    } else {
      return std::unexpected(std::string("invalid typed-array declaration value for `layout`"));
    }
    if (a.codec == "raw") {
      d.codec = ArrayCodec::Raw;
    } else if (a.codec == "npy") {
      d.codec = ArrayCodec::Npy;
    } else {
      return std::unexpected(std::string("invalid typed-array declaration value for `codec`"));
    }
    d.semantic_type = std::string(a.semantic_type);
    d.units = std::string(a.units);
    d.frame = std::string(a.frame);
    d.axis_order = std::string(a.axis_order);
    declaration.emplace(std::move(d));
  } else if (a.family == "ragged-array") {
    if (a.layout != "c" || a.codec != "offsets-values") return std::unexpected(unknown_family);
    declaration.emplace(TypedArrayDeclaration::Ragged{a.shape, semantics()});
  } else if (a.family == "sparse-csr") {
    if (a.layout != "c" || a.codec != "raw") return std::unexpected(unknown_family);
    // The shape is read by index just below, so exactly two entries are required: [3, 4] passes,
    // [3] and [3, 4, 5] do not.
    if (a.shape.size() != 2) return std::unexpected(std::string("CSR needs rank-two shape"));
    declaration.emplace(TypedArrayDeclaration::SparseCsr{{a.shape[0], a.shape[1]}, semantics()});
  } else {
    return std::unexpected(unknown_family);
  }
  std::optional<TrackKind> track_kind = TrackKind::from_name(a.track_kind);
  if (!track_kind) return std::unexpected("unknown array track_kind " + quoted(a.track_kind));
  std::optional<ObjectKind> object_kind = ObjectKind::from_name(a.object_kind);
  if (!object_kind) return std::unexpected("unknown array object_kind " + quoted(a.object_kind));
  // So far each text was checked alone or within its family; whether the declaration fits the two
  // storage kinds is left to ArrayFieldKind::create.
  return typed_array_field(std::move(*declaration), *track_kind, *object_kind);
}

// texts is indexed by position, so these numbers must match the fallback order in add_array_args.
ArrayDescriptorArgs AddArrayArgs::descriptor() const {
  ArrayDescriptorArgs args;
  args.family = family;
  args.dtype = dtype;
  args.shape = shape;
  args.endianness = texts[0];
  args.layout = texts[1];
  args.codec = texts[2];
  args.semantic_type = texts[3];
  args.units = texts[4];
  args.frame = texts[5];
  args.axis_order = texts[6];
  args.track_kind = texts[7];
  args.object_kind = texts[8];
  return args;
}

// Arguments 0 to 2 are mandatory, 3 to 11 are the nine optional texts, 12 is required and 13 the
// family. texts[7], the track_kind, is thus argument 10. Another text would shift the last two
// positions.
PyResult<AddArrayArgs> add_array_args(const BoundArgs& a, bool required_default) {
  AddArrayArgs out;
  out.name = KV_TRY(a.get(0, text, "str"));
  out.dtype = KV_TRY(a.get(1, text, "str"));
  out.shape = KV_TRY(a.get(2, u64_sequence, "Sequence"));
  // The fallbacks come from a default-constructed descriptor, so the default texts are not
  // repeated here.
  const ArrayDescriptorArgs defaults;
  const std::string_view fallback[std::size(out.texts)] = {
      defaults.endianness, defaults.layout,     defaults.codec,      defaults.semantic_type, defaults.units,
      defaults.frame,      defaults.axis_order, defaults.track_kind, defaults.object_kind};
  for (size_t i = 0; i < std::size(out.texts); ++i) {
    out.texts[i] = KV_TRY(a.get_or(3 + i, text, "str", std::string(fallback[i])));
  }
  out.required = KV_TRY(a.get_or(12, boolean, "bool", required_default));
  out.family = KV_TRY(a.get_or(13, text, "str", std::string(defaults.family)));
  return out;
}

}  // namespace kelvora::py_convert
