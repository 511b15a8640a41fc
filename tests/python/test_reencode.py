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


def refused(ds, changes, kind):
    """The exception of a reencode call of "e" into "dst" with `changes`, which must call no
    transform and publish nothing."""
    called = []
    args = dict(source_field="e", target_field="dst", transform=called.append, transform_ref="model-2")
    args.update(changes)
    before = ds.current_manifest()
    with pytest.raises(kind) as raised:
        ds.reencode(**args)
    assert called == [] and ds.current_manifest() == before
    return raised.value


@pytest.mark.parametrize("changes, kind, text, argument", ARGUMENT_REFUSALS)
def test_reencode_argument_refusals_in_order(mig, changes, kind, text, argument):
    error = refused(mig.ds, changes, kind)
    if text is not None:
        assert str(error) == text
    if argument is not None:
        assert any(argument in note for note in notes(error))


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
    assert str(refused(file_mig.ds, changes, RuntimeError)).startswith(text)



# --- reencode: the pass ----------------------------------------------------------------------


@pytest.fixture
def big_mig(native, tmp_path):
    return Migration(native, "file", tmp_path / "store", count=2500)


def test_one_manifest_and_checkpoint_per_batch(big_mig):
    start = big_mig.ds.current_manifest()
    sizes = []

    def transform(items):
        sizes.append(len(items))
        return reverse(items)

    out = big_mig.ds.reencode("e", "dst", transform, "model-2")
    published = big_mig.published_since(start)
    assert sizes == [1024, 1024, 452]
    assert out == {"items_done": 2500, "items_total": 2500, "last_anchor": 2499, "batches_published": 3,
                   "final_manifest": published[-1]}
    states = [big_mig.ds.read_reencode_state(m) for m in published]
    assert [(s["items_done"], s["items_total"], s["last_anchor"]) for s in states] == [
        (1024, 2500, 1023), (2048, 2500, 2047), (2500, 2500, 2499)]
    assert states[0]["checkpoint_at"] <= states[1]["checkpoint_at"] <= states[2]["checkpoint_at"]
    target = big_mig.target()
    assert sorted(target) == list(range(2500))
    assert all(target[a] == source_vector(a)[::-1] for a in (0, 1023, 1024, 2499))


def test_anchor_range_bounds_the_pass(file_mig):
    seen = []

    def transform(items):
        seen.extend(a for a, _ in items)
        return reverse(items)

    file_mig.ds.append_many([{"_anchor": a, "e": source_vector(a)} for a in range(25, 300)])
    out = file_mig.ds.reencode("e", "dst", transform, "model-2", anchor_range=(100, 200))
    assert seen == list(range(100, 200))
    assert (out["items_done"], out["items_total"], out["last_anchor"], out["batches_published"]) == (100, 100, 199, 1)
    assert sorted(file_mig.target()) == list(range(100, 200))


@pytest.mark.parametrize("second, text", [
    (lambda items: _raise(ValueError("model offline")), "reencode transform: ValueError: model offline"),
    (lambda items: tuple(reverse(items)), "reencode transform: transform must return a list of (anchor, vector)"),
    (lambda items: reverse(items)[:-1] + [7], "reencode transform: transform output items must be (anchor, vector) tuples"),
])
def test_a_failing_batch_keeps_the_earlier_ones(file_mig, second, text):
    calls = []

    def transform(items):
        calls.append(items)
        return reverse(items) if len(calls) == 1 else second(items)

    with pytest.raises(RuntimeError) as raised:
        file_mig.ds.reencode("e", "dst", transform, "model-2", batch_size=10)
    assert str(raised.value) == text
    assert len(calls) == 2
    state = file_mig.ds.read_reencode_state(file_mig.ds.current_manifest())
    assert (state["items_done"], state["last_anchor"]) == (10, 9)
    assert sorted(file_mig.target()) == list(range(10))


def test_an_empty_result_skips_its_batch(file_mig):
    start = file_mig.ds.current_manifest()
    calls = []

    def transform(items):
        calls.append(items)
        return [] if len(calls) == 2 else reverse(items)

    out = file_mig.ds.reencode("e", "dst", transform, "model-2", batch_size=10)
    assert len(calls) == 3 and out["batches_published"] == 2
    assert (out["items_done"], out["last_anchor"]) == (15, 24)
    assert len(file_mig.published_since(start)) == 2
    assert sorted(file_mig.target()) == list(range(10)) + list(range(20, 25))


