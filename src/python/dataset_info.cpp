/*
 * Answers questions from Python about an open dataset and sets the capacity of its semantic cache.
 * Each entry takes a shared borrow of the Python object and reads its arguments. It then takes its
 * figures from the dataset's view, or from the object's own HTTP counters, and converts them to
 * Python objects. Concept lookups gather the bound embedding fields, test each modality with
 * concept_match and sort the members in concept_fields. A fact that is absent comes back as None
 * or an empty list, not as an exception.
 */
#include "python/dataset_info.h"
#include "python/method_bodies.h"

#include <algorithm>
#include <charconv>

#include "connector_http/stats.h"
#include "core/multihash.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"
#include "python/classes.h"
#include "python/convert.h"

namespace kelvora::py_dataset_info {
namespace {

using py_convert::address_to_py;
using py_convert::checked;
using py_convert::text_to_py;
using py_convert::u64_to_py;
using py_dataset::handle_of;
using py_dataset::none;

constexpr std::string_view kDescriptionKey = "kelvora.description";
constexpr std::string_view kVersionPrefix = ".version=";

const PyDatasetValue& value_of(PyObject* self) { return object_value<PyDatasetValue>(self); }

PyResult<Borrow> borrow_shared(PyObject* self) { return Borrow::shared(object_borrow<PyDatasetValue>(self)); }

PyResult<std::string> name_argument(const BoundArgs& args) { return args.get(0, py_convert::text, "str"); }

// `convert` of the declaration of the Schema field named by the first
// argument when it is of kind K; None otherwise.
template <class K, class F>
PyResult<PyRef> declared_fact(PyObject* self, const BoundArgs& args, F&& convert) {
  // The borrow is a local, so it covers the lookup and the conversion alike.
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string name = KV_TRY(name_argument(args));
  // `field` and `declared` point into this view. The local pointer keeps the view alive until
  // `convert` has returned.
  const std::shared_ptr<const DatasetView> field_pin = handle_of(self).view();
  const SchemaField* field = field_pin->schema.field(name);
  // An unknown name and a field of another kind both end as null here, so the caller can't tell
  // them apart: both give None.
  const K* declared = field != nullptr ? field->kind.get<K>() : nullptr;
  if (declared == nullptr) return none();
  return convert(*declared);
}

}  // namespace

// --- Matching a logical concept ---------------------------------------------

ConceptMatch concept_match(std::string_view modality, std::string_view base) {
  if (modality == base) return ConceptMatch{true, std::nullopt};
  // Sharing a beginning is not enough. With base "clip", the modality "clip2" passes this line,
  // but its rest "2" lacks the version prefix and is refused below.
  if (!modality.starts_with(base)) return {};
  std::string_view rest = modality.substr(base.size());
  // The size test refuses a modality that stops right after the prefix, as "clip.version=" does.
  if (!rest.starts_with(kVersionPrefix) || rest.size() == kVersionPrefix.size()) return {};
  rest.remove_prefix(kVersionPrefix.size());
  // std::from_chars accepts no plus sign, so one is taken off by hand. A second one stays and
  // fails the digit test: "+3" gives 3, "++3" gives no member.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return {};
  uint32_t version = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version, 10);
  // A number beyond 32 bits is refused, not clamped: "4294967295" is a version, "4294967296"
  // reports out of range. Leading zeros do no harm, so "007" is version 7.
  if (ec != std::errc() || end != rest.data() + rest.size()) return {};
  return ConceptMatch{true, version};
}

std::vector<ConceptField> concept_fields(std::span<const BoundEmbedding> bound, std::string_view base) {
  std::vector<ConceptField> out;
  for (const auto& [field, modality] : bound) {
    ConceptMatch m = concept_match(modality, base);
    // The name is copied because `field` is only a view into storage that may not outlive the
    // result.
    if (m.member) out.emplace_back(std::string(field), m.version);
  }
  // Versions none, 2 and 1 come out as none, 1, 2. The base itself and a version 0 compare equal
  // and keep their input order, which is why the sort has to be stable.
  std::ranges::stable_sort(out, std::less<>(), [](const ConceptField& f) { return f.second.value_or(0); });
  return out;
}

