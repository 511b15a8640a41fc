"""Graph fields from Python: build_graph_index over (anchor, embedding) samples as a layer of a
parent field, then iter_vector answered by the graph, over memory:// and file:// stores.
Argument errors come before the core runs; core refusals arrive as RuntimeError and publish
nothing."""

import math
import struct

import numpy as np
import pytest
from helpers import cbor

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
        (dict(seed=b"abc"), ValueError, "seed must be exactly 32 bytes, got 3"),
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
    # Nothing was declared.
    with pytest.raises((ValueError, RuntimeError), match="field `g` not declared in schema"):
        ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 1)


def pq_compressor():
    """A product quantizer of two subspaces with four centroids each: two code bytes."""
    codebooks = [0.7, 0.0, 0.0, 0.7, -0.7, 0.0, 0.0, -0.7, 0.5, 0.5, -0.5, 0.5, -0.5, -0.5, 0.5, -0.5]
    params = {"version": 1, "m": 2, "k": 4, "codebooks": struct.pack("<16f", *codebooks),
              "training_seed": b"\x00" * 32}
    return cbor({"dim": DIM, "metric": "cosine", "params": params, "algorithm": "kelvora.pq-cosine",
                 "code_bytes": 2, "supports_decode": True})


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
