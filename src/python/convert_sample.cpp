// Sample dicts, read batches and their cells, vectors, sparse vectors, token
// matrices, scalar values, VideoItem dicts and spatial-cell rows.
#include <algorithm>

#include "core/debug.h"
#include "core/echo.h"
#include "dataset/compact/subset.h"
#include "dataset/batch.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/track.h"
#include "python/convert.h"

namespace kelvora::py_convert {
namespace {

// Appends `what` directly after the quoted name, so each caller supplies its own separator: ":
// Text expects str" begins with a colon, " not in schema" with a space. The result is a
// ValueError.
PyErr field_error(std::string_view field, std::string_view what) {
  std::string text = "field " + echo_quoted(field);
  text += what;
  return PyErr::value_error(std::move(text));
}

// Table 0 and no table stay distinct: 0 becomes the int 0 and an empty optional becomes None. None
// goes through borrow so that the result owns a reference which tuple_of can give away.
PyResult<PyRef> optional_u32_to_py(const std::optional<uint32_t>& v) {
  if (!v) return PyRef::borrow(Py_None);
  return checked(PyLong_FromUnsignedLong(*v));
}

// Fills a new tuple from `items`, each already converted.
PyResult<PyRef> tuple_of(std::initializer_list<PyResult<PyRef>*> items) {
  PyRef tuple = KV_TRY(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  // The callers have run every conversion by now, so the error passed on is the first in tuple
  // order. Returning early drops the partly filled tuple, which Python can free with slots still
  // unset.
  for (PyResult<PyRef>* item : items) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    // PyTuple_SetItem takes over the reference, so the caller's result is emptied here and must
    // not be used again.
    PyTuple_SetItem(tuple.get(), i++, (*item)->release());
  }
  return tuple;
}

// Rounds to the nearest 32-bit value, so 0.1 becomes about 0.10000000149.
float narrow(double v) { return static_cast<float>(v); }

// Any sequence but a `str`, each item a number narrowed to 32 bits.
PyResult<std::vector<float>> f32_sequence(PyObject* obj) {
  // Lists are walked in place by index. Other sequences go through sequence_items, which collects
  // owned references first, so a conversion that changes the source does not disturb the loop
  // below.
  if (PyList_Check(obj)) return f32_vector_from_py(obj);
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<float> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(narrow(KV_TRY(f64(item.get()))));
  return out;
}

// The result of obj.tolist(); the interpreter's error when there is no such
// method or the call fails.
PyResult<PyRef> call_tolist(PyObject* obj) {
  PyRef method = KV_TRY(checked(PyObject_GetAttrString(obj, "tolist")));
  return checked(PyObject_CallNoArgs(method.get()));
}

// A token-matrix row: through its tolist() when it has one, else as it is.
PyResult<std::vector<float>> token_row(PyObject* row) {
  // This must come before the tolist lookup: a `str` has no such method and would otherwise fall
  // through to the sequence path.
  if (PyUnicode_Check(row)) return std::unexpected(PyErr::type_error("Can't extract `str` to `Vec`"));
  PyRef method = PyRef::steal(PyObject_GetAttrString(row, "tolist"));
  if (!method) {
    // Only a missing attribute means that the row has no tolist(). Another exception, such as one
    // raised inside a property, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyErr::fetch());
    // The AttributeError has to be cleared before f32_sequence calls into the interpreter, or
    // later error checks would mistake it for a failure of their own.
    PyErr_Clear();
    return f32_sequence(row);
  }
  // Once the method exists, a failing call is reported and the row itself is not tried, unlike in
  // f32_vector_via_tolist.
  PyRef list = KV_TRY(checked(PyObject_CallNoArgs(method.get())));
  return f32_sequence(list.get());
}

// Picks the conversion from the declared kind at compile time, with one branch per handled
// alternative of the variant. `name` serves only for error texts. Wrong Python types are mostly
// refused here with a ValueError naming the field, while errors from the plain converters pass
// through as they are.
PyResult<SampleValue> sample_value(std::string_view name, const FieldKind& kind, PyObject* value) {
  // Shared by the four byte-carrying kinds. The type is checked first so that a bytearray or `str`
  // gets the field's own message instead of the TypeError from bytes().
  auto payload = [&](std::string_view what) -> PyResult<std::vector<uint8_t>> {
    if (!PyBytes_Check(value)) return std::unexpected(field_error(name, what));
    return bytes(value);
  };
  return std::visit(
      [&](const auto& k) -> PyResult<SampleValue> {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, FieldKind::Array>) {
          return SampleValue::Array{KV_TRY(payload(": Array expects encoded bytes from the Python SDK"))};
        } else if constexpr (std::is_same_v<K, FieldKind::Image>) {
          return SampleValue::Image{KV_TRY(payload(": Image expects bytes"))};
        } else if constexpr (std::is_same_v<K, FieldKind::Audio>) {
          return SampleValue::Audio{KV_TRY(payload(": Audio expects bytes"))};
        } else if constexpr (std::is_same_v<K, FieldKind::Video>) {
          return SampleValue::Video{KV_TRY(payload(": Video expects bytes"))};
        } else if constexpr (std::is_same_v<K, FieldKind::Text>) {
          if (!PyUnicode_Check(value)) return std::unexpected(field_error(name, ": Text expects str"));
          return SampleValue::Text{KV_TRY(text(value))};
        } else if constexpr (std::is_same_v<K, FieldKind::Embedding>) {
          if (!PyList_Check(value)) return std::unexpected(field_error(name, ": Embedding expects list[float]"));
          auto dim_error = [&](size_t given) {
            return field_error(name,
                               ": vector dim " + std::to_string(given) + " != schema dim " + std::to_string(k.dim));
          };
          Py_ssize_t n = PyList_Size(value);
          if (n < 0) return std::unexpected(PyErr::fetch());
          // The length is compared before any item is converted, so a list of the wrong size costs
          // nothing more. With a schema dim of 4 and a list of 3 items the message reads ": vector
          // dim 3 != schema dim 4".
          if (static_cast<uint64_t>(n) != k.dim) return std::unexpected(dim_error(static_cast<size_t>(n)));
          std::vector<float> vector = KV_TRY(f32_vector_from_py(value));
          // An item's conversion may have shrunk the list.
          if (vector.size() != k.dim) return std::unexpected(dim_error(vector.size()));
          // The algorithm comes from the schema, not from the Python value, which carries numbers
          // only.
          return SampleValue::Embedding{k.algorithm, std::move(vector)};
        } else if constexpr (std::is_same_v<K, FieldKind::Scalar>) {
          // A failure here keeps the plain converter's error: text for an Int field yields the
          // interpreter's TypeError, without the field's name.
          return SampleValue::Scalar{KV_TRY(scalar_value_from_py(value, k.value_type))};
        } else if constexpr (std::is_same_v<K, FieldKind::Constant>) {
          // Constants are declared in the same schema, so a sample key can find one. It is refused
          // whatever its value is.
          return std::unexpected(field_error(name, " is a Global Constant (`" + k.modality +
                                                       "`): it is not a per-sample field. Write it once with "
                                                       "`add_constant`"));
        } else {
          // Catches the kinds without a branch above. A kind newly added to the variant still
          // compiles and lands here at run time, until it gets its own branch.
          return std::unexpected(
              field_error(name, ": this build has no Python conversion for schema kind " + debug_string(kind)));
        }
      },
      kind.variant());
}

}  // namespace

