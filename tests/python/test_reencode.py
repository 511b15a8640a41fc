"""Re-encoding from Python over a file:// store: the transform is a Python callable called
with the interpreter lock, its results read as lists or NumPy arrays, its failures reported
as the exception's type and text; the checkpoint and coverage readers; the argument shapes of
the concept and multi-vector queries."""

import os
import struct

import numpy as np
import pytest

from helpers import base32, cbor, multihash

DIM = 3


def lsh_index():
    axes = [1.0 if i == j else 0.0 for i in range(DIM) for j in range(DIM)]
    params = {"seed": b"\x07" * 32, "version": 1, "explicit_hyperplanes": struct.pack(f"<{DIM * DIM}f", *axes)}
    return cbor({"dim": DIM, "bits": DIM, "metric": "cosine", "params": params, "algorithm": "kelvora.lsh-cosine"})


def raw_compressor():
    return cbor({"dim": DIM, "metric": "cosine", "params": {"version": 1}, "algorithm": "kelvora.raw-f32",
                 "code_bytes": 4 * DIM, "supports_decode": True})


@pytest.fixture
def ds(native, tmp_path):
    """Dataset "main" with image field `img`, source layer `src` (anchors 0..24) and an
    empty target layer `dst` of the next version."""
    root = tmp_path / "store"
    s = native.Schema()
    s.add_image("img", required=False)
    ds = native.Dataset.create("main", s, f"file://{root}")
    published = {}
    for prefix, data in (("spatial-index", lsh_index()), ("vector-compressor", raw_compressor())):
        os.makedirs(root / prefix, exist_ok=True)
        (root / prefix / base32(multihash(data))).write_bytes(data)
        published[prefix] = multihash(data)
    args = dict(parent_field="img", dim=DIM, algorithm="kelvora.lsh-cosine",
                spatial_index=published["spatial-index"], compressor=published["vector-compressor"], rerank=True)
    ds.add_embedding_layer("src", samples=[(a, [1.0, float(a), -1.0]) for a in range(25)], **args)
    ds.add_embedding_layer("dst", samples=[], version=2, **args)
    return ds


def test_reencode_resume_and_coverage(ds):
    created = ds.current_manifest()
    seen = []

    def transform(items):
        seen.append([a for a, _ in items])
        assert all(isinstance(a, int) and isinstance(v, list) and isinstance(v[0], float) for a, v in items)
        return [(a, np.array(v[::-1], dtype=np.float32)) for a, v in items]

    out = ds.reencode("src", "dst", transform, "pca-v2", batch_size=10, anchor_range=(0, 15))
    assert out == {"items_done": 15, "items_total": 15, "last_anchor": 14, "batches_published": 2,
                   "final_manifest": ds.current_manifest()}
    assert seen == [list(range(10)), list(range(10, 15))]
    state = ds.read_reencode_state(out["final_manifest"])
    assert {k: state[k] for k in ("items_done", "items_total", "last_anchor")} == {
        "items_done": 15, "items_total": 15, "last_anchor": 14}
    assert state["transform_ref"] == base32(multihash(b"pca-v2"))
    assert state["source_modality"] != state["target_modality"]
    assert ds.read_reencode_state(created) is None

    seen.clear()
    again = ds.reencode("src", "dst", transform, "pca-v2", batch_size=10, resume_from=out["final_manifest"])
    assert seen == [list(range(15, 25))]
    assert (again["items_done"], again["items_total"], again["batches_published"]) == (25, 15, 1)

    with pytest.raises(RuntimeError, match="transform_ref changed since checkpoint"):
        ds.reencode("src", "dst", transform, multihash(b"other"), resume_from=again["final_manifest"])
    late = ds.reencode("src", "dst", transform, "pca-v2", budgets={"deadline_at": 1})
    assert (late["batches_published"], late["final_manifest"]) == (0, ds.current_manifest())

    assert ds.set_coverage_complete("dst") is None
    with pytest.raises(RuntimeError, match="field `src` has no compatible_with relationship to complete"):
        ds.set_coverage_complete("src")


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def _raise(exc):
    raise exc


@pytest.mark.parametrize("transform, text", [
    (lambda items: tuple(items), "reencode transform: transform must return a list of (anchor, vector)"),
    (lambda items: [[a, v] for a, v in items],
     "reencode transform: transform output items must be (anchor, vector) tuples"),
    (lambda items: _raise(KeyError("k")), "reencode transform: KeyError: 'k'"),
    (lambda items: _raise(Unprintable()), "reencode transform: Unprintable: <exception str() failed>"),
    (lambda items: [(a, "abc") for a, _ in items], "reencode transform: TypeError: "),
])
def test_transform_failures_publish_nothing(ds, transform, text):
    before = ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        ds.reencode("src", "dst", transform, "t", batch_size=5)
    assert text in str(raised.value)
    assert ds.current_manifest() == before


def test_query_argument_shapes(ds):
    with pytest.raises(ValueError, match=r"each version query must be \(field, vector\) or \(field, vector, spec_id\)"):
        ds.query_logical_concept([("src",)])
    with pytest.raises(RuntimeError, match="query_logical_concept needs at least one version query"):
        ds.query_logical_concept([], top_k=0)
    with pytest.raises(RuntimeError, match="query needs ≥1 token vector"):
        ds.query_multi_vector("src", [], top_k=0)
    with pytest.raises(RuntimeError, match="multi-vector dimension must be at least 1"):
        ds.add_multi_vector_index("m", "img", 0, 0, [], multihash(b"i"), multihash(b"c"))
    with pytest.raises(RuntimeError, match="embed_spec: "):
        ds.add_multi_vector_index("m", "img", 3, 2, [(1, np.ones((1, 3)))], multihash(b"i"), multihash(b"c"),
                                  embed_spec=b"\xff")
