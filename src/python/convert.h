// Conversions between Python values and native ones: the plain argument
// kinds, sample dicts, read batches and their cells, vectors, sparse
// vectors, token matrices, scalar values, VideoItem dicts, spatial-cell
// rows, and the typed-array field declaration shared by Schema.add_array,
// Dataset.add_array and the array constants.
#pragma once

#include "python/error.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/scalar_value.h"
#include "dataset/schema.h"

namespace kelvora {

class BoundArgs;            // python/entry.h
struct Sample;              // dataset/sample.h
struct Batch;               // dataset/batch.h
class CellValue;            // dataset/batch.h
struct SpatialBucketEntry;  // protocol/track/track.h
struct SpatialCellEntries;  // dataset/compact/subset.h
struct CellId;              // dataset/pager/spatial_maintenance.h
struct VideoItemRecord;     // dataset/kinds/item/video_item_read.h
struct DatasetView;         // dataset/view.h

}  // namespace kelvora

namespace kelvora::py_convert {

// TypeError "'{}' object is not an instance of '{}'" (the object's type name,
// then `type_name`).
PyErr not_an_instance(PyObject* obj, std::string_view type_name);
// The object's type name ("int", "bytearray", ...).
std::string type_name_of(PyObject* obj);

// A new reference from a C API call, owned; the interpreter's exception
// when the call returned null.
PyResult<PyRef> checked(PyObject* p);
// A `str` of UTF-8 text.
PyResult<PyRef> text_to_py(std::string_view s);
// An `int`.
PyResult<PyRef> u64_to_py(uint64_t n);
// A `str`: the address's 53-character base32 text.
PyResult<PyRef> address_to_py(const Multihash& address);
// A `list` of `values.size()` items, item i made by convert(values[i]).
template <class T, class Convert>
PyResult<PyRef> list_to_py(std::span<const T> values, Convert&& convert) {
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (size_t i = 0; i < values.size(); ++i) {
    PyRef item = KV_TRY(convert(values[i]));
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) {
      return std::unexpected(PyErr::fetch());
    }
  }
  return list;
}
// A `list` of `int`, in the given order.
PyResult<PyRef> u64_list_to_py(std::span<const uint64_t> values);
// A `list` of `str`, in the given order.
PyResult<PyRef> text_list_to_py(std::span<const std::string> values);
// Sets `dict[key]` to a converted value, or passes on the conversion's error.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<PyRef> value);
// dict[key] = value, for a dict held as a PyRef.
inline PyResult<void> set_item(const PyRef& dict, const char* key, PyResult<PyRef> value) {
  return set_item(dict.get(), key, std::move(value));
}
// A `bytes` copy of the bytes.
PyResult<PyRef> bytes_to_py(const uint8_t* data, size_t size);
PyResult<PyRef> bytes_to_py(ByteView data);

// A `str` (or subclass), as UTF-8.
PyResult<std::string> text(PyObject* obj);
// An int or an object with __index__; the interpreter's TypeError and
// OverflowError otherwise.
PyResult<uint64_t> u64(PyObject* obj);
PyResult<int64_t> i64(PyObject* obj);
// As i64, then range-checked: OverflowError "out of range integral type
// conversion attempted".
PyResult<uint32_t> u32(PyObject* obj);
// As i64, then range-checked like u32.
PyResult<uint8_t> u8(PyObject* obj);
PyResult<uint16_t> u16(PyObject* obj);
// A float, an int, or an object with __float__ or __index__.
PyResult<double> f64(PyObject* obj);
// As f64, narrowed to a 32-bit float (a value beyond its range becomes an
// infinity).
PyResult<float> f32(PyObject* obj);
// True or False, or a NumPy boolean scalar.
PyResult<bool> boolean(PyObject* obj);
// Whether boolean() takes `obj`: True, False or a NumPy boolean scalar.
bool is_boolean(PyObject* obj);
// A `bytes` instance (or subclass), copied; byte arrays and memory views are
// refused.
PyResult<std::vector<uint8_t>> bytes(PyObject* obj);
// A byte string: `bytes` or a bytearray (copied), or any other sequence of
// integers in 0..=255. A `str` is refused with TypeError "Can't extract
// `str` to `Vec`"; an item outside the range is an OverflowError.
PyResult<std::vector<uint8_t>> byte_sequence(PyObject* obj);
// The items of any sequence but a `str` (a sequence by the interpreter's
// check or registered as collections.abc.Sequence). A `str` is refused with
// TypeError "Can't extract `str` to `Vec`".
PyResult<std::vector<PyRef>> sequence_items(PyObject* obj);
// The items of a sequence of exactly `length` items: ValueError "expected a
// sequence of length {} (got {})" otherwise.
PyResult<std::vector<PyRef>> sequence_of_length(PyObject* obj, size_t length);
// Any sequence but a `str`, each item an unsigned 64-bit integer.
PyResult<std::vector<uint64_t>> u64_sequence(PyObject* obj);
// Any sequence but a `str`, each item a `str`.
PyResult<std::vector<std::string>> text_sequence(PyObject* obj);
// A set of field names from any sequence of `str`; a `str` itself is
// refused ("Can't extract `str` to `Vec`"). Repeats collapse.
PyResult<std::set<std::string, std::less<>>> field_name_set(PyObject* obj);
// The items of a `tuple` (or subclass) of exactly `length` items: "expected
// tuple of length {}, but got tuple of length {}" otherwise.
PyResult<std::vector<PyRef>> tuple_items(PyObject* obj, size_t length);
// A `dict` (or subclass), as a new reference.
PyResult<PyRef> dict(PyObject* obj);
// A `list` (or subclass), as a new reference.
PyResult<PyRef> list(PyObject* obj);
// The address held by 33 bytes; ValueError "{what} multihash: {}" with the
// address error's text otherwise.
PyResult<Multihash> multihash_from_bytes(ByteView bytes, std::string_view what);

