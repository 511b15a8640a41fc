/*
 * Turns Python arguments into inputs for the trainers, runs them and publishes what they produce.
 * Each training entry converts its arguments in positional order, tests the seed length only after
 * that, builds its index, compressor or graph, and ends in `publish`, which opens the backend,
 * writes and returns the address as Python bytes. A bad argument or a failed training therefore
 * returns before any backend is opened. Work passed to `py_runtime::blocking` reads only C++
 * copies of the arguments, held by the calling frame. The two rotation cache entries stand apart:
 * they read or set the cache in `rabitq` and publish nothing.
 */
#include "python/method_bodies.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/multihash.h"
#include "core/runtime.h"
#include "dataset/train.h"
#include "protocol/session/cache.h"
#include "protocol/vector/rabitq.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"
#include "python/backend.h"
#include "python/convert.h"

namespace kelvora::py_train {
namespace {

using train::key_bits;
using train::Rows;
using train::Seed;
using train::seed_state;
using Err = VectorCompressorError;

// A 2-D float32 or float64 buffer (a NumPy array), read without visiting
// every element as a Python object; nullopt when the object offers none.
std::optional<Rows> rows_from_buffer(PyObject* obj) {
  // `bytes` and `bytearray` do export a buffer, of single bytes, so they are turned away by type
  // before one is requested. The caller then takes them down the sequence path, which decides
  // their error.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PyObject_CheckBuffer(obj)) {
    return std::nullopt;
  }
  Py_buffer view;
  // Asking for C-contiguous data makes the exporter refuse a strided or Fortran-ordered array,
  // which the offsets below could not address. The refusal is no error for the caller, who falls
  // back to reading elements, so the pending exception is cleared; left set, it would surface at
  // some later, unrelated call.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Declared only after the buffer was obtained, so every return below releases the view exactly
  // once and the failed request above releases nothing.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // The buffer protocol lets an exporter leave the format null, meaning unsigned bytes; "B" then
  // fails both float tests below.
  const std::string_view format = view.format != nullptr ? view.format : "B";
  // Only native and little-endian spellings match. A big-endian array, with format ">f", goes to
  // the sequence path, where each element is converted as a number instead of having its bytes
  // copied raw.
  const bool f32 = format == "f" || format == "<f" || format == "=f";
  const bool f64 = format == "d" || format == "<d" || format == "=d";
  // The item size is tested as well as the format because the offsets below are computed from
  // `sizeof`, not from the view's strides. A 1-D array ends here too.
  if (view.ndim != 2 || view.shape == nullptr || (!f32 && !f64) ||
      view.itemsize != static_cast<Py_ssize_t>(f32 ? sizeof(float) : sizeof(double))) {
    return std::nullopt;
  }
  const auto n = static_cast<size_t>(view.shape[0]);
  const auto dim = static_cast<size_t>(view.shape[1]);
  // An array of shape (0, dim) gives an engaged but empty result, so it does not fall through to
  // the sequence path.
  Rows rows(n);
  const auto* base = static_cast<const uint8_t*>(view.buf);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float>& row = rows[i];
    row.resize(dim);
    if (f32) {
      // Rows lie end to end: with dim 3, row 2 starts at byte 2 * 3 * 4 = 24. The test on dim is
      // needed because `data()` of an empty vector may be null, which memcpy does not allow even
      // for zero bytes.
      if (dim > 0) std::memcpy(row.data(), base + i * dim * sizeof(float), dim * sizeof(float));
    } else {
      for (size_t t = 0; t < dim; ++t) {
        double v;
        // Copied into a local rather than read through a cast pointer, so the element needs no
        // particular alignment in the exporter's memory.
        std::memcpy(&v, base + (i * dim + t) * sizeof(double), sizeof(double));
        row[t] = static_cast<float>(v);
      }
    }
  }
  return rows;
}