class Budgets(dict):
    pass


@pytest.mark.parametrize("budgets, batches", [
    ({}, 3),
    ({"max_items_per_hour": None, "deadline_at": None, "other": "ignored"}, 3),
    (Budgets(max_items_per_hour=10 ** 12), 3),
    ({"deadline_at": 1}, 0),
    (Budgets(deadline_at=time.time_ns() - 10 ** 9), 0),
])
def test_budgets(file_mig, budgets, batches):
    start = file_mig.ds.current_manifest()
    calls = []

    def transform(items):
        calls.append(len(items))
        return reverse(items)

    out = file_mig.ds.reencode("e", "dst", transform, "model-2", batch_size=10, budgets=budgets)
    assert (out["batches_published"], len(calls)) == (batches, batches)
    if batches == 0:
        assert out == {"items_done": 0, "items_total": 25, "last_anchor": 0, "batches_published": 0,
                       "final_manifest": start}
        assert file_mig.ds.current_manifest() == start and file_mig.target() == {}


def test_pacing_waits_without_the_interpreter_lock(file_mig):
    # 10 items at 180,000 an hour: the second batch waits 0.2 s, during which another
    # Python thread keeps running.
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    seen = []
    threads = set()

    def transform(items):
        seen.append(ticks[0])
        threads.add(threading.get_ident())
        return reverse(items)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        out = file_mig.ds.reencode("e", "dst", transform, "model-2", batch_size=10,
                                   budgets={"max_items_per_hour": 180000})
    finally:
        stop.set()
        thread.join()
    assert out["batches_published"] == 3
    assert seen[1] - seen[0] >= 20
    assert threads == {threading.get_ident()}


def test_resume_after_interruption_matches_an_uninterrupted_pass(native, tmp_path):
    whole = Migration(native, "file", tmp_path / "whole")
    done = whole.ds.reencode("e", "dst", reverse, "model-2", batch_size=10)

    cut = Migration(native, "file", tmp_path / "cut")
    calls = []

    def crashing(items):
        calls.append(items)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return reverse(items)

    with pytest.raises(RuntimeError, match="reencode transform: KeyboardInterrupt"):
        cut.ds.reencode("e", "dst", crashing, "model-2", batch_size=10)
    seen = []

    def resumed(items):
        seen.extend(a for a, _ in items)
        return reverse(items)

    # The identity given as the bytes its str form hashes to is the same identity.
    out = cut.ds.reencode("e", "dst", resumed, multihash(b"model-2"), batch_size=10,
                          resume_from=cut.ds.current_manifest())
    assert seen == list(range(10, 25))
    assert out["batches_published"] == 2
    assert (out["items_done"], out["last_anchor"]) == (done["items_done"], done["last_anchor"])
    final = {k: v for k, v in cut.ds.read_reencode_state(out["final_manifest"]).items() if k != "checkpoint_at"}
    expected = {k: v for k, v in whole.ds.read_reencode_state(done["final_manifest"]).items() if k != "checkpoint_at"}
    assert final == expected
    assert cut.target() == whole.target()
    assert cut.ds.compatible_with_of("dst") == whole.ds.compatible_with_of("dst")


def test_resume_refusals(file_mig):
    first = file_mig.ds.reencode("e", "dst", reverse, "model-2", batch_size=10, anchor_range=(0, 10))
    reported = file_mig.ds.read_reencode_state(first["final_manifest"])["transform_ref"]
    other = file_mig.ds.branch("other")
    elsewhere = other.reencode("e", "dst", reverse, "model-2", batch_size=10, anchor_range=(0, 20))
    start = file_mig.ds.current_manifest()
    cases = [
        # The base32 text read back is hashed as a str, so it is another identity.
        (dict(transform_ref=reported, resume_from=first["final_manifest"]),
         "config: reencode resume: transform_ref changed since checkpoint"),
        (dict(transform_ref="model-3", resume_from=first["final_manifest"]),
         "config: reencode resume: transform_ref changed since checkpoint"),
        (dict(transform_ref="model-2", resume_from=elsewhere["final_manifest"]),
         f"reencode resume: Manifest {elsewhere['final_manifest']} is not on this Dataset's first-parent history"),
    ]
    for args, text in cases:
        assert text in str(refused(file_mig.ds, dict(batch_size=10, **args), RuntimeError))
    assert file_mig.ds.current_manifest() == start
    assert file_mig.ds.reencode("e", "dst", reverse, "model-2", batch_size=10,
                                resume_from=first["final_manifest"])["items_done"] == 25


