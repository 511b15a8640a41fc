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
//
// And on a dataset built as users append: 100,000 rows (n: an int of 1,000
// values, f: a float, s: a short string, each B-tree indexed by the Schema)
// appended from Python in 10 calls of 10,000, against sqlite3 holding the
// same rows inserted in 10 transactions (synchronous=FULL) into
// t(anchor INTEGER PRIMARY KEY, n, f, s) with an index on each of n, f and s.
// Both sides select _anchor, n, f and s as JSON text:
//  - WHERE n = $1, about 100 rows, and WHERE f >= $1 AND f < $2, 1% of the
//    rows, under the default options;
//  - WHERE _anchor = $1 (allow_scan) against the peer's primary-key lookup.
// Each query runs in a session of its own, first once under the default
// options: whether it answers is printed and kept as the answers_by_default
// counter, and a refused query is timed with the request budget lifted.
// Both sides then make one pass over the query's parameters before the
// timed calls.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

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

// --- Appended dataset ----------------------------------------------------------

constexpr const char* kAppendedSetup = R"PY(
import itertools, json, random, sqlite3, sys
s = Schema()
s.add_scalar_int('n', required=False)
s.add_scalar_float('f', required=False)
s.add_scalar_string('s', required=False)
backend = 'file://' + DIR + '/appended'
ds = Dataset.create('main', s, backend)
db = sqlite3.connect(DIR + '/appended.db')
db.execute('PRAGMA synchronous=FULL')
db.execute('CREATE TABLE t (anchor INTEGER PRIMARY KEY, n INTEGER, f REAL, s TEXT)')
for c in 'nfs':
    db.execute(f'CREATE INDEX t_{c} ON t ({c})')
db.commit()
rng = random.Random(5)
for a in range(APPENDS):
    rows = [(a * BATCH + i, rng.randrange(1000), rng.random(), 'w%d' % rng.randrange(10**8)) for i in range(BATCH)]
    ds.append_many([{'_anchor': r[0], 'n': r[1], 'f': r[2], 's': r[3]} for r in rows])
    db.executemany('INSERT INTO t VALUES (?, ?, ?, ?)', rows)
    db.commit()
ROWS = APPENDS * BATCH

# (ours, peer, options, parameters of call i, calls in one pass over the parameters)
QUERIES = {
    'eq': ('SELECT _anchor, n, f, s FROM dataset WHERE n = $1', 'SELECT anchor, n, f, s FROM t WHERE n = ?', {},
           lambda i: [i * 37 % 1000], 1000),
    'range': ('SELECT _anchor, n, f, s FROM dataset WHERE f >= $1 AND f < $2',
              'SELECT anchor, n, f, s FROM t WHERE f >= ? AND f < ?', {},
              lambda i: [(i % 99) / 100, (i % 99) / 100 + 0.01], 99),
    'anchor': ('SELECT _anchor, n, f, s FROM dataset WHERE _anchor = $1', 'SELECT anchor, n, f, s FROM t WHERE anchor = ?',
               {'allow_scan': True}, lambda i: [i * 7919 % ROWS], 1000),
}
def our_rows(text):
    out = []
    for batch in json.loads(text)['batches']:
        out += [list(r) for r in zip(*batch['columns'])]
    return sorted(out)
ANSWERS = {}
OPTIONS = {}
SESSIONS = {}
# Each query gets a session of its own, opened after the store is written:
# its first run reads everything it needs, and shows whether the default
# options let it. Then both sides run one pass over the parameters, so that
# the timed calls are warm on both.
for name, (ours, peer, options, params, cycle) in QUERIES.items():
    session = SqlSession.open('main', backend)
    try:
        got = session.query(ours, json.dumps(params(0)), json.dumps(options))
        ANSWERS[name] = 1
    except Exception as e:
        print(f'{name}: refused under the default options: {e}', file=sys.stderr)
        ANSWERS[name] = 0
        options = dict(options, max_requests=2**62)
        got = session.query(ours, json.dumps(params(0)), json.dumps(options))
    OPTIONS[name] = json.dumps(options)
    SESSIONS[name] = session
    want = sorted(list(r) for r in db.execute(peer, params(0)).fetchall())
    assert our_rows(got) == want and want, name
    print(f'{name}: {len(want)} rows, answers under the default options: {bool(ANSWERS[name])}', file=sys.stderr)
    for i in range(1, cycle + 1):
        session.query(ours, json.dumps(params(i)), OPTIONS[name])
        db.execute(peer, params(i)).fetchall()

COUNTERS = {name: (itertools.count(1), itertools.count(1)) for name in QUERIES}
def ours(name):
    sql, _, _, params, _ = QUERIES[name]
    assert len(SESSIONS[name].query(sql, json.dumps(params(next(COUNTERS[name][0]))), OPTIONS[name])) > 0
def peer(name):
    _, sql, _, params, _ = QUERIES[name]
    assert len(json.dumps(db.execute(sql, params(next(COUNTERS[name][1]))).fetchall())) > 0
)PY";

struct AppendedFixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-sql-appended"};
  kelvora::bench::PyScript script{
      kelvora::bench::sized<std::string>("APPENDS, BATCH = 10, 10000\n", "APPENDS, BATCH = 10, 2000\n") +
          kAppendedSetup,
      dir.path()};
};

AppendedFixture& appended() {
  static AppendedFixture f;
  return f;
}

// One side of an appended-dataset case: `fn` ("ours" or "peer") of query
// `name` per iteration; ours reports whether the query answered under the
// default options.
void appended_calls(benchmark::State& state, const char* fn, const char* name) {
  const kelvora::bench::PyScript& script = appended().script;
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  PyObject* call = script.get(fn);
  kelvora::PyRef arg = kelvora::PyRef::steal(PyUnicode_FromString(name));
  for (auto _ : state) {
    kelvora::PyRef r = kelvora::PyRef::steal(PyObject_CallFunctionObjArgs(call, arg.get(), nullptr));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
  if (std::string_view(fn) == "ours") {
    PyObject* answers = PyDict_GetItemString(script.get("ANSWERS"), name);
    state.counters["answers_by_default"] = answers != nullptr ? static_cast<double>(PyLong_AsLong(answers)) : -1;
  }
}

const std::string kAppendedEq =
    "SqlSession.query from Python, SELECT _anchor, n, f, s WHERE n = $1 (~100 of 100,000 rows appended in 10 "
    "calls) file:// warm, default options vs sqlite3 indexed SELECT + json.dumps (target >= 0.2x)";
const std::string kAppendedRange =
    "SqlSession.query from Python, SELECT _anchor, n, f, s WHERE f in a 1% range (of 100,000 rows appended in 10 "
    "calls) file:// warm, default options vs sqlite3 indexed SELECT + json.dumps (target >= 0.2x)";
const std::string kAppendedAnchor =
    "SqlSession.query from Python, SELECT _anchor, n, f, s WHERE _anchor = $1 (of 100,000 rows appended in 10 "
    "calls) file:// warm vs sqlite3 primary-key SELECT + json.dumps (target >= 0.2x)";

void register_appended(const std::string& name, const char* query) {
  benchmark::RegisterBenchmark((name + "/kelvora").c_str(),
                               [query](benchmark::State& state) { appended_calls(state, "ours", query); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((name + "/peer").c_str(),
                               [query](benchmark::State& state) { appended_calls(state, "peer", query); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

const bool kAppendedRegistered = [] {
  register_appended(kAppendedEq, "eq");
  register_appended(kAppendedRange, "range");
  register_appended(kAppendedAnchor, "anchor");
  return true;
}();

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
