// Operator methods from Python on local-directory stores (directories beside
// the build, on a real disk), each against a peer doing the same from the
// same state in the same embedded interpreter:
// - Dataset.delete of 100,000 anchors of a 100,000-row scalar Dataset (a
//   fresh Ref at the same tip, opened by a fresh handle, per run) against
//   Python's sqlite3 deleting the 100,000 rowids of a 100,000-row table with
//   executemany in one transaction, synchronous=FULL (target >= 0.5x). Both
//   sides sync what they write.
// - a gc dry run over a store of 100,000 objects against an os.scandir walk
//   of the same tree calling stat on every file (target >= 0.33x). The store
//   holds a real Dataset (scalar appends and tombstone deletes, some of whose
//   objects later commits superseded), Refs each holding a tombstone index
//   of its own of 100,000 anchors, so that about half the objects are
//   reachable, and, to make up the count, unreachable empty objects under
//   the Dataset's key shapes. The collector's summary is checked once; timed
//   runs send its lines to /dev/null.
// Printed as peer time / our time. Quick mode: 20,000 anchors and objects.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "disk_peer.h"
#include "py_peer.h"
#include "python/classes.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr const char* kDeleteName =
    "delete of 100,000 anchors from Python vs sqlite3 executemany DELETE of 100,000 rowids in one transaction, "
    "synchronous=FULL (target >= 0.5x)";
constexpr const char* kGcName =
    "gc dry run over 100,000 objects on file:// vs an os.scandir walk with stat of the same store (target >= 0.33x)";

constexpr const char* kSetup =
    "import base64, itertools, os, sqlite3\n"
    "s = Schema()\n"
    "s.add_scalar_int('n')\n"
    // Dataset.delete against sqlite3 DELETE.
    "delete_backend = 'file://' + DIR + '/delete-store'\n"
    "db_path = DIR + '/peer.db'\n"
    "anchors = [a * 1000 for a in range(ANCHORS)]\n"
    "rowids = [(a,) for a in anchors]\n"
    "def delete_setup():\n"
    "    global trunk\n"
    "    trunk = Dataset.create('trunk', s, delete_backend)\n"
    "    trunk.append_many([{'_anchor': a, 'n': a} for a in anchors])\n"
    "    db = sqlite3.connect(db_path)\n"
    "    db.execute('CREATE TABLE t (anchor INTEGER PRIMARY KEY, n INTEGER NOT NULL)')\n"
    "    db.commit()\n"
    "    db.close()\n"
    "runs = itertools.count()\n"
    "state = {}\n"
    "def delete_ours_prepare():\n"
    "    name = 'run-%d' % next(runs)\n"
    "    trunk.branch(name)\n"
    "    state['ours'] = Dataset.open(name, backend=delete_backend)\n"
    "def delete_ours():\n"
    "    state['ours'].delete(anchors)\n"
    // The table refilled and committed on a fresh connection, then the
    // rowids deleted in one transaction.
    "def delete_peer_prepare():\n"
    "    if 'peer' in state:\n"
    "        state.pop('peer').close()\n"
    "    c = sqlite3.connect(db_path)\n"
    "    c.execute('PRAGMA synchronous=FULL')\n"
    "    c.executemany('INSERT INTO t VALUES (?, ?)', ((a, a) for a in anchors))\n"
    "    c.commit()\n"
    "    state['peer'] = c\n"
    "def delete_peer():\n"
    "    c = state['peer']\n"
    "    c.executemany('DELETE FROM t WHERE rowid = ?', rowids)\n"
    "    c.commit()\n"
    "    if c.total_changes != 2 * ANCHORS:\n"
    "        raise RuntimeError('rows not deleted')\n"
    // gc against os.scandir + stat.
    "gc_root = DIR + '/gc-store'\n"
    "gc_backend = 'file://' + gc_root\n"
    "def count_files(path):\n"
    "    n = 0\n"
    "    for _, _, files in os.walk(path):\n"
    "        n += len(files)\n"
    "    return n\n"
    "def gc_setup():\n"
    "    ds = Dataset.create('main', s, gc_backend)\n"
    "    rows = OBJECTS\n"
    "    for start in range(0, 5 * rows, rows):\n"
    "        ds.append_many([{'_anchor': a, 'n': a} for a in range(start, start + rows)])\n"
    // Deletes into a growing tombstone index: the later ones supersede
    // pages of the earlier ones, which become unreachable.
    "    for start in range(0, 5 * rows, rows // 2):\n"
    "        ds.delete(list(range(start, 5 * rows, 7))[: rows // 10])\n"
    // Refs of their own, each deleting 100,000 anchors into a tombstone
    // index of its own: about half the store is reachable.
    "    refs = 0\n"
    "    while len(os.listdir(gc_root + '/tombstones')) < OBJECTS // 2:\n"
    "        name = 'keep-%d' % refs\n"
    "        ds.branch(name)\n"
    "        start = (refs % 5) * rows\n"
    "        Dataset.open(name, backend=gc_backend).delete(list(range(start, start + 100000)))\n"
    "        refs += 1\n"
    "    real = count_files(gc_root)\n"
    "    timeline = next(d for d in os.listdir(gc_root) if os.path.isdir(os.path.join(gc_root, d, 'scalar.i64.field=n')))\n"
    "    dirs = [gc_root + '/tombstones', gc_root + '/' + timeline + '/scalar.i64.field=n/index',\n"
    "            gc_root + '/' + timeline + '/scalar.i64.field=n/bucket']\n"
    "    for i in range(OBJECTS - real):\n"
    "        name = base64.b32encode(b'\\x1e' + os.urandom(32)).decode().lower().rstrip('=')\n"
    "        with open(dirs[i % len(dirs)] + '/' + name, 'xb'):\n"
    "            pass\n"
    "    if count_files(gc_root) != OBJECTS:\n"
    "        raise RuntimeError('store not filled')\n"
    // One run with its summary captured, to check it listed every object
    // and found the fill unreachable.
    "    out = DIR + '/gc-summary.txt'\n"
    "    saved = os.dup(1)\n"
    "    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
    "    os.dup2(fd, 1)\n"
    "    try:\n"
    "        gc(gc_backend)\n"
    "    finally:\n"
    "        FLUSH()\n"
    "        os.dup2(saved, 1)\n"
    "        os.close(fd)\n"
    "        os.close(saved)\n"
    "    summary = dict(line.split(': ', 1) for line in open(out).read().splitlines())\n"
    "    print('gc store: %d objects, %d written by the Dataset (%d Refs); summary %s' % (OBJECTS, real, refs + 1, summary))\n"
    // The store's lock files are not objects.
    "    locks = DIR + '/gc-store/.kelvora-cas-locks'\n"
    "    objects = OBJECTS - (len(os.listdir(locks)) if os.path.isdir(locks) else 0)\n"
    "    if int(summary['listed']) != objects or int(summary['deletable']) < OBJECTS - real:\n"
    "        raise RuntimeError('unexpected gc summary')\n"
    "def gc_ours():\n"
    "    gc(gc_backend)\n"
    "def walk(path):\n"
    "    n = 0\n"
    "    with os.scandir(path) as it:\n"
    "        for e in it:\n"
    "            if e.is_dir(follow_symlinks=False):\n"
    "                n += walk(e.path)\n"
    "            else:\n"
    "                e.stat(follow_symlinks=False).st_mtime_ns\n"
    "                n += 1\n"
    "    return n\n"
    "def gc_peer():\n"
    "    if walk(gc_root) != OBJECTS:\n"
    "        raise RuntimeError('walk missed files')\n";

