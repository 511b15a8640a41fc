"""Graph fields from Python: build_graph_index over (anchor, embedding) samples as a layer of a
parent field, then iter_vector answered by the graph, over memory:// and file:// stores.
Argument errors come before the core runs; core refusals arrive as RuntimeError and publish
nothing."""

import collections.abc as collections_abc
import math
import struct
import threading

import numpy as np
import pytest
from helpers import attempt, base32, cbor, cbor_decode, embedding_spec, multihash, pq_compressor, store_files

DIM = 4
ANCHORS = [100 + i for i in range(12)]


def direction(i):
    """Unit-length up to scale: sample i turns 0.1 rad further away from the x axis."""
    return [3.0 * math.cos(0.1 * i), 3.0 * math.sin(0.1 * i), 0.0, 0.0]


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_embedding("e", DIM)
    return native.Dataset.create("main", s, backend)


def test_graph_field_answers_iter_vector(ds):
    samples = [(a, np.array(direction(i), dtype=np.float32)) for i, a in enumerate(ANCHORS)]
    assert ds.build_graph_index("g", "e", DIM, samples, r=4, l_build=16) is None
    batches = ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 10, batch_size=4, fields=["e"])
    assert [len(b["_time_anchors"]) for b in batches] == [4, 4, 2]
    assert [a for b in batches for a in b["_time_anchors"]] == ANCHORS[:10]
    # The vector column alone, whatever `fields` names; vectors come back at unit length.
    assert all(set(b) == {"g", "_time_anchors"} for b in batches)
    assert batches[0]["g"][0] == pytest.approx([1.0, 0.0, 0.0, 0.0])
    assert batches[0]["g"][1] == pytest.approx([math.cos(0.1), math.sin(0.1), 0.0, 0.0])


@pytest.mark.parametrize(
    "edit, exc, text",
    [
        (dict(seed=b"abc"), ValueError, "seed must be exactly 32 bytes"),
        (dict(samples=[(1, [1.0, 0, 0, 0]), (2, [0.0, 0, 0, 0])]), RuntimeError,
         "schema mismatch: sample[1] vector is zero or not finite"),
        (dict(samples=[(1, [1.0, 0, 0, 0]), (1, [0.0, 1, 0, 0])]), RuntimeError,
         "schema mismatch: sample[1] repeats anchor 1"),
        (dict(samples=[(2**64 - 1, [1.0, 0, 0, 0])]), RuntimeError,
         "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"),
    ],
)
def test_build_refusals(ds, edit, exc, text):
    kw = dict(samples=[(1, [1.0, 0.0, 0.0, 0.0])])
    kw.update(edit)
    samples = kw.pop("samples")
    with pytest.raises(exc) as raised:
        ds.build_graph_index("g", "e", DIM, samples, **kw)
    assert str(raised.value).startswith(text)
    if exc is ValueError:
        assert str(raised.value) == text
    # Nothing was declared.
    with pytest.raises((ValueError, RuntimeError), match="field `g` not declared in schema"):
        ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 1)


def raw_compressor(dim):
    return cbor({"dim": dim, "metric": "cosine", "params": {"version": 1}, "algorithm": "kelvora.raw-f32",
                 "code_bytes": 4 * dim, "supports_decode": True})


def built(ds):
    samples = [(a, direction(i)) for i, a in enumerate(ANCHORS)]
    ds.build_graph_index("g", "e", DIM, samples, r=4, l_build=16)
    return ds


def test_compressed_graph_answers_with_exact_scores(ds):
    built(ds)
    assert ds.compress_graph_index("g", pq_compressor()) is None
    assert ds.audit_graph_index("g") == len(ANCHORS)
    batches = ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 3, batch_size=4, fields=["e"])
    # Exact reranking: the raw vectors, in the raw order.
    assert [a for b in batches for a in b["_time_anchors"]] == ANCHORS[:3]
    assert batches[0]["g"][1] == pytest.approx([math.cos(0.1), math.sin(0.1), 0.0, 0.0])
    with pytest.raises(RuntimeError, match="compression requires a raw batch Vamana source"):
        ds.compress_graph_index("g", pq_compressor(), rerank=False)


