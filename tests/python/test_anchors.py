"""Time anchors of appended samples on a file:// store: every anchor an append accepts is seen by
every read path, after commit and after reopen, with one row per anchor holding the fields every
sample sent there, and the appends that would leave a sample unread or readers disagreeing (an
anchor past the read windows, one field sent twice at an anchor in a batch, a field sent again at
an anchor where it holds a value) are refused before anything is written."""

import pytest

TOP = 2**63 - 2  # the largest anchor reads serve: their windows end at 2^63 - 1
ABOVE = "schema mismatch: sample {} time_anchor {} is above 9223372036854775806, the largest anchor reads serve " \
    "(they end at 2^63 - 1)"
TWICE = "schema mismatch: append_many: samples {} and {} both carry field `{}` at time_anchor {}; a field holds one " \
    "value per anchor, so send it once"
HELD = "schema mismatch: append_many: sample {} time_anchor {} already holds a value of field `{}`; a field holds " \
    "one value per anchor, so append at a new anchor"


def row(anchor, n, s=None, e=None):
    """One sample; the embedding defaults to a vector unique to `n`."""
    out = {"_anchor": anchor, "n": n, "e": e if e is not None else [1.0, 0.1 * n]}
    if s is not None:
        out["s"] = s
    return out


BASE = [row(10, 1, "a"), row(20, 2), row(30, 3, "c")]  # 20 has no `s`


class Store:
    def __init__(self, native, tmp_path):
        self.native = native
        self.backend = f"file://{tmp_path}/store"
        s = native.Schema()
        s.add_scalar_int("n", required=False)
        s.add_scalar_string("s", required=False)
        s.add_embedding("e", 2, required=False, rerank=True)
        self.ds = native.Dataset.create("main", s, self.backend)
        # anchor -> (n, s, e) of every sample a reader must see
        self.rows = {}
        self.append(BASE)

    def append(self, samples, commit=True):
        assert self.ds.append_many(samples, commit=commit) == len(samples)
        for r in samples:
            old = self.rows.get(r["_anchor"], (None, None, None))
            self.rows[r["_anchor"]] = tuple(r.get(k, o) for k, o in zip(("n", "s", "e"), old))

    def reopened(self):
        return self.native.Dataset.open("main", backend=self.backend)


@pytest.fixture
def store(native, tmp_path):
    return Store(native, tmp_path)


def scanned(batches):
    return [(a, b["n"][i], b["s"][i]) for b in batches for i, a in enumerate(b["_time_anchors"])]


def assert_reads(ds, rows):
    """Every read path sees exactly `rows` (anchor -> (n, s, e)), with one record per anchor."""
    anchors = sorted(rows)
    expected = [(a, rows[a][0], rows[a][1]) for a in anchors]
    assert ds.count() == len(anchors)
    assert ds.list_anchors() == anchors
    assert ds.distinct_anchors() == anchors
    assert ds.distinct_anchors(start_ns=TOP) == [a for a in anchors if a == TOP]
    assert scanned(ds.iter_all_batches()) == expected
    assert scanned(ds.iter_scalar(predicates=[("n", ">=", 0)])) == expected
    assert sorted(a for b in ds.iter_stream() for a in b["_time_anchors"]) == anchors
    assert ds.query_scalar("n", ">=", 0) == anchors
    values = sorted({v[0] for v in rows.values()})
    for n in values:
        assert ds.query_scalar("n", "==", n) == [a for a in anchors if rows[a][0] == n]
    for s in {v[1] for v in rows.values()} - {None}:
        assert ds.query_scalar("s", "==", s) == [a for a in anchors if rows[a][1] == s]
    assert sorted(ds.distinct_values("n")) == [(n, sum(v[0] == n for v in rows.values())) for n in values]
    root = ds.build_anchor_index("e")
    for a in anchors:
        assert ds.get_by_anchor("e", root, a) == pytest.approx(rows[a][2])
    hits = [a for b in ds.iter_vector("e", [1.0, 0.0], len(anchors) + 5) for a in b["_time_anchors"]]
    assert sorted(hits) == anchors
    hits = [a for b in ds.iter_vector("e", [1.0, 0.0], len(anchors) + 5, where_eq={"n": values[-1]})
            for a in b["_time_anchors"]]
    assert sorted(hits) == [a for a in anchors if rows[a][0] == values[-1]]


# --- accepted anchors are read everywhere ---------------------------------------------------------

