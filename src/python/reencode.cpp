// The Dataset methods over versioned embedding fields: logical concept and
// multi-vector queries, multi-vector index builds, and re-encoding with its
// checkpoint reader and coverage flip.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "dataset/concept/query.h"
#include "dataset/dataset.h"
#include "dataset/multivec/multivec.h"
#include "dataset/reencode/run.h"
#include "protocol/registry/embedding_identity.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora::py_reencode {
namespace {

using py_convert::address_to_py;
using py_convert::checked;
using py_convert::set_item;
using py_dataset::handle_of;
using py_dataset::none;

// The items of a `list` (or subclass).
PyResult<std::vector<PyRef>> list_items(PyObject* obj) {
  if (!PyList_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "list"));
  // Each item comes back with its own reference, so the entries stay alive even if a later
  // conversion runs Python code that changes the list.
  return py_convert::sequence_items(obj);
}

// A Multihash given as base32 text; `what` names it in the ValueError.
PyResult<Multihash> base32_address(const std::string& text, std::string_view what) {
  auto address = Multihash::parse_base32(text);
  if (!address) return std::unexpected(PyErr::value_error(std::string(what) + ": " + address.error().display()));
  return *address;
}

// A Multihash given as its 33 bytes; `what` names it in the ValueError.
PyResult<Multihash> raw_address(const std::vector<uint8_t>& bytes, std::string_view what) {
  auto address = Multihash::from_bytes(ByteView(bytes));
  if (!address) return std::unexpected(PyErr::value_error(std::string(what) + ": " + address.error().display()));
  return *address;
}

PyResult<PyRef> ranked_to_py(const std::vector<std::pair<uint64_t, float>>& ranked) {
  return py_convert::ranked_to_py(ranked, [](const std::pair<uint64_t, float>& hit) { return hit; });
}

// The transform's failure as the re-encoding reports it: the exception
// type's qualified name, ": " and its str() text.
DatasetError transform_error(PyErr error) {
  // The error is made pending again so that PyErr_Fetch can take it apart. PyErr_Fetch may give a
  // value that is not yet an exception instance; normalising makes it one, so that str() below
  // gives the exception's message.
  std::move(error).restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Fetch gave away its three references, and normalising may have replaced them, so they
  // are wrapped only now. Each may be null.
  const PyRef type_ref = PyRef::steal(type);
  const PyRef value_ref = PyRef::steal(value);
  const PyRef traceback_ref = PyRef::steal(traceback);
  std::string name = "<unknown>";
  if (type != nullptr) {
    // The qualified name has no module part: ValueError("bad row") ends as "ValueError: bad row".
    // If the lookup or conversion fails, the placeholder stays.
    PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
    if (qualname != nullptr) {
      if (auto text = py_convert::text(qualname)) name = *text;
      Py_DECREF(qualname);
    }
    // Drops any error left by the name lookup, since PyObject_Str must not be called with an
    // exception pending.
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (value != nullptr) {
    PyObject* str = PyObject_Str(value);
    if (str != nullptr) {
      if (auto converted = py_convert::text(str)) text = *converted;
      Py_DECREF(str);
    }
    PyErr_Clear();
  }
  return DatasetError::transform(name + ": " + text);
}

// Builds the transform's argument from plain Python objects: a sample with anchor 7 and vector
// {0.5, 1.0} becomes the tuple (7, [0.5, 1.0]). The set-item calls take over the references, hence
// the release() calls. If a step fails midway, the partly filled list is freed with its empty
// slots still null, which Python allows.
PyResult<PyRef> chunk_to_py(std::span<const EmbeddingSample> chunk) {
  PyRef input = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(chunk.size()))));
  for (size_t i = 0; i < chunk.size(); ++i) {
    PyRef vector = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(chunk[i].vector.size()))));
    for (size_t j = 0; j < chunk[i].vector.size(); ++j) {
      PyRef component = KV_TRY(checked(PyFloat_FromDouble(static_cast<double>(chunk[i].vector[j]))));
      PyList_SetItem(vector.get(), static_cast<Py_ssize_t>(j), component.release());
    }
    PyRef anchor = KV_TRY(py_convert::u64_to_py(chunk[i].anchor));
    PyRef pair = KV_TRY(checked(PyTuple_New(2)));
    PyTuple_SetItem(pair.get(), 0, anchor.release());
    PyTuple_SetItem(pair.get(), 1, vector.release());
    PyList_SetItem(input.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return input;
}