// Python copies the bytes, so the source buffer need not outlive the call. The explicit size keeps
// embedded zero bytes.
PyResult<PyRef> bytes_to_py(const uint8_t* data, size_t size) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

PyResult<PyRef> bytes_to_py(ByteView data) { return bytes_to_py(data.data(), data.size()); }

// --- Samples -------------------------------------------------------------------

namespace {

// The common path behind the single-sample and list entry points. It walks the dict once, in its
// own order, and the first bad key or value ends the conversion, so no partial sample is returned.
// Fields of the schema that the dict lacks are not reported here; they are simply absent from
// sample.fields.
PyResult<Sample> bounded_sample_from_py(PyObject* obj, const Schema& schema, const StringBounds& bounds) {
  if (!PyDict_Check(obj)) return std::unexpected(not_an_instance(obj, "dict"));
  Sample sample;
  KV_TRY(walk_dict(obj, [&](PyObject* key, PyObject* value) -> PyResult<void> {
    std::string name = KV_TRY(text(key));
    // The name is tested before the schema lookup, so "_anchor" is always read as the time and
    // never as a declared field. Without this key the sample keeps its default anchor.
    if (name == "_anchor") {
      // True would pass as anchor 1: a flag is not a time.
      std::optional<uint64_t> anchor;
      if (!is_boolean(value)) {
        // The error from u64 is dropped on purpose of a single message: a negative number, one
        // above 64 bits and a non-integer all end in the field error below.
        if (auto n = u64(value)) anchor = *n;
      }
      if (!anchor) return std::unexpected(field_error("_anchor", ": expected u64 nanoseconds since UNIX epoch"));
      sample.anchor = *anchor;
      return {};
    }
    const SchemaField* field = schema.field(name);
    if (field == nullptr) return std::unexpected(field_error(name, " not in schema"));
    // UTF-8 needs at least one byte per character, so a character count above the bound proves
    // that the byte count is too. With a bound of 10, a string of 11 characters is refused here,
    // but 6 characters of two bytes each, 12 bytes, pass this test. It is an early refusal, not
    // the exact byte check.
    if (const auto bound = bounds.find(name); bound != bounds.end() && PyUnicode_Check(value)) {
      const Py_ssize_t chars = PyUnicode_GetLength(value);
      // The sign is tested before the cast, since an error result of -1 would turn into a huge
      // unsigned count.
      if (chars > 0 && static_cast<uint64_t>(chars) > bound->second) {
        return std::unexpected(field_error(name, text::cat(": a string of ", chars, " characters is above the ",
                                                           bound->second, "-byte limit of its index")));
      }
    }
    SampleValue converted = KV_TRY(sample_value(name, field->kind, value));
    // The name is moved only after sample_value has used it for its messages. Should two keys give
    // the same text, the later value replaces the earlier one.
    sample.fields.insert_or_assign(std::move(name), std::move(converted));
    return {};
  }));
  return sample;
}

// The string fields whose values a write keys in a B-tree: every String
// scalar field but one bound without an index (a field not bound yet gets
// the B-tree).
StringBounds btree_string_bounds(const DatasetView& view) {
  StringBounds bounds;
  for (const SchemaField& field : view.schema.fields()) {
    const auto* scalar = field.kind.get<FieldKind::Scalar>();
    // Categorical fields also hold text but are a separate scalar type, so they get no bound here.
    if (scalar == nullptr || static_cast<ScalarType::Value>(scalar->value_type) != ScalarType::String) continue;
    const auto bound = view.field_tracks.find(field.name);
    // A field missing from field_tracks is kept and gets the bound; one that is present with the
    // None index is skipped. So of two String fields, one unbound and one bound without an index,
    // only the first enters the map.
    if (bound != view.field_tracks.end() && bound->second.index.get<FieldIndexEntry::None>() != nullptr) continue;
    bounds.emplace(field.name, scalar_btree::kMaxStringKey);
  }
  return bounds;
}

}  // namespace

