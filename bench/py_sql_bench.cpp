// SqlSession.query from Python against Python's sqlite3 in the same embedded
// interpreter, over 10,000 rows on a real disk (a directory beside the
// build), warm: one session and one connection opened once.
//
// Our store (file://): an int `num` of 100 values (100 rows each) and a
// string `label`, appended from Python in one call. The peer: a table
// t(anchor INTEGER PRIMARY KEY, num INTEGER, label TEXT) with an index on
// num. Both sides run the same statement with `num` bound as a parameter,
// cycling through the same values, and give JSON text: ours the query's
// result, the peer json.dumps of fetchall(). The setup checks that both
// give the same rows.
//
//  - equality: WHERE num = $1, 100 rows;
//  - range: WHERE num >= $1 AND num < $1 + 10, 1,000 rows.
#include <benchmark/benchmark.h>

#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kSetup = R"PY(
import itertools, json, sqlite3
ROWS = 10000
VALUES = 100
s = Schema()
s.add_scalar_int('num', required=False)
s.add_scalar_string('label', required=False)
backend = 'file://' + DIR + '/store'
ds = Dataset.create('main', s, backend)
def num(i):
    return (i * 37) % VALUES
ds.append_many([{'_anchor': i, 'num': num(i), 'label': f'row-{i}'} for i in range(ROWS)])
session = SqlSession.open('main', backend)
db = sqlite3.connect(DIR + '/peer.db')
db.execute('CREATE TABLE t (anchor INTEGER PRIMARY KEY, num INTEGER, label TEXT)')
db.executemany('INSERT INTO t VALUES (?, ?, ?)', [(i, num(i), f'row-{i}') for i in range(ROWS)])
db.execute('CREATE INDEX t_num ON t (num)')
db.commit()

EQ_OURS = 'SELECT _anchor, num, label FROM dataset WHERE num = $1'
EQ_PEER = 'SELECT anchor, num, label FROM t WHERE num = ?'
RANGE_OURS = 'SELECT _anchor, num, label FROM dataset WHERE num >= $1 AND num < $2'
RANGE_PEER = 'SELECT anchor, num, label FROM t WHERE num >= ? AND num < ?'
def our_rows(text):
    out = []
    for batch in json.loads(text)['batches']:
        out += [list(r) for r in zip(*batch['columns'])]
    return sorted(out)
for v in (0, 17, 99):
    ours = our_rows(session.query(EQ_OURS, json.dumps([v]), '{}'))
    assert len(ours) == 100 and ours == [list(r) for r in db.execute(EQ_PEER, (v,)).fetchall()], v
ours = our_rows(session.query(RANGE_OURS, '[40, 50]', '{}'))
assert len(ours) == 1000 and ours == sorted(list(r) for r in db.execute(RANGE_PEER, (40, 50)).fetchall())

eq_ours_n, eq_peer_n = itertools.cycle(range(VALUES)), itertools.cycle(range(VALUES))
range_ours_n, range_peer_n = itertools.cycle(range(0, VALUES, 10)), itertools.cycle(range(0, VALUES, 10))
def eq_ours():
    assert len(session.query(EQ_OURS, json.dumps([next(eq_ours_n)]), '{}')) > 0
def eq_peer():
    assert len(json.dumps(db.execute(EQ_PEER, (next(eq_peer_n),)).fetchall())) > 0
def range_ours():
    v = next(range_ours_n)
    assert len(session.query(RANGE_OURS, json.dumps([v, v + 10]), '{}')) > 0
def range_peer():
    v = next(range_peer_n)
    assert len(json.dumps(db.execute(RANGE_PEER, (v, v + 10)).fetchall())) > 0
)PY";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-sql"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string kEq =
    "SqlSession.query from Python, WHERE num = $1 (100 of 10,000 rows) file:// warm vs sqlite3 indexed SELECT + "
    "json.dumps (target >= 0.2x)";
const std::string kRange =
    "SqlSession.query from Python, WHERE num in a range (1,000 of 10,000 rows) file:// warm vs sqlite3 indexed "
    "SELECT + json.dumps (target >= 0.2x)";

void calls(benchmark::State& state, const char* fn) { kelvora::bench::run_python_calls(state, fixture().script, fn); }

}  // namespace

BENCHMARK_CAPTURE(calls, eq_ours, "eq_ours")->Name(kEq + "/kelvora")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(calls, eq_peer, "eq_peer")->Name(kEq + "/peer")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(calls, range_ours, "range_ours")
    ->Name(kRange + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(calls, range_peer, "range_peer")
    ->Name(kRange + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
