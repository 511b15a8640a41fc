// Appending as data arrives, from Python: 100,000 rows of an int field of
// 1,000 values, a float, a short caption string (3 to 8 words of a 2,000-word
// vocabulary), and a 128-d embedding with a trained IVF index (round(sqrt N)
// = 316 centroids, trained on a fifth of the vectors), plus a BM25 text index
// on the caption, into a fresh file:// store on a real disk (a directory
// beside the build). Each store is made and its IVF index trained and
// published before the timer starts; both sides of every row end with the
// text index current.
//
//  - ten batches against one: 10 x (append_many of 10,000 rows, then
//    add_text_index over every caption so far, which replaces the stale
//    binding) against one append_many of 100,000 rows and one
//    add_text_index. Two rows: wall time, and the objects written (files
//    of the store, lock files aside) as "peer objects / our objects";
//  - ten batches against SQLite: the same ten batches against Python's
//    sqlite3 executemany of the same rows in ten transactions, synchronous=FULL,
//    into a table with an index on each scalar column, the vector as a BLOB
//    (SQLite has no vector index), and an FTS5 table over the caption filled
//    in the same transactions.
//
// The three sides run one after another in each repetition; the rows give
// the median over the repetitions. The objects of each kind (the folder of
// a Timeline path) are printed once. Quick mode: 10,000 rows in batches of
// 1,000 and one repetition.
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
import numpy as np

BATCH = N // 10
DIM = 128
NLIST = round(N ** 0.5)
rnd = random.Random(117)
words = [f'w{i}' for i in range(2000)]
captions = [' '.join(rnd.choice(words) for _ in range(rnd.randint(3, 8))) for _ in range(N)]
g = np.random.default_rng(117)
centres = g.standard_normal((1024, DIM)).astype(np.float32)
vectors = centres[g.integers(0, 1024, N)] + np.float32(0.3) * g.standard_normal((N, DIM)).astype(np.float32)
vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
anchors = [1_000_000 + 1000 * i for i in range(N)]
ints = [i * 7919 % 1000 for i in range(N)]
floats = [i * 0.25 for i in range(N)]
vector_rows = vectors.tolist()
samples = [{'_anchor': anchors[i], 'n': ints[i], 'f': floats[i], 's': captions[i], 'e': vector_rows[i]}
           for i in range(N)]
docs = list(zip(anchors, captions))
blobs = [v.tobytes() for v in vectors]
rows = list(zip(anchors, ints, floats, captions, blobs))
serial = iter(range(1 << 30))

def objects(root):
    kinds = collections.Counter()
    for folder, _, files in os.walk(root):
        parts = os.path.relpath(folder, root).split(os.sep)
        if len(parts) > 2:
            # Spatial buckets sit in one folder per cell.
            kind = parts[1] + '/' + ('bucket' if set(parts[2]) <= set('01') else parts[2])
        else:
            kind = parts[0]
        kinds[kind] += sum(1 for f in files if not f.endswith('.lock'))
    return kinds

def made_store():
    path = f'{DIR}/store-{next(serial)}'
    backend = 'file://' + path
    ivf = train_and_publish_ivf_centroids(backend, vectors[::5], DIM, NLIST)
    s = Schema()
    s.add_scalar_int('n')
    s.add_scalar_float('f')
    s.add_scalar_string('s')
    s.add_embedding('e', DIM, algorithm='kelvora.ivf-cosine', spatial_index=ivf)
    return path, Dataset.create('main', s, backend)

shown = set()
def ours(batch):
    path, ds = made_store()
    before = objects(path)
    start = time.perf_counter()
    for lo in range(0, N, batch):
        if ds.append_many(samples[lo:lo + batch]) != min(batch, N - lo): raise RuntimeError('short append')
        ds.add_text_index('s', docs[:lo + batch], 1.2, 0.75, 0.0, 'kelvora.bm25', False)
    took = time.perf_counter() - start
    after = objects(path)
    added = after - before
    if batch not in shown:
        shown.add(batch)
        print(f'objects written, batches of {batch}:', dict(added.most_common()), flush=True)
    if len(ds.query_text('s', captions[-1], 1)) != 1: raise RuntimeError('text index misses the last batch')
    del ds
    shutil.rmtree(path)
    return took, sum(added.values())

def ours_once():
    return ours(N)
def ours_batches():
    return ours(BATCH)

def peer_batches():
    path = f'{DIR}/peer-{next(serial)}.db'
    db = sqlite3.connect(path)
    db.execute('PRAGMA synchronous=FULL')
    db.execute('CREATE TABLE t (anchor INTEGER PRIMARY KEY, n INTEGER, f REAL, s TEXT, e BLOB)')
    for c in 'nfs':
        db.execute(f'CREATE INDEX t_{c} ON t ({c})')
    db.execute("CREATE VIRTUAL TABLE fts USING fts5(s, content='t', content_rowid='anchor')")
    db.commit()
    start = time.perf_counter()
    for lo in range(0, N, BATCH):
        db.executemany('INSERT INTO t (anchor, n, f, s, e) VALUES (?, ?, ?, ?, ?)', rows[lo:lo + BATCH])
        db.executemany('INSERT INTO fts (rowid, s) VALUES (?, ?)', docs[lo:lo + BATCH])
        db.commit()
    took = time.perf_counter() - start
    if db.execute('SELECT count(*) FROM t').fetchone()[0] != N: raise RuntimeError('short insert')
    db.close()
    os.remove(path)
    return took
)PY";

const std::string kTime =
    "append_many 100k rows (int, float, string, 128-d IVF embedding) + BM25 text index, 10 batches of 10k vs one "
    "batch, file://: wall time (target >= 0.33x)";
const std::string kObjects =
    "append_many 100k rows (int, float, string, 128-d IVF embedding) + BM25 text index, 10 batches of 10k vs one "
    "batch, file://: objects written (target >= 0.33x)";
const std::string kSqlite =
    "append_many 100k rows (int, float, string, 128-d IVF embedding) + BM25 text index, 10 batches of 10k, file:// "
    "vs sqlite3 executemany in 10 transactions, synchronous=FULL, indexed columns + FTS5 (target >= 0.2x)";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-batched-append"};
  std::unique_ptr<kelvora::bench::PyScript> script;
  Fixture() {
    kelvora::bench::install_module_functions();
    const std::string size = kelvora::bench::sized<std::string>("N = 100000\n", "N = 10000\n");
    script = std::make_unique<kelvora::bench::PyScript>(size + kSetup, dir.path());
  }
};

void BM_BatchedAppend(benchmark::State& state) {
  static Fixture f;
  kelvora::bench::run_appends_vs_one(state, *f.script, kTime, kObjects, kSqlite, "objects");
}

}  // namespace

BENCHMARK(BM_BatchedAppend)->Name("batched append (ratios printed below)")->Iterations(1)->Unit(benchmark::kSecond);
