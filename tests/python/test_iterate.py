"""Dataset.iter_vector, iter_scalar and iter_all_batches from Python: the scalar filter arguments
and their refusals, argument conversion and its order, batch shapes, and the refusals of the
filtered read, over memory:// and file:// stores."""

import pytest

from helpers import base32, embedding_spec, notes

DIM = 4
ANCHORS = [1000 + i for i in range(12)]
NO_N = 1003  # the one sample without a value for `n`
QUERY = [1.0, 0.0, 0.0, 0.0]
UNKNOWN_OP = "unknown where op `{}` (use ==, !=, <, <=, >, >=, in)"
NOT_LIST = "`in` predicate value must be a list"
NOT_DECLARED = "field `{}` is not declared in the Schema"
NOT_SCALAR = "field `{}` is not a scalar field"
NEEDS_CLAUSE = "iter_scalar needs at least one where_eq / predicate clause"
BATCH_SIZE = "config: batch_size must be ≥ 1"
RERANK_MODE = "config: rerank_mode must be inherit, approximate or exact"
PHASE_22 = (
    "not yet implemented (planned for Phase 2.2): Filter::iter with no Vector, TimeRange, or Where "
    "clause — full-table scan planner not yet wired"
)
PHASE_23 = (
    "not yet implemented (planned for Phase 2.3): Or / Not filters on the scalar / TimeRange path — "
    "supported with a Vector clause"
)
NEGATIVE_START = "config: TimeRange start_ns must be ≥ 0 (anchors are u64-ns since Genesis origin)"


def value_n(anchor):
    return None if anchor == NO_N else anchor - 1000


def sample(anchor):
    i = anchor - 1000
    s = {"_anchor": anchor, "f": i / 2, "label": "ab"[i % 2], "e": [1.0, 0.01 * i, 0.0, 0.0]}
    if value_n(anchor) is not None:
        s["n"] = value_n(anchor)
    return s


