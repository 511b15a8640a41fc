"""Re-encoding from Python: the transform is a Python callable called with the interpreter
lock, its results read as lists or NumPy arrays, its failures reported as the exception's type
and text; the checkpoint and coverage readers; the logical concept query and the argument
shapes of the multi-vector methods. A re-encoding target needs a SpatialIndex and a
VectorCompressor from outside, which only a file:// store can be given, so passes run on
file://; refusals, checkpoint reads and concept queries run on memory:// and file://."""

import os
import struct
import threading
import time

import numpy as np
import pytest

from helpers import base32, cbor, multihash, notes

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


# --- stores for the checkpoint, pass and concept tests ------------------------------------

SOURCE_MODALITY = "embedding.f32.dim=3.bucketed"
TARGET_MODALITY = SOURCE_MODALITY + ".version=2"
BAD_TAG = "unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"
SHORT = "wrong multihash length: expected 33, got 32"


def source_vector(anchor):
    return [1.0, float(anchor), -1.0]


def reverse(items):
    """A transform: each vector backwards, as a NumPy array."""
    return [(a, np.array(v[::-1], dtype=np.float32)) for a, v in items]


class Migration:
    """Dataset "main" with an image field `img` and a Schema embedding field `e` of DIM
    holding `count` samples at anchors 0..count-1; on file:// also an empty embedding layer
    `dst`, the next version of `e`, over an LSH SpatialIndex and a raw VectorCompressor
    written into the store."""

    def __init__(self, native, kind, root, count=25):
        self.backend = f"file://{root}" if kind == "file" else "memory://"
        s = native.Schema()
        s.add_image("img", required=False)
        s.add_embedding("e", DIM, lsh_bits=DIM, required=False)
        self.ds = native.Dataset.create("main", s, self.backend)
        self.ds.append_many([{"_anchor": a, "e": source_vector(a)} for a in range(count)])
        if kind == "file":
            published = {}
            for prefix, data in (("spatial-index", lsh_index()), ("vector-compressor", raw_compressor())):
                os.makedirs(root / prefix, exist_ok=True)
                (root / prefix / base32(multihash(data))).write_bytes(data)
                published[prefix] = multihash(data)
            self.ds.add_embedding_layer("dst", samples=[], version=2, parent_field="img", dim=DIM,
                                        algorithm="kelvora.lsh-cosine", spatial_index=published["spatial-index"],
                                        compressor=published["vector-compressor"], rerank=True)

    def target(self):
        """The target layer's vectors by anchor."""
        out = {}
        for batch in self.ds.iter_all_batches(fields=["dst"]):
            for anchor, vector in zip(batch["_time_anchors"], batch["dst"]):
                if vector is not None:
                    out[anchor] = vector
        return out

    def published_since(self, manifest):
        """The Manifests published after `manifest`, oldest first."""
        out = []
        for entry in self.ds.history():
            if entry["manifest"] == manifest:
                return out[::-1]
            out.append(entry["manifest"])
        raise AssertionError(f"{manifest} is not on the history")


@pytest.fixture(params=["memory", "file"])
def mig(request, native, tmp_path):
    return Migration(native, request.param, tmp_path / "store")


@pytest.fixture
def file_mig(native, tmp_path):
    return Migration(native, "file", tmp_path / "store")


# --- read_reencode_state ---------------------------------------------------------------------


