"""SQL over a dataset appended in many small batches, whose scalar B-trees then span many pages,
with some anchors deleted: the rows are those of the dataset's own reads, and a query reads only
the index pages that can hold the rows it returns (its reads counted in a session of its own, so
nothing is served from what another query read)."""

import json
import random

import pytest

APPENDS, BATCH = 12, 100
DELETED = [5, 250, 777]


@pytest.fixture(scope="module")
def appended(native, tmp_path_factory):
    """(backend, Dataset): n an int of 5 values, f a float, s a short string, each indexed by the
    Schema's default B-tree, appended in 12 calls of 100 rows; three anchors then deleted."""
    backend = f"file://{tmp_path_factory.mktemp('appended')}/store"
    schema = native.Schema()
    schema.add_scalar_int("n", required=False)
    schema.add_scalar_float("f", required=False)
    schema.add_scalar_string("s", required=False)
    ds = native.Dataset.create("main", schema, backend)
    rng = random.Random(7)
    for a in range(APPENDS):
        ds.append_many([{"_anchor": a * BATCH + i, "n": rng.randrange(5), "f": rng.random(),
                         "s": f"w{rng.randrange(10**8)}"} for i in range(BATCH)])
    ds.delete(DELETED)
    return backend, ds


def own_rows(ds):
    """{anchor: (n, f, s)} of every live row, as the dataset's own scan reads it."""
    out = {}
    for batch in ds.iter_all_batches(batch_size=512):
        for i, anchor in enumerate(batch["_time_anchors"]):
            out[anchor] = (batch["n"][i], batch["f"][i], batch["s"][i])
    return out


def query(native, backend, sql, params, options=None):
    """(rows, storage requests) of one query in a new session."""
    session = native.SqlSession.open("main", backend)
    result = json.loads(session.query(sql, json.dumps(params), json.dumps(options or {})))
    rows = [row for batch in result["batches"] for row in zip(*batch["columns"])]
    return rows, result["reads"]["requests"]


SCAN = {"allow_scan": True}
# (WHERE clause, its parameters, its options, the rows it keeps by (anchor, n, f, s))
WHERES = [
    ("n = $1", [3], None, lambda a, n, f, s: n == 3),
    ("f >= $1 AND f < $2", [0.5, 0.52], None, lambda a, n, f, s: 0.5 <= f < 0.52),
    ("s >= $1 AND s < $2 AND n <> $3", ["w3", "w4", 1], None, lambda a, n, f, s: "w3" <= s < "w4" and n != 1),
    ("_anchor = $1", [777], SCAN, lambda a, n, f, s: a == 777),
    ("_anchor = $1", [901], SCAN, lambda a, n, f, s: a == 901),
    ("_anchor = $1 OR _anchor = $2 OR _anchor = $3", [3, 5, 1100], SCAN, lambda a, n, f, s: a in (3, 5, 1100)),
    ("_anchor >= $1 AND _anchor < $2 AND f < $3", [240, 260, 0.5], None, lambda a, n, f, s: 240 <= a < 260 and f < 0.5),
]


@pytest.mark.parametrize("where, params, options, keep", WHERES, ids=[w[0] for w in WHERES])
def test_rows_are_the_dataset_own(native, appended, where, params, options, keep):
    backend, ds = appended
    want = sorted((a, *r) for a, r in own_rows(ds).items() if keep(a, *r))
    got, _ = query(native, backend, f"SELECT _anchor, n, f, s FROM dataset WHERE {where}", params, options)
    assert got == want


@pytest.mark.parametrize(
    "where, params, field",
    [("n = $1", [3], "n"), ("f >= $1 AND f < $2", [0.5, 0.52], "f"), ("s >= $1 AND s < $2", ["w3", "w4"], "s")],
)
def test_a_compared_field_is_read_where_the_comparison_read(native, appended, where, params, field):
    """Every row kept holds a value of the compared field that the comparison selected, so
    projecting that field reads nothing the WHERE clause did not."""
    backend, _ = appended
    others = ", ".join(f for f in "nfs" if f != field)
    with_field, with_reads = query(native, backend, f"SELECT _anchor, {others}, {field} FROM dataset WHERE {where}", params)
    without, without_reads = query(native, backend, f"SELECT _anchor, {others} FROM dataset WHERE {where}", params)
    assert [r[:-1] for r in with_field] == without
    assert with_reads == without_reads


def test_a_range_reads_the_pages_between_its_bounds(native, appended):
    """Both bounds of one field are one index read, of what each bound alone would read: the
    range and the projection of its field answer within the requests of its tighter bound."""
    backend, ds = appended
    _, lower = query(native, backend, "SELECT _anchor FROM dataset WHERE f >= $1", [0.5])
    _, upper = query(native, backend, "SELECT _anchor FROM dataset WHERE f < $1", [0.52])
    sql = "SELECT _anchor, f FROM dataset WHERE f >= $1 AND f < $2"
    rows, _ = query(native, backend, sql, [0.5, 0.52], {"max_requests": min(lower, upper)})
    assert rows == sorted((a, r[1]) for a, r in own_rows(ds).items() if 0.5 <= r[1] < 0.52)


def test_anchors_listed_with_or_are_read_alone(native, appended):
    """Anchors named by OR are read as a set, not by a scan of every row: a candidate bound far
    below the row count still answers."""
    backend, ds = appended
    sql = "SELECT _anchor, n, f, s FROM dataset WHERE _anchor = $1 OR _anchor = $2"
    rows, _ = query(native, backend, sql, [42, 1150], {"allow_scan": True, "max_candidates": 100})
    own = own_rows(ds)
    assert rows == [(a, *own[a]) for a in (42, 1150)]
