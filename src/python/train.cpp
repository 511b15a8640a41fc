#include "python/train.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/kmeans.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"
#include "python/backend.h"
#include "python/convert.h"

namespace kelvora::py_train {
namespace {

using Rows = std::vector<std::vector<float>>;
using Seed = std::array<uint8_t, 32>;
using Err = VectorCompressorError;

using py_runtime::without_lock;

// A 2-D float32 or float64 buffer (a NumPy array), read without visiting
// every element as a Python object; nullopt when the object offers none.
std::optional<Rows> rows_from_buffer(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PyObject_CheckBuffer(obj)) {
    return std::nullopt;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const std::string_view format = view.format != nullptr ? view.format : "B";
  const bool f32 = format == "f" || format == "<f" || format == "=f";
  const bool f64 = format == "d" || format == "<d" || format == "=d";
  if (view.ndim != 2 || view.shape == nullptr || (!f32 && !f64) ||
      view.itemsize != static_cast<Py_ssize_t>(f32 ? sizeof(float) : sizeof(double))) {
    return std::nullopt;
  }
  const auto n = static_cast<size_t>(view.shape[0]);
  const auto dim = static_cast<size_t>(view.shape[1]);
  Rows rows(n);
  const auto* base = static_cast<const uint8_t*>(view.buf);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float>& row = rows[i];
    row.resize(dim);
    if (f32) {
      if (dim > 0) std::memcpy(row.data(), base + i * dim * sizeof(float), dim * sizeof(float));
    } else {
      for (size_t t = 0; t < dim; ++t) {
        double v;
        std::memcpy(&v, base + (i * dim + t) * sizeof(double), sizeof(double));
        row[t] = static_cast<float>(v);
      }
    }
  }
  return rows;
}

PyErr str_refused() { return PyErr::type_error("Can't extract `str` to `Vec`"); }

// A sequence of rows, each a sequence of numbers narrowed to 32-bit floats; a
// `str` is refused at either level.
PyResult<Rows> sample_rows(PyObject* obj) {
  if (PyUnicode_Check(obj)) return std::unexpected(str_refused());
  if (std::optional<Rows> rows = rows_from_buffer(obj)) return std::move(*rows);
  std::vector<PyRef> items = KV_TRY(py_convert::sequence_items(obj));
  Rows rows;
  rows.reserve(items.size());
  for (const PyRef& item : items) {
    if (PyUnicode_Check(item.get())) return std::unexpected(str_refused());
    std::vector<PyRef> values = KV_TRY(py_convert::sequence_items(item.get()));
    std::vector<float> row;
    row.reserve(values.size());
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
  if (given->size() != seed.size()) {
    return std::unexpected(PyErr::value_error("seed must be exactly 32 bytes, got " + std::to_string(given->size())));
  }
  std::memcpy(seed.data(), given->data(), seed.size());
  return seed;
}

uint64_t seed_state(const Seed& seed) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{seed[i]} << (8 * i);
  return v;
}

// ⌈log2(max(k, 2))⌉.
uint32_t key_bits(uint32_t k) { return static_cast<uint32_t>(std::bit_width(std::max<uint32_t>(k, 2) - 1)); }

std::vector<std::span<const float>> spans(const Rows& rows) {
  return std::vector<std::span<const float>>(rows.begin(), rows.end());
}

// The embedding spec of a trained SpatialIndex, tested after training.
PyResult<std::optional<Multihash>> spec_address(const std::optional<std::vector<uint8_t>>& spec_id) {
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

// One object of a publish: its store key, bytes and the outer text of a
// failed put.
struct Write {
  std::string key;
  std::vector<uint8_t> bytes;
  const char* failure;
};

// Opens the backend (its errors unchanged), then puts every object in order
// on a single-threaded runtime of this call with the lock released, and
// flushes so nothing is handed back before it is durable.
PyResult<void> publish(const std::string& backend, std::vector<Write> writes) {
  ConnectorHandle connector = KV_TRY(py_backend::open_backend_connector(backend));
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = std::make_shared<Runtime>(1);
  } catch (const std::system_error& e) {
    return std::unexpected(PyErr::runtime_error(std::string("failed to build the async runtime: ") + e.what()));
  }
  Result<void, std::string> written = py_runtime::block_on_releasing_lock(runtime, [&]() -> Result<void, std::string> {
    for (Write& w : writes) {
      auto put = connector->put(w.key, Bytes(std::move(w.bytes)), PutPrecondition::none());
      if (!put) return std::unexpected(std::string(w.failure) + put.error().display());
    }
    auto flushed = connector->flush();
    if (!flushed) return std::unexpected("flush: " + flushed.error().display());
    return {};
  });
  if (!written) return std::unexpected(PyErr::runtime_error(std::move(written.error())));
  return {};
}

PyResult<PyRef> publish_spatial_index(const std::string& backend, const SpatialIndex& index) {
  auto bytes = index.to_canonical_cbor();
  if (!bytes) return std::unexpected(PyErr::runtime_error("SI to_cbor: " + bytes.error().display()));
  const Multihash address = Multihash::hash_bytes(*bytes);
  std::vector<Write> writes;
  writes.push_back({ObjectKey::spatial_index(address).to_path(), std::move(*bytes), "PUT SpatialIndex: "});
  KV_TRY(publish(backend, std::move(writes)));
  return address_bytes(address);
}

PyResult<PyRef> publish_compressor(const std::string& backend, const VectorCompressor& compressor,
                                   const char* put_failure) {
  auto bytes = compressor.to_canonical_cbor();
  if (!bytes) return std::unexpected(PyErr::runtime_error("VC to_cbor: " + bytes.error().display()));
  const Multihash address = Multihash::hash_bytes(*bytes);
  std::vector<Write> writes;
  writes.push_back({ObjectKey::vector_compressor(address).to_path(), std::move(*bytes), put_failure});
  KV_TRY(publish(backend, std::move(writes)));
  return address_bytes(address);
}

// --- training ---------------------------------------------------------------

Result<std::vector<float>, Err> train_ivf_cosine(const Rows& rows, uint32_t dim, uint32_t k, uint32_t iterations,
                                                 uint64_t state) {
  const auto sample = spans(rows);
  return vector_compressor::train_kmeans(sample, dim, k, iterations, state);
}

struct ImiCodebooks {
  std::vector<float> high, low;
};

Result<ImiCodebooks, Err> train_imi_cosine(const Rows& rows, uint32_t dim, uint32_t k_sub, uint32_t iterations,
                                           uint64_t state) {
  if (dim < 2 || dim % 2 != 0) {
    return std::unexpected(Err::invalid_pq_shape("IMI requires even dim \u2265 2 (got " + std::to_string(dim) + ")"));
  }
  for (const auto& row : rows) {
    if (row.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, row.size()));
  }
  const uint32_t half = dim / 2;
  std::vector<std::span<const float>> high, low;
  high.reserve(rows.size());
  low.reserve(rows.size());
  for (const auto& row : rows) {
    high.emplace_back(row.data(), half);
    low.emplace_back(row.data() + half, half);
  }
  ImiCodebooks out;
  out.high = KV_TRY(vector_compressor::train_kmeans(high, half, k_sub, iterations, state));
  out.low = KV_TRY(vector_compressor::train_kmeans(low, half, k_sub, iterations, state ^ 0xA5A5A5A5A5A5A5A5ULL));
  return out;
}

