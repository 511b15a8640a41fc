// Text retrieval from Python, each case against a peer in the same embedded
// interpreter. Documents: 100,000 captions of 50 words drawn from a Zipf
// (s = 1) vocabulary of 50,000 words, stored as a scalar-string field
// `caption` beside an 8-dim embedding `e` (IVF, 316 centroids trained on a
// fifth of the vectors) in a file:// store on a real disk (a directory
// beside the build); the peer is Python's sqlite3 with an FTS5 table
// (tokenize 'unicode61 remove_diacritics 0', detail=full) in a database file
// in the same directory, default synchronous mode.
//
//  - query_text p50: 256 warm two-word queries, top 10, each call timed
//    alone, against SELECT rowid, bm25(t) ... MATCH 'x OR y' ORDER BY
//    bm25(t) LIMIT 10 fetchall();
//  - add_text_index of the 100,000 documents with positions (build, pages,
//    hashing, synced puts, publish) on a second dataset holding the captions
//    alone (an untimed append between runs makes the binding stale so the
//    next run rebuilds it) against FTS5 inserts in
//    one transaction plus 'optimize' and the commit (the table dropped and
//    created between runs, untimed);
//  - query_hybrid p50: rrf, text_k 100, vector_k 100, top 10, against its
//    two sub-queries run alone from Python: query_text top 100, then
//    iter_vector top 100 with no fields projected (its rows still carry
//    each hit's vector, which the hybrid's dense leg does not build).
// Quick mode: 5,000 documents and 64 queries.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kSetup = R"PY(
import bisect, random, sqlite3
TOKENS = 50
VOCAB = 50000
DIM = 8
CHUNK = 20000
rnd = random.Random(20261215)

def word(i):
    w, v = '', i + 1
    while v:
        w += chr(ord('a') + v % 26)
        v //= 26
    return w + 'x'
words = [word(i) for i in range(VOCAB)]
cdf, total = [], 0.0
for r in range(VOCAB):
    total += 1.0 / (r + 1)
    cdf.append(total)
cdf = [c / total for c in cdf]
def zipf():
    return min(bisect.bisect_left(cdf, rnd.random()), VOCAB - 1)

