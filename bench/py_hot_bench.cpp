// Dataset.append_hot from Python on a local-directory store (a directory
// beside the build, on a real disk): 10,000 calls of one sample each (an
// 8-d embedding and an int) under the default flush policy, so the last call
// folds the buffer into the cold Tracks. The peer is Python's sqlite3 in WAL
// mode with synchronous=FULL, inserting the same rows one per commit into a
// database file in the same directory. Both sides are Python loops in one
// embedded interpreter; both sync what they write. One run each: every
// append_hot publishes a Manifest and rewrites the growing buffer, so one
// run of ours takes minutes.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "python/classes.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr const char* kName =
    "10,000 single-sample append_hot from Python vs 10,000 sqlite3 WAL single-row commits (target >= 0.5x)";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-hot"};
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
        "import itertools, sqlite3, struct\n"
        "N = 10000\n"
        "s = Schema()\n"
        "s.add_embedding('vec', 8)\n"
        "s.add_scalar_int('n')\n"
        "ds = Dataset.create('main', s, 'file://' + DIR + '/store')\n"
        "db = sqlite3.connect(DIR + '/peer.db')\n"
        "db.execute('PRAGMA journal_mode=WAL')\n"
        "db.execute('PRAGMA synchronous=FULL')\n"
        "db.execute('CREATE TABLE hot (anchor INTEGER PRIMARY KEY, vec BLOB, n INTEGER)')\n"
        "db.commit()\n"
        "def row(i):\n"
        "    return [float((i + k) % 17) / 17.0 + 0.5 for k in range(8)]\n"
        "ours_at = itertools.count(1)\n"
        "peer_at = itertools.count(1)\n"
        "def ours():\n"
        "    for _ in range(N):\n"
        "        a = next(ours_at)\n"
        "        ds.append_hot([{'_anchor': a, 'vec': row(a), 'n': a}])\n"
        "def peer():\n"
        "    for _ in range(N):\n"
        "        a = next(peer_at)\n"
        "        db.execute('INSERT INTO hot VALUES (?, ?, ?)', (a, struct.pack('<8f', *row(a)), a))\n"
        "        db.commit()\n";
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

void BM_AppendHot_kelvora(benchmark::State& state) { run(state, fixture().ours); }
void BM_AppendHot_peer(benchmark::State& state) { run(state, fixture().peer); }

}  // namespace

BENCHMARK(BM_AppendHot_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_AppendHot_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);
