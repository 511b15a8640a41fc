// The point reads from Python, each against Python's sqlite3 in the same
// embedded interpreter, over 1M rows on a real disk (a directory beside the
// build), warm: every file in the page cache, one Dataset object and one
// connection opened once.
//
// Our store (file://): a 100-value categorical `cat` (bitmap index), an int
// `num` of 10,000 values (B-tree index) and a 128-dim f32 embedding `e` with
// rerank vectors, appended from Python in 200,000-row calls. The peer: a
// table t(anchor INTEGER PRIMARY KEY, cat TEXT, num INTEGER, vec BLOB of 512
// bytes) with an index on cat and on num, and a table bare(anchor, vec) of
// the same rows without a key.
//
//  - query_scalar "==" (cat, then num) vs SELECT anchor ... WHERE col = ?
//    fetchall(), both cycling through the same values;
//  - distinct_values(cat) vs SELECT cat, COUNT(*) ... GROUP BY cat (on the
//    cat index);
//  - build_anchor_index(e) vs CREATE INDEX on bare(anchor) (dropped between
//    runs, untimed); both write their pages through to the disk;
//  - get_by_anchor p50 over 20,000 random anchors vs SELECT vec ... WHERE
//    anchor = ? fetchone() (a primary-key lookup of the 512-byte blob), each
//    call timed alone.
// Every side checks its answer's size; the setup checks the vectors agree.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kSetup = R"PY(
import itertools, random, sqlite3, struct
ROWS = 1000000
CHUNK = 200000
DIM = 128
PROBES = 20000
s = Schema()
s.add_scalar_categorical('cat', required=False)
s.add_scalar_int('num', required=False)
s.add_embedding('e', DIM, required=False, rerank=True)
ds = Dataset.create('main', s, 'file://' + DIR + '/store')
rnd = random.Random(7)
base = [rnd.uniform(-1.0, 1.0) for _ in range(DIM)]
def vec(i):
    k = i % DIM
    v = base[k:] + base[:k]
    v[0] = float(i + 1)
    return v
def cat(i):
    return f'class-{i % 100}'
def num(i):
    return (i * 7919) % 10000
pack = struct.Struct('<%df' % DIM)
db = sqlite3.connect(DIR + '/peer.db')
db.execute('CREATE TABLE t (anchor INTEGER PRIMARY KEY, cat TEXT, num INTEGER, vec BLOB)')
db.execute('CREATE TABLE bare (anchor INTEGER, vec BLOB)')
for start in range(0, ROWS, CHUNK):
    ids = range(start, min(ROWS, start + CHUNK))
    ds.append_many([{'_anchor': i, 'cat': cat(i), 'num': num(i), 'e': vec(i)} for i in ids])
    rows = [(i, cat(i), num(i), pack.pack(*vec(i))) for i in ids]
    db.executemany('INSERT INTO t VALUES (?, ?, ?, ?)', rows)
    db.executemany('INSERT INTO bare VALUES (?, ?)', [(r[0], r[3]) for r in rows])
    db.commit()
    del rows
db.execute('CREATE INDEX t_cat ON t (cat)')
db.execute('CREATE INDEX t_num ON t (num)')
db.commit()
root = ds.build_anchor_index('e')
probes = [rnd.randrange(ROWS) for _ in range(PROBES)]
for a in probes[:100]:
    ours = ds.get_by_anchor('e', root, a)
    peer = pack.unpack(db.execute('SELECT vec FROM t WHERE anchor = ?', (a,)).fetchone()[0])
    assert ours == list(peer), a

def cycle(n):
    return itertools.cycle(range(n))
cat_ours, cat_peer, num_ours, num_peer = cycle(100), cycle(100), cycle(10000), cycle(10000)
def query_cat_ours():
    assert len(ds.query_scalar('cat', '==', f'class-{next(cat_ours)}')) == 10000
