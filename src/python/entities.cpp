/*
 * Reads and writes dataset records addressed by an entity key on behalf of Python. The writes that
 * carry a sample share write_with_sample, which their entries steer by argument positions and
 * flags; deletion builds its own request without a sample. Both paths end in run_write, which
 * blocks on the write and returns the resulting record as a dict. Keys, tokens and samples are
 * converted and checked before the blocking call, so a bad argument fails with no write begun.
 * Writers hold an exclusive borrow of the object, the lookup a shared one.
 */
#include "python/method_bodies.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/entity/entity.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"

namespace kelvora::py_entity {
namespace {

using py_convert::set_item;
using py_dataset::handle_of;
using py_dataset::none;

// str, bytes or a non-bool int within the signed 64-bit range.
PyResult<EntityKey> entity_key_from_py(PyObject* obj) {
  if (PyUnicode_Check(obj)) return EntityKey::text(KV_TRY(py_convert::text(obj)));
  if (PyBytes_Check(obj)) return EntityKey::bytes(KV_TRY(py_convert::bytes(obj)));
  // In Python bool is a subclass of int. Without the second test True would be taken as the key 1.
  if (PyLong_Check(obj) && !PyBool_Check(obj)) {
    const long long v = PyLong_AsLongLong(obj);
    // The value -1 is both a valid key and the API's error mark, so only a pending exception tells
    // them apart. The int 2**63 does not fit and ends here with Python's overflow error.
    if (v == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyErr::fetch());
    return EntityKey::integer(static_cast<int64_t>(v));
  }
  return std::unexpected(PyErr::value_error("entity key must be str, bytes or signed i64 (not bool)"));
}

// Each identity's value is converted before its key; the length, then the
// algorithm tag, is checked.
PyResult<IdentityMap> embedding_specs_from_py(const std::optional<PyRef>& specs) {
  IdentityMap out;
  // Left-out specs and an empty dict mean the same: no identities.
  if (!specs) return out;
  // The items are snapshotted: a value's conversion may run code that
  // changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(specs->get()));
  if (!items) return std::unexpected(PyErr::fetch());
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `pair` is a borrowed reference, kept alive by `items`. The same holds for the key and value
    // taken from it.
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::vector<uint8_t> raw = KV_TRY(py_convert::byte_sequence(PyTuple_GetItem(pair, 1)));
    std::string field = KV_TRY(py_convert::text(PyTuple_GetItem(pair, 0)));
    // The length test comes first because raw[0] does not exist in an empty value. Valid input is
    // one tag byte and 32 digest bytes, 33 in all.
    if (raw.size() != 33) {
      return std::unexpected(
          PyErr::value_error("wrong multihash length: expected 33, got " + std::to_string(raw.size())));
    }
    if (raw[0] != 0x1e) {
      // Room for two hex digits and the terminating zero. A byte never needs more: a tag of 18
      // prints as "12".
      char tag[3];
      std::snprintf(tag, sizeof tag, "%02x", raw[0]);
      return std::unexpected(PyErr::value_error(std::string("unknown multihash algorithm tag: 0x") + tag +
                                                " (Kelvora v0 expects 0x1e for BLAKE3-256)"));
    }
    auto spec = Multihash::from_bytes(ByteView(raw.data(), raw.size()));
    if (!spec) return std::unexpected(PyErr::value_error(spec.error().display()));
    out.insert_or_assign(std::move(field), *spec);
  }
  return out;
}

// The reverse of entity_key_from_py: a key goes back to Python as the type it came in as.
PyResult<PyRef> key_to_py(const EntityKey& key) {
  PyObject* out = nullptr;
  if (const std::string* s = key.as_text()) {
    out = PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
  } else if (const std::vector<uint8_t>* b = key.as_bytes()) {
    out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), static_cast<Py_ssize_t>(b->size()));
  } else {
    // Reached when the key is neither text nor bytes, so it must hold an integer. A further key
    // kind would need its own branch before this one.
    out = PyLong_FromLongLong(*key.as_int());
  }
  if (out == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(out);
}

PyResult<PyRef> token_to_py(const EntityToken& token) {
  // The 16 has to agree with the size of EntityToken and with check_token_length, so that a
  // revision returned here can be passed back as the expected one.
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(token.data()), 16);
  if (out == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(out);
}

// The record as a dict: key, entity_id, revision, anchor, deleted.
PyResult<PyRef> entity_to_py(const EntityKeyEntry& entry) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return std::unexpected(PyErr::fetch());
  // The conversion's result goes to set_item unopened, so a single KV_TRY handles a failed
  // conversion and a failed insertion.
  KV_TRY(set_item(out.get(), "key", key_to_py(entry.key)));
  KV_TRY(set_item(out.get(), "entity_id", token_to_py(entry.entity_id)));
  KV_TRY(set_item(out.get(), "revision", token_to_py(entry.revision)));
  PyObject* anchor = PyLong_FromUnsignedLongLong(entry.anchor);
  if (anchor == nullptr) return std::unexpected(PyErr::fetch());
  KV_TRY(set_item(out.get(), "anchor", PyRef::steal(anchor)));
  // True and False are shared objects that this code doesn't own, hence borrow where the anchor's
  // new reference is stolen.
  KV_TRY(set_item(out.get(), "deleted", PyRef::borrow(entry.deleted ? Py_True : Py_False)));
  return out;
}