PyResult<std::vector<Sample>> samples_for_view(PyObject* obj, const DatasetView& view) {
  // The bounds are worked out once for the whole list, not for each sample.
  return samples_from_py(obj, view.schema, btree_string_bounds(view));
}

PyResult<Sample> sample_for_view(PyObject* obj, const DatasetView& view) {
  return bounded_sample_from_py(obj, view.schema, btree_string_bounds(view));
}

// Empty bounds switch the length test off, so strings of any length reach the conversion.
PyResult<Sample> sample_from_py(PyObject* obj, const Schema& schema) { return bounded_sample_from_py(obj, schema, {}); }

PyResult<std::vector<Sample>> samples_from_py(PyObject* obj, const Schema& schema, const StringBounds& bounds) {
  if (!PyList_Check(obj)) return std::unexpected(not_an_instance(obj, "list"));
  std::vector<Sample> out;
  // PyList_Size gives -1 on failure, and the clamp to 0 keeps that from becoming an enormous
  // reservation. The size is only a hint, as walk_list checks the length again at each step.
  out.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(obj), 0)));
  KV_TRY(walk_list(obj, [&](PyObject* item) -> PyResult<void> {
    // One failing sample discards those already converted, so the caller gets either the whole
    // list or an error.
    out.push_back(KV_TRY(bounded_sample_from_py(item, schema, bounds)));
    return {};
  }));
  return out;
}

// --- Batches -------------------------------------------------------------------