@pytest.mark.parametrize(
    "field, compressor, exc, text",
    [
        ("g", b"\xa0", ValueError, "compressor: "),
        ("g", "not bytes", TypeError, ""),
        ("nope", pq_compressor(), RuntimeError, "config: unknown graph field `nope`"),
        ("g", raw_compressor(8), RuntimeError, "config: graph compressor dimension/metric/layout mismatch"),
    ],
    ids=["undecodable", "not bytes", "unbound field", "other dim"],
)
def test_compression_refusals(ds, field, compressor, exc, text):
    built(ds)
    with pytest.raises(exc) as raised:
        ds.compress_graph_index(field, compressor)
    assert str(raised.value).startswith(text)
    assert ds.audit_graph_index("g") == len(ANCHORS)


def test_fresh_updates_report_pages(ds):
    built(ds)
    assert ds.append_graph_nodes("g", [(500, [0.0, 0.0, 3.0, 4.0])]) == (13, 1, 0)
    assert ds.append_graph_nodes("g", []) == (13, 0, 1)
    assert ds.consolidate_graph("g")[0] == 13
    assert ds.audit_graph_index("g") == 13
    batches = ds.iter_vector("g", [0.0, 0.0, 0.6, 0.8], 1, batch_size=4, fields=["e"])
    assert batches[0]["_time_anchors"] == [500]
    assert batches[0]["g"][0] == pytest.approx([0.0, 0.0, 0.6, 0.8])
    with pytest.raises(RuntimeError, match="Fresh append: duplicate anchor, dimension, nonfinite or zero vector"):
        ds.append_graph_nodes("g", [(501, [0.0, 0.0, 0.0, 0.0])])
    with pytest.raises(RuntimeError, match="unknown graph field nope"):
        ds.consolidate_graph("nope")


# --- build_graph_index: argument conversions, in the order they are made -------------------

V = [1.0, 0.0, 0.0, 0.0]