// Calls `transform` on one chunk and converts its rows; the interpreter lock
// is held. A Python exception is reported by its type and text, a result of
// the wrong shape by what it lacks.
Result<std::vector<EmbeddingSample>, DatasetError> call_transform(PyObject* transform,
                                                                  std::span<const EmbeddingSample> chunk) {
  // The lambda gives KV_TRY a function that returns PyErr errors; call_transform itself returns
  // DatasetError, so a failure is collected in `called` and translated once.
  auto called = [&]() -> PyResult<PyRef> {
    PyRef input = KV_TRY(chunk_to_py(chunk));
    return checked(PyObject_CallFunctionObjArgs(transform, input.get(), nullptr));
  }();
  if (!called) return std::unexpected(transform_error(std::move(called.error())));
  PyObject* result = called->get();
  if (!PyList_Check(result)) {
    return std::unexpected(DatasetError::transform("transform must return a list of (anchor, vector)"));
  }
  // Checked before the general conversion so that a row such as [7, [0.5]] gets this message
  // instead of the converter's. The size is read on each step, and an empty list passes.
  for (Py_ssize_t i = 0; i < PyList_Size(result); ++i) {
    if (!PyTuple_Check(PyList_GetItem(result, i))) {
      return std::unexpected(DatasetError::transform("transform output items must be (anchor, vector) tuples"));
    }
  }
  // A bad anchor or vector inside a tuple shows up here and is reported like an exception raised
  // by the transform, by type and text.
  auto converted = py_convert::embedding_samples_from_py(result);
  if (!converted) return std::unexpected(transform_error(std::move(converted.error())));
  std::vector<EmbeddingSample> out;
  out.reserve(converted->size());
  for (auto& [anchor, vector] : *converted) out.push_back(EmbeddingSample{anchor, std::move(vector)});
  return out;
}

// The transform as the core calls it: the interpreter lock is taken for the
// call alone.
ReencodeTransform python_transform(PyObject* transform) {
  // Captures the bare pointer without taking a reference, so the caller must keep the callable
  // alive until the core has finished with the returned function; reencode does so with its
  // `transform` PyRef.
  return [transform](std::span<const EmbeddingSample> chunk) -> Result<std::vector<EmbeddingSample>, DatasetError> {
    // PyGILState_Ensure works whether or not this thread already holds the lock, so the core need
    // not know which. It must be matched by the release below on the same thread.
    const PyGILState_STATE state = PyGILState_Ensure();
    // The module's own count is set to 1 for the length of the call, and the earlier value goes
    // back before the lock is released.
    const int saved = std::exchange(py_gil::held_count(), 1);
    // The result holds C++ values only. The Python references made along the way are dropped
    // inside call_transform, while the lock is still held.
    Result<std::vector<EmbeddingSample>, DatasetError> out = call_transform(transform, chunk);
    py_gil::held_count() = saved;
    PyGILState_Release(state);
    return out;
  };
}

// The limits read from a `budgets` dict: a missing key or None leaves one off.
PyResult<ReencodeBudgets> budgets_from_py(PyObject* dict) {
  // Only the two keys below are read; others are ignored. With {"max_items_per_hour": 5000,
  // "deadline_at": None} the first limit is set to 5000 and the second stays off.
  const auto read = [&](const char* key) -> PyResult<std::optional<uint64_t>> {
    PyRef name = KV_TRY(py_convert::text_to_py(key));
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    // A null value alone means the key is missing; null with an exception pending means the lookup
    // itself failed, for example in a key's comparison.
    if (value == nullptr && PyErr_Occurred() != nullptr) return std::unexpected(PyErr::fetch());
    if (value == nullptr || value == Py_None) return std::optional<uint64_t>();
    // The dict only lends the value, so a reference is held in case the conversion runs code that
    // changes the dict.
    const PyRef held = PyRef::borrow(value);
    return std::optional<uint64_t>(KV_TRY(py_convert::u64(held.get())));
  };
  ReencodeBudgets budgets;
  budgets.max_items_per_hour = KV_TRY(read("max_items_per_hour"));
  budgets.deadline_at = KV_TRY(read("deadline_at"));
  return budgets;
}

PyResult<std::pair<uint64_t, uint64_t>> range_from_py(PyObject* obj) {
  std::vector<PyRef> items = KV_TRY(py_convert::tuple_items(obj, 2));
  const uint64_t start = KV_TRY(py_convert::u64(items[0].get()));
  const uint64_t end = KV_TRY(py_convert::u64(items[1].get()));
  return std::pair{start, end};
}