PyResult<PyRef> value_to_py(const CellValue& cell) {
  return std::visit(
      [](const auto& c) -> PyResult<PyRef> {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CellValue::Text>) {
          return text_to_py(c.text);
        } else if constexpr (std::is_same_v<C, CellValue::Vector>) {
          PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(c.values.size()))));
          for (size_t i = 0; i < c.values.size(); ++i) {
            PyRef f = KV_TRY(checked(PyFloat_FromDouble(static_cast<double>(c.values[i]))));
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f.release());
          }
          return list;
        } else if constexpr (std::is_same_v<C, CellValue::Scalar>) {
          return std::visit(
              [](const auto& x) -> PyResult<PyRef> {
                using X = std::remove_cvref_t<decltype(x)>;
                if constexpr (std::is_same_v<X, ScalarValue::Float>) {
                  return checked(PyFloat_FromDouble(x.value));
                } else if constexpr (std::is_same_v<X, ScalarValue::Bool>) {
                  // True and False are shared objects. Borrowing adds a reference, which the
                  // caller may then hand to a list that takes it over.
                  return PyRef::borrow(x.value ? Py_True : Py_False);
                } else if constexpr (std::is_same_v<X, ScalarValue::String> ||
                                     std::is_same_v<X, ScalarValue::Categorical>) {
                  return text_to_py(x.value);
                } else {
                  // Covers the remaining scalar alternatives, whose integer value becomes an
                  // `int`; a timestamp therefore comes back as a plain number, not a date object.
                  return checked(PyLong_FromLongLong(x.value));
                }
              },
              c.value.variant());
        } else {
          // Covers every remaining cell alternative, each of which must have a `bytes` member.
          // Adding one without it fails to compile here.
          return bytes_to_py(c.bytes.data(), c.bytes.size());
        }
      },
      cell.value());
}

PyResult<PyRef> batch_to_py(const Batch& batch) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  for (const auto& [name, column] : batch.columns) {
    PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(column.size()))));
    for (size_t i = 0; i < column.size(); ++i) {
      // A missing cell fills its slot with None, so index i refers to the same row in each column
      // and in the anchors.
      PyRef item = column[i] ? KV_TRY(value_to_py(*column[i])) : PyRef::borrow(Py_None);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    PyRef key = KV_TRY(text_to_py(name));
    // Unlike PyList_SetItem, PyDict_SetItem takes its own references, so `key` and `list` are kept
    // as owners and not released.
    if (PyDict_SetItem(dict.get(), key.get(), list.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  PyRef anchors = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(batch.anchors.size()))));
  for (size_t i = 0; i < batch.anchors.size(); ++i) {
    PyRef a = KV_TRY(u64_to_py(batch.anchors[i]));
    PyList_SetItem(anchors.get(), static_cast<Py_ssize_t>(i), a.release());
  }
  if (PyDict_SetItemString(dict.get(), "_time_anchors", anchors.get()) != 0) return std::unexpected(PyErr::fetch());
  return dict;
}

// --- Vectors -------------------------------------------------------------------

PyResult<std::vector<float>> f32_vector_from_py(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(not_an_instance(obj, "list"));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(obj), 0)));
  KV_TRY(walk_list(obj, [&](PyObject* item) -> PyResult<void> {
    double v = PyFloat_AsDouble(item);
    // -1.0 is both a legal number and the failure signal of PyFloat_AsDouble. Only a pending
    // exception tells them apart, so a list holding -1.0 converts normally.
    if (v == -1.0 && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
    out.push_back(narrow(v));
    return {};
  }));
  return out;
}

PyResult<std::vector<float>> f32_vector_via_tolist(PyObject* obj) {
  auto listed = call_tolist(obj);
  // Only a failed tolist() falls back to obj. When the call succeeds but its result does not
  // convert, that error is returned without a second try.
  return listed ? f32_sequence(listed->get()) : f32_sequence(obj);
}

PyResult<std::vector<EmbeddingSample>> embedding_samples_from_py(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(not_an_instance(obj, "list"));
  std::vector<EmbeddingSample> out;
  out.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(obj), 0)));
  KV_TRY(walk_list(obj, [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item))
      return std::unexpected(PyErr::value_error("each sample must be (anchor, embedding) tuple"));
    if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each sample tuple must have len 2"));
    // The tuple's items are borrowed pointers. They stay valid while conversions run Python code
    // because walk_list holds the tuple itself, and a tuple keeps its items.
    uint64_t anchor = KV_TRY(u64(PyTuple_GetItem(item, 0)));
    out.emplace_back(anchor, KV_TRY(f32_vector_via_tolist(PyTuple_GetItem(item, 1))));
    return {};
  }));
  return out;
}