@pytest.fixture
def ds(native, backend):
    """Twelve samples whose vectors all lie near QUERY, ranked by anchor; sample 1003 has no `n`."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_float("f", required=False)
    s.add_scalar_categorical("label", required=False)
    s.add_embedding("e", DIM)
    d = native.Dataset.create("main", s, backend)
    assert d.append_many([sample(a) for a in ANCHORS]) == len(ANCHORS)
    return d


def anchors_of(batches):
    return [a for b in batches for a in b["_time_anchors"]]


def vector_anchors(ds, **kw):
    return sorted(anchors_of(ds.iter_vector("e", QUERY, len(ANCHORS), **kw)))


def assert_batch_shape(batch, columns):
    assert list(batch)[-1] == "_time_anchors"
    assert set(batch) == set(columns) | {"_time_anchors"}
    assert all(len(v) == len(batch["_time_anchors"]) for v in batch.values())


# --- scalar filter arguments ----------------------------------------------------------------

COMPARISONS = {
    "==": lambda v: v == 5,
    "!=": lambda v: v != 5,
    "<": lambda v: v < 5,
    "<=": lambda v: v <= 5,
    ">": lambda v: v > 5,
    ">=": lambda v: v >= 5,
}
WORDS = {"eq": "==", "ne": "!=", "lt": "<", "le": "<=", "gt": ">", "ge": ">="}


@pytest.mark.parametrize("word", list(COMPARISONS) + list(WORDS))
def test_op_words_compare_as_their_symbols(ds, word):
    test = COMPARISONS[WORDS.get(word, word)]
    expected = [a for a in ANCHORS if value_n(a) is not None and test(value_n(a))]
    assert vector_anchors(ds, predicates=[("n", word, 5)]) == expected
    # A list item is taken like a tuple, and elements past the third are ignored.
    assert vector_anchors(ds, predicates=[["n", word, 5, "ignored"]]) == expected


class Dict(dict):
    pass


class List(list):
    pass


@pytest.mark.parametrize(
    "where_eq, predicates, expected",
    [
        # Subclasses of dict and list serve, an "in" value included.
        (Dict(label="b"), List([("n", "in", List([1, 3, 5]))]), [1001, 1005]),
        # "in" becomes an Or of one Eq clause per element.
        (None, [("n", "in", [1, 2, NO_N - 1000])], [1001, 1002]),
        (None, [("label", "in", ["b"]), ("n", "<", 6)], [1001, 1005]),
        # where_eq entries and predicates are all required.
        ({"label": "a"}, [("n", ">=", 6)], [1006, 1008, 1010]),
        ({"label": "a", "n": 4}, None, [1004]),
        # An int for a float field is taken as a float.
        ({"f": 1}, None, [1002]),
        ({}, [], ANCHORS),
    ],
)
def test_scalar_clauses_narrow_vector_hits(ds, where_eq, predicates, expected):
    assert vector_anchors(ds, where_eq=where_eq, predicates=predicates) == expected


class Seq:
    """Indexable by 0, 1 and 2 without being a tuple or a list."""

    def __getitem__(self, i):
        return ("n", "==", 7)[i]


def test_any_indexable_item_is_a_predicate(ds):
    assert vector_anchors(ds, predicates=[Seq()]) == [1007]


FILTER_ARG_ERRORS = [
    # Op words are matched bytewise; the field of an unknown op is not looked up.
    (None, [("n", "EQ", 1)], ValueError, UNKNOWN_OP.format("EQ")),
    (None, [("n", "=", 1)], ValueError, UNKNOWN_OP.format("=")),
    (None, [("n", "<>", 1)], ValueError, UNKNOWN_OP.format("<>")),
    (None, [("nope", "in ", [1])], ValueError, UNKNOWN_OP.format("in ")),
    # Items too short to index raise their own exception.
    (None, [("n", "==")], IndexError, "tuple index out of range"),
    # "in" takes only a list.
    (None, [("label", "in", ("a",))], ValueError, NOT_LIST),
    (None, [("label", "in", "cat")], ValueError, NOT_LIST),
    (None, [("label", "in", {"a"})], ValueError, NOT_LIST),
    (None, [("nope", "in", ["a"])], ValueError, NOT_DECLARED.format("nope")),
    ({"e": [1.0]}, None, ValueError, NOT_SCALAR.format("e")),
    (None, [("e", ">", 1)], ValueError, NOT_SCALAR.format("e")),
    # Values are typed by the field, not by their Python type.
    ({"n": 1.5}, None, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"n": 2**63}, None, OverflowError, "int too big to convert"),
    ({"label": 1}, None, TypeError, "'int' object is not an instance of 'str'"),
    (None, [("label", "in", ["a", 2])], TypeError, "'int' object is not an instance of 'str'"),
    # Keys, fields and op words must be str.
    ({1: 2}, None, TypeError, "'int' object is not an instance of 'str'"),
    (None, [(1, "==", 1)], TypeError, "'int' object is not an instance of 'str'"),
    (None, [("n", 1, 1)], TypeError, "'int' object is not an instance of 'str'"),
    # where_eq comes first, in the dict's order; the first failure ends the conversion.
    ({"zz": 1, "yy": 2}, [("n", "EQ", 1)], ValueError, NOT_DECLARED.format("zz")),
    ({"n": 1}, [("yy", "==", 1), ("n", "EQ", 1)], ValueError, NOT_DECLARED.format("yy")),
]


@pytest.mark.parametrize("where_eq, predicates, exc, text", FILTER_ARG_ERRORS)
@pytest.mark.parametrize("method", ["iter_vector", "iter_scalar"])
def test_filter_argument_errors(ds, method, where_eq, predicates, exc, text):
    call = getattr(ds, method)
    args = ("e", QUERY, 5) if method == "iter_vector" else ()
    with pytest.raises(exc) as e:
        call(*args, where_eq=where_eq, predicates=predicates)
    assert str(e.value) == text


def test_empty_in_list_looks_nothing_up(ds):
    # An empty "in" on an undeclared field converts without a lookup; what an empty Or admits is
    # the read path's decision.
    assert isinstance(ds.iter_vector("e", QUERY, 3, predicates=[("nope", "in", [])]), list)
    with pytest.raises(ValueError) as e:
        ds.iter_vector("e", QUERY, 3, predicates=[("nope", "in", [1])])
    assert str(e.value) == NOT_DECLARED.format("nope")


# --- iter_vector ----------------------------------------------------------------------------


def test_vector_batches_in_rank_order(ds):
    batches = ds.iter_vector("e", QUERY, 10, batch_size=4)
    assert [len(b["_time_anchors"]) for b in batches] == [4, 4, 2]
    assert anchors_of(batches) == ANCHORS[:10]
    for b in batches:
        assert_batch_shape(b, ["e", "n", "f", "label"])
    first = batches[0]
    assert first["n"] == [0, 1, 2, None]
    assert first["label"] == ["a", "b", "a", "b"]
    assert first["f"] == [0.0, 0.5, 1.0, 1.5]
    assert first["e"][1] == [1.0, pytest.approx(0.01), 0.0, 0.0]
    # A list of ints is read as floats; the default batch holds 64 rows.
    assert anchors_of(ds.iter_vector("e", [1, 0, 0, 0], 3)) == ANCHORS[:3]
    assert len(ds.iter_vector("e", QUERY, 12)) == 1
    assert ds.iter_vector("e", QUERY, 0) == []


@pytest.mark.parametrize(
    "fields, columns",
    [
        ([], ["e"]),
        (["zz"], ["e"]),
        (["n", "n"], ["e", "n"]),
        (("label", "f"), ["e", "label", "f"]),
    ],
)
def test_vector_field_selection(ds, fields, columns):
    # The queried field's vector column stays whatever the selection.
    (batch,) = ds.iter_vector("e", QUERY, 3, fields=fields)
    assert_batch_shape(batch, columns)
    assert batch["_time_anchors"] == ANCHORS[:3]


def test_rerank_mode_is_checked_before_the_query(ds):
    with pytest.raises(RuntimeError) as e:
        ds.iter_vector("e", ["x"], 3, spec_id=b"short", rerank_mode="Exact")
    assert str(e.value) == RERANK_MODE
    for mode in ("inherit", "approximate", "exact"):
        assert anchors_of(ds.iter_vector("e", QUERY, 2, rerank_mode=mode)) == ANCHORS[:2]


def blake3_tagged(n):
    return b"\x1e" + bytes(range(n - 1))


@pytest.mark.parametrize(
    "kwargs, exc, text, note",
    [
        ({"query": (1.0, 0.0, 0.0, 0.0)}, TypeError, "'tuple' object is not an instance of 'list'", "query"),
        ({"query": ["x", 0.0, 0.0, 0.0]}, TypeError, "must be real number, not str", None),
        ({"rerank_mode": None}, TypeError, "'None' is not an instance of 'str'", "rerank_mode"),
        ({"batch_size": None}, TypeError, "'None' is not an instance of 'int'", "batch_size"),
        ({"top_k": -1}, OverflowError, "can't convert negative int to unsigned", "top_k"),
        ({"fields": "n"}, TypeError, "Can't extract `str` to `Vec`", "fields"),
        ({"where_eq": [("n", 1)]}, TypeError, "'list' object is not an instance of 'dict'", "where_eq"),
        ({"predicates": ("n", "==", 1)}, TypeError, "'tuple' object is not an instance of 'list'", "predicates"),
        ({"spec_id": bytearray(blake3_tagged(33))}, TypeError, "'bytearray' object is not an instance of 'bytes'",
         "spec_id"),
        ({"spec_id": blake3_tagged(32)}, ValueError, "spec_id: wrong multihash length: expected 33, got 32", None),
        ({"spec_id": b"\x1f" + blake3_tagged(32)}, ValueError,
         "spec_id: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)", None),
        ({"batch_size": 0}, RuntimeError, BATCH_SIZE, None),
        ({"rerank_pool_size": 2}, RuntimeError, "config: rerank_pool_size must be positive and at least top_k", None),
        ({"field": "n"}, RuntimeError,
         "schema mismatch: Filter::Vector on field `n` which is kind scalar (not Embedding)", None),
        ({"query": [1.0]}, RuntimeError, "schema mismatch: Filter::Vector query dim 1 != schema dim 4 for field `e`",
         None),
    ],
)
def test_vector_argument_refusals(ds, kwargs, exc, text, note):
    call = {"field": "e", "query": QUERY, "top_k": 3, **kwargs}
    with pytest.raises(exc) as e:
        ds.iter_vector(**call)
    assert str(e.value) == text
    assert notes(e.value) == ([f"while processing '{note}'"] if note else [])


def test_numpy_query_is_refused(ds):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError) as e:
        ds.iter_vector("e", np.array(QUERY, dtype=np.float32), 3)
    assert notes(e.value) == ["while processing 'query'"]


def test_spec_id_must_match_the_bound_spec(native, backend):
    spec_bytes, spec_id = embedding_spec(DIM)
    s = native.Schema()
    s.add_embedding("bound", DIM, embed_spec=spec_bytes)
    d = native.Dataset.create("main", s, backend)
    d.append_many([{"_anchor": 7, "bound": QUERY}], embedding_specs={"bound": spec_id})
    assert anchors_of(d.iter_vector("bound", QUERY, 1, spec_id=spec_id)) == [7]
    other = blake3_tagged(33)
    cases = [
        (None, f"queryVector: embedding field `bound` is bound to spec {base32(spec_id)}, but the caller "
               "supplied no spec id; use the identity-aware API"),
        (other, f"queryVector: embedding field `bound` requires spec {base32(spec_id)}, but the caller "
                f"supplied {base32(other)}"),
    ]
    for given, text in cases:
        with pytest.raises(RuntimeError) as e:
            d.iter_vector("bound", QUERY, 1, spec_id=given)
        assert str(e.value) == text


def test_spec_id_on_a_field_without_one(ds):
    given = blake3_tagged(33)
    with pytest.raises(RuntimeError) as e:
        ds.iter_vector("e", QUERY, 3, spec_id=given)
    assert str(e.value) == (
        f"queryVector: embedding field `e` is legacy and has no bound spec id, but the caller supplied "
        f"{base32(given)}"
    )


# --- iter_scalar ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({}, ValueError, NEEDS_CLAUSE),
        ({"where_eq": {}, "predicates": []}, ValueError, NEEDS_CLAUSE),
        ({"where_eq": None, "predicates": None, "batch_size": 0}, ValueError, NEEDS_CLAUSE),
        ({"where_eq": {"n": 1}, "batch_size": 0}, RuntimeError, BATCH_SIZE),
        ({"where_eq": {"zz": 1}}, ValueError, NOT_DECLARED.format("zz")),
        ({"predicates": [("n", "in", [1, 2])]}, RuntimeError, PHASE_22),
        ({"predicates": [("n", "in", [1]), ("label", "in", ["a"])]}, RuntimeError, PHASE_22),
        ({"where_eq": {"label": "a"}, "predicates": [("n", "in", [1, 2])]}, RuntimeError, PHASE_23),
        ({"predicates": [("n", "in", [1, 2]), ("n", "<", 5)]}, RuntimeError, PHASE_23),
        ({"batch_size": None}, TypeError, "'None' is not an instance of 'int'"),
        ({"where_eq": [("n", 1)]}, TypeError, "'list' object is not an instance of 'dict'"),
        ({"predicates": ("n", "==", 1)}, TypeError, "'tuple' object is not an instance of 'list'"),
    ],
)
def test_scalar_refusals(ds, kwargs, exc, text):
    with pytest.raises(exc) as e:
        ds.iter_scalar(**kwargs)
    assert str(e.value) == text


# --- iter_all_batches -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, text, note",
    [
        ({"start_ns": 5, "end_ns": 5}, RuntimeError, "config: TimeRange end_ns (5) must be > start_ns (5)", None),
        ({"start_ns": 9, "end_ns": 2}, RuntimeError, "config: TimeRange end_ns (2) must be > start_ns (9)", None),
        ({"batch_size": 0, "start_ns": 5, "end_ns": 5}, RuntimeError, BATCH_SIZE, None),
        ({"start_ns": None}, TypeError, "'None' is not an instance of 'int'", "start_ns"),
        ({"end_ns": None}, TypeError, "'None' is not an instance of 'int'", "end_ns"),
        ({"batch_size": None}, TypeError, "'None' is not an instance of 'int'", "batch_size"),
        ({"end_ns": 2**63}, OverflowError, "int too big to convert", "end_ns"),
        ({"fields": "n"}, TypeError, "Can't extract `str` to `Vec`", "fields"),
    ],
)
def test_all_batches_refusals(ds, kwargs, exc, text, note):
    with pytest.raises(exc) as e:
        ds.iter_all_batches(**kwargs)
    assert str(e.value) == text
    assert notes(e.value) == ([f"while processing '{note}'"] if note else [])


def test_methods_bind_by_position(ds):
    assert anchors_of(ds.iter_vector("e", QUERY, 2, 1, None, [("n", ">", 0)], None, ["n"], None, None, "exact")) == [
        1001,
        1002,
    ]
    with pytest.raises(TypeError):
        ds.iter_vector("e", QUERY)
    with pytest.raises(TypeError):
        ds.iter_scalar(wheres={"n": 1})
    with pytest.raises(RuntimeError) as e:
        ds.iter_all_batches(0, None, 5, 5)
    assert str(e.value) == BATCH_SIZE


VECTOR_DOC = """Vector-similarity query, with optional `where_eq` scalar filter.