PyResult<PyRef> sample_to_py(const EntitySample& sample) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return std::unexpected(PyErr::fetch());
  for (const auto& [name, value] : sample.fields) {
    PyRef converted = KV_TRY(py_convert::value_to_py(value));
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return std::unexpected(PyErr::fetch());
    // PyDict_SetItem takes its own references; `key` and `converted` drop theirs as each round
    // ends.
    if (PyDict_SetItem(out.get(), key.get(), converted.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  return out;
}

// The caller must have run check_token_length first: the copy does not check its target, and more
// than 16 bytes would run past the array.
EntityToken token_of(const std::vector<uint8_t>& raw) {
  EntityToken token{};
  std::copy(raw.begin(), raw.end(), token.begin());
  return token;
}

PyResult<void> check_token_length(const std::optional<std::vector<uint8_t>>& expected) {
  // No expected revision passes; only one that was given has to have the right length.
  if (expected && expected->size() != 16) {
    return std::unexpected(PyErr::value_error("expected revision must be exactly 16 bytes"));
  }
  return {};
}

// What every write does once its request is converted: block on the write
// and return the record.
PyResult<PyRef> run_write(PyObject* self, EntityWriteRequest request) {
  Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  // The request is moved into the write and is gone afterwards. The dataset is captured by
  // reference, which lasts as long as block_on waits.
  auto written =
      py_runtime::block_on(std::move(runtime), [&] { return entity::write_entity(handle, std::move(request)); });
  if (!written) return std::unexpected(py_error::runtime_error_with_hint(written.error()));
  return entity_to_py(*written);
}

// The shared body of the writes that carry a Sample. `expected_at` and
// `specs_at` are parameter positions; `expected_required` refuses None.
PyResult<PyRef> write_with_sample(PyObject* self, const BoundArgs& args, std::optional<size_t> expected_at,
                                  bool expected_required, size_t specs_at, bool require_live) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::optional<std::vector<uint8_t>> expected;
  // There are three cases. With no position the write has no expected revision at all, a required
  // one must be bytes, and an optional one may be None or left out.
  if (expected_at && expected_required) {
    expected = KV_TRY(args.get(*expected_at, py_convert::bytes, "bytes"));
  } else if (expected_at) {
    expected = KV_TRY(args.get_opt(*expected_at, py_convert::bytes));
  }
  std::optional<PyRef> specs = KV_TRY(args.get_opt(specs_at, py_convert::dict));
  // The key is read after the revision and the specs have passed their type checks, so a wrong
  // type in those is reported before a bad key.
  EntityKey key = KV_TRY(entity_key_from_py(args.raw(0)));
  // The sample is converted against the dataset's current view. The exclusive borrow taken above
  // is held from here until the write is done.
  Sample sample = KV_TRY(py_convert::sample_for_view(args.raw(1), *handle_of(self).view()));
  KV_TRY(check_token_length(expected));
  IdentityMap identities = KV_TRY(embedding_specs_from_py(specs));
  std::optional<EntityToken> token;
  // The length was checked above, as token_of requires. Without a revision the token stays empty
  // and the request states no expectation.
  if (expected) token = token_of(*expected);
  return run_write(self,
                   EntityWriteRequest{std::move(key), std::move(sample), token, require_live, std::move(identities)});
}

}  // namespace

PyResult<PyRef> enable_entity_keys(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string word = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::optional<EntityKeyKind> kind = EntityKeyKind::from_name(word);
  // An unknown word is refused here, before the dataset is asked to change anything.
  if (!kind) return std::unexpected(PyErr::value_error("invalid entity-key index: key_kind"));
  Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto enabled = py_runtime::block_on(std::move(runtime), [&] { return handle.enable_entity_keys(*kind); });
  if (!enabled) return std::unexpected(py_error::runtime_error_with_hint(enabled.error()));
  return none();
}

PyResult<PyRef> get_entity(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const EntityKey key = KV_TRY(entity_key_from_py(args.raw(0)));
  const Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto found = py_runtime::block_on(std::move(runtime), [&] { return handle.get_entity(key); });
  if (!found) return std::unexpected(py_error::runtime_error_with_hint(found.error()));
  // The result has two layers: the outer one holds an error, the inner one says whether a record
  // was found. No record gives None and not an exception.
  if (!*found) return none();
  PyRef out = KV_TRY(entity_to_py((*found)->entry));
  if ((*found)->sample) {
    KV_TRY(set_item(out.get(), "sample", sample_to_py(*(*found)->sample)));
  } else {
    // A record without a sample still gets the key "sample", set to None, so callers can tell it
    // from a missing record.
    KV_TRY(set_item(out.get(), "sample", none()));
  }
  return out;
}

PyResult<PyRef> create_entity(PyObject* self, const BoundArgs& args) {
  // Arguments are key, sample, specs. There is no place for an expected revision, so the specs sit
  // at 2 and not at 3.
  return write_with_sample(self, args, std::nullopt, false, 2, false);
}

PyResult<PyRef> upsert_entity(PyObject* self, const BoundArgs& args) {
  // Arguments are key, sample, expected revision, specs. The revision may be None, and the record
  // is not required to be live.
  return write_with_sample(self, args, 2, false, 3, false);
}

PyResult<PyRef> supersede_entity(PyObject* self, const BoundArgs& args) {
  // The same positions as upsert_entity, but the revision must be given and the request demands a
  // live record.
  return write_with_sample(self, args, 2, true, 3, true);
}

PyResult<PyRef> delete_entity(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::vector<uint8_t> expected = KV_TRY(args.get(1, py_convert::bytes, "bytes"));
  EntityKey key = KV_TRY(entity_key_from_py(args.raw(0)));
  KV_TRY(check_token_length(expected));
  // No sample and no identities go along. The expected revision is mandatory and its length has
  // been checked above, which token_of relies on.
  return run_write(self, EntityWriteRequest{std::move(key), std::nullopt, token_of(expected), true, {}});
}

}  // namespace kelvora::py_entity