// --- Introspection ------------------------------------------------------------

PyResult<PyRef> current_manifest(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::shared_ptr<const DatasetView> current_pin = handle_of(self).view();
  // A reference into the pinned view, so `current_pin` must stay in scope for as long as `current`
  // is read.
  const std::optional<Multihash>& current = current_pin->current_manifest;
  if (!current) return none();
  // The text of the last address asked for, whichever object asked: callers
  // poll this between writes, and a handle's address changes only when it
  // publishes. Guarded by the interpreter lock, which every entry holds
  // here; the one str is kept for the life of the process.
  static struct {
    Multihash::Raw address{};
    PyObject* text = nullptr;
  } last;
  // The null test covers the first call, when the zeroed address stands for no text yet.
  if (last.text == nullptr || last.address != current->raw()) {
    // The new text is made before the old one is dropped. If the conversion fails, the kept
    // address and text still belong together.
    PyRef text = KV_TRY(address_to_py(*current));
    Py_XDECREF(last.text);
    last.address = current->raw();
    last.text = text.release();
  }
  return PyRef::borrow(last.text);
}

PyResult<PyRef> http_stats(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::shared_ptr<HttpStats>& stats = value_of(self).http_stats;
  // An object that carries no counters gives None, which differs from a dict of zeros.
  if (!stats) return none();
  PyRef dict = KV_TRY(checked(PyDict_New()));
  for (const auto& [key, count] : stats->snapshot()) {
    PyRef v = KV_TRY(u64_to_py(count));
    PyRef k = KV_TRY(text_to_py(key));
    // PyDict_SetItem takes references of its own, so `k` and `v` still release theirs at the end
    // of each round.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return std::unexpected(PyErr::fetch());
  }
  return dict;
}

PyResult<PyRef> description(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::shared_ptr<const DatasetView> meta_entries_pin = handle_of(self).view();
  for (const auto& [key, value] : meta_entries_pin->meta_entries) {
    // The search goes on after an entry of the right key but another type, so the first text entry
    // under the key wins.
    if (key != kDescriptionKey) continue;
    // An entry of another value type is passed over.
    if (const std::string* text = value.as_text()) return text_to_py(*text);
  }
  return none();
}

PyResult<PyRef> embedding_dim(PyObject* self, const BoundArgs& args) {
  return declared_fact<FieldKind::Embedding>(self, args,
                                             [](const FieldKind::Embedding& e) { return u64_to_py(e.dim); });
}

PyResult<PyRef> constant_modality(PyObject* self, const BoundArgs& args) {
  return declared_fact<FieldKind::Constant>(self, args,
                                            [](const FieldKind::Constant& c) { return text_to_py(c.modality); });
}

PyResult<PyRef> field_track_hash(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string name = KV_TRY(name_argument(args));
  const std::shared_ptr<const DatasetView> bindings_pin = handle_of(self).view();
  const FieldTrackMap& bindings = bindings_pin->field_tracks;
  // The hash comes from the field's binding and not from its declaration: a field that the schema
  // declares but nothing binds gives None.
  const auto it = bindings.find(std::string_view(name));
  if (it == bindings.end()) return none();
  return address_to_py(it->second.track);
}