@pytest.mark.parametrize("value, kind, text", [
    ("A" * 53, ValueError, "manifest_hash: base32 multihash must be lowercase per spec/0002 §8.1"),
    ("a" * 52, ValueError, "manifest_hash: wrong base32 length: expected 53 chars, got 52"),
    ("1" * 53, ValueError, "manifest_hash: base32 decode failed: malformed input"),
    (base32(b"\x1f" + bytes(32)), ValueError, "manifest_hash: " + BAD_TAG),
    (b"a" * 53, TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_read_reencode_state_refuses_other_text(mig, value, kind, text):
    with pytest.raises(kind) as raised:
        mig.ds.read_reencode_state(value)
    assert str(raised.value) == text


def test_read_reencode_state_without_checkpoint(mig):
    assert mig.ds.read_reencode_state(mig.ds.current_manifest()) is None
    # A well-formed address of no Manifest is a read failure, not a text refusal.
    with pytest.raises(RuntimeError):
        mig.ds.read_reencode_state(base32(multihash(b"no such manifest")))


def test_read_reencode_state_keys_in_order(file_mig):
    out = file_mig.ds.reencode("e", "dst", reverse, multihash(b"model-2"), batch_size=10)
    state = file_mig.ds.read_reencode_state(out["final_manifest"])
    assert list(state) == ["source_modality", "target_modality", "transform_ref", "items_done", "items_total",
                           "last_anchor", "checkpoint_at"]
    assert {k: v for k, v in state.items() if k != "checkpoint_at"} == {
        "source_modality": SOURCE_MODALITY, "target_modality": TARGET_MODALITY,
        "transform_ref": base32(multihash(b"model-2")), "items_done": 25, "items_total": 25, "last_anchor": 24}
    assert isinstance(state["checkpoint_at"], int) and state["checkpoint_at"] > 0


# --- reencode: argument refusals -------------------------------------------------------------
# Each row also carries a fault in a later argument: the row's own refusal comes first.
# (arguments over the valid call, exception, text, argument named in the notes or None)
GOOD_REF = multihash(b"model-2")
ARGUMENT_REFUSALS = [
    (dict(source_field=1, transform=5), TypeError, "'int' object is not an instance of 'str'", "source_field"),
    (dict(target_field=None, transform=5), TypeError, "'None' is not an instance of 'str'", "target_field"),
    (dict(batch_size=None, transform=5), TypeError, "'None' is not an instance of 'int'", "batch_size"),
    (dict(batch_size=-1, transform=5), OverflowError, None, "batch_size"),
    (dict(anchor_range=(1, 2, 3), transform=5), ValueError, "expected tuple of length 2, but got tuple of length 3",
     "anchor_range"),
    (dict(anchor_range=[1, 2], transform=5), TypeError, None, "anchor_range"),
    (dict(anchor_range=(1, -2), transform=5), OverflowError, None, "anchor_range"),
    (dict(resume_from=b"x", transform=5), TypeError, "'bytes' object is not an instance of 'str'", "resume_from"),
    (dict(budgets=[("deadline_at", 1)], transform=5), TypeError, "'list' object is not an instance of 'dict'",
     "budgets"),
    (dict(target_spec_id="x", transform=5), TypeError, "'str' object is not an instance of 'bytes'",
     "target_spec_id"),
    (dict(transform=5, budgets={"deadline_at": -1}), ValueError, "transform must be callable", None),
    (dict(budgets={"deadline_at": -1}, transform_ref=5), OverflowError, None, None),
    (dict(budgets={"max_items_per_hour": "x"}, transform_ref=5), TypeError, None, None),
    (dict(transform_ref=5, resume_from="x"), ValueError, "transform_ref must be a str or multihash bytes", None),
    (dict(transform_ref=bytearray(GOOD_REF)), ValueError, "transform_ref must be a str or multihash bytes", None),
    (dict(transform_ref=GOOD_REF[:32], resume_from="x"), ValueError, "transform_ref multihash: " + SHORT, None),
    (dict(transform_ref=b"\x1f" + GOOD_REF[1:]), ValueError, "transform_ref multihash: " + BAD_TAG, None),
    (dict(resume_from="A" * 53, target_spec_id=b"x"), ValueError,
     "resume_from: base32 multihash must be lowercase per spec/0002 §8.1", None),
    (dict(resume_from="a" * 52), ValueError, "resume_from: wrong base32 length: expected 53 chars, got 52", None),
    (dict(target_spec_id=GOOD_REF[:32]), ValueError, "target_spec_id: " + SHORT, None),
    (dict(target_spec_id=b"\x1f" + GOOD_REF[1:]), ValueError, "target_spec_id: " + BAD_TAG, None),
]


@pytest.mark.parametrize("changes, kind, text, argument", ARGUMENT_REFUSALS)
def test_reencode_argument_refusals_in_order(mig, changes, kind, text, argument):
    called = []
    args = dict(source_field="e", target_field="dst", transform=called.append, transform_ref="model-2")
    args.update(changes)
    before = mig.ds.current_manifest()
    with pytest.raises(kind) as raised:
        mig.ds.reencode(**args)
    if text is not None:
        assert str(raised.value) == text
    if argument is not None:
        assert any(argument in note for note in notes(raised.value))
    assert called == [] and mig.ds.current_manifest() == before


# Refusals of the pass, before any batch: (arguments over the valid call, text).
PASS_REFUSALS = [
    (dict(budgets={"max_items_per_hour": 0}), "config: reencode rate must be positive"),
    (dict(batch_size=0), "config: reencode batch_size must be ≥ 1"),
    (dict(target_field="e"), "config: reencode source and target resolve to the same modality; "
                             "the target must be a distinct (versioned) layer"),
    (dict(source_field="nope"), "schema mismatch: reencode field `nope` does not exist"),
    (dict(target_field="img"), "schema mismatch: reencode field `img` is not an embedding field"),
]


@pytest.mark.parametrize("changes, text", PASS_REFUSALS)
def test_reencode_pass_refusals(file_mig, changes, text):
    called = []
    args = dict(source_field="e", target_field="dst", transform=called.append, transform_ref="model-2")
    args.update(changes)
    before = file_mig.ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        file_mig.ds.reencode(**args)
    assert str(raised.value).startswith(text)
    assert called == [] and file_mig.ds.current_manifest() == before