`where_eq` (optional): a Python dict mapping one field name to
a scalar value (str/int/bool). Currently restricted to a single
Eq predicate combined with the vector query via AND.

Returns a list of Python dicts (one per batch). Each batch dict
is keyed by field name; values are lists parallel-indexed
across the batch's rows. Time anchors are under the key
`"_time_anchors"`."""
SCALAR_DOC = """Standalone scalar-filtered scan (spec/0011): materialize full records
(all fields, as dicts) whose scalars match the predicate — no vector
query. Mirrors `iter_vector` but with only Where clauses; resolves the
predicate against the ScalarBucket index, then materializes the matching
rows. `where_eq` = `{field: value}` (AND-combined Eq); `predicates` =
list of `(field, op, value)` with ops ==,!=,<,<=,>,>=,in."""


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("iter_vector", '($self, field, query, top_k, batch_size=64, where_eq=None, predicates=None, nprobe=None, '
         'fields=None, spec_id=None, rerank_pool_size=None, rerank_mode="inherit")', VECTOR_DOC),
        ("iter_scalar", "($self, where_eq=None, predicates=None, batch_size=64)", SCALAR_DOC),
        ("iter_all_batches", "($self, batch_size=256, fields=None, start_ns=0, end_ns=9223372036854775807)", None),
    ],
)
def test_method_documentation(native, method, signature, doc):
    m = getattr(native.Dataset, method)
    assert m.__text_signature__ == signature
    assert m.__doc__ == doc


class Reenter:
    """A float whose conversion runs `call` and records what it raised or returned."""

    def __init__(self, call, value=0.0):
        self.call, self.value, self.outcomes = call, value, []

    def __float__(self):
        try:
            self.outcomes.append(self.call())
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            self.outcomes.append((type(e), str(e)))
        return self.value


@pytest.mark.parametrize(
    "read",
    [
        lambda d: d.iter_vector("e", QUERY, 2),
        lambda d: d.iter_scalar(where_eq={"n": 1}),
        lambda d: d.iter_all_batches(),
    ],
)
def test_reads_take_a_shared_borrow(ds, read):
    # Refused while a write holds the object exclusively.
    inner = Reenter(lambda: read(ds))
    ds.append_many([{"_anchor": 5000, "f": inner, "e": QUERY}])
    assert inner.outcomes == [(RuntimeError, "Already mutably borrowed")]


def test_a_write_is_refused_during_a_vector_query(ds):
    write = Reenter(lambda: ds.append_many([{"_anchor": 6000, "e": QUERY}]), value=1.0)
    nested = Reenter(lambda: anchors_of(ds.iter_vector("e", QUERY, 1)), value=1.0)
    assert anchors_of(ds.iter_vector("e", QUERY, 1, where_eq={"f": write})) == [1002]
    assert anchors_of(ds.iter_vector("e", QUERY, 1, where_eq={"f": nested})) == [1002]
    # Shared borrows coexist; the exclusive one is refused and wrote nothing.
    assert write.outcomes == [(RuntimeError, "Already borrowed")]
    assert nested.outcomes == [[1000]]
    assert ds.count() == len(ANCHORS)


# --- scans: iter_scalar and iter_all_batches ------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"where_eq": {"label": "a"}}, [1000, 1002, 1004, 1006, 1008, 1010]),
        ({"where_eq": {"label": "a", "n": 4}}, [1004]),
        ({"predicates": [("n", "<", 5)]}, [1000, 1001, 1002, 1004]),
        ({"predicates": [("n", "ge", 9), ("f", "<", 5.0)]}, [1009]),
        ({"where_eq": {"f": 3}}, [1006]),
        ({"where_eq": {"label": "c"}}, []),
    ],
)
def test_scalar_scan_rows(ds, kwargs, expected):
    batches = ds.iter_scalar(**kwargs)
    assert sorted(anchors_of(batches)) == expected
    for b in batches:
        assert_batch_shape(b, ["e", "n", "f", "label"])
        for i, a in enumerate(b["_time_anchors"]):
            assert b["n"][i] == value_n(a)
            assert b["label"][i] == "ab"[(a - 1000) % 2]


@pytest.fixture(scope="module")
def appended(native, tmp_path_factory):
    """(Dataset, rows) of three appends of 300 rows each on a file:// store, so that every B-tree
    grows by path copying and each field's values lie in three packs: n repeats (wide anchor
    extents), f and s are distinct; every seventh row has no `s`."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_float("f", required=False)
    s.add_scalar_string("s", required=False)
    d = native.Dataset.create("main", s, f"file://{tmp_path_factory.mktemp('appended')}/store")
    for part in range(3):
        batch = []
        for i in range(300):
            k = part * 300 + i
            row = {"_anchor": 5000 + k, "n": (k * 7) % 23, "f": ((k * 7919) % 900) / 9.0}
            if k % 7:
                row["s"] = f"v{(k * 31) % 900:03d}"
            batch.append(row)
        d.append_many(batch)
    rows = {}
    for b in d.iter_all_batches():
        for i, a in enumerate(b["_time_anchors"]):
            rows[a] = (b["n"][i], b["f"][i], b["s"][i])
    assert len(rows) == 900
    return d, rows


