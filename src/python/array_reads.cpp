/*
 * Answers three Python calls about typed-array fields. Each takes a shared borrow of the dataset
 * object first and holds it to the end, then converts its arguments to C++ values. The descriptor
 * is built from the schema in the handle's current view, while the item read and the audit go
 * through run_blocking. Lookups that find nothing give None, and failures travel back as Python
 * errors through KV_TRY.
 */
#include "python/method_bodies.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cbor.h"
#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/iter/array_audit.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"

namespace kelvora::py_array_reads {
namespace {

using py_convert::checked;
using py_convert::text_to_py;
using py_convert::u64_to_py;
using py_dataset::handle_of;
using py_dataset::none;
using py_dataset::run_blocking;

// One value of a declaration's map form: a text, an unsigned integer or an
// array of unsigned integers (a shape). The map is built by the declaration
// itself, so any other form is a broken invariant.
PyResult<PyRef> map_value_to_py(const CborValue& value) {
  if (const std::string* text = value.as_text()) return text_to_py(*text);
  if (const std::optional<uint64_t> n = value.as_u64()) return u64_to_py(*n);
  const CborValue::Array* items = value.as_array();
  if (items == nullptr) panic("a typed-array declaration's map form holds a value that is no text, count or shape");
  // A new list starts with null slots that Python tolerates on destruction, so an early return
  // from the loop can drop it half filled.
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items->size()))));
  for (size_t i = 0; i < items->size(); ++i) {
    const std::optional<uint64_t> n = (*items)[i].as_u64();
    if (!n) panic("a typed-array declaration's shape holds a value that is not an unsigned integer");
    PyRef item = KV_TRY(u64_to_py(*n));
    // PyList_SetItem takes over the item's reference even when it fails, hence release(); keeping
    // ownership in `item` would drop the reference twice.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) {
      return std::unexpected(PyErr::fetch());
    }
  }
  return list;
}

PyResult<void> set_text_key(PyObject* dict, std::string_view key, const PyRef& value) {
  PyRef k = KV_TRY(text_to_py(key));
  // PyDict_SetItem takes references of its own, unlike PyList_SetItem, so `k` and `value` keep
  // theirs and release them as usual.
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) return std::unexpected(PyErr::fetch());
  return {};
}

// The caller must keep the returned Borrow in a local for the whole method, since the borrow lasts
// only as long as that object.
PyResult<Borrow> borrow_shared(PyObject* self) { return Borrow::shared(object_borrow<PyDatasetValue>(self)); }

// The declaration's map form, entry by entry in its order, then
// "track_kind" and "object_kind"; ValueError with the typed-array error's
// text when the map form cannot be built.
PyResult<PyRef> descriptor_to_py(const ArrayFieldKind& kind) {
  auto map_form = kind.item_type().to_value();
  if (!map_form) return std::unexpected(PyErr::value_error(map_form.error().display()));
  const CborValue::Map* entries = map_form->as_map();
  if (entries == nullptr) panic("a typed-array declaration's map form is not a map");
  PyRef dict = KV_TRY(checked(PyDict_New()));
  for (const CborValue::Pair& entry : *entries) {
    const std::string* key = entry.first.as_text();
    if (key == nullptr) panic("a typed-array declaration's map form has a key that is not a text");
    PyRef value = KV_TRY(map_value_to_py(entry.second));
    KV_TRY(set_text_key(dict.get(), *key, value));
  }
  // Set after the map's entries, so an entry of the same name would be replaced by this value; the
  // same goes for "object_kind".
  PyRef track_kind = KV_TRY(text_to_py(kind.track_kind().as_wire_str()));
  KV_TRY(set_text_key(dict.get(), "track_kind", track_kind));
  PyRef object_kind = KV_TRY(text_to_py(kind.object_kind().as_wire_str()));
  KV_TRY(set_text_key(dict.get(), "object_kind", object_kind));
  return dict;
}

}  // namespace

PyResult<PyRef> array_descriptor(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  // Holds the view for the rest of the call: `field` and `array` point into its schema and would
  // dangle if the view were freed.
  const std::shared_ptr<const DatasetView> field_pin = handle_of(self).view();
  const SchemaField* field = field_pin->schema.field(name);
  const auto* array = field == nullptr ? nullptr : field->kind.get<FieldKind::Array>();
  // An unknown name and a field of another kind both end here, so the caller cannot tell them
  // apart by the None.
  if (array == nullptr) return none();
  return descriptor_to_py(array->kind);
}

PyResult<PyRef> get_array_item_bytes(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const uint64_t anchor = KV_TRY(args.get(1, py_convert::u64, "int"));
  const Dataset& handle = handle_of(self);
  const std::optional<Bytes> payload =
      KV_TRY(run_blocking(self, [&] { return iter::get_array_item_bytes(handle, field, anchor); }));
  // Only an absent item gives None; an item with a zero-length payload comes back as an empty
  // bytes object.
  if (!payload) return none();
  // Python copies the payload into the new object, so `payload` may be freed on return.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload->data()),
                                           static_cast<Py_ssize_t>(payload->size())));
}

PyResult<PyRef> audit_array_field(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  const uint64_t checked_items = KV_TRY(run_blocking(self, [&] { return iter::audit_array_field(handle, field); }));
  return u64_to_py(checked_items);
}

}  // namespace kelvora::py_array_reads