PyResult<std::vector<EmbeddingSample>> embedding_pairs_from_sequence(PyObject* obj) {
  std::vector<PyRef> items = KV_TRY(sequence_items(obj));
  std::vector<EmbeddingSample> out;
  out.reserve(items.size());
  for (const PyRef& item : items) {
    // Each pair must be a real tuple, so a two-item list is refused here even though the outer
    // object may be any sequence.
    std::vector<PyRef> pair = KV_TRY(tuple_items(item.get(), 2));
    uint64_t anchor = KV_TRY(u64(pair[0].get()));
    out.emplace_back(anchor, KV_TRY(f32_sequence(pair[1].get())));
  }
  return out;
}

PyResult<std::vector<SparseEntry>> sparse_vector_from_py(PyObject* obj) {
  std::vector<SparseEntry> out;
  // Both input forms end here, which gives them the same checks. The id is converted before the
  // weight, so its error wins when both are bad. For example, {7: 0.5} and [(7, 0.5)] both append
  // (7, 0.5).
  auto entry = [&](PyObject* term, PyObject* weight) -> PyResult<void> {
    uint32_t id = KV_TRY(u32(term));
    double w = KV_TRY(f64(weight));
    out.emplace_back(id, narrow(w));
    return {};
  };
  if (PyDict_Check(obj)) {
    // A snapshot: a conversion may run code that changes the dict.
    PyRef items = KV_TRY(checked(PyDict_Items(obj)));
    // PyDict_Items builds the pairs itself, so they need no check of type or length, unlike the
    // tuples of the list form below.
    KV_TRY(walk_list(items.get(),
                     [&](PyObject* pair) { return entry(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1)); }));
    return out;
  }
  if (!PyList_Check(obj)) {
    return std::unexpected(PyErr::value_error("sparse vector must be a list of (term_id, weight) or a dict"));
  }
  KV_TRY(walk_list(obj, [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item)) {
      return std::unexpected(PyErr::value_error("each sparse entry must be a (term_id, weight) tuple"));
    }
    if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each sparse entry must have len 2"));
    return entry(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1));
  }));
  return out;
}

PyResult<std::vector<std::vector<float>>> token_matrix_from_py(PyObject* obj) {
  // Rows reached this way come from a tolist() on the whole object, so they are read as plain
  // sequences without a tolist() of their own.
  auto rows_of = [](PyObject* rows) -> PyResult<std::vector<std::vector<float>>> {
    std::vector<PyRef> items = KV_TRY(sequence_items(rows));
    std::vector<std::vector<float>> out;
    out.reserve(items.size());
    for (const PyRef& row : items) out.push_back(KV_TRY(f32_sequence(row.get())));
    return out;
  };
  // Tries the whole object first and drops a failure of either step. A 2D array succeeds here. A
  // plain list has no tolist() and goes on to the walk below. A 1D array yields bare numbers,
  // which are no rows, and so ends in the ValueError for non-lists.
  if (auto listed = call_tolist(obj)) {
    if (auto matrix = rows_of(listed->get())) return matrix;
  }
  if (!PyList_Check(obj))
    return std::unexpected(PyErr::value_error("token matrix must be a 2D ndarray or list of rows"));
  std::vector<std::vector<float>> out;
  KV_TRY(walk_list(obj, [&](PyObject* row) -> PyResult<void> {
    // Here each row may be an array of its own, so a list of 1D arrays works, as does a mix of
    // arrays and lists.
    out.push_back(KV_TRY(token_row(row)));
    return {};
  }));
  return out;
}

// --- Scalars -------------------------------------------------------------------

PyResult<ScalarValueType> scalar_field_type(const Schema& schema, std::string_view name) {
  // An unknown name and a field of another kind give separate messages, and the kind is read only
  // after the null check.
  const SchemaField* field = schema.field(name);
  if (field == nullptr) return std::unexpected(field_error(name, " is not declared in the Schema"));
  const auto* scalar = field->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) return std::unexpected(field_error(name, " is not a scalar field"));
  return scalar->value_type;
}

