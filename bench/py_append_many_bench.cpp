// Dataset.append_many from Python: 1,000,000 rows of three scalar fields
// (int, float, string) into a fresh local-directory store (a directory beside
// the build, on a real disk), against Python's sqlite3 executemany of the same
// rows into a fresh table with an index on each of the three columns, in one
// transaction committed with synchronous=FULL. Both sides start from prebuilt
// Python objects in one embedded interpreter; store and database creation are
// outside the timed part, and both sync what they write.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr const char* kName =
    "append_many 1M rows x 3 scalar fields, file:// vs sqlite3 executemany into an indexed table, one "
    "transaction (target >= 1x)";

constexpr const char* kSetup =
    "import itertools, os, shutil, sqlite3, time\n"
    "N = 1_000_000\n"
    "schema = Schema()\n"
    "schema.add_scalar_int('n')\n"
    "schema.add_scalar_float('f')\n"
    "schema.add_scalar_string('s')\n"
    "samples = [{'n': i * 7919 % N, 'f': i * 0.25, 's': f'key-{i % 5000}'} for i in range(N)]\n"
    "rows = [(s['n'], s['f'], s['s']) for s in samples]\n"
    "serial = itertools.count()\n"
    "def ours():\n"
    "    path = f'{DIR}/store-{next(serial)}'\n"
    "    ds = Dataset.create('main', schema, 'file://' + path)\n"
    "    start = time.perf_counter()\n"
    "    if ds.append_many(samples) != N: raise RuntimeError('short append')\n"
    "    took = time.perf_counter() - start\n"
    "    del ds\n"
    "    shutil.rmtree(path)\n"
    "    return took\n"
    "def peer():\n"
    "    path = f'{DIR}/peer-{next(serial)}.db'\n"
    "    db = sqlite3.connect(path)\n"
    "    db.execute('PRAGMA synchronous=FULL')\n"
    "    db.execute('CREATE TABLE t (n INTEGER, f REAL, s TEXT)')\n"
    "    for c in 'nfs':\n"
    "        db.execute(f'CREATE INDEX t_{c} ON t ({c})')\n"
    "    db.commit()\n"
    "    start = time.perf_counter()\n"
    "    db.executemany('INSERT INTO t (n, f, s) VALUES (?, ?, ?)', rows)\n"
    "    db.commit()\n"
    "    took = time.perf_counter() - start\n"
    "    if db.execute('SELECT count(*) FROM t').fetchone()[0] != N: raise RuntimeError('short insert')\n"
    "    db.close()\n"
    "    os.remove(path)\n"
    "    return took\n";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-append-many"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each side returns the seconds of its timed part.
void run(benchmark::State& state, const char* name) {
  Fixture& f = fixture();
  if (!f.script.error.empty()) {
    state.SkipWithError(f.script.error.c_str());
    return;
  }
  PyObject* fn = f.script.get(name);
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
    state.SetIterationTime(PyFloat_AsDouble(r.get()));
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_AppendMany_kelvora(benchmark::State& state) { run(state, "ours"); }
void BM_AppendMany_peer(benchmark::State& state) { run(state, "peer"); }

}  // namespace

BENCHMARK(BM_AppendMany_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_AppendMany_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
