// Converting 100,000 sample dicts (`_anchor` and a 128-d embedding list)
// into native Samples against NumPy's np.asarray of the same 100,000 lists
// as float32. Both sides run on the same prebuilt Python objects in one
// embedded interpreter; the conversion's output is dropped each time.
#include <benchmark/benchmark.h>

#include <string>

#include "dataset/sample.h"
#include "python/convert.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr int kSamples = 100000;
constexpr uint32_t kDim = 128;
constexpr const char* kName =
    "convert 100k sample dicts with a 128-d list vs np.asarray(lists, float32) (target >= 0.67x)";

struct Fixture {
  kelvora::Schema schema;
  PyRef globals, samples, peer;
  std::string error;

  Fixture() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    kelvora::FieldKind::Embedding emb;
    emb.dim = kDim;
    emb.algorithm = "kelvora.lsh-cosine";
    if (!schema.add_field({"emb", true, emb})) {
      error = "schema";
      return;
    }
    globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    const std::string setup =
        "import random\n"
        "import numpy as np\n"
        "rng = random.Random(7)\n"
        "samples = [{'_anchor': i, 'emb': [rng.uniform(-1, 1) for _ in range(" +
        std::to_string(kDim) + ")]} for i in range(" + std::to_string(kSamples) +
        ")]\n"
        "lists = [s['emb'] for s in samples]\n"
        "def peer():\n"
        "    return np.asarray(lists, dtype=np.float32)\n";
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef exec = PyRef::steal(PyObject_GetAttrString(builtins.get(), "exec"));
    PyRef r = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", setup.c_str(), globals.get()));
    if (!r) {
      PyErr_Print();
      error = "setup failed (numpy missing?)";
      return;
    }
    samples = PyRef::borrow(PyDict_GetItemString(globals.get(), "samples"));
    peer = PyRef::borrow(PyDict_GetItemString(globals.get(), "peer"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Convert_kelvora(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto converted = kelvora::py_convert::samples_from_py(f.samples.get(), f.schema);
    if (!converted || converted->size() != static_cast<size_t>(kSamples)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(converted->back());
  }
}

void BM_Convert_peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(f.peer.get()));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("np.asarray failed");
      return;
    }
  }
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