// A sequence of rows, each a sequence of numbers narrowed to 32-bit floats; a
// `str` is refused at either level.
PyResult<Rows> sample_rows(PyObject* obj) {
  // Having no usable buffer is not an error here: lists, tuples and arrays of other element types
  // are read element by element below. Both paths return owned floats, so the result does not
  // depend on the Python object staying alive or unchanged.
  if (std::optional<Rows> rows = rows_from_buffer(obj)) return std::move(*rows);
  std::vector<PyRef> items = KV_TRY(py_convert::sequence_items(obj));
  Rows rows;
  rows.reserve(items.size());
  for (const PyRef& item : items) {
    std::vector<PyRef> values = KV_TRY(py_convert::sequence_items(item.get()));
    std::vector<float> row;
    row.reserve(values.size());
    // The first element that fails to convert ends the whole call with its error; no partial rows
    // are returned. Row lengths are not compared with one another here, and `dim` reaches the
    // trainers as a separate argument.
    for (const PyRef& v : values) row.push_back(static_cast<float>(KV_TRY(py_convert::f64(v.get()))));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A `seed` argument as converted; its length is tested once every argument
// has converted.
PyResult<std::optional<std::vector<uint8_t>>> seed_arg(const BoundArgs& args, size_t i) {
  return args.get_opt(i, py_convert::bytes);
}

// 32 zero bytes when absent.
PyResult<Seed> checked_seed(const std::optional<std::vector<uint8_t>>& given) {
  Seed seed{};
  if (!given) return seed;
  // Tested before the copy, which reads exactly `seed.size()` bytes. Only an absent seed gives the
  // zero seed: an empty `bytes` object counts as given and is refused with "got 0".
  if (given->size() != seed.size()) {
    return std::unexpected(PyErr::value_error("seed must be exactly 32 bytes, got " + std::to_string(given->size())));
  }
  std::memcpy(seed.data(), given->data(), seed.size());
  return seed;
}

// The embedding spec of a trained SpatialIndex, tested after training.
PyResult<std::optional<Multihash>> spec_address(const std::optional<std::vector<uint8_t>>& spec_id) {
  // An absent id is a success that holds nullopt, which callers can tell apart from the ValueError
  // for malformed bytes.
  if (!spec_id) return std::optional<Multihash>();
  auto parsed = Multihash::from_bytes(*spec_id);
  if (!parsed) return std::unexpected(PyErr::value_error("spec_id: " + parsed.error().display()));
  return std::optional<Multihash>(*parsed);
}

PyRef address_bytes(const Multihash& address) {
  ByteView raw = address.as_bytes();
  return PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.data()), static_cast<Py_ssize_t>(raw.size())));
}

// Opens the backend (its errors unchanged), then writes the publication in
// order on a single-threaded runtime of this call and flushes, so nothing
// is handed back before it is durable; the published address.
PyResult<PyRef> publish(const std::string& backend, Result<train::Publication, TrainError> publication) {
  // The publication arrives still wrapped in its Result, so a failure to build it is reported
  // here, before the backend is opened.
  if (!publication) return std::unexpected(PyErr::runtime_error(publication.error().display()));
  ConnectorHandle connector = KV_TRY(py_backend::open_backend_connector(backend));
  std::shared_ptr<Runtime> runtime;
  try {
    // The constructor may throw, as the standard library does when a thread cannot be started; the
    // catch turns that into a RuntimeError. The runtime is declared after the connector and so is
    // destroyed before it.
    runtime = std::make_shared<Runtime>(1);
  } catch (const std::system_error& e) {
    return std::unexpected(PyErr::runtime_error(std::string("failed to build the async runtime: ") + e.what()));
  }
  // Only `writes` is moved out of the publication. Its `address` stays intact and is read once the
  // writes have succeeded.
  Result<void, TrainError> written = py_runtime::block_on(
      runtime, [&] { return train::write_publication(*connector, std::move(publication->writes)); });
  if (!written) return std::unexpected(PyErr::runtime_error(written.error().display()));
  return address_bytes(publication->address);
}

// A failed training is a RuntimeError that starts with the trainer's Python name, as in
// "train_ivf_cosine: ...", while a seed or spec id of the wrong form is a ValueError.
PyErr training_error(const char* what, const Err& e) {
  return PyErr::runtime_error(std::string(what) + ": " + e.display());
}

// The arguments of the IVF and IMI trainers, in their order: backend, rows,
// dim, k (k_sub for IMI), iterations=10, seed=None, spec_id=None.
struct CentroidArgs {
  // Every field owns its data and none refers to a Python object, so the trainers can read them
  // without touching the interpreter.
  std::string backend;
  Rows rows;
  uint32_t dim = 0;
  uint32_t k = 0;
  uint32_t iterations = 0;
  std::optional<std::vector<uint8_t>> spec_id;
  Seed seed{};
};

// The first argument in order that fails to convert decides the error. The seed length comes last:
// a 31-byte seed together with a `spec_id` of the wrong type reports the `spec_id`.
PyResult<CentroidArgs> centroid_args(const BoundArgs& a) {
  CentroidArgs c;
  c.backend = KV_TRY(a.get(0, py_convert::text, "str"));
  c.rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  c.dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  c.k = KV_TRY(a.get(3, py_convert::u32, "int"));
  c.iterations = KV_TRY(a.get_or(4, py_convert::u32, "int", uint32_t{10}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 5));
  c.spec_id = KV_TRY(a.get_opt(6, py_convert::bytes));
  c.seed = KV_TRY(checked_seed(seed_given));
  return c;
}