ACCEPTED = [
    ("the largest anchor reads serve", [[row(TOP, 4, "d")]]),
    ("past 2^32 and next to the largest", [[row(2**40, 4, "d"), row(TOP - 1, 5, "e")]]),
    ("between held anchors", [[row(15, 4, "d"), row(25, 5)]]),
    ("below every held anchor", [[row(0, 4, "d")]]),
    ("two staged appends, then commit", [[row(40, 4, "d")], [row(35, 5, "e")]]),
    # A field an anchor does not hold yet joins its row.
    ("a field the held anchor lacks", [[{"_anchor": 20, "s": "b"}]]),
    # Samples at one anchor sending other fields make one row, within a batch as across batches;
    # an embedding field is in every sample of a batch or in none.
    ("one anchor, other fields, in one batch",
     [[{"_anchor": 40, "n": 4}, {"_anchor": 45, "s": "e"}, {"_anchor": 40, "s": "d"}, {"_anchor": 45, "n": 5}],
      [{"_anchor": 45, "e": [1.0, 0.5]}, {"_anchor": 40, "e": [1.0, 0.4]}]]),
    ("one anchor, three samples, and a held anchor",
     [[{"_anchor": 40, "n": 4}, {"_anchor": 20, "s": "b"}, {"_anchor": 40}, {"_anchor": 40, "s": "d"}],
      [row(35, 5)], [{"_anchor": 40, "e": [1.0, 0.4]}]]),
]


@pytest.mark.parametrize("batches", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_anchors_reach_every_read(store, batches):
    for i, batch in enumerate(batches):
        store.append(batch, commit=i == len(batches) - 1)
    assert_reads(store.ds, store.rows)
    assert_reads(store.reopened(), store.rows)


# --- refused batches write nothing ----------------------------------------------------------------

def stage_40(store):
    store.append([row(40, 4)], commit=False)


REFUSED = [
    # Anchors from 2^63 - 1 up lie past the end of every read window.
    ("2^63 - 1", None, [row(40, 4), row(TOP + 1, 5)], ABOVE.format(1, TOP + 1)),
    ("2^63", None, [row(2**63, 4)], ABOVE.format(0, 2**63)),
    ("2^64 - 2", None, [row(2**64 - 2, 4)], ABOVE.format(0, 2**64 - 2)),
    ("2^64 - 1", None, [row(2**64 - 1, 4)],
     "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"),
    # One field twice at an anchor in a batch, whatever the values; the field first in name order
    # of the first sample that repeats one is named.
    ("one anchor twice, other values", None, [row(40, 4, "d"), row(41, 5), row(40, 6)], TWICE.format(0, 2, "e", 40)),
    ("one anchor twice, equal samples", None, [row(40, 4), row(40, 4)], TWICE.format(0, 1, "e", 40)),
    ("one field twice among other fields", None,
     [{"_anchor": 40, "n": 4}, {"_anchor": 40, "s": "x"}, {"_anchor": 41, "n": 5}, {"_anchor": 40, "s": "y"}],
     TWICE.format(1, 3, "s", 40)),
    ("the largest anchor twice", None, [row(TOP, 4), row(TOP, 5)], TWICE.format(0, 1, "e", TOP)),
    ("twice at an anchor lacking the field", None, [{"_anchor": 20, "s": "b"}, {"_anchor": 20, "s": "b"}],
     TWICE.format(0, 1, "s", 20)),
    # A field the anchor holds is named as held, also when the batch sends it twice.
    ("twice at an anchor holding the field", None, [{"_anchor": 20, "s": "b"}, {"_anchor": 30, "s": "z"},
                                                    {"_anchor": 30, "s": "z"}], HELD.format(1, 30, "s")),
    # A field sent again at an anchor where it holds a value, whatever the value.
    ("held anchor, other values", None, [row(40, 4), row(20, 9, "z")], HELD.format(1, 20, "e")),
    ("held anchor, equal values", None, [row(10, 1, "a")], HELD.format(0, 10, "e")),
    ("held anchor, one field", None, [{"_anchor": 30, "s": "z"}], HELD.format(0, 30, "s")),
    ("held anchor, a held and a new field", None, [{"_anchor": 20, "n": 2, "s": "b"}], HELD.format(0, 20, "n")),
    ("held by a staged append", stage_40, [row(40, 5)], HELD.format(0, 40, "e")),
]


@pytest.mark.parametrize("setup, batch, text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_batches_write_nothing(store, setup, batch, text):
    if setup is not None:
        setup(store)
    before = store.ds.current_manifest()
    with pytest.raises(RuntimeError) as e:
        store.ds.append_many(batch)
    assert str(e.value) == text
    assert store.ds.current_manifest() == before
    if setup is stage_40:
        store.ds.commit()  # the staged sample is the one published
    assert_reads(store.ds, store.rows)
    assert_reads(store.reopened(), store.rows)
