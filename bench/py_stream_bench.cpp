// Two Python read paths against NumPy-based peers in one embedded
// interpreter:
// - Dataset.iter_stream over N x 128 float32 vectors (N = 1M by default,
//   $KELVORA_PY_STREAM_BENCH_N to change it) in a local-directory store on
//   disk, every batch of 256 rows converted to lists, against h5py reading
//   the same (N, 128) array from an HDF5 file in 256-row chunks with
//   tolist(). Both sides read warm files and produce Python floats for
//   every component. Data lives under $KELVORA_BENCH_DIR (default /var/tmp)
//   and is removed.
// - py_convert::batch_to_py of one batch of 8,192 rows of 128-d vectors
//   (1,048,576 floats) against ndarray.tolist() of the same float32 matrix
//   plus its anchor column.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "py_peer.h"
#include "python/convert.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

// Fixed rather than random, so every run creates the dataset with the same nonce.
constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
constexpr uint32_t kDim = 128;
constexpr uint64_t kBase = 1'000'000'000;
// Rows per append. It bounds how many vectors are held as samples at once: 100,000 x 128 floats is
// 51.2 MB, where the default million rows would take 512 MB.
constexpr size_t kChunk = 100'000;
constexpr size_t kBatchRows = 8192;

// Both sides of a case are registered under the same name and differ only in the "/kelvora" or
// "/peer" suffix, so a change here reaches both.
constexpr const char* kStreamName = "iter_stream N x 128, 256-row batches vs h5py chunks .tolist() (target >= 0.7x)";
constexpr const char* kConvertName = "batch_to_py 1M floats (8192 x 128) vs ndarray.tolist() (target >= 0.8x)";

// Deterministic components near one direction, as stored embeddings are.
struct VectorSource {
  // State of a xorshift generator. It must start nonzero, because shifts and XORs of zero give
  // zero for ever; the constant seed makes every run produce the same vectors.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::vector<float> direction;
  VectorSource() : direction(kDim) {
    for (float& c : direction) c = next();
  }
  // Advances the state and maps it to steps of 0.001 in [-1, 1]: a remainder of 1500 becomes 500,
  // then 0.5. The cast to a signed type comes before the subtraction, as an unsigned remainder
  // below 1000 would wrap around.
  float next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0F;
  }
  // Every component stays within about 0.001 of the shared direction, so all vectors of one source
  // are nearly parallel. Each call moves the generator on by 128 steps, so the order of calls
  // decides the values.
  std::vector<float> vector() {
    std::vector<float> v(kDim);
    for (uint32_t j = 0; j < kDim; ++j) v[j] = direction[j] + 0.001F * next();
    return v;
  }
};

size_t stream_rows() {
  const char* env = std::getenv("KELVORA_PY_STREAM_BENCH_N");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

// The store (dataset "main", embedding field "v") and the raw vectors file
// the HDF5 peer is made from, under `base`.
void build_store(const std::string& base, size_t n) {
  const std::string root = base + "/store";
  fsys::create_directories(root);
  auto fs = FsConnector::open_root(root);
  if (!fs) std::abort();
  Schema schema;
  FieldKind::Embedding emb;
  emb.dim = kDim;
  emb.algorithm = "kelvora.lsh-cosine";
  if (!schema.add_field(SchemaField{"v", true, emb})) std::abort();
  auto made = Dataset::create("main", std::move(schema), *fs, kNonce, Publisher::core_package());
  if (!made) std::abort();
  std::unique_ptr<Dataset> ds = std::move(*made);
  // Closed, and so flushed, when the function returns; the Python script reads this file only
  // after that.
  std::ofstream out(base + "/vectors.f32", std::ios::binary);
  Runtime rt(4);
  VectorSource source;
  const auto start = Clock::now();
  for (size_t done = 0; done < n; done += kChunk) {
    // The last chunk may be shorter: 250,000 rows are appended as 100,000, 100,000 and 50,000.
    const size_t count = std::min(kChunk, n - done);
    std::vector<Sample> samples(count);
    for (size_t i = 0; i < count; ++i) {
      std::vector<float> v = source.vector();
      // Written before the vector is moved into the sample below, which would leave nothing to
      // write. Each row is 512 raw bytes with no header, which is why the script can recover the
      // row count from the file size.
      out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
      // Anchors run on without gaps across chunks: the first row of the second chunk gets
      // 1,000,100,000.
      samples[i].anchor = kBase + done + i;
      samples[i].fields.emplace("v", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(v)});
    }
    auto appended = rt.block_on([&] { return ds->append(std::move(samples)); });
    if (!appended) {
      std::fprintf(stderr, "append: %s\n", appended.error().display().c_str());
      std::abort();
    }
  }
  // The time covers generating the vectors and writing the raw file as well as the appends.
  std::printf("built %zu x %u vectors in %.1f s\n", n, kDim,
              std::chrono::duration<double>(Clock::now() - start).count());
}