// fflush(NULL) for the script: the collector writes its lines through C stdio.
PyObject* flush_stdio(PyObject*, PyObject*) {
  std::fflush(nullptr);
  Py_RETURN_NONE;
}
PyMethodDef kFlush{"FLUSH", flush_stdio, METH_NOARGS, nullptr};

std::string setup() {
  const std::string count = kelvora::bench::sized<std::string>("100000", "20000");
  return "ANCHORS = " + count + "\nOBJECTS = " + count + "\n" + kSetup;
}

// The module functions and FLUSH as builtins, so the script sees them.
std::string with_module_functions(std::string script) {
  kelvora::bench::install_module_functions();
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef flush = PyRef::steal(PyCFunction_NewEx(&kFlush, nullptr, nullptr));
  PyObject_SetAttrString(builtins.get(), "FLUSH", flush.get());
  return script;
}

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-ops"};
  kelvora::bench::PyScript script{with_module_functions(setup()), dir.path()};
  bool delete_ready = false;
  bool gc_ready = false;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Standard output and error sent to /dev/null while it lives.
class Quiet {
 public:
  Quiet() {
    std::fflush(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      if (null >= 0) ::dup2(null, fd);
    }
    if (null >= 0) ::close(null);
  }
  ~Quiet() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
    }
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

template <class Run>
void with_state(benchmark::State& state, bool& done, const char* setup_name, Run&& run) {
  kelvora::bench::with_shared_state(state, fixture().script, done, setup_name, std::forward<Run>(run));
}

void BM_Delete_kelvora(benchmark::State& state) {
  with_state(state, fixture().delete_ready, "delete_setup",
             [&] { kelvora::bench::run_prepared_calls(state, fixture().script, "delete_ours"); });
}
void BM_Delete_peer(benchmark::State& state) {
  with_state(state, fixture().delete_ready, "delete_setup",
             [&] { kelvora::bench::run_prepared_calls(state, fixture().script, "delete_peer"); });
}
void BM_Gc_kelvora(benchmark::State& state) {
  with_state(state, fixture().gc_ready, "gc_setup", [&] {
    Quiet quiet;
    kelvora::bench::run_python_calls(state, fixture().script, "gc_ours", "gc failed (run once with its output)");
  });
}
void BM_Gc_peer(benchmark::State& state) {
  with_state(state, fixture().gc_ready, "gc_setup",
             [&] { kelvora::bench::run_python_calls(state, fixture().script, "gc_peer"); });
}

}  // namespace

BENCHMARK(BM_Delete_kelvora)
    ->Name(std::string(kDeleteName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);
BENCHMARK(BM_Delete_peer)
    ->Name(std::string(kDeleteName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);
BENCHMARK(BM_Gc_kelvora)->Name(std::string(kGcName) + "/kelvora")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Gc_peer)->Name(std::string(kGcName) + "/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
