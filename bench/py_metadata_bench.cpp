// Dataset.set_meta from Python on a local-directory store (a directory beside
// the build, on a real disk) against Python's sqlite3 running one
// INSERT OR REPLACE and committing it with synchronous=FULL in a database
// file in the same directory. Both sides are Python calls in one embedded
// interpreter on an object opened once; both sync what they write.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kName =
    "set_meta from Python vs sqlite3 INSERT OR REPLACE + commit, synchronous=FULL (target >= 0.5x)";

constexpr const char* kSetup =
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

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-metadata"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SetMeta_kelvora(benchmark::State& state) { kelvora::bench::run_python_calls(state, fixture().script, "ours"); }
void BM_SetMeta_peer(benchmark::State& state) { kelvora::bench::run_python_calls(state, fixture().script, "peer"); }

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