// Setup opens the dataset and the HDF5 file once, so ours() and peer() time reading alone. The row
// count is pasted into both functions, and each asserts that it saw exactly that many rows, so a
// short read fails instead of looking fast.
std::string stream_script(size_t n) {
  const std::string rows = std::to_string(n);
  return "import h5py\n"
         "import numpy as np\n"
         "arr = np.fromfile(DIR + '/vectors.f32', dtype='<f4').reshape(-1, 128)\n"
         "with h5py.File(DIR + '/vectors.h5', 'w') as f:\n"
         "    f.create_dataset('vectors', data=arr)\n"
         "del arr\n"
         "ds = Dataset.open('main', backend='file://' + DIR + '/store')\n"
         "h5 = h5py.File(DIR + '/vectors.h5', 'r')\n"
         "vectors = h5['vectors']\n"
         "def ours():\n"
         "    rows = 0\n"
         "    for b in ds.iter_stream(batch_size=256):\n"
         "        rows += len(b['v'])\n"
         "    assert rows == " +
         rows +
         ", rows\n"
         "def peer():\n"
         "    rows = 0\n"
         "    for start in range(0, " +
         rows +
         ", 256):\n"
         "        rows += len(vectors[start:start + 256].tolist())\n"
         "    assert rows == " +
         rows + ", rows\n";
}

struct StreamFixture {
  size_t n = stream_rows();
  std::string base = bench::bench_base("kelvora-py-stream-bench");
  // A pointer because the script can run only once build_store has written its input, in the
  // constructor body.
  std::unique_ptr<bench::PyScript> script;
  StreamFixture() {
    build_store(base, n);
    script = std::make_unique<bench::PyScript>(stream_script(n), base);
    // The script has already copied these vectors into the HDF5 file, so the raw copy would only
    // take up disk space.
    fsys::remove(base + "/vectors.f32");
    // The HDF5 file's size is asked for only if the file exists, since file_size throws on a
    // missing path.
    std::printf("store %.1f MiB, HDF5 file %.1f MiB\n", dir_bytes(base + "/store") / 1048576.0,
                fsys::exists(base + "/vectors.h5") ? fsys::file_size(base + "/vectors.h5") / 1048576.0 : 0.0);
  }
  ~StreamFixture() { fsys::remove_all(base); }
  static uintmax_t dir_bytes(const std::string& dir) {
    uintmax_t total = 0;
    for (const auto& e : fsys::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  }
};

// Built on first use and shared by both stream benchmarks, so they read the same data and a run
// filtered to the conversion cases never builds the store.
StreamFixture& stream_fixture() {
  static StreamFixture f;
  return f;
}

void BM_Stream_kelvora(benchmark::State& state) {
  bench::run_python_calls(state, *stream_fixture().script, "ours", "iter_stream failed");
}
void BM_Stream_peer(benchmark::State& state) {
  bench::run_python_calls(state, *stream_fixture().script, "peer", "h5py read failed");
}

// --- batch_to_py ------------------------------------------------------------

struct ConvertFixture {
  Batch batch;
  // The arrays are created once at setup, leaving only the tolist() calls and the dict in the
  // timed peer(). They match the batch in shape and float type, while their values are drawn
  // separately.
  bench::PyScript script{
      "import numpy as np\n"
      "rng = np.random.default_rng(5)\n"
      "matrix = rng.standard_normal((" +
      std::to_string(kBatchRows) + ", " + std::to_string(kDim) +
      "), dtype=np.float32)\n"
      "anchors = np.arange(" +
      std::to_string(kBatchRows) +
      ", dtype=np.uint64)\n"
      "def peer():\n"
      "    return {'v': matrix.tolist(), '_time_anchors': anchors.tolist()}\n"};
  ConvertFixture() {
    VectorSource source;
    Column column;
    column.reserve(kBatchRows);
    // Adds one anchor and one cell per row, keeping the anchors and the column the same length.
    for (size_t i = 0; i < kBatchRows; ++i) {
      batch.anchors.push_back(kBase + i);
      column.emplace_back(CellValue::Vector{"kelvora.lsh-cosine", source.vector()});
    }
    batch.columns.emplace("v", std::move(column));
  }
};

ConvertFixture& convert_fixture() {
  static ConvertFixture f;
  return f;
}

void BM_Convert_kelvora(benchmark::State& state) {
  // Fetched before the loop so that building the batch and running the setup script stay out of
  // the timing.
  ConvertFixture& f = convert_fixture();
  for (auto _ : state) {
    // The result lives for one iteration, so releasing it is timed along with the conversion.
    auto d = py_convert::batch_to_py(f.batch);
    if (!d) {
      state.SkipWithError("batch_to_py failed");
      return;
    }
    benchmark::DoNotOptimize(d->get());
  }
}
void BM_Convert_peer(benchmark::State& state) {
  bench::run_python_calls(state, convert_fixture().script, "peer", "tolist failed");
}

}  // namespace

BENCHMARK(BM_Convert_kelvora)
    ->Name(std::string(kConvertName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Convert_peer)
    ->Name(std::string(kConvertName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
// One iteration already reads the whole store, so the count is fixed at one instead of being left
// to the library, as it is for the much shorter conversion cases.
BENCHMARK(BM_Stream_kelvora)
    ->Name(std::string(kStreamName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Repetitions(3);
BENCHMARK(BM_Stream_peer)
    ->Name(std::string(kStreamName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Repetitions(3);
