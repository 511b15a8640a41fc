// A million Dataset.current_manifest() calls from Python against a million
// reads of sqlite3.Connection.in_transaction, both in one embedded
// interpreter, each a loop over the same range: the cost of one small handle
// read through the method entry (borrow, address text, str) against a C
// getter of the standard library.
#include <benchmark/benchmark.h>

#include <string>

#include "python/classes.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

// Compares two Python loops defined by one setup script, each driven from C++ as a single call per
// benchmark iteration. The first use of the shared fixture starts the interpreter if needed, runs
// the script and keeps its two functions; a script error is stored there and turns both cases into
// skips. As one iteration makes a million calls, its milliseconds read as nanoseconds per call: 50
// ms means 50 ns.
constexpr const char* kName = "1e6 Dataset.current_manifest() vs sqlite3.Connection.in_transaction (target >= 0.67x)";

struct Fixture {
  PyRef globals, ours, peer;
  std::string error;

  Fixture() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "Dataset", *kelvora::type_object(kelvora::ClassId::Dataset));
    PyDict_SetItemString(globals.get(), "Schema", *kelvora::type_object(kelvora::ClassId::Schema));
    const char* setup =
        "import sqlite3\n"
        "s = Schema()\n"
        "s.add_scalar_int('n')\n"
        "ds = Dataset.create('main', s, 'memory://')\n"
        "assert len(ds.current_manifest()) == 53\n"
        "con = sqlite3.connect(':memory:')\n"
        "assert con.in_transaction is False\n"
        "R = range(1_000_000)\n"
        "def ours():\n"
        "    for _ in R:\n"
        "        ds.current_manifest()\n"
        "def peer():\n"
        "    for _ in R:\n"
        "        con.in_transaction\n";
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef exec = PyRef::steal(PyObject_GetAttrString(builtins.get(), "exec"));
    // The script runs with this dictionary as its globals, so its functions land there and can be
    // looked up by name below.
    PyRef r = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", setup, globals.get()));
    if (!r) {
      PyErr_Print();
      error = "setup failed";
      return;
    }
    // PyDict_GetItemString returns a borrowed reference, unlike the calls above, hence borrow and
    // not steal.
    ours = PyRef::borrow(PyDict_GetItemString(globals.get(), "ours"));
    peer = PyRef::borrow(PyDict_GetItemString(globals.get(), "peer"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const PyRef& fn) {
  Fixture& f = fixture();
  // After a failed setup the function references are empty, so this check must come before the
  // call.
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Taking ownership of the returned None releases it each iteration; null means the loop
    // raised.
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
}

void BM_CurrentManifest_kelvora(benchmark::State& state) { run(state, fixture().ours); }
void BM_CurrentManifest_peer(benchmark::State& state) { run(state, fixture().peer); }

}  // namespace

BENCHMARK(BM_CurrentManifest_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_CurrentManifest_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