// Each tuple of `length` items of a sequence, converted by `convert` (taking
// the tuple's items) in sequence order; the first failing tuple ends it. A
// `str` is refused with TypeError "Can't extract `str` to `Vec`".
template <class T, class F>
PyResult<std::vector<T>> tuples_of(PyObject* obj, size_t length, F&& convert) {
  if (PyUnicode_Check(obj)) return std::unexpected(PyErr::type_error("Can't extract `str` to `Vec`"));
  const std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<T> out;
  out.reserve(items.size());
  for (const PyRef& item : items) {
    const std::vector<PyRef> t = KV_TRY(tuple_items(item.get(), length));
    out.push_back(KV_TRY(convert(t)));
  }
  return out;
}

// Visits a list's items by index while the index is below both the length at
// the start and the current length: a conversion may run code that shrinks
// the list, which ends the walk early. `visit` sees each item held by a
// reference of its own.
template <class F>
PyResult<void> walk_list(PyObject* list, F&& visit) {
  const Py_ssize_t n = PyList_Size(list);
  if (n < 0) return std::unexpected(PyErr::fetch());
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return std::unexpected(PyErr::fetch());
    KV_TRY(visit(item.get()));
  }
  return {};
}

// Visits a dict's (key, value) pairs in its order, each held by a reference
// of its own while `visit` runs a conversion that may run Python code. A
// change of the dict's size ends the walk with RuntimeError "dictionary
// changed size during iteration", as Python's own iteration does.
template <class F>
PyResult<void> walk_dict(PyObject* dict, F&& visit) {
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  const Py_ssize_t size = PyDict_Size(dict);
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    KV_TRY(visit(key.get(), value.get()));
    if (PyDict_Size(dict) != size) {
      return std::unexpected(PyErr::runtime_error("dictionary changed size during iteration"));
    }
  }
  return {};
}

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

// The arguments of the add_array methods: name, dtype, shape, endianness,
// layout, codec, semantic_type, units, frame, axis_order, track_kind,
// object_kind, required and family, converted in that order, each omitted
// one defaulted (`required` to `required_default`).
struct AddArrayArgs {
  std::string name, dtype, family;
  std::vector<uint64_t> shape;
  std::string texts[9];
  bool required = false;
  // The descriptor, viewing this object's texts.
  ArrayDescriptorArgs descriptor() const;
};
PyResult<AddArrayArgs> add_array_args(const BoundArgs& a, bool required_default);

// --- Samples, batches and values ----------------------------------------------

