// The ConvertResult class and the module functions (the SqlSession class is
// in python/sql/session.cpp).
#include "python/classes.h"

#include "mcap/convert.h"
#include "python/backend.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora {
namespace {

// The C++ value held inside a Python ConvertResult object. convert_mcap moves a finished result
// into it, and the getters and the repr read it back through object_value. The class spec's
// basicsize and dealloc slot are instantiated with this same type, so all of them have to change
// together.
struct ConvertResultValue {
  mcap::convert::ConvertResult result;
};

// PyList_New(n) gives a list whose n slots are still null, so each slot has to be filled before
// the list reaches Python code. If an item fails to convert, the early return drops the
// half-filled list, which the interpreter can free with null slots in it. An empty vector gives an
// empty list, not None.
PyResult<PyRef> text_list(const std::vector<std::string>& items) {
  PyRef list = KV_TRY(py_convert::checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = KV_TRY(py_convert::text_to_py(items[i]));
    // PyList_SetItem takes over the reference it is given, hence release(): keeping ownership in
    // item as well would drop the same reference twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// One getter for every attribute; the closure is the attribute's name.
PyObject* convert_result_getter(PyObject* self, void* closure) {
  // The slot signature demands a plain PyObject*, while the body wants to return conversion errors
  // through PyResult; guarded bridges the two.
  return guarded([&]() -> PyResult<PyRef> {
    const mcap::convert::ConvertResult& r = object_value<ConvertResultValue>(self).result;
    // The closure is a C string set by the getter table. As a string_view it is compared by
    // content below, so equal literals need not share an address.
    const std::string_view name = static_cast<const char*>(closure);
    if (name == "messages_written") return py_convert::u64_to_py(r.messages_written);
    if (name == "messages_seen") return py_convert::u64_to_py(r.messages_seen);
    if (name == "messages_decoded") return py_convert::u64_to_py(r.messages_decoded);
    if (name == "decode_errors") return py_convert::u64_to_py(r.decode_errors);
    if (name == "channels") return text_list(r.channels);
    if (name == "skipped_channels") return text_list(r.skipped_channels);
    if (name == "schema_fields") return text_list(r.schema_fields);
    if (name == "channel_errors") return text_list(r.channel_errors);
    // The manifest is optional: an unset one reads as None in Python, so callers can tell it from
    // an empty text.
    if (name == "manifest") return r.manifest ? py_convert::text_to_py(*r.manifest) : PyRef::borrow(Py_None);
    // The last attribute, partial, has no name test: whatever matched nothing above ends here. A
    // new row in kConvertResultGetters therefore needs its own branch before this line, or it
    // would answer with the partial flag.
    return PyRef::borrow(r.partial ? Py_True : Py_False);
  });
}

// The name is used twice, as the Python attribute and as the closure that convert_result_getter
// compares, so the two cannot drift apart. The null setter makes the attribute read-only. The
// const_cast only satisfies the void* closure type; the getter never writes through it.
#define KV_CONVERT_GETTER(name) \
  { name, convert_result_getter, nullptr, nullptr, const_cast<char*>(name) }
// The interpreter walks this table until it meets a null name, so the all-null row must stay last.
// The type keeps pointing into the table, which is why it has static storage.
PyGetSetDef kConvertResultGetters[] = {
    KV_CONVERT_GETTER("messages_written"),
    KV_CONVERT_GETTER("channels"),
    KV_CONVERT_GETTER("skipped_channels"),
    KV_CONVERT_GETTER("schema_fields"),
    KV_CONVERT_GETTER("manifest"),
    KV_CONVERT_GETTER("messages_seen"),
    KV_CONVERT_GETTER("messages_decoded"),
    KV_CONVERT_GETTER("decode_errors"),
    KV_CONVERT_GETTER("channel_errors"),
    KV_CONVERT_GETTER("partial"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef KV_CONVERT_GETTER

// Backs repr() on the object; the wording comes from the C++ result itself, so a change there
// shows up in Python directly.
PyObject* convert_result_repr(PyObject* self) {
  return guarded(
      [&]() -> PyResult<PyRef> { return py_convert::text_to_py(object_value<ConvertResultValue>(self).result.repr()); });
}

// convert_mcap: the conversion runs on a runtime of its own with the
// interpreter lock released; its failure text reaches Python unchanged. The
// log is read and planned before the backend is opened.
PyResult<PyRef> convert_mcap(PyObject*, const BoundArgs& a) {
  // The arguments are copied into C++ values up front, because reading Python objects needs the
  // interpreter lock and the conversion below runs without it.
  mcap::convert::ConvertOptions options;
  options.mcap_path = KV_TRY(a.get(0, py_convert::text, "str"));
  options.dataset_name = KV_TRY(a.get(1, py_convert::text, "str"));
  // The backend text stays out of options, since options is moved into the planning step and this
  // text is still needed afterwards.
  const std::string backend = KV_TRY(a.get(2, py_convert::text, "str"));
  // The fallbacks of 1024 and false repeat the defaults shown in the function's signature text
  // below; change both together. pack_images has no fallback value, so leaving it out stays
  // distinguishable from any number.
  options.batch_size = KV_TRY(a.get_or(3, py_convert::u64, "int", uint64_t{1024}));
  options.pack_images = KV_TRY(a.get_opt(4, py_convert::u32));
  options.allow_partial = KV_TRY(a.get_or(5, py_convert::boolean, "bool", false));
  std::shared_ptr<Runtime> runtime = KV_TRY(py_runtime::new_runtime());
  // Nothing in this lambda may touch a Python object, as the function's table row declares the
  // lock released while blocking. Its explicit return type lets both KV_TRY steps and the final
  // run report through McapConvertError.
  auto result = py_runtime::block_on(runtime, [&]() -> Result<mcap::convert::ConvertResult, McapConvertError> {
    // A log that cannot be planned returns here, before open_mcap_backend is reached. options is
    // moved from and must not be read after this.
    auto planned = KV_TRY(mcap::convert::PlannedConversion::plan(std::move(options)));
    ConnectorHandle connector = KV_TRY(py_backend::open_mcap_backend(backend));
    // run is called on an rvalue: the plan is used up by the one run and the connector is handed
    // over to it.
    return std::move(planned).run(std::move(connector));
  });
  // Every conversion failure becomes a RuntimeError with the bare display text; the operator hint
  // that run_blocking adds for Dataset methods is not applied here.
  if (!result) return std::unexpected(PyErr::runtime_error(result.error().display()));
  // Failing to create the type is treated as a broken process, not as a caller's error, so it
  // panics instead of returning the PyErr.
  auto type = type_object(ClassId::ConvertResult);
  if (!type) panic("failed to create type object for `ConvertResult`");
  return alloc_object(*type, ConvertResultValue{std::move(*result)});
}

// A row holds the doc text, the call kind, the function and whether the interpreter lock is
// released while it blocks. There is no separate name field: the name stands only at the head of
// the signature, which ends at the "--" line. Functions read arguments by position, so the
// signature's order matters: in convert_mcap, batch_size is argument 3 counting from zero. The two
// rotation cache functions are the rows marked NotBlocking.
constexpr MethodDef kModuleFunctions[] = {
    {"train_and_publish_pq_compressor(backend, sample, dim, m, k, iterations=10, seed=None)\n--\n\n"
     "Train a kelvora.pq-cosine codebook on `sample`, publish the VectorCompressor at\n"
     "vector-compressor/<hash> and return the hash for `compressor=`. `m` divides `dim`; k <= 256 so\n"
     "codes fit in single bytes; 10 iterations suit synthetic data, 20 to 40 production data. The\n"
     "seed (32 bytes) defaults to zeros. The same inputs give the same hash, so publishing again\n"
     "writes identical bytes.",
     CallKind::Args, py_train::pq_compressor, LockWhileBlocking::Released},
    {"train_and_publish_vamana_graph(backend, sample, dim, modality, r=32, alpha=1.2, l_build=100, "
     "l_search=100, page_node_count=256, page_bytes_target=65536, seed=None, spec_id=None)\n--\n\n"
     "Build a kelvora.vamana-cosine graph over the sample vectors, serialize it into one GraphIndex\n"
     "and N GraphPage objects, write them to `backend` and return the GraphIndex's 33-byte multihash.\n"
     "The graph is a static snapshot trained once over a representative sample. `sample` is a list\n"
     "of lists or a NumPy array of unit-normalized float32 vectors of length `dim`; `r` is the\n"
     "maximum out-degree (32 small, 64 production), `alpha` the pruning factor (1.2), `l_build` the\n"
     "build search-list size (100) and `page_node_count` the nodes per GraphPage (256). The same\n"
     "(sample, dim, r, alpha, l_build, page_node_count, seed) give the same bytes: writing again is\n"
     "idempotent.",
     CallKind::Args, py_train::vamana_graph, LockWhileBlocking::Released},
    {"train_and_publish_ivf_centroids(backend, sample, dim, k, iterations=10, seed=None, spec_id=None)\n--\n\n"
     "Train a kelvora.ivf-cosine SpatialIndex and publish it at spatial-index/<hash>. `k` is the\n"
     "centroid count (rule of thumb k = sqrt(N)), `iterations` the Lloyd iterations (10 standard),\n"
     "the seed 32 bytes defaulting to zeros. Pass the hash as `spatial_index=`; it replaces the\n"
     "lsh_bits setting. The same inputs give the same hash.",
     CallKind::Args, py_train::ivf_centroids, LockWhileBlocking::Released},
    {"train_and_publish_imi_centroids(backend, sample, dim, k_sub, iterations=10, seed=None, spec_id=None)\n--\n\n"
     "Train two k-means codebooks of `k_sub` centroids over the two halves of each vector: k_sub^2\n"
     "cells while the coarse scan stays proportional to k_sub (rule of thumb k_sub = sqrt(N / target\n"
     "bucket size)). Needs an even dim of at least 2. Pass the hash as `spatial_index=` of\n"
     "Schema.add_embedding with algorithm kelvora.imi-cosine. The same inputs give the same hash.",
     CallKind::Args, py_train::imi_centroids, LockWhileBlocking::Released},
    {"publish_rabitq_compressor(backend, dim, seed=None, bits_per_dim=1, with_correction_factors=True)\n--\n\n"
     "Build a kelvora.rabitq-cosine VectorCompressor from a 32-byte rotation seed; no training. The\n"
     "same seed, dim and bits_per_dim give the same hash. bits_per_dim is 1, 2, 4 or 8 with storage\n"
     "growing in proportion (dim 512: 64 bytes per record at 1 bit, 512 at 8); 1 is the default.",
     CallKind::Args, py_train::rabitq_compressor, LockWhileBlocking::Released},
    {"rotation_cache_stats()\n--\n\n"
     "The process-wide cache of RaBitQ rotations, shared by every dataset: (entries, bytes_used,\n"
     "max_bytes). Least recently used rotations are dropped first once the bytes would pass max_bytes.",
     CallKind::NoArgs, py_train::rotation_cache_stats, LockWhileBlocking::NotBlocking},
    {"set_rotation_cache_capacity(n_bytes)\n--\n\n"
     "Set the RaBitQ rotation cache's capacity; the number of bytes released.",
     CallKind::Args, py_train::set_rotation_cache_capacity, LockWhileBlocking::NotBlocking},
    {"convert_mcap(mcap_path, dataset_name, backend, batch_size=1024, pack_images=None, allow_partial=False)\n"
     "--\n\n"
     "Convert an MCAP log into a new dataset; a ConvertResult with the conversion's counters.",
     CallKind::Args, convert_mcap, LockWhileBlocking::Released},
    {"gc(backend, keep_manifests=10, keep_since_secs=0, dry_run=True, *, roots=None, writers_paused=False)\n"
     "--\n\n"
     "Mark and sweep the objects no kept Manifest reaches; a dry run only reports.\n\n"
     "A destructive run deletes unreachable objects, and temporary files of killed writers, last modified "
     "more than keep_since_secs before it started. The window is no lock: on file:// a create-only write "
     "that finds its object present refreshes the object's time, so what a running writer stages again "
     "is kept; on S3 such a write leaves Last-Modified as it was, so an object first written before the "
     "window (one of a deleted branch, staged again) can be swept while a writer runs, and its commit then "
     "names a missing object. On every backend an object found old can be deleted just after a writer "
     "found it present: only fencing every writer for the whole run, as writers_paused=True asserts, "
     "excludes both.",
     CallKind::Args, py_gc::gc, LockWhileBlocking::Released},
};

}  // namespace

// basicsize must be the size of the whole PyObj wrapper, not of the bare value, because the
// interpreter allocates that many bytes per object. The doc text goes in its own field and the
// slot list carries no terminator, as ClassSpec asks.
ClassSpec convert_result_class_spec() {
  return ClassSpec{"kelvora._native.ConvertResult",
                   "Result of `convert_mcap` — handed back to Python as an object with\n"
                   "`messages_written`, `channels`, `skipped_channels`, `schema_fields`,\n"
                   "`manifest` attributes. (Implemented via individual getters so we don't\n"
                   "need to declare the field types twice.)",
                   static_cast<int>(sizeof(PyObj<ConvertResultValue>)),
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<ConvertResultValue>)},
                       {Py_tp_repr, reinterpret_cast<void*>(&convert_result_repr)},
                       {Py_tp_getset, kConvertResultGetters},
                   }};
}

// kModuleFunctions is passed as a template argument, so it has to remain a constexpr array with
// static storage.
PyMethodDef* module_function_table() { return method_table<kModuleFunctions>(""); }

}  // namespace kelvora