PyResult<PyRef> compatible_with_of(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string name = KV_TRY(name_argument(args));
  const std::shared_ptr<const DatasetView> lists_pin = handle_of(self).view();
  const CompatibilityLists& lists = lists_pin->compatible_with;
  const auto it = lists.find(std::string_view(name));
  // A name without a list counts as zero entries, so the caller gets an empty list and can loop
  // over it without a test for None.
  const size_t n = it == lists.end() ? 0 : it->second.size();
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (size_t i = 0; i < n; ++i) {
    const CompatibleWithEntry& entry = it->second[i];
    PyRef dict = KV_TRY(checked(PyDict_New()));
    PyRef modality = KV_TRY(text_to_py(entry.modality));
    PyRef relationship = KV_TRY(text_to_py(entry.relationship));
    // The key "transform_ref" is present in each dict, with None where the entry has no transform,
    // so callers can index it directly.
    PyRef transform = entry.transform_ref ? KV_TRY(address_to_py(*entry.transform_ref)) : PyRef::borrow(Py_None);
    PyRef coverage = KV_TRY(text_to_py(entry.coverage));
    if (PyDict_SetItemString(dict.get(), "modality", modality.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "relationship", relationship.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "transform_ref", transform.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "coverage", coverage.get()) < 0) {
      return std::unexpected(PyErr::fetch());
    }
    // PyList_SetItem takes over the reference even when it fails, hence release(). Slots not yet
    // filled are null, which the list's destructor accepts if an error returns early.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release()) < 0) {
      return std::unexpected(PyErr::fetch());
    }
  }
  return list;
}

PyResult<PyRef> logical_concept_fields(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string base = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& ds = handle_of(self);
  std::vector<BoundEmbedding> bound;
  // `bound` holds string views of names and modalities owned by this view, so the pin has to
  // outlive the call to concept_fields. Its result owns its names.
  const std::shared_ptr<const DatasetView> schema_pin = ds.view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    // Only embedding fields can be members, and of those only the ones with a binding, since the
    // modality compared is the binding's.
    if (field.kind.get<FieldKind::Embedding>() == nullptr) continue;
    const auto it = schema_pin->field_tracks.find(std::string_view(field.name));
    if (it != schema_pin->field_tracks.end()) bound.emplace_back(field.name, it->second.modality);
  }
  const std::vector<ConceptField> members = concept_fields(bound, base);
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(members.size()))));
  for (size_t i = 0; i < members.size(); ++i) {
    PyRef name = KV_TRY(text_to_py(members[i].first));
    // None marks the base concept itself, so callers can tell it from an explicit version 0 even
    // though the two sort alike.
    PyRef version = members[i].second ? KV_TRY(u64_to_py(*members[i].second)) : PyRef::borrow(Py_None);
    PyRef pair = KV_TRY(checked(PyTuple_Pack(2, name.get(), version.get())));
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) < 0) {
      return std::unexpected(PyErr::fetch());
    }
  }
  return list;
}

// --- Semantic cache ---------------------------------------------------------

PyResult<PyRef> semantic_cache_stats(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  // One lock acquisition: the three figures agree with one another.
  const CacheStats stats = handle_of(self).view()->cache->stats();
  PyRef entries = KV_TRY(u64_to_py(stats.entries));
  PyRef bytes = KV_TRY(u64_to_py(stats.bytes));
  PyRef capacity = KV_TRY(u64_to_py(stats.capacity));
  // The order is entries, bytes, capacity. PyTuple_Pack takes its own references, so the three
  // locals release theirs as usual.
  return checked(PyTuple_Pack(3, entries.get(), bytes.get(), capacity.get()));
}

PyResult<PyRef> semantic_cache_capacity(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  return u64_to_py(handle_of(self).view()->cache->capacity());
}

PyResult<PyRef> set_semantic_cache_capacity(PyObject* self, const BoundArgs& args) {
  // A shared borrow is enough although this changes state: the change is made inside the cache,
  // under its lock, and the Python object stays as it was.
  Borrow borrow = KV_TRY(borrow_shared(self));
  const uint64_t n_bytes = KV_TRY(args.get(0, py_convert::u64, "int"));
  // Evicts least recently used entries down to the capacity (every entry for
  // 0) under the cache's own lock; the objects are let go after unlocking.
  return u64_to_py(handle_of(self).view()->cache->set_capacity(n_bytes));
}

}  // namespace kelvora::py_dataset_info