// Publishes the trained cosine SpatialIndex of `algorithm` to the backend.
PyResult<PyRef> publish_cosine_index(const CentroidArgs& c, std::string_view algorithm, uint32_t bits,
                                     SpatialIndexParams params, const std::optional<Multihash>& spec) {
  SpatialIndex index{
      .algorithm = std::string(algorithm),
      .metric = "cosine",
      .dim = c.dim,
      .bits = bits,
      .params = std::move(params),
      .embedding_spec_id = spec,
      .parents = {},
  };
  return publish(c.backend, train::spatial_index_publication(index));
}

}  // namespace

PyResult<PyRef> ivf_centroids(PyObject*, const BoundArgs& a) {
  const CentroidArgs c = KV_TRY(centroid_args(a));
  // The lambda captures `c` by reference, which holds because the call gives back its result
  // before this frame ends.
  auto centroids =
      py_runtime::blocking([&] { return train::ivf_centroids(c.rows, c.dim, c.k, c.iterations, seed_state(c.seed)); });
  if (!centroids) return std::unexpected(training_error("train_ivf_cosine", centroids.error()));

  // Parsed only now, so a malformed `spec_id` is reported after a successful training, and a
  // training error takes precedence over it. Nothing has been published at this point.
  const std::optional<Multihash> spec = KV_TRY(spec_address(c.spec_id));
  // The first parameter is 2 when an embedding spec was given and 1 otherwise. Both it and the
  // index's spec come from the same `spec`, so they cannot disagree.
  return publish_cosine_index(c, kIvfCosineAlgorithm, key_bits(c.k),
                              IvfCosineParams{spec ? 2u : 1u, c.k, std::move(*centroids)}, spec);
}

PyResult<PyRef> imi_centroids(PyObject*, const BoundArgs& a) {
  const CentroidArgs c = KV_TRY(centroid_args(a));
  auto codebooks =
      py_runtime::blocking([&] { return train::imi_codebooks(c.rows, c.dim, c.k, c.iterations, seed_state(c.seed)); });
  if (!codebooks) return std::unexpected(training_error("train_imi_cosine", codebooks.error()));

  const std::optional<Multihash> spec = KV_TRY(spec_address(c.spec_id));
  // The key width counts `key_bits(k)` twice, once for the high and once for the low codebook: a
  // share of 8 bits gives an index of 16.
  return publish_cosine_index(
      c, kImiCosineAlgorithm, 2 * key_bits(c.k),
      ImiCosineParams{spec ? 2u : 1u, c.k, std::move(codebooks->high), std::move(codebooks->low)}, spec);
}

// Follows the same steps as the centroid trainers but has its own argument order: `m` comes before
// `k`, the seed is at position 6 and there is no spec id.
PyResult<PyRef> pq_compressor(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const Rows rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  const uint32_t dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  const uint32_t m = KV_TRY(a.get(3, py_convert::u32, "int"));
  const uint32_t k = KV_TRY(a.get(4, py_convert::u32, "int"));
  const uint32_t iterations = KV_TRY(a.get_or(5, py_convert::u32, "int", uint32_t{10}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 6));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  // Trained with the interpreter lock held: only the publish blocks.
  auto codebooks = train::pq_codebooks(rows, dim, m, k, iterations, seed);
  if (!codebooks) return std::unexpected(training_error("train_pq_cosine", codebooks.error()));

  // The declared code length is `m` whatever `k` is, so m = 16 means codes of 16 bytes. The seed
  // is stored in the parameters beside the codebooks trained with it.
  VectorCompressor compressor{
      .algorithm = std::string(kPqCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .code_bytes = m,
      .supports_decode = true,
      .params = PqParams{1, m, k, std::move(*codebooks), seed},
  };
  return publish(backend, train::compressor_publication(compressor, "PUT VectorCompressor: "));
}

// Takes no rows and trains nothing: the compressor is described wholly by dim, seed and options.
// Each check below therefore runs before `publish`, the only step that reaches the backend.
PyResult<PyRef> rabitq_compressor(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const uint32_t dim = KV_TRY(a.get(1, py_convert::u32, "int"));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 2));
  const uint32_t bits_per_dim = KV_TRY(a.get_or(3, py_convert::u32, "int", uint32_t{1}));
  const bool with_correction_factors = KV_TRY(a.get_or(4, py_convert::boolean, "bool", true));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  // Correction factors default to true, so a caller who asks for 2, 4 or 8 bits must also pass
  // false for them. This test comes first: bits_per_dim=3 with the default reports the correction
  // factors, not the unsupported width.
  if (with_correction_factors && bits_per_dim != 1) {
    return std::unexpected(PyErr::value_error("with_correction_factors is only valid when bits_per_dim=1"));
  }
  if (bits_per_dim != 1 && bits_per_dim != 2 && bits_per_dim != 4 && bits_per_dim != 8) {
    return std::unexpected(PyErr::value_error(
        "rabitq: " + Err::unsupported("kelvora.rabitq-cosine: bits_per_dim=" + std::to_string(bits_per_dim) +
                                      " not supported (use 1, 2, 4, or 8)")
                         .display()));
  }
  RabitqParams params{1, seed, bits_per_dim, with_correction_factors};
  // The length depends on the parameters, so they are complete before it is asked for. By the
  // limit stated in the message below, dim 1073741824 at 4 bits is refused, since the product is
  // 4294967296, one too many.
  const std::optional<uint32_t> code_bytes = vector_compressor::rabitq_code_length(dim, params);
  // A compressor without coordinates, or whose code length overflows, could
  // never code a vector: refused before anything is built.
  if (dim == 0 || !code_bytes) {
    return std::unexpected(PyErr::value_error(
        "rabitq: " + Err::unsupported("kelvora.rabitq-cosine: dim=" + std::to_string(dim) +
                                      " bits_per_dim=" + std::to_string(bits_per_dim) +
                                      " not supported (dim must be \u2265 1 and dim \u00d7 bits_per_dim at most "
                                      "4294967295)")
                         .display()));
  }
  // Readers build no rotation above this dim: such a compressor would code nothing.
  if (auto built = rabitq::check_rotation_dim(dim); !built) {
    return std::unexpected(PyErr::value_error("rabitq: " + built.error().display()));
  }
  // `code_bytes` is known to hold a value here, because the test above returned when it did not.
  VectorCompressor compressor{
      .algorithm = std::string(kRabitqCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .code_bytes = *code_bytes,
      .supports_decode = true,
      .params = params,
  };
  return publish(backend, train::compressor_publication(compressor, "PUT VectorCompressor (rabitq): "));
}