OPS = {"==": lambda a, b: a == b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b}


@pytest.mark.parametrize(
    "predicates",
    [
        [("n", "==", 5)],
        [("f", ">=", 50.0), ("f", "<", 51.0)],
        [("s", "<", "v010")],
        [("n", "==", 5), ("s", ">=", "v450")],
        [("n", "==", 99)],
    ],
)
def test_scalar_scan_of_appended_fields_reads_the_matched_rows_whole(appended, predicates):
    """Each matched row carries every field's value, as the whole-timeline scan reads it."""
    d, rows = appended
    column = {"n": 0, "f": 1, "s": 2}
    expected = {
        a: v
        for a, v in rows.items()
        if all(v[column[f]] is not None and OPS[op](v[column[f]], x) for f, op, x in predicates)
    }
    got = {}
    for b in d.iter_scalar(predicates=predicates, batch_size=50):
        for i, a in enumerate(b["_time_anchors"]):
            assert a not in got
            got[a] = (b["n"][i], b["f"][i], b["s"][i])
    assert got == expected


def test_scalar_scan_batches(ds):
    batches = ds.iter_scalar(predicates=[("n", "<", 5)], batch_size=3)
    assert [len(b["_time_anchors"]) for b in batches] == [3, 1]


def test_all_batches_scan_the_whole_timeline(ds):
    (batch,) = ds.iter_all_batches()
    assert batch["_time_anchors"] == ANCHORS
    assert batch["n"] == [value_n(a) for a in ANCHORS]
    assert batch["label"] == ["ab"[i % 2] for i in range(12)]
    assert list(batch)[-1] == "_time_anchors"
    assert [len(b["_time_anchors"]) for b in ds.iter_all_batches(5)] == [5, 5, 2]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"start_ns": 1003, "end_ns": 1006}, [1003, 1004, 1005]),
        ({"start_ns": 1011}, [1011]),
        ({"end_ns": 1001}, [1000]),
        ({"start_ns": 5000, "end_ns": 6000}, []),
        ({"start_ns": 0, "end_ns": 1000}, []),
        # An empty selection names no field, so the scan has no rows.
        ({"fields": []}, []),
        ({"fields": ["zz"]}, []),
    ],
)
def test_all_batches_windows(ds, kwargs, expected):
    assert anchors_of(ds.iter_all_batches(**kwargs)) == expected


def test_all_batches_field_selection(ds):
    # Rows come from the selected fields' records; a row lacking one of them holds None there.
    (batch,) = ds.iter_all_batches(fields=["n", "n"])
    assert list(batch) == ["n", "_time_anchors"]
    assert batch["_time_anchors"] == [a for a in ANCHORS if a != NO_N]
    (batch,) = ds.iter_all_batches(fields=("label", "n", "zz"))
    assert set(batch) == {"label", "n", "_time_anchors"} and list(batch)[-1] == "_time_anchors"
    assert batch["_time_anchors"] == ANCHORS
    assert batch["n"] == [value_n(a) for a in ANCHORS]


def test_negative_start_is_refused_by_the_scan(ds):
    with pytest.raises(RuntimeError) as e:
        ds.iter_all_batches(start_ns=-1, end_ns=5)
    assert str(e.value) == NEGATIVE_START
