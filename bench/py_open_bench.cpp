// Dataset.open from Python of a 50-field dataset on a local-directory store
// (a directory beside the build, on a real disk) against Python's sqlite3
// connecting to a database of 50 tables and reading its sqlite_master. Both
// sides are Python calls in one embedded interpreter, each from a cold
// object: a new Dataset (its runtime included) or a new connection, dropped
// at the end of the call.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr int kFields = 50;
constexpr const char* kName =
    "open 50-field dataset from Python vs sqlite3.connect + sqlite_master of 50 tables (target >= 0.33x)";

std::string setup_script() {
  return "import sqlite3\n"
         "N = " +
         std::to_string(kFields) +
         "\n"
         "s = Schema()\n"
         "adds = [s.add_scalar_int, s.add_scalar_float, s.add_scalar_string, s.add_scalar_bool,\n"
         "        s.add_scalar_timestamp]\n"
         "for i in range(N):\n"
         "    adds[i % len(adds)](f'f{i:02d}')\n"
         "BACKEND = 'file://' + DIR + '/store'\n"
         "Dataset.create('main', s, BACKEND)\n"
         "DB = DIR + '/peer.db'\n"
         "c = sqlite3.connect(DB)\n"
         "for i in range(N):\n"
         "    c.execute(f'CREATE TABLE t{i:02d} (anchor INTEGER PRIMARY KEY, v)')\n"
         "c.commit()\n"
         "c.close()\n"
         "def ours():\n"
         "    return Dataset.open('main', backend=BACKEND).ref_name()\n"
         "def peer():\n"
         "    c = sqlite3.connect(DB)\n"
         "    rows = c.execute('SELECT * FROM sqlite_master').fetchall()\n"
         "    c.close()\n"
         "    return len(rows)\n";
}

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-open"};
  kelvora::bench::PyScript script{setup_script(), dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Open_kelvora(benchmark::State& state) { kelvora::bench::run_python_calls(state, fixture().script, "ours"); }
void BM_Open_peer(benchmark::State& state) { kelvora::bench::run_python_calls(state, fixture().script, "peer"); }

}  // namespace

BENCHMARK(BM_Open_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Open_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