Result<std::vector<float>, Err> train_pq_cosine(const Rows& rows, uint32_t dim, uint32_t m, uint32_t k,
                                                uint32_t iterations, const Seed& seed) {
  if (dim < 1 || m < 1 || dim % m != 0 || k < 1 || k > 256) {
    return std::unexpected(Err::invalid_pq_shape("dim=" + std::to_string(dim) + " m=" + std::to_string(m) +
                                                 " k=" + std::to_string(k) + " (require dim%m==0, m>0, 0<k<=256)"));
  }
  if (rows.size() < k) {
    return std::unexpected(Err::invalid_pq_shape("sample size " + std::to_string(rows.size()) +
                                                 " must be \u2265 k = " + std::to_string(k)));
  }
  for (const auto& row : rows) {
    if (row.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, row.size()));
  }
  const size_t n = rows.size();
  const uint32_t dsub = dim / m;
  const uint64_t base = seed_state(seed) & ~uint64_t{0xff};
  std::vector<float> codebooks(size_t{m} * k * dsub);
  // Sub-quantizers are independent, and each result is fixed by its own
  // sub-vectors and state, so they train side by side.
  tbb::parallel_for(uint32_t{0}, m, [&](uint32_t j) {
    std::vector<float> sub(n * dsub);
    for (size_t i = 0; i < n; ++i) std::memcpy(sub.data() + i * dsub, rows[i].data() + size_t{j} * dsub, dsub * 4);
    std::vector<std::span<const float>> sample(n);
    for (size_t i = 0; i < n; ++i) sample[i] = std::span<const float>(sub.data() + i * dsub, dsub);
    const uint64_t state = base | static_cast<uint8_t>(seed[0] + j);
    // The shape is checked above, so k-means has nothing left to refuse.
    auto centroids = vector_compressor::train_kmeans(sample, dsub, k, iterations, state);
    if (!centroids) panic("train_pq_cosine: k-means refused a checked shape");
    std::copy(centroids->begin(), centroids->end(), codebooks.begin() + static_cast<ptrdiff_t>(size_t{j} * k * dsub));
  });
  return codebooks;
}

