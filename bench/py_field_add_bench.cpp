// Dataset.add_scalar_int from Python on a local-directory store (a directory
// beside the build, on a real disk) against Python's sqlite3 adding a column
// with ALTER TABLE ... ADD COLUMN in its own committed transaction under
// synchronous=FULL, on the same disk. Both sides are Python calls in one
// embedded interpreter. Each side starts from 8 int fields (columns) and adds
// up to 64 more; then, outside the timing, a fresh dataset (table) is made so
// that the Schema (table definition) stays the same size on both sides.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr int kAddsPerRound = 64;
constexpr const char* kName =
    "add_scalar_int on file:// from Python vs sqlite3 ALTER TABLE ADD COLUMN + COMMIT, synchronous=FULL "
    "(target >= 0.5x)";

constexpr const char* kSetup =
    "import sqlite3\n"
    "BASE = 8\n"
    "BACKEND = 'file://' + DIR + '/store'\n"
    "conn = sqlite3.connect(DIR + '/peer.db', isolation_level=None)\n"
    "conn.execute('PRAGMA synchronous=FULL')\n"
    "ours_state = {'round': 0, 'i': 0, 'ds': None}\n"
    "peer_state = {'round': 0, 'i': 0}\n"
    "def ours_reset():\n"
    "    ours_state['round'] += 1\n"
    "    s = Schema()\n"
    "    for k in range(BASE):\n"
    "        s.add_scalar_int(f'base{k}')\n"
    "    ours_state['ds'] = Dataset.create(f'r{ours_state[\"round\"]}', s, BACKEND)\n"
    "    ours_state['i'] = 0\n"
    "def ours_add():\n"
    "    ours_state['ds'].add_scalar_int(f'f{ours_state[\"i\"]}')\n"
    "    ours_state['i'] += 1\n"
    "def peer_reset():\n"
    "    peer_state['round'] += 1\n"
    "    cols = ', '.join(f'base{k} INTEGER' for k in range(BASE))\n"
    "    conn.execute(f'CREATE TABLE t{peer_state[\"round\"]} (anchor INTEGER PRIMARY KEY, {cols})')\n"
    "    peer_state['i'] = 0\n"
    "def peer_add():\n"
    "    conn.execute('BEGIN')\n"
    "    conn.execute(f'ALTER TABLE t{peer_state[\"round\"]} ADD COLUMN f{peer_state[\"i\"]} INTEGER')\n"
    "    conn.execute('COMMIT')\n"
    "    peer_state['i'] += 1\n";

struct Side {
  const char* reset;
  const char* add;
};

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-field-add"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
  Side ours{"ours_reset", "ours_add"}, peer{"peer_reset", "peer_add"};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool call(const char* name) {
  PyObject* fn = fixture().script.get(name);
  PyRef r = fn != nullptr ? PyRef::steal(PyObject_CallNoArgs(fn)) : PyRef();
  if (!r) PyErr_Print();
  return static_cast<bool>(r);
}

void run(benchmark::State& state, const Side& side) {
  Fixture& f = fixture();
  if (!f.script.error.empty()) {
    state.SkipWithError(f.script.error.c_str());
    return;
  }
  int added = kAddsPerRound;
  for (auto _ : state) {
    if (added == kAddsPerRound) {
      state.PauseTiming();
      const bool ok = call(side.reset);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("reset failed");
        return;
      }
      added = 0;
    }
    if (!call(side.add)) {
      state.SkipWithError("add failed");
      return;
    }
    ++added;
  }
}

void BM_AddField_kelvora(benchmark::State& state) { run(state, fixture().ours); }
void BM_AddField_peer(benchmark::State& state) { run(state, fixture().peer); }

}  // namespace

BENCHMARK(BM_AddField_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_AddField_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
