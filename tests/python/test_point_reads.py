"""Point reads from Python over memory:// and file:// stores: query_scalar (the
field before the operator, op words, "in", values by the declared type),
distinct_values (values by kind, order, refusals, a replaced bucket), and the
anchor index (build_anchor_index page layout and refusals, get_by_anchor
roots and anchors). Tombstoned anchors and the interpreter lock are checked
by point_reads_test.cpp, which can publish a delete."""

import glob
import os
import threading

import pytest

from helpers import base32

UNKNOWN_OP = "unknown op `{}` (use ==, !=, <, <=, >, >=, in)"
IN_NOT_LIST = "`in` requires value to be a list"
RERANK_OFF = "config: build_anchor_index requires rerank=true (no rerank VS on entry)"
NOT_DECLARED = "field `{}` is not declared in the Schema"
NOT_SCALAR = "field `{}` is not a scalar field"


class ListSub(list):
    pass


class BytesSub(bytes):
    pass


class Index:
    """An object with __index__ only."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def rows():
    """Anchors 0..9 over every scalar kind and two embeddings."""
    return [
        {
            "_anchor": i,
            "n": i % 3,
            "f": i / 2,
            "b": i % 2 == 0,
            "s": f"s{i}",
            "c": "xyz"[i % 3],
            "t": 1000 + i,
            "e": [float(i), 1.0],
            "plain": [1.0, float(i)],
        }
        for i in range(10)
    ]


class Store:
    def __init__(self, native, kind, tmp_path):
        self.native = native
        self.kind = kind
        self.root = tmp_path / "store"
        self.backend = f"file://{self.root}" if kind == "file" else "memory://"
        s = native.Schema()
        s.add_scalar_int("n", required=False)
        s.add_scalar_float("f", required=False)
        s.add_scalar_bool("b", required=False)
        s.add_scalar_string("s", required=False)
        s.add_scalar_categorical("c", required=False)
        s.add_scalar_timestamp("t", required=False)
        s.add_scalar_int("unused", required=False)
        s.add_embedding("e", 2, required=False, rerank=True)
        s.add_embedding("plain", 2, required=False)
        s.add_embedding("never", 2, required=False, rerank=True)
        self.ds = native.Dataset.create("main", s, self.backend)
        self.ds.append_many(rows())
        # A second bucket, with a negative int.
        self.ds.append_many([{"_anchor": 10, "n": -1}])

    def reopened(self):
        return self.native.Dataset.open("main", backend=self.backend)

    def objects(self, pattern):
        return sorted(glob.glob(os.path.join(self.root, pattern)))

    def page(self, address):
        with open(os.path.join(self.root, "pkindex", base32(address)), "rb") as f:
            return f.read()


@pytest.fixture(params=["memory", "file"])
def store(request, native, tmp_path):
    return Store(native, request.param, tmp_path)


@pytest.fixture
def file_store(native, tmp_path):
    return Store(native, "file", tmp_path)


# --- query_scalar ------------------------------------------------------------------

# (field, op, value, anchors or (exception type, text or None))
QUERY_CASES = [
    # The field is looked at before the operator.
    ("nope", "bogus", 1, (ValueError, NOT_DECLARED.format("nope"))),
    ("e", "bogus", 1, (ValueError, NOT_SCALAR.format("e"))),
    ("n", "bogus", 1, (ValueError, UNKNOWN_OP.format("bogus"))),
    ("n", "EQ", 1, (ValueError, UNKNOWN_OP.format("EQ"))),
    ("n", "=", 1, (ValueError, UNKNOWN_OP.format("="))),
    ("n", "==", 1, [1, 4, 7]),
    ("n", "!=", 1, [0, 2, 3, 5, 6, 8, 9, 10]),
    ("n", "<", 1, [0, 3, 6, 9, 10]),
    ("n", "<=", 0, [0, 3, 6, 9, 10]),
    ("n", ">", 0, [1, 2, 4, 5, 7, 8]),
    ("n", ">=", 2, [2, 5, 8]),
    ("n", "==", -1, [10]),
    ("n", "==", 7, []),
    ("unused", "==", 1, []),
    ("n", "==", 0, [0, 3, 6, 9]),
    ("c", "==", "x", [0, 3, 6, 9]),
    ("n", "==", True, [1, 4, 7]),
    ("n", "==", Index(2), [2, 5, 8]),
    # "in": a list or list subclass, ascending, each anchor once.
    ("n", "in", [2, 1, 2], [1, 2, 4, 5, 7, 8]),
    ("c", "in", ListSub(["z"]), [2, 5, 8]),
    ("n", "in", [], []),
    ("n", "in", (1, 2), (ValueError, IN_NOT_LIST)),
    ("n", "in", 1, (ValueError, IN_NOT_LIST)),
    ("n", "in", "ab", (ValueError, IN_NOT_LIST)),
    ("n", "in", [1, "x"], (TypeError, None)),
    ("nope", "in", (1,), (ValueError, NOT_DECLARED.format("nope"))),
    # Values convert by the declared type, not by their Python type.
    ("f", "==", 1, [2]),
    ("f", ">", 3.5, [8, 9]),
    ("n", "==", 1.5, (TypeError, "'float' object cannot be interpreted as an integer")),
    ("t", "==", 1000.0, (TypeError, "'float' object cannot be interpreted as an integer")),
    ("t", ">=", 1008, [8, 9]),
    ("b", "==", True, [0, 2, 4, 6, 8]),
    ("b", "==", 1, (TypeError, "'int' object is not an instance of 'bool'")),
    ("s", "==", "s4", [4]),
    ("s", "==", 4, (TypeError, "'int' object is not an instance of 'str'")),
    ("s", "==", b"s4", (TypeError, "'bytes' object is not an instance of 'str'")),
    ("c", "==", None, (TypeError, "'NoneType' object is not an instance of 'str'")),
    ("n", "==", 2**63, (OverflowError, None)),
]


@pytest.mark.parametrize("field, op, value, expected", QUERY_CASES)
def test_query_scalar(store, field, op, value, expected):
    if isinstance(expected, list):
        assert store.ds.query_scalar(field, op, value) == expected
        return
    kind, text = expected
    with pytest.raises(kind) as e:
        store.ds.query_scalar(field, op, value)
    assert type(e.value) is kind
    if text is not None:
        assert str(e.value) == text
    # A conversion inside the body names no parameter.
    assert not getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("symbol, word", [("==", "eq"), ("!=", "ne"), ("<", "lt"), ("<=", "le"), (">", "gt"), (">=", "ge")])
def test_query_scalar_op_words(store, symbol, word):
    for field, value in (("n", 1), ("f", 2.0), ("s", "s5"), ("t", 1004)):
        assert store.ds.query_scalar(field, word, value) == store.ds.query_scalar(field, symbol, value)


def test_query_scalar_arguments(store):
    ds = store.ds
    assert ds.query_scalar(value=1, op="eq", field="n") == [1, 4, 7]
    with pytest.raises(TypeError) as e:
        ds.query_scalar("n", "==")
    assert "value" in str(e.value)
    with pytest.raises(TypeError) as e:
        ds.query_scalar(1, "==", 1)
    assert str(e.value) == "'int' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'field'"]
    with pytest.raises(TypeError) as e:
        ds.query_scalar("n", None, 1)
    assert e.value.__notes__ == ["while processing 'op'"]


def test_query_scalar_in_list_changed_by_a_conversion(store):
    values = []

    class Shrinks:
        def __index__(self):
            values.clear()
            return 1

    values.extend([Shrinks(), 2, 0])
    # The list is read as it stands at each step: only the first item counts.
    assert store.ds.query_scalar("n", "in", values) == [1, 4, 7]


def test_query_scalar_sees_a_reopened_store(file_store):
    again = file_store.reopened()
    assert again.query_scalar("c", "in", ["y", "x"]) == [0, 1, 3, 4, 6, 7, 9]


def test_point_reads_wait_for_no_exclusive_borrow(store):
    ds = store.ds
    root = ds.build_anchor_index("e")
    calls = [
        lambda: ds.query_scalar("n", "==", 1),
        lambda: ds.query_scalar("nope", "bogus", 1),
        lambda: ds.distinct_values("n"),
        lambda: ds.build_anchor_index("e"),
        lambda: ds.get_by_anchor("e", root, 1),
    ]
    seen = []

    class Probe:
        def __index__(self):
            # Run by append_many's conversion, under its exclusive borrow.
            def run():
                for call in calls:
                    try:
                        call()
                        seen.append(None)
                    except RuntimeError as e:
                        seen.append(str(e))

            t = threading.Thread(target=run)
            t.start()
            t.join()
            return 5

    assert ds.append_many([{"n": Probe()}]) == 1
    assert seen == ["Already mutably borrowed"] * len(calls)
    # Every borrow was given back: the reads run again.
    assert len(ds.query_scalar("n", "==", 5)) == 1
    assert ds.get_by_anchor("e", root, 1) == [1.0, 1.0]


# --- distinct_values ---------------------------------------------------------------


def test_distinct_values_by_kind(store):
    ds = store.ds
    # Ascending by the canonical encoding: non-negative ints before negative ones.
    assert ds.distinct_values("n") == [(0, 4), (1, 3), (2, 3), (-1, 1)]
    assert ds.distinct_values("c") == [("x", 4), ("y", 3), ("z", 3)]
    assert ds.distinct_values("b") == [(False, 5), (True, 5)]
    floats = ds.distinct_values("f")
    assert sorted(v for v, _ in floats) == [i / 2 for i in range(10)]
    assert all(type(v) is float and c == 1 for v, c in floats)
    stamps = ds.distinct_values("t")
    assert sorted(stamps) == [(1000 + i, 1) for i in range(10)]
    assert all(type(v) is int for v, _ in stamps)
    assert sorted(ds.distinct_values("s")) == sorted((f"s{i}", 1) for i in range(10))
    assert ds.distinct_values("unused") == []
    for pair in ds.distinct_values("c"):
        assert type(pair) is tuple and type(pair[0]) is str and type(pair[1]) is int


@pytest.mark.parametrize(
    "field, text",
    [
        ("nope", "schema mismatch: distinct_values: field `nope` not declared"),
        ("e", "schema mismatch: distinct_values: field `e` is embedding (not Scalar)"),
    ],
)
def test_distinct_values_refusals(store, field, text):
    with pytest.raises(RuntimeError) as e:
        store.ds.distinct_values(field)
    assert str(e.value).split("\n\nhint: ")[0] == text


def test_distinct_values_refuses_a_replaced_bucket(file_store):
    buckets = file_store.objects("*/scalar.cat.field=c/bucket/*")
    assert buckets
    for path in buckets:
        with open(path, "wb") as f:
            f.write(b"\x01\x00")
    with pytest.raises(RuntimeError) as e:
        file_store.reopened().distinct_values("c")
    text = str(e.value)
    assert text.startswith("protocol: scalar bucket at ")
    assert "does not match its address" in text
    # Other fields keep their own buckets.
    assert file_store.reopened().distinct_values("b") == [(False, 5), (True, 5)]


# --- the anchor index ------------------------------------------------------------------


def test_anchor_index_round_trip(store):
    ds = store.ds
    root = ds.build_anchor_index("e")
    assert type(root) is bytes and len(root) == 33 and root[0] == 0x1E
    # The same records give the same root.
    assert ds.build_anchor_index("e") == root
    for anchor in range(10):
        assert ds.get_by_anchor("e", root, anchor) == [float(anchor), 1.0]
    assert ds.get_by_anchor(field="e", root=BytesSub(root), anchor=Index(7)) == [7.0, 1.0]
    for absent in (10, 11, 2**64 - 1):
        assert ds.get_by_anchor("e", root, absent) is None
    # Records appended later are not in an index built before them.
    ds.append_many([{"_anchor": 20, "e": [2.0, 0.0]}])
    assert ds.get_by_anchor("e", root, 20) is None
    assert ds.get_by_anchor("e", ds.build_anchor_index("e"), 20) == [2.0, 0.0]
    # The root is the index's only name: another handle on the same store uses it.
    if store.kind == "file":
        assert store.reopened().get_by_anchor("e", root, 4) == [4.0, 1.0]


# (root as a function of a good root, exception type, text)
ROOT_CASES = [
    (lambda r: r[:32], ValueError, "root hash: wrong multihash length: expected 33, got 32"),
    (lambda r: r + b"\x00", ValueError, "root hash: wrong multihash length: expected 33, got 34"),
    (lambda r: b"", ValueError, "root hash: wrong multihash length: expected 33, got 0"),
    (
        lambda r: b"\x1f" + r[1:],
        ValueError,
        "root hash: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)",
    ),
    (lambda r: base32(r), TypeError, "'str' object is not an instance of 'bytes'"),
    (lambda r: bytearray(r), TypeError, "'bytearray' object is not an instance of 'bytes'"),
]


@pytest.mark.parametrize("make, kind, text", ROOT_CASES)
def test_get_by_anchor_refuses_a_malformed_root(store, make, kind, text):
    root = store.ds.build_anchor_index("e")
    with pytest.raises(kind) as e:
        store.ds.get_by_anchor("e", make(root), 1)
    assert type(e.value) is kind and str(e.value) == text
    expected_notes = ["while processing 'root'"] if kind is TypeError else []
    assert getattr(e.value, "__notes__", []) == expected_notes


def test_get_by_anchor_arguments_and_core_errors(store):
    ds = store.ds
    root = ds.build_anchor_index("e")
    with pytest.raises(OverflowError) as e:
        ds.get_by_anchor("e", root, -1)
    assert e.value.__notes__ == ["while processing 'anchor'"]
    with pytest.raises(OverflowError):
        ds.get_by_anchor("e", root, 2**64)
    # A well-formed root that names no page.
    missing = b"\x1e" + bytes(32)
    with pytest.raises(RuntimeError) as e:
        ds.get_by_anchor("e", missing, 1)
    assert str(e.value).startswith("connector: ")
    assert base32(missing) in str(e.value)


@pytest.mark.parametrize(
    "field, text",
    [
        ("plain", RERANK_OFF),
        ("nope", "config: no field track `nope`"),
        ("n", "protocol: SpatialBucket field resolved to a scalar-only Track"),
    ],
)
def test_build_anchor_index_refusals(store, field, text):
    with pytest.raises(RuntimeError) as e:
        store.ds.build_anchor_index(field)
    assert str(e.value).split("\n\nhint: ")[0] == text


def leaf_sizes(store, root):
    page = store.page(root)
    count = int.from_bytes(page[:4], "big")
    assert len(page) == 4 + 41 * count
    out = []
    for j in range(count):
        entry = page[4 + 41 * j : 4 + 41 * (j + 1)]
        leaf = store.page(entry[8:])
        assert int.from_bytes(leaf[:4], "big") * 45 + 4 == len(leaf)
        # A root entry names its leaf's first anchor.
        assert entry[:8] == leaf[4:12]
        out.append(len(leaf))
    return len(page), out


@pytest.mark.parametrize(
    "records, root_size, leaves",
    [
        (0, 4, []),
        (4096, 45, [4 + 45 * 4096]),
        (4097, 86, [4 + 45 * 4096, 4 + 45]),
    ],
)
def test_anchor_index_pages(native, tmp_path, records, root_size, leaves):
    store = Store(native, "file", tmp_path)
    field = "never"
    if records:
        # Two appends whose anchors interleave: the leaves hold them sorted.
        evens = [{"_anchor": 2 * i, field: [float(2 * i), 1.0]} for i in range((records + 1) // 2)]
        odds = [{"_anchor": 2 * i + 1, field: [float(2 * i + 1), 1.0]} for i in range(records // 2)]
        store.ds.append_many(odds)
        store.ds.append_many(evens)
    root = store.ds.build_anchor_index(field)
    assert leaf_sizes(store, root) == (root_size, leaves)
    for anchor in {0, max(records - 1, 0), records // 2, 4095, 4096}:
        expected = [float(anchor), 1.0] if anchor < records else None
        assert store.ds.get_by_anchor(field, root, anchor) == expected


def test_anchor_index_after_a_refused_repeat(native, tmp_path):
    store = Store(native, "file", tmp_path)
    # Anchor 3 holds a sample, so a second one there is refused and not indexed.
    with pytest.raises(RuntimeError):
        store.ds.append_many([{"_anchor": 3, "e": [30.0, 3.0]}])
    root = store.ds.build_anchor_index("e")
    assert leaf_sizes(store, root) == (45, [4 + 45 * 10])
    assert store.ds.get_by_anchor("e", root, 3) == [3.0, 1.0]


def test_build_anchor_index_refuses_a_substituted_bucket(file_store):
    # SpatialBucket objects sit under their base-2 spatial key.
    buckets = file_store.objects("*/embedding.f32.dim=2.bucketed*/[01]*/*")
    assert buckets
    for path in buckets:
        with open(path, "wb") as f:
            f.write(b"a bucket replaced after publish")
    with pytest.raises(RuntimeError) as e:
        file_store.reopened().build_anchor_index("e")
    text = str(e.value)
    assert text.startswith("protocol: bucket at ")
    assert text.endswith(", not the address the Track names")
