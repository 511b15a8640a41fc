// Scalar data that arrives over time, appended from Python on file:// (a
// directory beside the build, a real disk): 100,000 rows of three scalar
// fields, each B-tree indexed by the Schema (an int of 1,000 distinct values,
// a random float, a short random string), in 10 appends of 10,000 rows,
// against
//  - the same rows in one append: wall time, and the files the store holds
//    afterwards (lock files aside), each as "one append / ten appends";
//  - Python's sqlite3 executemany of the same rows in 10 transactions into a
//    table with an index on each of the three columns, synchronous=FULL.
// Every side starts from a fresh store or database made before its timer
// starts; both sync what they write. The files the last of the ten appends
// added are printed once, by field and kind of object. Quick mode: 10,000
// rows in appends of 1,000 and one repetition.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "disk_peer.h"
#include "py_appends_vs_one.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kSetup = R"PY(
import collections, os, random, shutil, sqlite3, time

BATCH = N // 10
rnd = random.Random(141)
schema = Schema()
schema.add_scalar_int('n')
schema.add_scalar_float('f')
schema.add_scalar_string('s')
samples = [{'n': rnd.randrange(1000), 'f': rnd.random(), 's': f'{rnd.getrandbits(40):010x}'} for _ in range(N)]
rows = [(s['n'], s['f'], s['s']) for s in samples]
serial = iter(range(1 << 30))

def files(root):
    return {os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if not f.endswith('.lock')}

def kinds(paths, root):
    # '<timeline>/<modality>/<kind>/<address>' names a field's objects.
    out = collections.Counter()
    for p in paths:
        parts = os.path.relpath(p, root).split(os.sep)
        out[f'{parts[1]}/{parts[2]}' if len(parts) == 4 else parts[0]] += 1
    return dict(sorted(out.items()))

shown = False
def ours(batch):
    global shown
    path = f'{DIR}/store-{next(serial)}'
    ds = Dataset.create('main', schema, 'file://' + path)
    took = 0.0
    for lo in range(0, N, batch):
        last = lo + batch >= N and batch < N
        before = files(path) if last and not shown else None
        start = time.perf_counter()
        if ds.append_many(samples[lo:lo + batch]) != batch: raise RuntimeError('short append')
        took += time.perf_counter() - start
        if before is not None:
            shown = True
            print(f'files the last append of {batch} into {lo} rows added:', kinds(files(path) - before, path),
                  flush=True)
    count = len(files(path))
    del ds
    shutil.rmtree(path)
    return took, count

def ours_once():
    return ours(N)
def ours_batches():
    return ours(BATCH)

def peer_batches():
    path = f'{DIR}/peer-{next(serial)}.db'
    db = sqlite3.connect(path)
    db.execute('PRAGMA synchronous=FULL')
    db.execute('CREATE TABLE t (n INTEGER, f REAL, s TEXT)')
    for c in 'nfs':
        db.execute(f'CREATE INDEX t_{c} ON t ({c})')
    db.commit()
    start = time.perf_counter()
    for lo in range(0, N, BATCH):
        db.executemany('INSERT INTO t (n, f, s) VALUES (?, ?, ?)', rows[lo:lo + BATCH])
        db.commit()
    took = time.perf_counter() - start
    if db.execute('SELECT count(*) FROM t').fetchone()[0] != N: raise RuntimeError('short insert')
    db.close()
    os.remove(path)
    return took
)PY";

const std::string kTime =
    "append_many 100k rows (int of 1,000 values, float, string; B-tree indexes), 10 batches of 10k vs one batch, "
    "file://: wall time (target >= 0.33x)";
const std::string kFiles =
    "append_many 100k rows (int of 1,000 values, float, string; B-tree indexes), 10 batches of 10k vs one batch, "
    "file://: files in the store (target >= 0.33x)";
const std::string kSqlite =
    "append_many 100k rows (int of 1,000 values, float, string; B-tree indexes), 10 batches of 10k, file:// vs "
    "sqlite3 executemany in 10 transactions, synchronous=FULL, indexed columns (target >= 0.2x)";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-append-growth"};
  std::unique_ptr<kelvora::bench::PyScript> script;
  Fixture() {
    const std::string size = kelvora::bench::sized<std::string>("N = 100000\n", "N = 10000\n");
    script = std::make_unique<kelvora::bench::PyScript>(size + kSetup, dir.path());
  }
};

void BM_AppendGrowth(benchmark::State& state) {
  static Fixture f;
  kelvora::bench::run_appends_vs_one(state, *f.script, kTime, kFiles, kSqlite, "files");
}

}  // namespace

BENCHMARK(BM_AppendGrowth)
    ->Name("appends as data arrives (ratios printed below)")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