// A sample dict: "_anchor" (unsigned 64-bit nanoseconds, optional) and one
// value per declared field, converted by the field's kind. TypeError for a
// non-dict or a non-`str` key; ValueError naming the field otherwise.
PyResult<Sample> sample_from_py(PyObject* obj, const Schema& schema);
// The byte bound of each field whose `str` values are refused on their
// length before they are converted: more characters than bytes allowed is
// more bytes for certain.
using StringBounds = std::map<std::string, size_t, std::less<>>;
// A `list` of sample dicts, in list order; the first failure. A value of a
// field in `bounds` longer than its bound is refused unconverted.
PyResult<std::vector<Sample>> samples_from_py(PyObject* obj, const Schema& schema, const StringBounds& bounds = {});
// Samples to be written to `view`'s dataset: its schema, with the values of
// the string fields it keys in a B-tree refused past the key limit before
// they are converted.
PyResult<std::vector<Sample>> samples_for_view(PyObject* obj, const DatasetView& view);
PyResult<Sample> sample_for_view(PyObject* obj, const DatasetView& view);

// The batch as a dict of one list per column (None for a missing cell),
// "_time_anchors" last.
PyResult<PyRef> batch_to_py(const Batch& batch);
// One present cell: bytes, str, a list of floats, or the scalar's int,
// float, bool or str.
PyResult<PyRef> value_to_py(const CellValue& cell);

// A `list` of numbers, each narrowed to a 32-bit float; the first item's
// TypeError.
PyResult<std::vector<float>> f32_vector_from_py(PyObject* obj);

using EmbeddingSample = std::pair<uint64_t, std::vector<float>>;
// A vector: the result of obj.tolist() when that call succeeds, else obj
// itself (the call's failure is dropped); any sequence but a `str`, each
// number narrowed to a 32-bit float.
PyResult<std::vector<float>> f32_vector_via_tolist(PyObject* obj);
// A `list` of (anchor, vector) tuples; a vector is anything with tolist()
// or a sequence of numbers.
PyResult<std::vector<EmbeddingSample>> embedding_samples_from_py(PyObject* obj);
// Any sequence but a `str` of (anchor, vector) 2-tuples ("expected tuple of
// length {}, but got tuple of length {}" otherwise), each vector a sequence
// of numbers taken as it is (no tolist()).
PyResult<std::vector<EmbeddingSample>> embedding_pairs_from_sequence(PyObject* obj);

using SparseEntry = std::pair<uint32_t, float>;
// A dict {term_id: weight} or a list of (term_id, weight) tuples, in their
// order, duplicates kept.
PyResult<std::vector<SparseEntry>> sparse_vector_from_py(PyObject* obj);

// One hit of a ranked query: (anchor int, score float), the 32-bit score
// widened exactly.
PyResult<PyRef> ranked_pair(uint64_t anchor, float score);
// A `list` of ranked_pair tuples, one per hit in order; `split(hit)` gives
// the hit's anchor and score.
template <class Hits, class Split>
PyResult<PyRef> ranked_to_py(const Hits& hits, Split split) {
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(std::size(hits)))));
  Py_ssize_t i = 0;
  for (const auto& hit : hits) {
    const auto [anchor, score] = split(hit);
    PyList_SetItem(list.get(), i++, KV_TRY(ranked_pair(anchor, score)).release());
  }
  return list;
}

// An object whose tolist() gives rows of numbers, or a `list` of rows (each
// through its own tolist() when it has one). Rows may differ in length; a
// `str` row is refused with TypeError "Can't extract `str` to `Vec`".
PyResult<std::vector<std::vector<float>>> token_matrix_from_py(PyObject* obj);

// The scalar value type of the declared scalar field `name`.
PyResult<ScalarValueType> scalar_field_type(const Schema& schema, std::string_view name);
// A value of `type`: int and timestamp a signed 64-bit integer, float a
// float (ints accepted), bool a boolean, string and categorical a `str`.
// The plain kind's error, unchanged.
PyResult<ScalarValue> scalar_value_from_py(PyObject* obj, ScalarValueType type);

// One VideoItem as the lookups return it.
using VideoItemRecord = kelvora::VideoItemRecord;
// {"modality", "item_key", "t_start", "duration", "item_address",
// "init_address"} in that order, addresses as base32 text.
PyResult<PyRef> video_item_to_py(const VideoItemRecord& item);

// The entries of one spatial cell.
using SpatialCellEntries = kelvora::SpatialCellEntries;
// A list of (key text, table or None, [entry tuple, ...]) rows in cell
// order; an entry tuple is (key text, table or None, t_start, t_end,
// byte_size, bucket address, rerank storage address or None), addresses as
// base32 text.
PyResult<PyRef> spatial_cell_entries_to_rows(std::span<const SpatialCellEntries> cells);
// A list of (key text, table or None) tuples, in the given order.
PyResult<PyRef> cell_ids_to_py(std::span<const CellId> cells);

}  // namespace kelvora::py_convert