PyResult<ScalarValue> scalar_value_from_py(PyObject* obj, ScalarValueType type) {
  // The declared type decides, not the Python value: the int 3 becomes 3.0 for a Float field and
  // stays an integer for an Int field. There is no default case; a value outside the six listed
  // leaves the switch and gets the error after it.
  switch (static_cast<ScalarType::Value>(type)) {
    case ScalarType::Int: return ScalarValue::integer(KV_TRY(i64(obj)));
    case ScalarType::Float: return ScalarValue::floating(KV_TRY(f64(obj)));
    case ScalarType::Bool: return ScalarValue::boolean(KV_TRY(boolean(obj)));
    case ScalarType::String: return ScalarValue::string(KV_TRY(text(obj)));
    case ScalarType::Categorical: return ScalarValue::categorical(KV_TRY(text(obj)));
    case ScalarType::Timestamp: return ScalarValue::timestamp(KV_TRY(i64(obj)));
  }
  return std::unexpected(PyErr::value_error("unknown scalar value type"));
}

// --- Records -------------------------------------------------------------------

PyResult<PyRef> video_item_to_py(const VideoItemRecord& item) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  // Takes the conversion's result unopened, so a failed conversion and a failed insertion both
  // surface through the one check around each call.
  auto set = [&](const char* key, PyResult<PyRef> value) { return set_item(dict.get(), key, std::move(value)); };
  // Python dicts keep insertion order, so the order of these calls is the key order that callers
  // see.
  KV_TRY(set("modality", text_to_py(item.modality)));
  KV_TRY(set("item_key", bytes_to_py(item.item_key.data(), item.item_key.size())));
  KV_TRY(set("t_start", u64_to_py(item.t_start)));
  KV_TRY(set("duration", u64_to_py(item.duration)));
  KV_TRY(set("item_address", address_to_py(item.item_address)));
  KV_TRY(set("init_address", address_to_py(item.init_address)));
  return dict;
}

PyResult<PyRef> spatial_cell_entries_to_rows(std::span<const SpatialCellEntries> cells) {
  PyRef rows = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(cells.size()))));
  for (size_t c = 0; c < cells.size(); ++c) {
    const SpatialCellEntries& cell = cells[c];
    // Kept as a PyResult, not unwrapped, because tuple_of below takes pointers to results. A cell
    // without entries still gets its row, with an empty list.
    PyResult<PyRef> entries = checked(PyList_New(static_cast<Py_ssize_t>(cell.entries.size())));
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (size_t e = 0; e < cell.entries.size(); ++e) {
      const SpatialBucketEntry& entry = cell.entries[e];
      PyResult<PyRef> key = text_to_py(entry.spatial_key.to_base2());
      PyResult<PyRef> table = optional_u32_to_py(entry.table_id);
      PyResult<PyRef> t_start = u64_to_py(entry.t_start);
      PyResult<PyRef> t_end = u64_to_py(entry.t_end);
      PyResult<PyRef> size = u64_to_py(entry.byte_size);
      PyResult<PyRef> bucket = address_to_py(entry.bucket_address);
      PyResult<PyRef> rerank =
          entry.rerank_storage_hash ? address_to_py(*entry.rerank_storage_hash) : PyRef::borrow(Py_None);
      // The order in the braces is the layout that Python code unpacks by position, so a change
      // here changes the interface. tuple_of reports the first failed item and takes over the
      // others' references.
      PyRef row = KV_TRY(tuple_of({&key, &table, &t_start, &t_end, &size, &bucket, &rerank}));
      PyList_SetItem(entries->get(), static_cast<Py_ssize_t>(e), row.release());
    }
    PyResult<PyRef> key = text_to_py(cell.key.to_base2());
    PyResult<PyRef> table = optional_u32_to_py(cell.table);
    // `entries` is handed over only after its inner loop has filled it, since tuple_of empties the
    // result. A cell with two entries gives one row whose third item is a list of two 7-item
    // tuples.
    PyRef row = KV_TRY(tuple_of({&key, &table, &entries}));
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(c), row.release());
  }
  return rows;
}

PyResult<PyRef> cell_ids_to_py(std::span<const CellId> cells) {
  // list_to_py stops at the first failing cell and drops the list built so far. An empty span
  // gives an empty list.
  return list_to_py(cells, [](const CellId& cell) -> PyResult<PyRef> {
    PyResult<PyRef> key = text_to_py(cell.key.to_base2());
    PyResult<PyRef> table = optional_u32_to_py(cell.table);
    return tuple_of({&key, &table});
  });
}

}  // namespace kelvora::py_convert
