// Dataset.set_meta from Python on a local-directory store (a directory beside
// the build, on a real disk) against Python's sqlite3 running one
// INSERT OR REPLACE and committing it with synchronous=FULL in a database
// file in the same directory. Both sides are Python calls in one embedded
// interpreter on an object opened once; both sync what they write.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "python/classes.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr const char* kName =
    "set_meta from Python vs sqlite3 INSERT OR REPLACE + commit, synchronous=FULL (target >= 0.5x)";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-metadata"};
  PyRef globals, ours, peer;
  std::string error;

  Fixture() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    if (dir.path().empty()) {
      error = "no scratch directory";
      return;
    }
    globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "Dataset", *kelvora::type_object(kelvora::ClassId::Dataset));
    PyDict_SetItemString(globals.get(), "Schema", *kelvora::type_object(kelvora::ClassId::Schema));
    PyRef d = PyRef::steal(PyUnicode_FromString(dir.path().c_str()));
    PyDict_SetItemString(globals.get(), "DIR", d.get());
    const char* setup =
        "import itertools, sqlite3\n"
        "s = Schema()\n"
        "s.add_scalar_int('n')\n"
        "ds = Dataset.create('main', s, 'file://' + DIR + '/store')\n"
        "db = sqlite3.connect(DIR + '/peer.db')\n"
        "db.execute('PRAGMA synchronous=FULL')\n"
        "db.execute('CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT)')\n"
        "db.commit()\n"
        "ours_n = itertools.count()\n"
        "peer_n = itertools.count()\n"
        "def ours():\n"
        "    ds.set_meta('kelvora.owner', f'owner {next(ours_n)}')\n"
        "def peer():\n"
        "    db.execute('INSERT OR REPLACE INTO meta (k, v) VALUES (?, ?)',\n"
        "               ('kelvora.owner', f'owner {next(peer_n)}'))\n"
        "    db.commit()\n";
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef exec = PyRef::steal(PyObject_GetAttrString(builtins.get(), "exec"));
    PyRef r = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", setup, globals.get()));
    if (!r) {
      PyErr_Print();
      error = "setup failed";
      return;
    }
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
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
}

void BM_SetMeta_kelvora(benchmark::State& state) { run(state, fixture().ours); }
void BM_SetMeta_peer(benchmark::State& state) { run(state, fixture().peer); }

}  // namespace

BENCHMARK(BM_SetMeta_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_SetMeta_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