def query_cat_peer():
    rows = db.execute('SELECT anchor FROM t WHERE cat = ?', (f'class-{next(cat_peer)}',)).fetchall()
    assert len(rows) == 10000
def query_num_ours():
    assert len(ds.query_scalar('num', '==', next(num_ours))) == 100
def query_num_peer():
    assert len(db.execute('SELECT anchor FROM t WHERE num = ?', (next(num_peer),)).fetchall()) == 100
def distinct_ours():
    got = ds.distinct_values('cat')
    assert len(got) == 100 and got[0][1] == 10000
def distinct_peer():
    got = db.execute('SELECT cat, COUNT(*) FROM t GROUP BY cat').fetchall()
    assert len(got) == 100 and got[0][1] == 10000
def build_ours():
    assert ds.build_anchor_index('e') == root
def build_peer():
    db.execute('CREATE INDEX bare_anchor ON bare (anchor)')
def build_peer_reset():
    db.execute('DROP INDEX bare_anchor')
def get_ours(a):
    assert len(ds.get_by_anchor('e', root, a)) == DIM
def get_peer(a):
    assert len(db.execute('SELECT vec FROM t WHERE anchor = ?', (a,)).fetchone()[0]) == 4 * DIM
)PY";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-point-reads"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string kQueryCat =
    "query_scalar == from Python, 1M rows file:// warm, categorical of 100 vs sqlite3 indexed SELECT fetchall() "
    "(target >= 0.5x)";
const std::string kQueryNum =
    "query_scalar == from Python, 1M rows file:// warm, int B-tree of 10,000 values vs sqlite3 indexed SELECT "
    "fetchall() (target >= 0.5x)";
const std::string kDistinct =
    "distinct_values from Python, categorical of 100 over 1M rows vs sqlite3 GROUP BY on its index (target >= "
    "0.67x)";
const std::string kBuild =
    "build_anchor_index from Python over 1M records vs sqlite3 CREATE INDEX on 1M rows (target >= 0.5x)";
const std::string kGetP50 =
    "get_by_anchor p50 from Python, 1M records vs sqlite3 primary-key SELECT of a 512-byte blob (target >= 0.33x)";

void calls(benchmark::State& state, const char* fn) { kelvora::bench::run_python_calls(state, fixture().script, fn); }

void calls_with_reset(benchmark::State& state, const char* fn, const char* reset) {
  kelvora::bench::run_python_calls_with_reset(state, fixture().script, fn, reset);
}

double median_call_seconds(const char* fn) {
  return kelvora::bench::median_call_seconds(fixture().script, fn, "probes");
}

void BM_GetByAnchorP50(benchmark::State& state) {
  if (!fixture().script.error.empty()) {
    state.SkipWithError(fixture().script.error.c_str());
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ours = median_call_seconds("get_ours");
    peer = median_call_seconds("get_peer");
  }
  if (ours <= 0 || peer <= 0) {
    state.SkipWithError("call failed");
    return;
  }
  state.counters["ours_p50_us"] = ours * 1e6;
  state.counters["peer_p50_us"] = peer * 1e6;
  kelvora::bench::report_ratio(kGetP50, ours, peer);
}

}  // namespace

BENCHMARK_CAPTURE(calls, query_cat_ours, "query_cat_ours")
    ->Name(kQueryCat + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, query_cat_peer, "query_cat_peer")
    ->Name(kQueryCat + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, query_num_ours, "query_num_ours")
    ->Name(kQueryNum + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, query_num_peer, "query_num_peer")
    ->Name(kQueryNum + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, distinct_ours, "distinct_ours")
    ->Name(kDistinct + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, distinct_peer, "distinct_peer")
    ->Name(kDistinct + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, build_ours, "build_ours")
    ->Name(kBuild + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(calls_with_reset, build_peer, "build_peer", "build_peer_reset")
    ->Name(kBuild + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_GetByAnchorP50)
    ->Name("get_by_anchor p50 (ratio printed below)")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