PyErr training_error(const char* what, const Err& e) {
  return PyErr::runtime_error(std::string(what) + ": " + e.display());
}

}  // namespace

PyResult<PyRef> ivf_centroids(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const Rows rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  const uint32_t dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  const uint32_t k = KV_TRY(a.get(3, py_convert::u32, "int"));
  const uint32_t iterations = KV_TRY(a.get_or(4, py_convert::u32, "int", uint32_t{10}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 5));
  const std::optional<std::vector<uint8_t>> spec_id = KV_TRY(a.get_opt(6, py_convert::bytes));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  auto centroids = without_lock([&] { return train_ivf_cosine(rows, dim, k, iterations, seed_state(seed)); });
  if (!centroids) return std::unexpected(training_error("train_ivf_cosine", centroids.error()));

  const std::optional<Multihash> spec = KV_TRY(spec_address(spec_id));
  SpatialIndex index{
      .algorithm = std::string(kIvfCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .bits = key_bits(k),
      .params = IvfCosineParams{spec ? 2u : 1u, k, std::move(*centroids)},
      .embedding_spec_id = spec,
      .parents = {},
  };
  return publish_spatial_index(backend, index);
}

PyResult<PyRef> imi_centroids(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const Rows rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  const uint32_t dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  const uint32_t k_sub = KV_TRY(a.get(3, py_convert::u32, "int"));
  const uint32_t iterations = KV_TRY(a.get_or(4, py_convert::u32, "int", uint32_t{10}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 5));
  const std::optional<std::vector<uint8_t>> spec_id = KV_TRY(a.get_opt(6, py_convert::bytes));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  auto codebooks = without_lock([&] { return train_imi_cosine(rows, dim, k_sub, iterations, seed_state(seed)); });
  if (!codebooks) return std::unexpected(training_error("train_imi_cosine", codebooks.error()));

  const std::optional<Multihash> spec = KV_TRY(spec_address(spec_id));
  SpatialIndex index{
      .algorithm = std::string(kImiCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .bits = 2 * key_bits(k_sub),
      .params = ImiCosineParams{spec ? 2u : 1u, k_sub, std::move(codebooks->high), std::move(codebooks->low)},
      .embedding_spec_id = spec,
      .parents = {},
  };
  return publish_spatial_index(backend, index);
}

PyResult<PyRef> pq_compressor(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const Rows rows = KV_TRY(a.get(1, sample_rows, "Sequence"));
  const uint32_t dim = KV_TRY(a.get(2, py_convert::u32, "int"));
  const uint32_t m = KV_TRY(a.get(3, py_convert::u32, "int"));
  const uint32_t k = KV_TRY(a.get(4, py_convert::u32, "int"));
  const uint32_t iterations = KV_TRY(a.get_or(5, py_convert::u32, "int", uint32_t{10}));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 6));
  const Seed seed = KV_TRY(checked_seed(seed_given));

  // Trained with the interpreter lock held.
  auto codebooks = train_pq_cosine(rows, dim, m, k, iterations, seed);
  if (!codebooks) return std::unexpected(training_error("train_pq_cosine", codebooks.error()));

  VectorCompressor compressor{
      .algorithm = std::string(kPqCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .code_bytes = m,
      .supports_decode = true,
      .params = PqParams{1, m, k, std::move(*codebooks), seed},
  };
  return publish_compressor(backend, compressor, "PUT VectorCompressor: ");
}

PyResult<PyRef> rabitq_compressor(PyObject*, const BoundArgs& a) {
  const std::string backend = KV_TRY(a.get(0, py_convert::text, "str"));
  const uint32_t dim = KV_TRY(a.get(1, py_convert::u32, "int"));
  const std::optional<std::vector<uint8_t>> seed_given = KV_TRY(seed_arg(a, 2));
  const uint32_t bits_per_dim = KV_TRY(a.get_or(3, py_convert::u32, "int", uint32_t{1}));
  const bool with_correction_factors = KV_TRY(a.get_or(4, py_convert::boolean, "bool", true));
  const Seed seed = KV_TRY(checked_seed(seed_given));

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
  VectorCompressor compressor{
      .algorithm = std::string(kRabitqCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .code_bytes = *code_bytes,
      .supports_decode = true,
      .params = params,
  };
  return publish_compressor(backend, compressor, "PUT VectorCompressor (rabitq): ");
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

  if (rows.empty()) return std::unexpected(PyErr::value_error("sample is empty"));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != dim) {
      return std::unexpected(PyErr::value_error("sample[" + std::to_string(i) + "] dim " +
                                                std::to_string(rows[i].size()) + " != dim " + std::to_string(dim)));
    }
  }
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(PyErr::value_error("modality `" + modality + "`: " + tag.error().display()));
  std::vector<std::string_view> specs;
  for (const ModalityParam& p : tag->parameters()) {
    if (p.key() == std::string_view("spec")) specs.push_back(p.value());
  }
  std::optional<Multihash> spec;
  if (spec_id) {
    auto parsed = Multihash::from_bytes(*spec_id);
    if (!parsed) return std::unexpected(PyErr::value_error("spec_id multihash: " + parsed.error().display()));
    spec = *parsed;
    const std::string text = spec->to_base32();
    if (specs.empty()) {
      return std::unexpected(
          PyErr::value_error("modality `" + modality + "` omits spec=" + text + " supplied for the GraphIndex"));
    }
    if (specs.size() > 1) {
      return std::unexpected(PyErr::value_error("modality `" + modality + "` repeats the spec= parameter"));
    }
    if (specs[0] != text) {
      return std::unexpected(PyErr::value_error("modality `" + modality + "` requires spec=" + std::string(specs[0]) +
                                                ", but the GraphIndex was built with " + text));
    }
  } else if (specs.size() == 1) {
    return std::unexpected(PyErr::value_error("modality `" + modality + "` requires spec=" + std::string(specs[0]) +
                                              ", but no spec_id was supplied"));
  } else if (specs.size() > 1) {
    return std::unexpected(PyErr::value_error("modality `" + modality + "` repeats the spec= parameter"));
  }

  const VamanaBuildParams params{seed, r, alpha, l_build, 2};
  auto graph = without_lock([&] { return vamana::build(std::move(rows), params); });
  if (!graph) return std::unexpected(PyErr::runtime_error("vamana::build: " + graph.error().display()));

  auto objects = vamana::to_storage_objects(*graph, modality, page_node_count, std::nullopt, std::nullopt, l_search,
                                            page_bytes_target);
  if (!objects) {
    return std::unexpected(PyErr::runtime_error("vamana::to_storage_objects: " + objects.error().display()));
  }
  GraphIndex& index = objects->index;
  if (spec) {
    index.embedding_spec_id = spec;
    if (VamanaParams* v = index.params.vamana()) v->version = 2;
  }
  auto index_bytes = index.to_cbor();
  if (!index_bytes)
    return std::unexpected(PyErr::runtime_error("GraphIndex::to_cbor: " + index_bytes.error().display()));
  const Multihash address = Multihash::hash_bytes(*index_bytes);

  std::vector<Write> writes;
  writes.reserve(objects->pages.size() + 1);
  writes.push_back({ObjectKey::graph_index(address).to_path(), std::move(*index_bytes), "PUT GraphIndex: "});
  for (GraphPage& page : objects->pages) {
    // Every page names the index as stored, spec binding included.
    page.graph_index_hash = address;
    auto bytes = page.to_bytes();
    if (!bytes) return std::unexpected(PyErr::runtime_error("GraphPage::to_bytes: " + bytes.error().display()));
    const Multihash page_address = Multihash::hash_bytes(*bytes);
    writes.push_back(
        {ObjectKey::graph_page(address, *tag, page_address).to_path(), std::move(*bytes), "PUT GraphPage: "});
  }
  KV_TRY(publish(backend, std::move(writes)));
  return address_bytes(address);
}

}  // namespace kelvora::py_train
