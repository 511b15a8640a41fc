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
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kName =
    "10,000 single-sample append_hot from Python vs 10,000 sqlite3 WAL single-row commits (target >= 0.5x)";

constexpr const char* kSetup =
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

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-hot"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AppendHot_kelvora(benchmark::State& state) {
  kelvora::bench::run_python_calls(state, fixture().script, "ours");
}
void BM_AppendHot_peer(benchmark::State& state) { kelvora::bench::run_python_calls(state, fixture().script, "peer"); }

}  // namespace

BENCHMARK(BM_AppendHot_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Repetitions(1);
BENCHMARK(BM_AppendHot_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Repetitions(1);