def test_a_transform_calling_back_gets_the_borrow_errors(file_mig):
    raised = []
    calls = [
        lambda: file_mig.ds.read_reencode_state(file_mig.ds.current_manifest()),
        lambda: file_mig.ds.set_coverage_complete("dst"),
        lambda: file_mig.ds.reencode("e", "dst", reverse, "model-2"),
    ]

    def transform(items):
        for call in calls:
            try:
                call()
            except RuntimeError as e:
                raised.append(str(e))
        return reverse(items)

    out = file_mig.ds.reencode("e", "dst", transform, "model-2")
    assert out["batches_published"] == 1
    assert raised == ["Already mutably borrowed", "Already borrowed", "Already borrowed"]


# --- set_coverage_complete -------------------------------------------------------------------


def test_set_coverage_complete_flips_the_coverage(file_mig):
    file_mig.ds.reencode("e", "dst", reverse, "model-2")
    relation = {"modality": SOURCE_MODALITY, "relationship": "supersedes",
                "transform_ref": base32(multihash(b"model-2"))}
    assert file_mig.ds.compatible_with_of("dst") == [{**relation, "coverage": "partial"}]
    assert file_mig.ds.set_coverage_complete("dst") is None
    assert file_mig.ds.compatible_with_of("dst") == [{**relation, "coverage": "complete"}]


@pytest.mark.parametrize("field", ["e", "img", "nope"])
def test_set_coverage_complete_refusals(mig, field):
    before = mig.ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        mig.ds.set_coverage_complete(field)
    assert str(raised.value) == f"config: field `{field}` has no compatible_with relationship to complete"
    assert mig.ds.current_manifest() == before


# --- query_logical_concept -------------------------------------------------------------------
# Three versions of one concept as embedding fields of their own: v1 (dim 2), v2 (dim 3) and
# v3 (dim 4), each ranking the twelve samples differently.
VERSIONS = {"v1": 2, "v2": 3, "v3": 4}
QUERIES = [("v1", [1.0, 0.0]), ("v2", [0.0, 1.0, 0.0]), ("v3", [0.0, 0.0, 1.0, 0.5])]


@pytest.fixture
def concept(native, backend):
    s = native.Schema()
    for name, dim in VERSIONS.items():
        s.add_embedding(name, dim, lsh_bits=dim, required=False)
    ds = native.Dataset.create("main", s, backend)
    rows = []
    for a in range(12):
        rows.append({"_anchor": a, "v1": [1.0, a / 4], "v2": [0.5, 1.0 - a / 12, (a % 3) / 3],
                     "v3": [0.1, (a % 4) / 4, 1.0, a / 12]})
    ds.append_many(rows)
    return ds


def ranking(ds, field, vector, top_k):
    """The anchors of one vector query run alone, best first."""
    return [a for batch in ds.iter_vector(field, vector, top_k) for a in batch["_time_anchors"]]


def fused(ds, queries, top_k=10, rrf_k=60.0, penalty=0.9):
    """The fused ranking worked out from the per-version queries, in 32-bit floats."""
    f32 = np.float32
    scores = {}
    for i, (field, vector) in enumerate(queries):
        weight = f32(1.0)
        for _ in range(len(queries) - 1 - i):
            weight = f32(weight * f32(penalty))
        for r, anchor in enumerate(ranking(ds, field, vector, top_k)):
            term = f32(weight * f32(f32(1.0) / f32(f32(f32(rrf_k) + f32(r)) + f32(1.0))))
            scores[anchor] = f32(scores.get(anchor, f32(0.0)) + term)
    ranked = sorted(scores.items(), key=lambda p: (-p[1], p[0]))[:top_k]
    return [(a, float(s)) for a, s in ranked]


@pytest.mark.parametrize("kwargs", [
    {},
    {"top_k": 5},
    {"older_version_penalty": 1.0},
    {"older_version_penalty": 0},
    {"rrf_k": 1, "older_version_penalty": 0.5},
])
def test_three_versions_fuse_their_rankings(concept, kwargs):
    got = concept.query_logical_concept(QUERIES, **kwargs)
    expected = fused(concept, QUERIES, kwargs.get("top_k", 10), kwargs.get("rrf_k", 60.0),
                     kwargs.get("older_version_penalty", 0.9))
    assert got == expected
    assert all(isinstance(a, int) and isinstance(s, float) for a, s in got)
    assert len({a for a, _ in got}) == len(got)