texts = [' '.join(words[zipf()] for _ in range(TOKENS)) for _ in range(N)]
docs = [(i + 1, t) for i, t in enumerate(texts)]
vectors = [[rnd.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(N + QUERIES)]
queries = [f'{words[zipf()]} {words[zipf()]}' for _ in range(QUERIES)]
pairs = [(q, vectors[N + i]) for i, q in enumerate(queries)]

backend = 'file://' + DIR + '/store'
centroids = train_and_publish_ivf_centroids(backend, vectors[:N:5], DIM, round(N ** 0.5))
s = Schema()
s.add_scalar_string('caption', required=False)
s.add_embedding('e', DIM, algorithm='kelvora.ivf-cosine', spatial_index=centroids)
ds = Dataset.create('main', s, backend)
for start in range(0, N, CHUNK):
    ds.append_many([{'_anchor': a, 'caption': t, 'e': vectors[a - 1]} for a, t in docs[start:start + CHUNK]])

db = sqlite3.connect(DIR + '/peer.db', isolation_level=None)
# Queries read table t; the builds fill table b, dropped and created again between runs.
def peer_create(table):
    db.execute(f"CREATE VIRTUAL TABLE {table} USING fts5(body, tokenize='unicode61 remove_diacritics 0', "
               "detail=full)")
def peer_fill(table):
    db.execute('BEGIN')
    db.executemany(f'INSERT INTO {table}(rowid, body) VALUES (?, ?)', docs)
    db.execute(f"INSERT INTO {table}({table}) VALUES('optimize')")
    db.execute('COMMIT')
def build_peer():
    peer_fill('b')
def peer_reset():
    db.execute('DROP TABLE b')
    peer_create('b')

# The builds run on a dataset of their own (captions only) in the same store.
b = Schema()
b.add_scalar_string('caption', required=False)
bd = Dataset.create('builds', b, backend)
for start in range(0, N, CHUNK):
    bd.append_many([{'_anchor': a, 'caption': t} for a, t in docs[start:start + CHUNK]])
next_anchor = [N + 1]
def build_ours():
    bd.add_text_index('caption', docs, 1.2, 0.75, 0.0, 'kelvora.bm25', True)
def build_reset():
    # An append moves the caption Track on: the binding is stale and the next build replaces it.
    bd.append_many([{'_anchor': next_anchor[0], 'caption': 'stale'}])
    next_anchor[0] += 1

peer_create('t')
peer_fill('t')
peer_create('b')
ds.add_text_index('caption', docs, 1.2, 0.75, 0.0, 'kelvora.bm25', True)

def text_ours(q):
    return ds.query_text('caption', q, 10)
def text_peer(q):
    return db.execute('SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10',
                      (q.replace(' ', ' OR '),)).fetchall()
def hybrid_ours(p):
    return ds.query_hybrid('caption', p[0], 'e', p[1], top_k=10, text_k=100, vector_k=100)
def hybrid_parts(p):
    return ds.query_text('caption', p[0], 100), ds.iter_vector('e', p[1], 100, fields=[])

# Both sides rank the same documents first for most queries (the BM25 variants differ in detail).
agree = 0
for q in queries:
    ours = [a for a, _ in ds.query_text('caption', q, 10)]
    peer = [r[0] for r in db.execute('SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10',
                                     (q.replace(' ', ' OR '),))]
    assert len(ours) == len(peer), q
    agree += len(set(ours) & set(peer))
print(f'top-10 overlap of query_text and FTS5 bm25(): {agree / max(1, sum(len(text_peer(q)) for q in queries)):.2f}',
      flush=True)
for p in pairs[:8]:
    assert len(hybrid_ours(p)) == 10
    text, vector = hybrid_parts(p)
    assert len(text) > 0 and sum(len(b['_time_anchors']) for b in vector) > 0
)PY";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-retrieval"};
  std::unique_ptr<kelvora::bench::PyScript> script;
  Fixture() {
    kelvora::bench::install_module_functions();
    const std::string sizes =
        kelvora::bench::sized<std::string>("N = 100000\nQUERIES = 256\n", "N = 5000\nQUERIES = 64\n");
    script = std::make_unique<kelvora::bench::PyScript>(sizes + kSetup, dir.path());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string kTextP50 =
    "query_text p50 from Python, 2 words top 10 over 100,000 docs warm vs sqlite3 FTS5 bm25() ORDER BY LIMIT 10 "
    "(target >= 0.67x)";
const std::string kBuild =
    "add_text_index from Python, 100,000 docs with positions, file:// synced vs sqlite3 FTS5 inserts + optimize + "
    "commit (target >= 0.5x)";
const std::string kHybridP50 =
    "query_hybrid p50 from Python, rrf text_k 100 vector_k 100 top 10 vs query_text top 100 + iter_vector top 100 "
    "run alone (target >= 0.83x)";

void p50(benchmark::State& state, const std::string& name, const char* ours_fn, const char* peer_fn, const char* args) {
  const auto& script = *fixture().script;
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ours = kelvora::bench::median_call_seconds(script, ours_fn, args);
    peer = kelvora::bench::median_call_seconds(script, peer_fn, args);
  }
  if (ours <= 0 || peer <= 0) {
    state.SkipWithError("call failed");
    return;
  }
  state.counters["ours_p50_us"] = ours * 1e6;
  state.counters["peer_p50_us"] = peer * 1e6;
  kelvora::bench::report_ratio(name, ours, peer);
}

void BM_QueryTextP50(benchmark::State& state) { p50(state, kTextP50, "text_ours", "text_peer", "queries"); }
void BM_QueryHybridP50(benchmark::State& state) { p50(state, kHybridP50, "hybrid_ours", "hybrid_parts", "pairs"); }

void build(benchmark::State& state, const char* fn, const char* reset) {
  kelvora::bench::run_python_calls_with_reset(state, *fixture().script, fn, reset);
}

}  // namespace

BENCHMARK(BM_QueryTextP50)->Name("query_text p50 (ratio printed below)")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryHybridP50)
    ->Name("query_hybrid p50 (ratio printed below)")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build, build_ours, "build_ours", "build_reset")
    ->Name(kBuild + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(build, build_peer, "build_peer", "peer_reset")
    ->Name(kBuild + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
