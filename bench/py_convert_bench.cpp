// Converting 100,000 sample dicts (`_anchor` and a 128-d embedding list)
// into native Samples against NumPy's np.asarray of the same 100,000 lists
// as float32. Both sides run on the same prebuilt Python objects in one
// embedded interpreter; the conversion's output is dropped each time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "dataset/sample.h"
#include "py_peer.h"
#include "python/convert.h"
#include "ratio_main.h"

namespace {

constexpr int kSamples = 100000;
constexpr uint32_t kDim = 128;
constexpr const char* kName =
    "convert 100k sample dicts with a 128-d list vs np.asarray(lists, float32) (target >= 0.67x)";

// The fixed seed gives the same values on every run. `lists` holds the very list objects that sit
// under 'emb' in `samples`, so both sides read the same Python floats and neither gets a copy of
// its own.
std::string setup_script() {
  return "import random\n"
         "import numpy as np\n"
         "rng = random.Random(7)\n"
         "samples = [{'_anchor': i, 'emb': [rng.uniform(-1, 1) for _ in range(" +
         std::to_string(kDim) + ")]} for i in range(" + std::to_string(kSamples) +
         ")]\n"
         "lists = [s['emb'] for s in samples]\n"
         "def peer():\n"
         "    return np.asarray(lists, dtype=np.float32)\n";
}

// The field name must match the 'emb' key of the sample dicts, and kDim is also the length of each
// list the script builds. A refused field aborts, as there is no benchmark state here to report
// through.
kelvora::Schema embedding_schema() {
  kelvora::FieldKind::Embedding emb;
  emb.dim = kDim;
  emb.algorithm = "kelvora.lsh-cosine";
  kelvora::Schema schema;
  if (!schema.add_field({"emb", true, emb})) std::abort();
  return schema;
}

struct Fixture {
  kelvora::Schema schema = embedding_schema();
  kelvora::bench::PyScript script{setup_script()};
};

// Built on the first call and shared by both benchmarks and their repetitions. Callers fetch it
// before their timed loop, so building the 100,000 dicts is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Convert_kelvora(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.script.error.empty()) {
    state.SkipWithError("setup failed (numpy missing?)");
    return;
  }
  PyObject* samples = f.script.get("samples");
  for (auto _ : state) {
    // Declared inside the loop, so freeing the Samples counts towards each iteration's time.
    auto converted = kelvora::py_convert::samples_from_py(samples, f.schema);
    // The size check also guarantees that back() below has an element to refer to.
    if (!converted || converted->size() != static_cast<size_t>(kSamples)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(converted->back());
  }
}

void BM_Convert_peer(benchmark::State& state) {
  kelvora::bench::run_python_calls(state, fixture().script, "peer", "np.asarray failed");
}

}  // namespace

BENCHMARK(BM_Convert_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Convert_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