// A `str` is hashed into a Multihash; `bytes` must hold one.
PyResult<Multihash> transform_ref_from_py(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    const std::string text = KV_TRY(py_convert::text(obj));
    // Equal texts hash to equal addresses, so a label can be given again in a later run. The bytes
    // form is parsed, not hashed.
    return Multihash::hash_bytes(as_bytes(text));
  }
  if (!PyBytes_Check(obj)) return std::unexpected(PyErr::value_error("transform_ref must be a str or multihash bytes"));
  return raw_address(KV_TRY(py_convert::bytes(obj)), "transform_ref multihash");
}

PyResult<PyRef> state_to_py(const ReencodeState& state) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  // set_item takes the conversion's result as it is, success or failure, so one KV_TRY covers both
  // the conversion and the insertion.
  KV_TRY(set_item(dict.get(), "source_modality", py_convert::text_to_py(state.source_modality)));
  KV_TRY(set_item(dict.get(), "target_modality", py_convert::text_to_py(state.target_modality)));
  KV_TRY(set_item(dict.get(), "transform_ref", address_to_py(state.transform_ref)));
  KV_TRY(set_item(dict.get(), "items_done", py_convert::u64_to_py(state.items_done)));
  KV_TRY(set_item(dict.get(), "items_total", py_convert::u64_to_py(state.items_total)));
  KV_TRY(set_item(dict.get(), "last_anchor", py_convert::u64_to_py(state.last_anchor)));
  KV_TRY(set_item(dict.get(), "checkpoint_at", py_convert::u64_to_py(state.checkpoint_at)));
  return dict;
}

}  // namespace

PyResult<PyRef> query_logical_concept(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  std::vector<PyRef> entries = KV_TRY(args.get(0, list_items, "list"));
  const uint64_t top_k = KV_TRY(args.get_or(1, py_convert::u64, "int", uint64_t{10}));
  const auto rrf_k = static_cast<float>(KV_TRY(args.get_or(2, py_convert::f64, "float", 60.0)));
  // Python floats are doubles and are narrowed here, so the default penalty of 0.9 goes to the
  // core as about 0.89999998.
  const auto penalty = static_cast<float>(KV_TRY(args.get_or(3, py_convert::f64, "float", 0.9)));
  std::vector<VersionQuery> versions;
  // All entries are converted before the query starts, so one malformed entry fails the whole
  // call. An empty list is passed on as no versions.
  for (const PyRef& entry : entries) {
    // A non-tuple counts as size -1, so a list [field, vector] fails the same test as a tuple of
    // four.
    const Py_ssize_t size = PyTuple_Check(entry.get()) ? PyTuple_Size(entry.get()) : -1;
    if (size != 2 && size != 3) {
      return std::unexpected(
          PyErr::value_error("each version query must be (field, vector) or (field, vector, spec_id)"));
    }
    VersionQuery version;
    version.field = KV_TRY(py_convert::text(PyTuple_GetItem(entry.get(), 0)));
    version.vector = KV_TRY(py_convert::f32_vector_via_tolist(PyTuple_GetItem(entry.get(), 1)));
    if (size == 3) {
      version.spec_id = KV_TRY(raw_address(KV_TRY(py_convert::byte_sequence(PyTuple_GetItem(entry.get(), 2))), "spec_id"));
    }
    versions.push_back(std::move(version));
  }
  auto ranked = py_dataset::block_on_handle(
      self, [&](Dataset& ds) { return logical_concept::query_logical_concept(ds, versions, top_k, rrf_k, penalty); });
  if (!ranked) return std::unexpected(py_error::runtime_error_with_hint(ranked.error()));
  return ranked_to_py(*ranked);
}