def test_one_version_scores_its_own_ranking(concept):
    got = concept.query_logical_concept([QUERIES[1]], top_k=3)
    expected = ranking(concept, *QUERIES[1], 3)
    assert got == [(a, float(np.float32(1.0) / np.float32(61.0 + r))) for r, a in enumerate(expected)]


def test_newer_versions_weigh_more(concept):
    # The same field twice: each anchor is found by both entries at the same rank.
    twice = concept.query_logical_concept([QUERIES[0], QUERIES[0]], top_k=1)
    first = ranking(concept, *QUERIES[0], 1)[0]
    assert twice == [(first, float(np.float32(np.float32(0.9) / np.float32(61.0)) + np.float32(1.0 / np.float32(61.0))))]


class Listed(list):
    """A sequence whose tolist() fails: the list itself is read."""

    def tolist(self):
        raise RuntimeError("no tolist")


@pytest.mark.parametrize("vector", [
    [0.0, 1.0, 0.0],
    (0.0, 1, 0.0),
    np.array([0.0, 1.0, 0.0], dtype=np.float32),
    np.array([0, 1, 0]),
    Listed([0.0, 1.0, 0.0]),
])
def test_vector_forms_agree(concept, vector):
    assert concept.query_logical_concept([("v2", vector)]) == concept.query_logical_concept([QUERIES[1]])


SPEC = multihash(b"spec")


@pytest.mark.parametrize("call, kind, text, argument", [
    (lambda ds: ds.query_logical_concept(tuple(QUERIES)), TypeError, "'tuple' object is not an instance of 'list'",
     "version_queries"),
    (lambda ds: ds.query_logical_concept(QUERIES, top_k=None), TypeError, "'None' is not an instance of 'int'",
     "top_k"),
    (lambda ds: ds.query_logical_concept(QUERIES, top_k=-1), OverflowError, None, "top_k"),
    (lambda ds: ds.query_logical_concept(QUERIES, rrf_k="60"), TypeError, None, "rrf_k"),
    (lambda ds: ds.query_logical_concept(QUERIES, older_version_penalty=None), TypeError, None,
     "older_version_penalty"),
    (lambda ds: ds.query_logical_concept([["v1", [1.0, 0.0]]]), ValueError,
     "each version query must be (field, vector) or (field, vector, spec_id)", None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], SPEC, 1)]), ValueError,
     "each version query must be (field, vector) or (field, vector, spec_id)", None),
    (lambda ds: ds.query_logical_concept([(1, [1.0, 0.0])]), TypeError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", "10")]), TypeError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, "x"])]), TypeError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], None)]), TypeError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], "x" * 33)]), TypeError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], [256] + [0] * 32)]), OverflowError, None, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], SPEC[:32])]), ValueError, "spec_id: " + SHORT, None),
    (lambda ds: ds.query_logical_concept([("v1", [1.0, 0.0], b"\x1f" + SPEC[1:])]), ValueError,
     "spec_id: " + BAD_TAG, None),
    # An entry's refusal comes before the query's: the second entry is bad, the first unknown.
    (lambda ds: ds.query_logical_concept([("nope", [1.0]), ("v1", [1.0, 0.0], SPEC[:32])]), ValueError,
     "spec_id: " + SHORT, None),
    (lambda ds: ds.query_logical_concept([], top_k=0), RuntimeError,
     "config: query_logical_concept needs at least one version query", None),
    (lambda ds: ds.query_logical_concept(QUERIES, top_k=0), RuntimeError, "config: top_k must be ≥ 1", None),
])
def test_query_logical_concept_refusals(concept, call, kind, text, argument):
    with pytest.raises(kind) as raised:
        call(concept)
    if text is not None:
        assert str(raised.value) == text
    if argument is not None:
        assert any(argument in note for note in notes(raised.value))


def test_spec_ids_as_byte_sequences_reach_the_query(concept):
    # Converted alike, each then asks the field for an identity it was not declared with.
    for spec in (SPEC, bytearray(SPEC), list(SPEC)):
        with pytest.raises(RuntimeError):
            concept.query_logical_concept([("v1", [1.0, 0.0], spec)])
    with pytest.raises(RuntimeError):
        concept.query_logical_concept([("nope", [1.0, 0.0])])
