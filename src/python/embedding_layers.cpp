/*
 * Lets Python add and grow embedding layers, and build, extend, compress, consolidate and audit
 * graph indexes. Each entry borrows the object, exclusively for writers and shared for the audit,
 * and converts its arguments to native values. It then hands the operation to run_blocking, which
 * runs it on the dataset inside the object's runtime. A bad argument therefore fails before the
 * operation starts, while an error from the operation itself becomes a runtime error with a hint.
 * Samples go through core_samples, which moves each vector from the converter's type to the
 * core's.
 */
#include "python/method_bodies.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "dataset/graph/audit.h"
#include "dataset/graph/build.h"
#include "dataset/graph/compress.h"
#include "dataset/graph/fresh.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/view.h"
#include "protocol/vector/vector_compressor.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora {
// Only references to the dataset are passed along here, so the declaration is enough.
class Dataset;
}  // namespace kelvora

namespace kelvora::py_embedding_layers {
namespace {

using py_dataset::handle_of;
using py_dataset::none;

// Takes over the new reference returned by a Python C API call. Null means that the call has set
// an exception, which is fetched into the error, so this must run before another API call can
// disturb it.
PyResult<PyRef> checked(PyObject* p) {
  if (p == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(p);
}

// A `bytes` object (or subclass), held as it is: its bytes are read in place
// later. A bytearray or memoryview is refused.
PyResult<PyRef> bytes_object(PyObject* obj) {
  if (!PyBytes_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "bytes"));
  return PyRef::borrow(obj);
}

// The view points into the bytes object itself and is valid only while a reference to that object
// is held.
PyResult<ByteView> view_of(const PyRef& bytes) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Passing a length pointer allows zero bytes inside the data. Without one,
  // PyBytes_AsStringAndSize raises an error when it meets them.
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return std::unexpected(PyErr::fetch());
  return ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

// The address held by a `bytes` argument; "{what} multihash: {}" otherwise.
PyResult<Multihash> address_of(const PyRef& bytes, std::string_view what) {
  return py_convert::multihash_from_bytes(KV_TRY(view_of(bytes)), what);
}

// Converted (anchor, vector) pairs as the core takes them.
std::vector<EmbeddingSample> core_samples(std::vector<py_convert::EmbeddingSample> converted) {
  std::vector<EmbeddingSample> out;
  out.reserve(converted.size());
  // `converted` is taken by value, so each vector's storage is moved and its numbers are not
  // copied.
  for (auto& [anchor, vector] : converted) out.push_back(EmbeddingSample{anchor, std::move(vector)});
  return out;
}

// The samples of `list` as the core takes them, sized once for the list.
PyResult<std::vector<EmbeddingSample>> samples_of(PyObject* list) {
  return core_samples(KV_TRY(py_convert::embedding_samples_from_py(list)));
}

// Runs `write` on the handle inside the object's runtime, the interpreter
// lock as the entry declares; its result unchanged.
template <class Write>
auto run_blocking(PyObject* self, Write&& write) {
  Dataset& handle = handle_of(self);
  // A copy of the shared pointer, handed on to block_on, so the runtime does not depend on the
  // object's own pointer while the work runs.
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  // `write` and `handle` are captured by reference. This relies on block_on returning only after
  // the call has finished.
  return py_runtime::block_on(std::move(runtime), [&] { return write(handle); });
}

PyResult<PyRef> cells_to_py(const std::vector<CellId>& cells) {
  PyRef list = KV_TRY(checked(PyList_New(static_cast<Py_ssize_t>(cells.size()))));
  for (size_t i = 0; i < cells.size(); ++i) {
    // The text needs a name of its own: the Python string is built from its pointer and size on
    // the next line.
    const std::string bits = cells[i].key.to_base2();
    PyRef key = KV_TRY(checked(PyUnicode_FromStringAndSize(bits.data(), static_cast<Py_ssize_t>(bits.size()))));
    // A cell without a table number gets None in the second place, so each pair has two items
    // whichever kind of cell it describes.
    PyRef table = cells[i].table ? KV_TRY(checked(PyLong_FromUnsignedLong(*cells[i].table))) : PyRef::borrow(Py_None);
    PyRef pair = KV_TRY(checked(PyTuple_New(2)));
    // The setters take over the released references. Their results are not tested because the
    // tuple and list are new, not yet shared, and the index is in range.
    PyTuple_SetItem(pair.get(), 0, key.release());
    PyTuple_SetItem(pair.get(), 1, table.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

PyResult<PyRef> report_to_py(const EmbeddingAppendReport& report) {
  PyRef modality = KV_TRY(
      checked(PyUnicode_FromStringAndSize(report.modality.data(), static_cast<Py_ssize_t>(report.modality.size()))));
  // Starts as None and is replaced only when the report carries a manifest, so the key "manifest"
  // exists either way.
  PyRef manifest = PyRef::borrow(Py_None);
  if (report.manifest) {
    const std::string text = report.manifest->to_base32();
    manifest = KV_TRY(checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  }
  PyRef cells = KV_TRY(cells_to_py(report.cells));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  // The dict takes references of its own. The || chain stops at the first failure, so the
  // exception fetched below is the one that failure set.
  if (PyDict_SetItemString(dict.get(), "modality", modality.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "manifest", manifest.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "cells", cells.get()) != 0) {
    return std::unexpected(PyErr::fetch());
  }
  return dict;
}

// The name and the converted samples of the two append methods.
struct AppendArgs {
  std::string name;
  std::vector<EmbeddingSample> samples;
};

// Errors surface in argument order: the name, then the type of the list, then the samples in it.
// The costly conversion comes last.
PyResult<AppendArgs> append_args(const BoundArgs& args) {
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  PyRef list = KV_TRY(args.get(1, py_convert::list, "list"));
  std::vector<EmbeddingSample> samples = KV_TRY(samples_of(list.get()));
  return AppendArgs{std::move(name), std::move(samples)};
}

}  // namespace

PyResult<PyRef> add_embedding_layer(PyObject* self, const BoundArgs& args) {
  // The exclusive borrow lasts until the function returns, so it also covers the blocking call and
  // not just the reading of arguments.
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string parent_field = KV_TRY(args.get(1, py_convert::text, "str"));
  const uint32_t dim = KV_TRY(args.get(2, py_convert::u32, "int"));
  std::string algorithm = KV_TRY(args.get(3, py_convert::text, "str"));
  // These references keep the bytes objects alive until their addresses have been read out of them
  // in place.
  PyRef spatial_index = KV_TRY(args.get(4, bytes_object, "bytes"));
  PyRef compressor = KV_TRY(args.get(5, bytes_object, "bytes"));
  const bool rerank = KV_TRY(args.get(6, py_convert::boolean, "bool"));
  PyRef list = KV_TRY(args.get(7, py_convert::list, "list"));
  const std::optional<uint32_t> version = KV_TRY(args.get_opt(8, py_convert::u32));
  const std::optional<uint64_t> bucket_max_bytes = KV_TRY(args.get_opt(9, py_convert::u64));
  const std::optional<PyRef> embed_spec = KV_TRY(args.get_opt(10, bytes_object));

  // Both addresses before any sample is looked at.
  const Multihash spatial_address = KV_TRY(address_of(spatial_index, "spatial_index"));
  const Multihash compressor_address = KV_TRY(address_of(compressor, "compressor"));
  const std::vector<EmbeddingSample> samples = KV_TRY(samples_of(list.get()));

  // `layer` stays in this frame and the lambda below uses it by reference, which holds because
  // run_blocking waits for the result.
  EmbeddingLayerArgs layer{std::move(name), std::move(parent_field), dim,         std::move(algorithm),
                           spatial_address, compressor_address,      rerank,      samples,
                           version,         bucket_max_bytes,        std::nullopt};
  if (embed_spec) {
    // The spec's bytes are copied into the layer, so the write does not read the Python object.
    // They are passed on undecoded, unlike in build_graph_index.
    const ByteView spec = KV_TRY(view_of(*embed_spec));
    layer.embed_spec.emplace(spec.begin(), spec.end());
  }
  auto added = run_blocking(self, [&](Dataset& ds) { return py_blocks::add_embedding_layer_py(ds, layer); });
  if (!added) return std::unexpected(py_error::runtime_error_with_hint(added.error()));
  return none();
}

PyResult<PyRef> append_embedding_layer(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  // `a` must outlive the blocking call, since the lambda passes its name and samples by reference.
  const AppendArgs a = KV_TRY(append_args(args));
  auto appended =
      run_blocking(self, [&](Dataset& ds) { return py_blocks::append_embedding_layer_py(ds, a.name, a.samples); });
  if (!appended) return std::unexpected(py_error::runtime_error_with_hint(appended.error()));
  return none();
}

PyResult<PyRef> append_embedding_layer_with_report(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const AppendArgs a = KV_TRY(append_args(args));
  auto report = run_blocking(
      self, [&](Dataset& ds) { return py_blocks::append_embedding_layer_with_report_py(ds, a.name, a.samples); });
  if (!report) return std::unexpected(py_error::runtime_error_with_hint(report.error()));
  // The Python dict is built after the append has succeeded. An error raised here concerns the
  // conversion only and does not undo the append.
  return report_to_py(*report);
}

PyResult<PyRef> build_graph_index(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  // The request is filled field by field. Left-out arguments become r 64, alpha 1.2, l_build 100
  // and passes 2.
  graph::GraphBuildRequest request;
  request.name = KV_TRY(args.get(0, py_convert::text, "str"));
  request.parent_field = KV_TRY(args.get(1, py_convert::text, "str"));
  request.dim = KV_TRY(args.get(2, py_convert::u32, "int"));
  PyRef list = KV_TRY(args.get(3, py_convert::list, "list"));
  request.r = KV_TRY(args.get_or(4, py_convert::u32, "int", uint32_t{64}));
  // A Python float is a double and the request keeps a float, so the value is narrowed: 1.2
  // becomes the nearest float to it.
  request.alpha = static_cast<float>(KV_TRY(args.get_or(5, py_convert::f64, "float", 1.2)));
  request.l_build = KV_TRY(args.get_or(6, py_convert::u32, "int", uint32_t{100}));
  request.passes = KV_TRY(args.get_or(7, py_convert::u32, "int", uint32_t{2}));
  const std::optional<PyRef> seed = KV_TRY(args.get_opt(8, bytes_object));
  const std::optional<PyRef> embed_spec = KV_TRY(args.get_opt(9, bytes_object));
  // Samples are converted once each argument has passed its type check, but before the contents of
  // seed and spec are examined. A bad sample is thus reported ahead of a seed of the wrong length.
  request.samples = KV_TRY(samples_of(list.get()));
  if (seed) {
    const ByteView given = KV_TRY(view_of(*seed));
    // std::copy below does not check the room in its target, so the length has to match exactly. A
    // 16-byte seed is refused, not padded. Without a seed the request keeps its initial one.
    if (given.size() != request.seed.size()) {
      return std::unexpected(PyErr::value_error("seed must be exactly 32 bytes"));
    }
    std::copy(given.begin(), given.end(), request.seed.begin());
  }
  if (embed_spec) {
    // Decoding here turns a malformed spec into a ValueError that names the argument, before the
    // build begins.
    auto spec = EmbeddingSpec::decode(KV_TRY(view_of(*embed_spec)));
    if (!spec) return std::unexpected(PyErr::value_error("embed_spec: " + spec.error().display()));
    request.embed_spec = std::move(*spec);
  }
  // The request is moved into the build, samples included, and must not be read after this call.
  auto built = run_blocking(self, [&](Dataset& ds) { return graph::build_graph_index(ds, std::move(request)); });
  if (!built) return std::unexpected(py_error::runtime_error_with_hint(built.error()));
  return none();
}

namespace {

// (node count, changed pages, reused pages).
PyResult<PyRef> fresh_report(const Result<graph::FreshReport, DatasetError>& report) {
  // Takes the operation's result with its error still inside, so that both graph updates can pass
  // on what run_blocking returned without a check of their own.
  if (!report) return std::unexpected(py_error::runtime_error_with_hint(report.error()));
  PyRef count = KV_TRY(checked(PyLong_FromUnsignedLong(report->node_count)));
  PyRef changed = KV_TRY(checked(PyLong_FromUnsignedLongLong(report->changed_pages)));
  PyRef reused = KV_TRY(checked(PyLong_FromUnsignedLongLong(report->reused_pages)));
  PyRef tuple = KV_TRY(checked(PyTuple_New(3)));
  PyTuple_SetItem(tuple.get(), 0, count.release());
  PyTuple_SetItem(tuple.get(), 1, changed.release());
  PyTuple_SetItem(tuple.get(), 2, reused.release());
  return tuple;
}

}  // namespace

PyResult<PyRef> compress_graph_index(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const PyRef bytes = KV_TRY(args.get(1, bytes_object, "bytes"));
  // Reranking stays on unless the caller turns it off. add_embedding_layer differs: there the flag
  // has no default.
  const bool rerank = KV_TRY(args.get_or(2, py_convert::boolean, "bool", true));
  // The compressor is decoded up front, so malformed bytes give a ValueError and the index is not
  // touched.
  auto compressor = VectorCompressor::decode(KV_TRY(view_of(bytes)));
  if (!compressor) return std::unexpected(PyErr::value_error("compressor: " + compressor.error().display()));
  auto done =
      run_blocking(self, [&](Dataset& ds) { return graph::compress_graph_index(ds, field, *compressor, rerank); });
  if (!done) return std::unexpected(py_error::runtime_error_with_hint(done.error()));
  return none();
}

PyResult<PyRef> audit_graph_index(PyObject* self, const BoundArgs& args) {
  // The one shared borrow among these entries; the others borrow exclusively because they change
  // the dataset.
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  auto count = run_blocking(self, [&](Dataset& ds) { return graph::audit_graph_index(ds, field); });
  if (!count) return std::unexpected(py_error::runtime_error_with_hint(count.error()));
  return checked(PyLong_FromUnsignedLong(*count));
}

PyResult<PyRef> append_graph_nodes(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  // Takes a sequence of pairs, where the embedding-layer appends insist on a list. The result
  // still ends up in the same core type.
  std::vector<EmbeddingSample> samples =
      core_samples(KV_TRY(args.get(1, py_convert::embedding_pairs_from_sequence, "Sequence")));
  // The samples are moved out inside the lambda, so it can run only once.
  return fresh_report(run_blocking(
      self, [&](Dataset& ds) { return graph::update_fresh_graph(ds, field, std::move(samples), false); }));
}

PyResult<PyRef> consolidate_graph(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  // Takes no samples, only the field. The caller gets the same three-number tuple as from
  // append_graph_nodes.
  return fresh_report(run_blocking(self, [&](Dataset& ds) { return graph::update_fresh_graph_future(ds, field); }));
}

}  // namespace kelvora::py_embedding_layers