namespace {

// Decodes the optional spec, then builds the multi-vector layer.
Result<void, DatasetError> add_multi_vector_index_future(Dataset& ds, const MultiVectorIndex& index,
                                                         const std::optional<std::vector<uint8_t>>& spec_bytes) {
  // Declared outside the `if` because `with_spec` keeps a pointer to it: it must live until
  // add_multi_vector_index returns. With no bytes given, the pointer is null.
  std::optional<EmbeddingSpec> spec;
  if (spec_bytes) {
    auto decoded = EmbeddingSpec::decode(ByteView(*spec_bytes));
    // Decoding happens inside the core call, so a bad spec is reported as a config error, and only
    // after both addresses and all documents have been converted.
    if (!decoded) return std::unexpected(DatasetError::config("embed_spec: ", decoded.error()));
    spec = std::move(*decoded);
  }
  MultiVectorIndex with_spec = index;
  with_spec.spec = spec ? &*spec : nullptr;
  return multivec::add_multi_vector_index(ds, with_spec);
}

// One document of the `docs` list: a (doc_anchor, token_matrix) 2-tuple.
PyResult<MultiVectorDocument> document_from_py(PyObject* item) {
  if (!PyTuple_Check(item)) {
    return std::unexpected(PyErr::value_error("each doc must be a (doc_anchor, token_matrix) tuple"));
  }
  if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each doc tuple must have len 2"));
  MultiVectorDocument doc;
  doc.id = KV_TRY(py_convert::u64(PyTuple_GetItem(item, 0)));
  doc.tokens = KV_TRY(py_convert::token_matrix_from_py(PyTuple_GetItem(item, 1)));
  return doc;
}

// Both addresses, then the documents, then the build with the lock as the
// entry declares.
PyResult<PyRef> add_multi_vector_index_impl(PyObject* self, const std::string& name, const std::string& parent,
                                            uint32_t dim, uint32_t max_tokens, PyObject* docs,
                                            const std::vector<uint8_t>& spatial,
                                            const std::vector<uint8_t>& compressor,
                                            const std::optional<std::vector<uint8_t>>& spec_bytes) {
  const Multihash spatial_address = KV_TRY(py_convert::multihash_from_bytes(ByteView(spatial), "spatial_index"));
  const Multihash compressor_address = KV_TRY(py_convert::multihash_from_bytes(ByteView(compressor), "compressor"));
  std::vector<MultiVectorDocument> documents;
  // PyList_Size gives -1 for something that is not a list; clamping to 0 keeps the cast from
  // becoming a huge reservation.
  documents.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(docs), 0)));
  KV_TRY(py_convert::walk_list(docs, [&](PyObject* item) -> PyResult<void> {
    documents.push_back(KV_TRY(document_from_py(item)));
    return {};
  }));
  const MultiVectorIndex index{name, parent, dim, max_tokens, documents, spatial_address, compressor_address};
  auto built = py_dataset::block_on_handle(
      self, [&](Dataset& ds) { return add_multi_vector_index_future(ds, index, spec_bytes); });
  if (!built) return std::unexpected(py_error::runtime_error_with_hint(built.error()));
  return none();
}

}  // namespace

PyResult<PyRef> add_multi_vector_index(PyObject* self, const BoundArgs& args) {
  // Exclusive, since the build adds to the dataset; the query entries borrow shared. It is taken
  // before the arguments are read, so a refused borrow is reported ahead of a bad argument.
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string parent = KV_TRY(args.get(1, py_convert::text, "str"));
  const uint32_t dim = KV_TRY(args.get(2, py_convert::u32, "int"));
  const uint32_t max_tokens = KV_TRY(args.get(3, py_convert::u32, "int"));
  const PyRef docs = KV_TRY(args.get(4, py_convert::list, "list"));
  const std::vector<uint8_t> spatial = KV_TRY(args.get(5, py_convert::bytes, "bytes"));
  const std::vector<uint8_t> compressor = KV_TRY(args.get(6, py_convert::bytes, "bytes"));
  const std::optional<std::vector<uint8_t>> spec_bytes = KV_TRY(args.get_opt(7, py_convert::bytes));
  return add_multi_vector_index_impl(self, name, parent, dim, max_tokens, docs.get(), spatial, compressor,
                                     spec_bytes);
}

PyResult<PyRef> query_multi_vector(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  // The token matrix's form is checked after the other arguments' types,
  // and its failure carries no parameter note.
  PyObject* query_tokens = args.raw(1);
  const uint64_t top_k = KV_TRY(args.get_or(2, py_convert::u64, "int", uint64_t{10}));
  const uint64_t k_tok = KV_TRY(args.get_or(3, py_convert::u64, "int", uint64_t{20}));
  const std::optional<std::vector<uint8_t>> spec_bytes = KV_TRY(args.get_opt(4, py_convert::bytes));
  const std::vector<std::vector<float>> tokens = KV_TRY(py_convert::token_matrix_from_py(query_tokens));
  std::optional<Multihash> spec_id;
  // These bytes are the address of a spec, while add_multi_vector_index takes the encoded spec
  // itself under the same local name.
  if (spec_bytes) spec_id = KV_TRY(raw_address(*spec_bytes, "spec_id"));
  auto ranked = py_dataset::block_on_handle(
      self, [&](Dataset& ds) { return multivec::query_multi_vector(ds, field, tokens, top_k, k_tok, spec_id); });
  if (!ranked) return std::unexpected(py_error::runtime_error_with_hint(ranked.error()));
  return ranked_to_py(*ranked);
}