PyResult<PyRef> vamana_graph(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  Rows rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  const uint32_t dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  const std::string modality = KV_TRY(a.get(3, py_convert::text, "str"));
  const uint32_t r = KV_TRY(a.get_or(4, py_convert::u32, "int", uint32_t{32}));
  const float alpha = static_cast<float>(KV_TRY(a.get_or(5, py_convert::f64, "float", 1.2)));
  const uint32_t l_build = KV_TRY(a.get_or(6, py_convert::u32, "int", uint32_t{100}));
  const uint32_t l_search = KV_TRY(a.get_or(7, py_convert::u32, "int", uint32_t{100}));
  const uint32_t page_node_count = KV_TRY(a.get_or(8, py_convert::u32, "int", uint32_t{256}));
  const uint32_t page_bytes_target = KV_TRY(a.get_or(9, py_convert::u32, "int", uint32_t{65536}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 10));
  const std::optional<std::vector<uint8_t>> spec_id = KV_TRY(a.get_opt(11, py_convert::bytes));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  // Must run before the build, which moves `rows` away. A failure here is a ValueError about the
  // input, while a failed build is a RuntimeError.
  auto target = train::check_graph_input(rows, dim, modality, spec_id);
  if (!target) return std::unexpected(PyErr::value_error(target.error().display()));

  const VamanaBuildParams params{seed, r, alpha, l_build, 2};
  // `rows` is moved rather than copied, so it must not be read after this line; the publication
  // below works from the graph alone.
  auto graph = py_runtime::blocking([&] { return vamana::build(std::move(rows), params); });
  if (!graph) return std::unexpected(PyErr::runtime_error("vamana::build: " + graph.error().display()));
  // `l_search` and the two page settings enter only here. They change what is published and not
  // how the graph is built, which `params` alone governs.
  return publish(backend,
                 train::graph_publication(*graph, modality, *target, page_node_count, l_search, page_bytes_target));
}

PyResult<PyRef> rotation_cache_stats(PyObject*, const BoundArgs&) {
  // All three numbers come from one call, so the tuple describes a single reading of the cache.
  const CacheStats stats = rabitq::rotation_cache_stats();
  PyRef entries = KV_TRY(py_convert::u64_to_py(stats.entries));
  PyRef bytes = KV_TRY(py_convert::u64_to_py(stats.bytes));
  PyRef capacity = KV_TRY(py_convert::u64_to_py(stats.capacity));
  // PyTuple_Pack takes its own reference to each item, so the three locals can release theirs on
  // return.
  return py_convert::checked(PyTuple_Pack(3, entries.get(), bytes.get(), capacity.get()));
}

PyResult<PyRef> set_rotation_cache_capacity(PyObject*, const BoundArgs& args) {
  const uint64_t n_bytes = KV_TRY(args.get(0, py_convert::u64, "int"));
  // The result is the number the cache's setter returns, not an echo of the argument.
  return py_convert::u64_to_py(rabitq::set_rotation_cache_capacity(n_bytes));
}

}  // namespace kelvora::py_train
