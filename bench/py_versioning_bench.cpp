// Versioning methods from Python on a local-directory store (a directory
// beside the build, on a real disk), each against a peer doing the same from
// the same state in the same embedded interpreter:
// - Dataset.history(1000) over a chain of 1,001 Manifests against opening and
//   reading the same 1,000 Manifest files with os.open + one os.read of the
//   file's size (target >= 0.5x); ours also hashes and decodes each one;
// - a union merge of two diverged scalar Tracks of 1,000,000 entries each
//   (Dataset.merge(..., "union") on a handle freshly opened at the trunk tip)
//   against Python's sqlite3 running INSERT ... SELECT ... UNION of two
//   1,000,000-row tables into an indexed table and committing it on a fresh
//   connection with synchronous=FULL (target >= 0.5x). Both sides sync what
//   they write.
// Printed as peer time / our time. Quick mode: a chain of 101 Manifests
// (history(100)) and Tracks of 100,000 entries.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kHistoryName =
    "history(depth) from Python vs os.open + os.read of the same Manifest files (target >= 0.5x)";
constexpr const char* kMergeName =
    "union merge of two scalar Tracks from Python vs sqlite3 INSERT ... SELECT ... UNION into an indexed table, "
    "synchronous=FULL (target >= 0.5x)";

constexpr const char* kSetup =
    "import itertools, os, sqlite3\n"
    "s = Schema()\n"
    "s.add_scalar_int('n')\n"
    "backend = 'file://' + DIR + '/store'\n"
    // The history chain: the first Manifest and DEPTH metadata writes.
    "def history_setup():\n"
    "    global chain, paths\n"
    "    chain = Dataset.create('chain', s, backend)\n"
    "    for i in range(DEPTH):\n"
    "        chain.set_meta('kelvora.step', str(i))\n"
    "    paths = [DIR + '/store/manifests/' + h['manifest'] for h in chain.history(DEPTH)]\n"
    "    assert len(paths) == DEPTH\n"
    "    paths = [(p, os.stat(p).st_size) for p in paths]\n"
    "def history_ours():\n"
    "    if len(chain.history(DEPTH)) != DEPTH:\n"
    "        raise RuntimeError('short history')\n"
    "def history_peer():\n"
    "    n = 0\n"
    "    for p, size in paths:\n"
    "        fd = os.open(p, os.O_RDONLY)\n"
    "        try:\n"
    "            n += len(os.read(fd, size))\n"
    "        finally:\n"
    "            os.close(fd)\n"
    "    if n == 0:\n"
    "        raise RuntimeError('nothing read')\n"
    // Two sides of ENTRIES scalar entries each, diverged from an empty base:
    // even anchors on the trunk, odd ones on the branch.
    "db_path = DIR + '/peer.db'\n"
    "def merge_setup():\n"
    "    global trunk\n"
    "    trunk = Dataset.create('trunk', s, backend)\n"
    "    side = trunk.branch('side')\n"
    "    for start in range(0, ENTRIES, 100000):\n"
    "        stop = min(ENTRIES, start + 100000)\n"
    "        trunk.append_many([{'_anchor': 2 * a, 'n': a} for a in range(start, stop)])\n"
    "        side.append_many([{'_anchor': 2 * a + 1, 'n': -a} for a in range(start, stop)])\n"
    "    db = sqlite3.connect(db_path)\n"
    "    db.execute('PRAGMA synchronous=FULL')\n"
    "    db.execute('CREATE TABLE a (anchor INTEGER NOT NULL, n INTEGER NOT NULL)')\n"
    "    db.execute('CREATE TABLE b (anchor INTEGER NOT NULL, n INTEGER NOT NULL)')\n"
    "    db.executemany('INSERT INTO a VALUES (?, ?)', ((2 * a, a) for a in range(ENTRIES)))\n"
    "    db.executemany('INSERT INTO b VALUES (?, ?)', ((2 * a + 1, -a) for a in range(ENTRIES)))\n"
    "    db.commit()\n"
    "    db.close()\n"
    "runs = itertools.count()\n"
    "state = {}\n"
    // Each run starts from the same state: a new Ref at the trunk tip opened
    // by a fresh handle, and an empty indexed table on a fresh connection.
    "def merge_ours_prepare():\n"
    "    name = 'run-%d' % next(runs)\n"
    "    trunk.branch(name)\n"
    "    state['ours'] = Dataset.open(name, backend=backend)\n"
    "def merge_ours():\n"
    "    h = state['ours']\n"
    "    h.merge('side', 'union')\n"
    "    if h.history(1)[0]['parents_count'] != 2:\n"
    "        raise RuntimeError('not a union merge')\n"
    "def merge_peer_prepare():\n"
    "    if 'peer' in state:\n"
    "        state.pop('peer').close()\n"
    "    c = sqlite3.connect(db_path)\n"
    "    c.execute('PRAGMA synchronous=FULL')\n"
    "    c.execute('DROP TABLE IF EXISTS merged')\n"
    "    c.execute('CREATE TABLE merged (anchor INTEGER NOT NULL, n INTEGER NOT NULL)')\n"
    "    c.execute('CREATE INDEX merged_anchor ON merged (anchor)')\n"
    "    c.commit()\n"
    "    state['peer'] = c\n"
    "def merge_peer():\n"
    "    c = state['peer']\n"
    "    c.execute('INSERT INTO merged SELECT anchor, n FROM a UNION SELECT anchor, n FROM b')\n"
    "    c.commit()\n";

std::string setup() {
  const std::string depth = kelvora::bench::sized<std::string>("1000", "100");
  const std::string entries = kelvora::bench::sized<std::string>("1000000", "100000");
  return "DEPTH = " + depth + "\nENTRIES = " + entries + "\n" + kSetup;
}

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-versioning"};
  kelvora::bench::PyScript script{setup(), dir.path()};
  bool history_ready = false;
  bool merge_ready = false;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_prepared(benchmark::State& state, const char* name) {
  kelvora::bench::run_prepared_calls(state, fixture().script, name);
}

template <class Run>
void with_state(benchmark::State& state, bool& done, const char* setup_name, Run&& run) {
  kelvora::bench::with_shared_state(state, fixture().script, done, setup_name, std::forward<Run>(run));
}

void BM_History_kelvora(benchmark::State& state) {
  with_state(state, fixture().history_ready, "history_setup",
             [&] { kelvora::bench::run_python_calls(state, fixture().script, "history_ours"); });
}
void BM_History_peer(benchmark::State& state) {
  with_state(state, fixture().history_ready, "history_setup",
             [&] { kelvora::bench::run_python_calls(state, fixture().script, "history_peer"); });
}
void BM_UnionMerge_kelvora(benchmark::State& state) {
  with_state(state, fixture().merge_ready, "merge_setup", [&] { run_prepared(state, "merge_ours"); });
}
void BM_UnionMerge_peer(benchmark::State& state) {
  with_state(state, fixture().merge_ready, "merge_setup", [&] { run_prepared(state, "merge_peer"); });
}

}  // namespace

BENCHMARK(BM_History_kelvora)
    ->Name(std::string(kHistoryName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_History_peer)
    ->Name(std::string(kHistoryName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_UnionMerge_kelvora)
    ->Name(std::string(kMergeName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_UnionMerge_peer)
    ->Name(std::string(kMergeName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