// Works in three stages: the arguments are converted by type, then their contents are checked,
// then the request runs. A failure in the first two stages leaves the dataset untouched, because
// `ds.reencode` is the first call to receive it.
PyResult<PyRef> reencode(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string source = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string target = KV_TRY(args.get(1, py_convert::text, "str"));
  // Both required, so bound; held for the whole call.
  const PyRef transform = PyRef::borrow(args.raw(2));
  const PyRef transform_ref_arg = PyRef::borrow(args.raw(3));
  const uint64_t batch_size = KV_TRY(args.get_or(4, py_convert::u64, "int", uint64_t{1024}));
  const std::optional<std::pair<uint64_t, uint64_t>> range = KV_TRY(args.get_opt(5, range_from_py));
  const std::optional<std::string> resume_text = KV_TRY(args.get_opt(6, py_convert::text));
  const std::optional<PyRef> budgets_dict = KV_TRY(args.get_opt(7, py_convert::dict));
  const std::optional<std::vector<uint8_t>> spec_bytes = KV_TRY(args.get_opt(8, py_convert::bytes));

  // Checked up front; otherwise a wrong object would fail only when the core made its first call
  // to the transform.
  if (PyCallable_Check(transform.get()) == 0) return std::unexpected(PyErr::value_error("transform must be callable"));
  ReencodeBudgets budgets;
  if (budgets_dict) budgets = KV_TRY(budgets_from_py(budgets_dict->get()));
  const Multihash transform_ref = KV_TRY(transform_ref_from_py(transform_ref_arg.get()));
  std::optional<Multihash> resume_from;
  // A checkpoint is named by base32 text, unlike the target spec below, which is given as raw
  // bytes.
  if (resume_text) resume_from = KV_TRY(base32_address(*resume_text, "resume_from"));
  std::optional<Multihash> target_spec_id;
  if (spec_bytes) target_spec_id = KV_TRY(raw_address(*spec_bytes, "target_spec_id"));

  // The wrapped transform relies on the PyRef above, which is declared first and so outlives the
  // request.
  ReencodeRequest request{.source_field = source,
                          .target_field = target,
                          .transform = python_transform(transform.get()),
                          .transform_ref = transform_ref};
  request.batch_size = batch_size;
  request.anchor_range = range;
  request.resume_from = resume_from;
  request.budgets = budgets;
  request.target_spec_id = target_spec_id;
  // The transform is called back during this wait, with the interpreter lock taken for each chunk
  // by python_transform.
  auto outcome = py_dataset::block_on_handle(self, [&](Dataset& ds) { return ds.reencode(request); });
  if (!outcome) return std::unexpected(py_error::runtime_error_with_hint(outcome.error()));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict.get(), "items_done", py_convert::u64_to_py(outcome->items_done)));
  KV_TRY(set_item(dict.get(), "items_total", py_convert::u64_to_py(outcome->items_total)));
  KV_TRY(set_item(dict.get(), "last_anchor", py_convert::u64_to_py(outcome->last_anchor)));
  KV_TRY(set_item(dict.get(), "batches_published", py_convert::u64_to_py(outcome->batches_published)));
  KV_TRY(set_item(dict.get(), "final_manifest", address_to_py(outcome->final_manifest)));
  return dict;
}

PyResult<PyRef> set_coverage_complete(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string target = KV_TRY(args.get(0, py_convert::text, "str"));
  // The target field is only converted to text here; whether it can be marked is decided by the
  // core, whose refusal is raised as a runtime error with a hint.
  auto done =
      py_dataset::block_on_handle(self, [&](Dataset& ds) { return reencode::set_coverage_complete(ds, target); });
  if (!done) return std::unexpected(py_error::runtime_error_with_hint(done.error()));
  return none();
}

PyResult<PyRef> read_reencode_state(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const Multihash address = KV_TRY(base32_address(KV_TRY(args.get(0, py_convert::text, "str")), "manifest_hash"));
  auto state = py_dataset::block_on_handle(self, [&](Dataset& ds) { return reencode::read_state(ds, address); });
  // Two checks for two cases: the outer result fails when the read fails, and the optional inside
  // is empty when there is no state to give, which is None in Python.
  if (!state) return std::unexpected(py_error::runtime_error_with_hint(state.error()));
  if (!*state) return none();
  return state_to_py(**state);
}

}  // namespace kelvora::py_reencode