class Row:
    """An embedding with tolist() (as a NumPy row has), giving `values`."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


BUILD_CONVERSIONS = [
    # Accepted sample forms: lists, tuples and NumPy rows of numbers, rows with tolist().
    ("list vectors", {"samples": [(1, V), (2, [0, 1, 0, 0])]}, None),
    ("tuple vector", {"samples": [(1, (1.0, 0.0, 0.0, 0.0))]}, None),
    ("numpy rows", {"samples": [(1, np.array(V, dtype=np.float32)), (2, np.array([0, 1, 0, 0]))]}, None),
    ("tolist row", {"samples": [(np.uint64(1), Row(V))]}, None),
    ("tuple subclass", {"samples": [type("Pair", (tuple,), {})((1, V))]}, None),
    ("list subclass", {"samples": type("Rows", (list,), {})([(1, V)])}, None),
    ("zero seed", {"seed": bytes(32)}, None),
    ("passes 0", {"passes": 0}, None),
    # Arguments: the frame's errors, with a note naming the parameter.
    ("name", {"name": 1}, (TypeError, "'int' object is not an instance of 'str'", ["while processing 'name'"])),
    ("dim float", {"dim": 4.0}, (TypeError, None, ["while processing 'dim'"])),
    ("dim 2**32", {"dim": 2**32},
     (OverflowError, "out of range integral type conversion attempted", ["while processing 'dim'"])),
    ("r -1", {"r": -1}, (OverflowError, "out of range integral type conversion attempted", ["while processing 'r'"])),
    ("l_build 2**32", {"l_build": 2**32},
     (OverflowError, "out of range integral type conversion attempted", ["while processing 'l_build'"])),
    ("alpha str", {"alpha": "1.2"}, (TypeError, None, ["while processing 'alpha'"])),
    ("samples tuple", {"samples": ((1, V),)},
     (TypeError, "'tuple' object is not an instance of 'list'", ["while processing 'samples'"])),
    ("seed str", {"seed": "0" * 32},
     (TypeError, "'str' object is not an instance of 'bytes'", ["while processing 'seed'"])),
    ("seed bytearray", {"seed": bytearray(32)},
     (TypeError, "'bytearray' object is not an instance of 'bytes'", ["while processing 'seed'"])),
    ("embed_spec str", {"embed_spec": "x"},
     (TypeError, "'str' object is not an instance of 'bytes'", ["while processing 'embed_spec'"])),
    # Samples: converted after every argument, their errors raised unchanged.
    ("sample list", {"samples": [[1, V]], "seed": b"short"},
     (ValueError, "each sample must be (anchor, embedding) tuple", [])),
    ("sample 3-tuple", {"samples": [(1, V), (2, V, 3)]}, (ValueError, "each sample tuple must have len 2", [])),
    ("str embedding", {"samples": [(1, "abcd")]}, (TypeError, "Can't extract `str` to `Vec`", [])),
    ("negative anchor", {"samples": [(-1, V)]}, (OverflowError, "can't convert negative int to unsigned", [])),
    ("text item", {"samples": [(1, [1.0, "x", 0.0, 0.0])]}, (TypeError, None, [])),
    # The seed's length and `embed_spec` are checked once the samples converted.
    ("seed 16", {"seed": bytes(16)}, (ValueError, "seed must be exactly 32 bytes", [])),
    ("seed 33", {"seed": bytes(33)}, (ValueError, "seed must be exactly 32 bytes", [])),
    ("seed before spec", {"seed": bytes(31), "embed_spec": b"\xff"},
     (ValueError, "seed must be exactly 32 bytes", [])),
    ("spec undecodable", {"embed_spec": b"\xff"}, (ValueError, "embed_spec: ", [])),
    ("spec not a map", {"embed_spec": cbor([1])}, (ValueError, "embed_spec: ", [])),
]


@pytest.mark.parametrize("overrides, want", [c[1:] for c in BUILD_CONVERSIONS], ids=[c[0] for c in BUILD_CONVERSIONS])
def test_build_conversions(ds, overrides, want):
    kw = dict(name="g", parent_field="e", dim=DIM, samples=[(1, V)], r=4, l_build=8)
    kw.update(overrides)
    before = ds.current_manifest()
    got = attempt(lambda: ds.build_graph_index(**kw))
    if want is None:
        assert got is None
        assert ds.audit_graph_index("g") == len(kw["samples"])
        return
    exc, text, note = want
    assert got[0] is exc and got[2] == note, got
    if text is not None:
        assert got[1].startswith(text) if text.endswith(": ") else got[1] == text, got
    assert ds.current_manifest() == before


def test_omitted_and_zero_seeds_build_the_same_graph(native, file_backend):
    """The seed decides the graph: an omitted seed is 32 zero bytes, another seed is another
    GraphIndex."""
    s = native.Schema()
    s.add_embedding("e", DIM)
    d = native.Dataset.create("main", s, file_backend)
    samples = [(a, direction(i)) for i, a in enumerate(ANCHORS)]
    for name, seed in [("g0", {}), ("g1", {"seed": bytes(32)}), ("g2", {"seed": b"\x01" * 32})]:
        d.build_graph_index(name, "e", DIM, samples, r=2, l_build=4, **seed)
    indexes = [cbor_decode(v) for k, v in store_files(file_backend).items() if k.startswith("graph-index/")]
    assert sorted(i["params"]["build_seed"] for i in indexes) == [bytes(32), b"\x01" * 32]


def test_calls_inside_a_running_call_are_refused(ds):
    """Samples convert while the method holds the exclusive borrow: another call on the
    object fails at once with the frame's borrow error."""
    built(ds)
    seen = []

    class Nested:
        def tolist(self):
            seen.append(attempt(lambda: ds.build_graph_index("h", "e", DIM, [(1, V)])))
            seen.append(attempt(lambda: ds.audit_graph_index("g")))
            return V

        def __len__(self):
            return len(self.tolist())

        def __getitem__(self, i):
            return self.tolist()[i]

    collections_abc.Sequence.register(Nested)
    for call in (lambda: ds.build_graph_index("h", "e", DIM, [(1, Nested())]),
                 lambda: ds.append_graph_nodes("g", [(900, Nested())])):
        seen.clear()
        call()
        assert seen[:2] == [(RuntimeError, "Already borrowed", []), (RuntimeError, "Already mutably borrowed", [])]
    # Two audits at once share the borrow.
    audits = []

    class Audited(str):
        pass

    threads = [threading.Thread(target=lambda: audits.append(ds.audit_graph_index(Audited("g")))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert audits == [len(ANCHORS) + 1] * 4


def test_spec_build_pages_name_the_stored_graph_index(native, file_backend):
    """An `embed_spec` raises the GraphIndex to version 2 with its id; every stored page names
    that GraphIndex, not the one cut before `embed_spec` was given."""
    spec, spec_id = embedding_spec(DIM)
    s = native.Schema()
    s.add_embedding("e", DIM)
    d = native.Dataset.create("main", s, file_backend)
    samples = [(a, [math.cos(0.01 * a), math.sin(0.01 * a), 1.0, 0.5]) for a in range(600)]
    d.build_graph_index("g", "e", DIM, samples, r=4, l_build=8, embed_spec=spec)
    files = store_files(file_backend)
    indexes = {k: v for k, v in files.items() if k.startswith("graph-index/")}
    assert len(indexes) == 1
    [(key, raw)] = indexes.items()
    assert key == "graph-index/" + base32(multihash(raw))
    index = cbor_decode(raw)
    assert index["embedding_spec_id"] == spec_id
    assert index["params"]["version"] == 2
    pages = [v for v in files.values() if v[:4] == b"GPGU"]
    assert sorted(struct.unpack_from("<I", p, 8)[0] for p in pages) == [0, 1, 2]
    assert all(p[32:65] == multihash(raw) for p in pages)
    assert d.audit_graph_index("g") == 600
    with pytest.raises(RuntimeError, match="declares dim 3 but embed_spec declares dim 4"):
        d.build_graph_index("g3", "e", 3, [(1, [1.0, 0.0, 0.0])], embed_spec=spec)


@pytest.mark.parametrize("bad, text", [
    (float("nan"), "schema mismatch: sample[1] vector is zero or not finite"),
    (float("inf"), "schema mismatch: sample[1] vector is zero or not finite"),
])
def test_non_finite_samples_are_refused(ds, bad, text):
    with pytest.raises(RuntimeError) as raised:
        ds.build_graph_index("g", "e", DIM, [(1, V), (2, [1.0, bad, 0.0, 0.0])])
    assert str(raised.value) == text
    built(ds)
    before = ds.current_manifest()
    for samples in ([(900, [1.0, bad, 0.0, 0.0])], [(901, V), (901, V)], [(ANCHORS[0], V)]):
        with pytest.raises(RuntimeError, match="Fresh append: duplicate anchor, dimension, nonfinite or zero vector"):
            ds.append_graph_nodes("g", samples)
    assert ds.current_manifest() == before


# --- audit, append and consolidate ---------------------------------------------------------


@pytest.mark.parametrize("field, text", [
    ("nope", "config: unknown graph field"),
    # A bound embedding field: its index address is looked for as a GraphIndex.
    ("e", "connector: GET GraphIndex graph-index/"),
])
def test_audit_of_a_field_without_a_graph(ds, field, text):
    built(ds)
    before = ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        ds.audit_graph_index(field)
    assert str(raised.value) == text if field == "nope" else str(raised.value).startswith(text)
    assert ds.current_manifest() == before


APPEND_CONVERSIONS = [
    ("str", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("not a sequence", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("None", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("list item", [[900, V]], TypeError, "'list' object is not an instance of 'tuple'"),
    ("3-tuple", [(900, V, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("negative anchor", [(-1, V)], OverflowError, "can't convert negative int to unsigned"),
    ("str embedding", [(900, "abcd")], TypeError, "Can't extract `str` to `Vec`"),
    # No tolist(): only the sequence protocol.
    ("tolist only", [(900, Row(V))], TypeError, "'Row' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("samples, exc, text", [c[1:] for c in APPEND_CONVERSIONS],
                         ids=[c[0] for c in APPEND_CONVERSIONS])
def test_append_conversions(ds, samples, exc, text):
    built(ds)
    before = ds.current_manifest()
    got = attempt(lambda: ds.append_graph_nodes("g", samples))
    assert got == (exc, text, ["while processing 'samples'"])
    assert ds.current_manifest() == before


def test_append_takes_any_sequence(ds):
    built(ds)
    rows = np.array([[0.0, 0.0, 3.0, 4.0], [0.0, 3.0, 0.0, 4.0]], dtype=np.float32)
    assert ds.append_graph_nodes("g", ((900, rows[0]), (901, tuple(rows[1])))) == (14, 1, 0)
    assert ds.append_graph_nodes("g", range(0)) == (14, 0, 1)
    hits = ds.iter_vector("g", [0.0, 0.6, 0.0, 0.8], 1)[0]
    assert hits["_time_anchors"] == [901]


def test_reports_count_every_page(ds):
    """Node count, then changed and reused pages adding up to the page count (256 nodes a page)."""
    samples = [(a, [math.cos(0.01 * a), math.sin(0.01 * a), 0.5, 0.0]) for a in range(1, 521)]
    ds.build_graph_index("g", "e", DIM, samples, r=4, l_build=8)
    pages = lambda n: -(-n // 256)  # noqa: E731
    n = 520
    for step in ([(1000 + i, [0.0, 0.0, 1.0, 0.01 * i]) for i in range(5)], [(2000, [0.0, 1.0, 0.0, 0.0])], []):
        report = ds.append_graph_nodes("g", step)
        n += len(step)
        assert type(report) is tuple and all(type(x) is int for x in report)
        assert report[0] == n and report[1] + report[2] == pages(n)
        assert report[1] >= (1 if step else 0)
    report = ds.consolidate_graph("g")
    assert report[0] == n and report[1] + report[2] == pages(n)
    assert ds.audit_graph_index("g") == n


def test_tombstoned_hits_are_replaced(native, backend):
    """A deleted entity's anchor leaves the graph's answers, which still hold top_k hits."""
    s = native.Schema()
    s.add_embedding("e", DIM)
    d = native.Dataset.create("main", s, backend)
    d.enable_entity_keys("string")
    made = [d.create_entity(f"k{i}", {"e": direction(i)}) for i in range(12)]
    d.build_graph_index("g", "e", DIM, [(m["anchor"], direction(i)) for i, m in enumerate(made)], r=4, l_build=16)
    anchors = [m["anchor"] for m in made]
    hits = lambda: [a for b in d.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 3) for a in b["_time_anchors"]]  # noqa: E731
    assert hits() == anchors[:3]
    d.delete_entity("k0", made[0]["revision"])
    assert hits() == anchors[1:4]
    d.delete_entity("k2", made[2]["revision"])
    assert hits() == [anchors[1], anchors[3], anchors[4]]


# --- compress_graph_index: arguments before the compressor, the compressor before storage ---

COMPRESS_CONVERSIONS = [
    ("field int", {"field": 1, "compressor": bytearray(b"x")},
     (TypeError, "'int' object is not an instance of 'str'", ["while processing 'field'"])),
    ("bytearray", {"compressor": bytearray(pq_compressor())},
     (TypeError, "'bytearray' object is not an instance of 'bytes'", ["while processing 'compressor'"])),
    ("base32 text", {"compressor": base32(multihash(pq_compressor()))},
     (TypeError, "'str' object is not an instance of 'bytes'", ["while processing 'compressor'"])),
    ("rerank None", {"rerank": None}, (TypeError, "'None' is not an instance of 'bool'", ["while processing 'rerank'"])),
    ("rerank int", {"rerank": 1, "compressor": b"\xa0"},
     (TypeError, "'int' object is not an instance of 'bool'", ["while processing 'rerank'"])),
    # Decoded before the field is looked at: an unbound field does not matter.
    ("undecodable, unbound", {"field": "nope", "compressor": b"\xa0"}, (ValueError, "compressor: ", [])),
    ("indefinite map", {"field": "nope", "compressor": b"\xbf\xff"}, (ValueError, "compressor: ", [])),
    ("not a map", {"field": "nope", "compressor": cbor([1])}, (ValueError, "compressor: ", [])),
]


@pytest.mark.parametrize("overrides, want", [c[1:] for c in COMPRESS_CONVERSIONS],
                         ids=[c[0] for c in COMPRESS_CONVERSIONS])
def test_compress_conversions(ds, overrides, want):
    built(ds)
    kw = dict(field="g", compressor=pq_compressor())
    kw.update(overrides)
    before = ds.current_manifest()
    got = attempt(lambda: ds.compress_graph_index(**kw))
    exc, text, note = want
    assert got[0] is exc and got[2] == note, got
    assert got[1].startswith(text) and (text.endswith(": ") or got[1] == text), got
    assert ds.current_manifest() == before


def test_rerank_is_declared_by_the_compressed_graph(native, tmp_path):
    """An omitted rerank is True (one GraphIndex, params version 4); False declares no exact
    reranking (version 3)."""
    stored = []
    for i, rerank in enumerate([{}, {"rerank": True}, {"rerank": False}]):
        backend = f"file://{tmp_path}/s{i}"
        s = native.Schema()
        s.add_embedding("e", DIM)
        d = built(native.Dataset.create("main", s, backend))
        raw_index = {k for k in store_files(backend) if k.startswith("graph-index/")}
        assert d.compress_graph_index("g", pq_compressor(), **rerank) is None
        [new] = [v for k, v in store_files(backend).items() if k.startswith("graph-index/") and k not in raw_index]
        stored.append(new)
        assert d.audit_graph_index("g") == len(ANCHORS)
    assert stored[0] == stored[1] != stored[2]
    assert [cbor_decode(v)["params"]["version"] for v in stored] == [4, 4, 3]
