"""Derived embedding layers from Python: add_embedding_layer, append_embedding_layer and
append_embedding_layer_with_report over memory:// and file:// stores. Argument, address and
sample errors come before the core runs; core refusals arrive as RuntimeError and publish
nothing. Most layers use an LSH SpatialIndex and a raw VectorCompressor that the tests write
into the file store themselves; the last test builds layers over the IVF, IMI, PQ and RaBitQ
objects the trainers publish. A memory:// store cannot be given objects from outside, so
layers are only built on file://."""

import os
import struct
import threading

import numpy as np
import pytest

from helpers import attempt, base32, cbor, cbor_decode, embedding_spec, multihash, store_tree

DIM = 3
L2_REFUSED = "config: compressed embedding layers do not support L2; declare a raw L2 Schema field"
BAD_TAG = "unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"
# Dataset.create gives the Schema's embedding field `e` this modality; a dim-3 layer then
# takes the next free version.
E_MODALITY = "embedding.f32.dim=3.bucketed"
LAYER_MODALITY = E_MODALITY + ".version=2"


# --- canonical objects --------------------------------------------------------------------


def lsh_index(spec_id=None):
    """A cosine LSH SpatialIndex over DIM components whose hyperplanes are the unit axes:
    bit p of a vector's key is set when component p is not negative."""
    axes = [1.0 if i == j else 0.0 for i in range(DIM) for j in range(DIM)]
    params = {"seed": b"\x07" * 32, "version": 2 if spec_id else 1,
              "explicit_hyperplanes": struct.pack(f"<{DIM * DIM}f", *axes)}
    index = {"dim": DIM, "bits": DIM, "metric": "cosine", "params": params, "algorithm": "kelvora.lsh-cosine"}
    if spec_id:
        index["embedding_spec_id"] = spec_id
    return cbor(index)


def raw_compressor(dim=DIM):
    return cbor({"dim": dim, "metric": "cosine", "params": {"version": 1}, "algorithm": "kelvora.raw-f32",
                 "code_bytes": 4 * dim, "supports_decode": True})


# --- stores -------------------------------------------------------------------------------


class Store:
    """A dataset "main" with an image field `img` (the layers' parent) and an LSH embedding
    field `e` of DIM. On file:// the layer's SpatialIndex and raw VectorCompressor are
    published into the store directory."""

    def __init__(self, native, kind, tmp_path):
        self.native = native
        self.kind = kind
        self.root = tmp_path / "store"
        self.backend = f"file://{self.root}" if kind == "file" else "memory://"
        self.ds = self.create("main")
        self.index = self.publish("spatial-index", lsh_index())
        self.compressor = self.publish("vector-compressor", raw_compressor())

    def create(self, name):
        s = self.native.Schema()
        s.add_image("img", required=False)
        s.add_embedding("e", DIM, lsh_bits=DIM, required=False)
        return self.native.Dataset.create(name, s, self.backend)

    def publish(self, prefix, data):
        """Stores data under prefix/ (file:// only) and returns its address either way."""
        address = multihash(data)
        if self.kind == "file":
            os.makedirs(self.root / prefix, exist_ok=True)
            (self.root / prefix / base32(address)).write_bytes(data)
        return address

    def files(self):
        """Every stored file's bytes by path (file:// only; empty on memory://)."""
        return store_tree(self.root, locks=False) if self.kind == "file" else {}

    def state(self):
        return self.ds.current_manifest(), self.files()

    def add(self, name="lay", samples=None, ds=None, **kw):
        args = dict(parent_field="img", dim=DIM, algorithm="kelvora.lsh-cosine", spatial_index=self.index,
                    compressor=self.compressor, rerank=False)
        args.update(kw)
        if samples is None:
            samples = [(1, [1.0, -1.0, 1.0])]
        return (ds or self.ds).add_embedding_layer(name, samples=samples, **args)


@pytest.fixture(params=["memory", "file"])
def store(request, native, tmp_path):
    return Store(native, request.param, tmp_path)


@pytest.fixture
def file_store(native, tmp_path):
    return Store(native, "file", tmp_path)


V = [1.0, -1.0, 1.0]
MH = b"\x1e" + b"\x01" * 32


# --- add_embedding_layer: arguments, addresses and samples --------------------------------

# (overrides of the good arguments, exception, text or None, notes); refused before the core
# runs, so the store's objects need not exist.
ADD_REFUSALS = [
    ({"spatial_index": MH[:32], "samples": [[1, V]]}, ValueError,
     "spatial_index multihash: wrong multihash length: expected 33, got 32", []),
    ({"spatial_index": MH + b"\x00", "compressor": b""}, ValueError,
     "spatial_index multihash: wrong multihash length: expected 33, got 34", []),
    ({"compressor": b"\x1f" + MH[1:], "samples": [(1, "abc")]}, ValueError, "compressor multihash: " + BAD_TAG, []),
    ({"compressor": MH[:1]}, ValueError, "compressor multihash: wrong multihash length: expected 33, got 1", []),
    ({"spatial_index": bytearray(MH)}, TypeError, "'bytearray' object is not an instance of 'bytes'",
     ["while processing 'spatial_index'"]),
    ({"compressor": memoryview(MH)}, TypeError, "'memoryview' object is not an instance of 'bytes'",
     ["while processing 'compressor'"]),
    ({"embed_spec": bytearray(b"\xa0"), "spatial_index": b""}, TypeError,
     "'bytearray' object is not an instance of 'bytes'", ["while processing 'embed_spec'"]),
    # Type checks run in argument order, all before the addresses are read.
    ({"name": 5, "dim": "3"}, TypeError, "'int' object is not an instance of 'str'", ["while processing 'name'"]),
    ({"parent_field": b"img"}, TypeError, "'bytes' object is not an instance of 'str'",
     ["while processing 'parent_field'"]),
    ({"algorithm": None}, TypeError, "'None' is not an instance of 'str'", ["while processing 'algorithm'"]),
    ({"samples": ((1, V),), "spatial_index": b""}, TypeError, "'tuple' object is not an instance of 'list'",
     ["while processing 'samples'"]),
    ({"rerank": "yes", "samples": ()}, TypeError, "'str' object is not an instance of 'bool'",
     ["while processing 'rerank'"]),
    ({"dim": 2**32}, OverflowError, "out of range integral type conversion attempted", ["while processing 'dim'"]),
    ({"dim": -1}, OverflowError, "out of range integral type conversion attempted", ["while processing 'dim'"]),
    ({"version": -1}, OverflowError, "out of range integral type conversion attempted",
     ["while processing 'version'"]),
    ({"version": 2**32, "spatial_index": b""}, OverflowError, "out of range integral type conversion attempted",
     ["while processing 'version'"]),
    ({"bucket_max_bytes": -1}, OverflowError, None, ["while processing 'bucket_max_bytes'"]),
    ({"bucket_max_bytes": 2**64}, OverflowError, None, ["while processing 'bucket_max_bytes'"]),
    # Samples: converted after both addresses, their errors without a note.
    ({"samples": [[1, V]]}, ValueError, "each sample must be (anchor, embedding) tuple", []),
    ({"samples": [(1, V), {1: V}]}, ValueError, "each sample must be (anchor, embedding) tuple", []),
    ({"samples": [(1, V, 0)]}, ValueError, "each sample tuple must have len 2", []),
    ({"samples": [(1,)]}, ValueError, "each sample tuple must have len 2", []),
    ({"samples": [(1, "abc")]}, TypeError, "Can't extract `str` to `Vec`", []),
    ({"samples": [(1, None)]}, TypeError, "'NoneType' object is not an instance of 'Sequence'", []),
    ({"samples": [(1, [1.0, "x", 2.0])]}, TypeError, None, []),
    ({"samples": [(-1, V)]}, OverflowError, "can't convert negative int to unsigned", []),
    ({"samples": [(2**64, V)]}, OverflowError, None, []),
    ({"samples": [("1", V)]}, TypeError, "'str' object cannot be interpreted as an integer", []),
    # L2 is refused by the core whatever else is given, but only after every conversion.
    ({"algorithm": "kelvora.lsh-l2", "samples": [[1, V]]}, ValueError,
     "each sample must be (anchor, embedding) tuple", []),
    ({"algorithm": "kelvora.lsh-l2", "spatial_index": MH[:32]}, ValueError,
     "spatial_index multihash: wrong multihash length: expected 33, got 32", []),
    ({"algorithm": "kelvora.lsh-l2", "spatial_index": MH, "compressor": MH, "dim": 0, "samples": [(1, [])]},
     RuntimeError, L2_REFUSED, []),
    ({"algorithm": "kelvora.lsh-l2", "parent_field": "nope", "version": 3, "bucket_max_bytes": 1}, RuntimeError,
     L2_REFUSED, []),
    # Core refusals that come before any object is read.
    ({"embed_spec": b"\xff"}, RuntimeError, "config: embed_spec: ", []),
    ({"embed_spec": b"\xa0", "algorithm": "kelvora.lsh-l2"}, RuntimeError, "config: embed_spec: ", []),
    ({"name": ""}, RuntimeError, "config: layer field name must not be empty", []),
    ({"name": "img"}, RuntimeError, "schema mismatch: field `img` already exists in schema", []),
    ({"parent_field": "nope"}, RuntimeError,
     "schema mismatch: parent field `nope` not in schema; can't layer onto it", []),
    ({"bucket_max_bytes": 1048575}, RuntimeError,
     "config: bucket_max_bytes=1048575 is outside the permitted range [1048576, 524288000] (0007 \u00a76.4)", []),
]


@pytest.mark.parametrize("overrides,exc,text,note", ADD_REFUSALS)
def test_add_refusals_in_order(store, overrides, exc, text, note):
    before = store.state()
    got = attempt(lambda: store.add(**overrides))
    assert got is not None and got[0] is exc, got
    if text is not None:
        if text.endswith(": "):
            assert got[1].startswith(text), got
        else:
            assert got[1] == text
    assert got[2] == note
    assert store.state() == before
    assert store.ds.field_track_hash("lay") is None
    # The borrow was given back.
    assert store.ds.append_embedding_layer_with_report("e", [])["manifest"] is None


def test_spec_of_another_dim_is_refused(store):
    spec, _ = embedding_spec(DIM + 1)
    before = store.state()
    got = attempt(lambda: store.add(embed_spec=spec))
    assert got == (RuntimeError,
                   "schema mismatch: embedding layer `lay` declares dim 3 but embed_spec declares dim 4", [])
    assert store.state() == before


def test_arguments_by_position_and_by_name(file_store):
    """Positional, keyword and mixed calls bind alike; None and an omitted version both
    let the core pick the next free version."""
    s = file_store
    s.ds.add_embedding_layer("a", "img", DIM, "kelvora.lsh-cosine", s.index, s.compressor, False, [(1, V)])
    s.ds.add_embedding_layer("b", "img", DIM, "kelvora.lsh-cosine", s.index, s.compressor, False, [(1, V)],
                             None, None, None)
    s.ds.add_embedding_layer(embed_spec=None, samples=[(1, V)], rerank=False, compressor=s.compressor,
                             spatial_index=s.index, algorithm="kelvora.lsh-cosine", dim=DIM, parent_field="img",
                             name="c", version=None)
    modalities = [s.ds.append_embedding_layer_with_report(n, [])["modality"] for n in "abc"]
    assert modalities == [E_MODALITY + f".version={v}" for v in (2, 3, 4)]
    got = attempt(lambda: s.ds.add_embedding_layer("d", "img", DIM, "kelvora.lsh-cosine", s.index, s.compressor,
                                                   False, [], name="d"))
    assert got[0] is TypeError


def test_calls_inside_a_running_call_are_refused(store):
    """A vector's tolist() runs while the method holds the object's exclusive borrow: a call
    from this thread or another fails at once."""
    ds = store.ds
    seen = []

    class Row:
        def tolist(self):
            seen.append(attempt(lambda: ds.append_embedding_layer("e", [])))
            seen.append(attempt(lambda: ds.count()))
            t = threading.Thread(target=lambda: seen.append(attempt(lambda: ds.add_embedding_layer(
                "x", "img", DIM, "kelvora.lsh-cosine", MH, MH, False, []))))
            t.start()
            t.join()
            return V

    for call in (lambda: store.add(samples=[(1, Row())], algorithm="kelvora.lsh-l2"),
                 lambda: ds.append_embedding_layer("e", [(1, Row())]),
                 lambda: ds.append_embedding_layer_with_report("e", [(1, Row())])):
        seen.clear()
        assert attempt(call)[0] is RuntimeError
        assert seen == [(RuntimeError, "Already borrowed", []), (RuntimeError, "Already mutably borrowed", []),
                        (RuntimeError, "Already borrowed", [])]
    assert ds.append_embedding_layer("e", []) is None


# --- appends: arguments, the empty append and core refusals --------------------------------

APPEND_REFUSALS = [
    ({"name": 1}, TypeError, "'int' object is not an instance of 'str'", ["while processing 'name'"]),
    ({"samples": None}, TypeError, None, ["while processing 'samples'"]),
    ({"samples": ((1, V),)}, TypeError, "'tuple' object is not an instance of 'list'", ["while processing 'samples'"]),
    ({"samples": [[1, V]]}, ValueError, "each sample must be (anchor, embedding) tuple", []),
    ({"samples": [(1, V), (2, V, 3)]}, ValueError, "each sample tuple must have len 2", []),
    ({"samples": [(1, "abc")]}, TypeError, "Can't extract `str` to `Vec`", []),
    ({"samples": [(2**64, V)]}, OverflowError, None, []),
    ({"name": "nope"}, RuntimeError,
     "schema mismatch: embedding field `nope` does not exist; create it with add_embedding_layer first", []),
    ({"name": "img"}, RuntimeError, "schema mismatch: field `img` is image not Embedding; cannot append embeddings",
     []),
    ({"name": "e"}, RuntimeError, "schema mismatch: field `e` has no spatial_index binding", []),
]


@pytest.mark.parametrize("method", ["append_embedding_layer", "append_embedding_layer_with_report"])
@pytest.mark.parametrize("overrides,exc,text,note", APPEND_REFUSALS)
def test_append_refusals(store, method, overrides, exc, text, note):
    args = {"name": "e", "samples": [(1, V)]}
    args.update(overrides)
    before = store.state()
    got = attempt(lambda: getattr(store.ds, method)(**args))
    assert got is not None and got[0] is exc, got
    if text is not None:
        assert got[1] == text
    assert got[2] == note
    assert store.state() == before


def test_empty_append_publishes_nothing(store):
    before = store.state()
    report = store.ds.append_embedding_layer_with_report("e", [])
    assert report == {"modality": E_MODALITY, "manifest": None, "cells": []}
    assert list(report) == ["modality", "manifest", "cells"]
    assert store.ds.append_embedding_layer("e", []) is None
    # Only the report needs a binding to name the modality.
    assert store.ds.append_embedding_layer("nope", []) is None
    got = attempt(lambda: store.ds.append_embedding_layer_with_report("nope", []))
    assert got == (RuntimeError, "config: field `nope` has no FieldTrack", [])
    assert store.state() == before


def test_unpublished_objects_are_refused_without_publishing(store):
    before = store.state()
    missing = multihash(b"never stored")
    path = "spatial-index/" + base32(missing)
    got = attempt(lambda: store.add(spatial_index=missing))
    assert got == (RuntimeError, f"connector: GET SpatialIndex {path}: not found: {path}", [])
    if store.kind == "file":
        path = "vector-compressor/" + base32(missing)
        got = attempt(lambda: store.add(compressor=missing))
        assert got == (RuntimeError, f"connector: GET layer VC: not found: {path}", [])
    assert store.state()[0] == before[0]
    assert store.ds.field_track_hash("lay") is None


# --- layers written and grown (file://) ----------------------------------------------------


class RaisingToList(list):
    """A list whose tolist() fails: the list itself is converted."""

    def tolist(self):
        raise RuntimeError("no tolist")


# (vector as given); each is the cell "101" with the axis hyperplanes.
VECTOR_FORMS = [
    [1.0, -1.0, 1.0],
    (1, -2, 3),
    np.array([1.0, -1.0, 1.0], dtype=np.float32),
    np.array([[0.5, -0.5, 2.0]], dtype=np.float64)[0],
    np.array([1, -1, 1], dtype=np.int64),
    RaisingToList([1.0, -1.0, 1.0]),
    [np.float32(1.0), np.float64(-1.0), 1],
]


@pytest.mark.parametrize("vector", VECTOR_FORMS, ids=range(len(VECTOR_FORMS)))
def test_vector_forms_are_accepted(file_store, vector):
    s = file_store
    assert s.add(samples=[(5, vector)]) is None
    report = s.ds.append_embedding_layer_with_report("lay", [(6, vector)])
    assert report["cells"] == [("101", None)]
    assert s.ds.distinct_anchors(fields=["lay"]) == [5, 6]


class StrToList:
    def tolist(self):
        return "abc"


def test_a_tolist_result_is_converted_as_it_is(store):
    got = attempt(lambda: store.ds.append_embedding_layer("e", [(1, StrToList())]))
    assert got == (TypeError, "Can't extract `str` to `Vec`", [])


def test_samples_are_read_up_to_the_length_at_the_start(file_store):
    """A conversion that shrinks or grows the list ends the walk early or leaves the new
    items unread."""
    s = file_store
    samples = []

    class Clears:
        def tolist(self):
            samples.clear()
            return V

    class Grows:
        def tolist(self):
            samples.append((9, V))
            return V

    samples[:] = [(1, Clears()), (2, V), (3, V)]
    s.add("shrunk", samples=samples)
    assert s.ds.distinct_anchors(fields=["shrunk"]) == [1]
    samples[:] = [(4, Grows()), (5, V)]
    assert s.ds.append_embedding_layer_with_report("shrunk", samples)["cells"] == [("101", None)]
    assert s.ds.distinct_anchors(fields=["shrunk"]) == [1, 4, 5]


@pytest.mark.parametrize("rerank", [False, True])
def test_layer_is_added_grown_and_reopened(file_store, native, rerank):
    s = file_store
    first = s.ds.current_manifest()
    rows = np.array([[1.0, -1.0, 1.0], [-1.0, -1.0, -1.0], [2.0, 0.5, 1.0]], dtype=np.float32)
    assert s.add(samples=[(10 + i, row) for i, row in enumerate(rows)], rerank=rerank) is None
    added = s.ds.current_manifest()
    assert added != first
    assert s.ds.embedding_dim("lay") == DIM
    assert s.ds.field_track_hash("lay") is not None
    assert s.ds.distinct_anchors(fields=["lay"]) == [10, 11, 12]

    report = s.ds.append_embedding_layer_with_report("lay", [(20, (1.0, -3.0, 0.5))])
    assert report == {"modality": LAYER_MODALITY, "manifest": s.ds.current_manifest(), "cells": [("101", None)]}
    assert report["manifest"] != added
    # One cell per distinct key, in key order.
    report = s.ds.append_embedding_layer_with_report("lay", [(31, [1, 1, 1]), (30, [-1, -2, -3]), (32, [3, -1, 0]),
                                                             (33, [-1, -1, -1])])
    assert report["cells"] == [("000", None), ("101", None), ("111", None)]
    assert s.ds.append_embedding_layer("lay", [(40, [0.0, 1.0, 0.0])]) is None
    assert s.ds.distinct_anchors(fields=["lay"]) == [10, 11, 12, 20, 30, 31, 32, 33, 40]
    assert s.ds.distinct_anchors(fields=["img"]) == []

    reopened = native.Dataset.open("main", backend=s.backend)
    assert reopened.current_manifest() == s.ds.current_manifest()
    assert reopened.embedding_dim("lay") == DIM
    assert reopened.distinct_anchors(fields=["lay"]) == [10, 11, 12, 20, 30, 31, 32, 33, 40]
    assert reopened.append_embedding_layer_with_report("lay", [(50, V)])["cells"] == [("101", None)]


def test_core_refusals_leave_the_ref(file_store, native):
    s = file_store
    s.add()
    before = s.state()
    cases = [
        (lambda: s.add(), "schema mismatch: field `lay` already exists in schema"),
        (lambda: s.add("two", samples=[(1, [1.0, 2.0])]), "schema mismatch: sample[0] vector len 2 != declared dim 3"),
        (lambda: s.ds.append_embedding_layer("lay", [(1, V), (2, [1.0])]),
         "schema mismatch: sample[1] vector len 1 != declared dim 3"),
        (lambda: s.ds.append_embedding_layer_with_report("lay", [(2**64 - 1, V)]),
         "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"),
        (lambda: s.ds.append_embedding_layer("lay", [(2**63 - 1, V)]),
         "schema mismatch: sample 0 time_anchor 9223372036854775807 is above 9223372036854775806, the largest "
         "anchor reads serve (they end at 2^63 - 1)"),
        (lambda: s.ds.append_embedding_layer("lay", [(3, [1.0, float("nan"), 0.0])]), None),
        (lambda: s.add("two", dim=4, samples=[]), "schema mismatch: SpatialIndex dim 3 != requested dim 4"),
        (lambda: s.add("two", compressor=s.publish("vector-compressor", raw_compressor(4))),
         "schema mismatch: VectorCompressor dim 4 != requested dim 3"),
        (lambda: s.add("two", compressor=s.publish("vector-compressor", b"\xa0")), "protocol: layer VC decode: "),
    ]
    for call, text in cases:
        got = attempt(call)
        assert got is not None and got[0] is RuntimeError, got
        if text is not None and text.endswith(": "):
            assert got[1].startswith(text), got
        elif text is not None:
            assert got[1] == text
    assert s.ds.current_manifest() == before[0]
    assert native.Dataset.open("main", backend=s.backend).current_manifest() == before[0]
    assert s.ds.field_track_hash("two") is None


def test_explicit_version_and_bucket_size_name_the_modality(file_store):
    s = file_store
    s.add("v7", version=7)
    s.add("sized", bucket_max_bytes=1048576)
    assert s.ds.append_embedding_layer_with_report("v7", [])["modality"] == E_MODALITY + ".version=7"
    assert (s.ds.append_embedding_layer_with_report("sized", [])["modality"]
            == "embedding.f32.dim=3.bucketed.bucket_max_bytes=1048576")
    got = attempt(lambda: s.add("again", version=7))
    assert got[0] is RuntimeError and "(explicitly versioned) is already claimed by field `v7`" in got[1]


def test_layer_bound_to_a_spec_refuses_plain_appends(file_store):
    s = file_store
    spec, spec_id = embedding_spec(DIM)
    index = s.publish("spatial-index", lsh_index(spec_id))
    # The SpatialIndex must be built for the same identity.
    got = attempt(lambda: s.add("plain", embed_spec=spec))
    assert got[0] is RuntimeError
    assert s.add("bound", embed_spec=spec, spatial_index=index) is None
    before = s.state()
    refused = ("append_embedding_layer: embedding field `bound` is bound to spec "
               f"{base32(spec_id)}, but the caller supplied no spec id; use the identity-aware API")
    for call in (lambda: s.ds.append_embedding_layer("bound", [(2, V)]),
                 lambda: s.ds.append_embedding_layer_with_report("bound", [(2, V)]),
                 lambda: s.ds.append_embedding_layer_with_report("bound", [])):
        got = attempt(call)
        assert got[0] is RuntimeError and got[1].endswith(refused), got
    assert s.state() == before
    assert s.ds.distinct_anchors(fields=["bound"]) == [1]
    assert s.ds.field_track_hash("bound") is not None


# --- layers over objects the trainers publish (file://) -----------------------------------
# Each trainer call opens its own backend, and a memory:// backend is a fresh empty store per
# open, so trained objects can only be shared through a file:// store.

TRAIN_DIM = 4
# Four directions whose halves are (1, 1) or (-1, -1): four clear IVF clusters and two per
# IMI half, so every vector's cell is far from a tie.
CENTERS = np.array([[a, a, b, b] for a in (1, -1) for b in (1, -1)], dtype=np.float32) / 2


def clustered(per_center, seed):
    noise = np.random.default_rng(seed).normal(0.0, 0.05, (len(CENTERS) * per_center, TRAIN_DIM))
    return (np.repeat(CENTERS, per_center, axis=0) + noise).astype(np.float32)


TRAIN_SAMPLE = clustered(10, 0)


def best(centroids, vectors):
    """Index of each vector's most cosine-similar centroid."""
    c = centroids / np.linalg.norm(centroids, axis=1, keepdims=True)
    return np.argmax(vectors @ c.T, axis=1)


def expected_cells(root, address, vectors):
    """The sorted distinct keys the stored SpatialIndex at `address` gives `vectors`."""
    index = cbor_decode((root / "spatial-index" / base32(address)).read_bytes())
    params, half = index["params"], TRAIN_DIM // 2

    def floats(name):
        return np.frombuffer(params[name], dtype="<f4").reshape(-1, TRAIN_DIM if name == "centroids" else half)

    if index["algorithm"] == "kelvora.ivf-cosine":
        cells = best(floats("centroids"), vectors)
    else:
        cells = (best(floats("centroids_high"), vectors[:, :half]) * params["k_sub"]
                 + best(floats("centroids_low"), vectors[:, half:]))
    return [(format(int(c), f"0{index['bits']}b"), None) for c in sorted(set(cells))]


# (algorithm, trainer, k or k_sub)
TRAINED_INDEXES = {
    "ivf": ("kelvora.ivf-cosine", "train_and_publish_ivf_centroids", 4),
    "imi": ("kelvora.imi-cosine", "train_and_publish_imi_centroids", 2),
}


def train_index(native, backend, index_kind, **kw):
    _, trainer, k = TRAINED_INDEXES[index_kind]
    return getattr(native, trainer)(backend, TRAIN_SAMPLE, TRAIN_DIM, k, **kw)


# (publish, rerank); the trainers' arguments are (native, backend).
TRAINED_COMPRESSORS = {
    "pq": (lambda native, b: native.train_and_publish_pq_compressor(b, TRAIN_SAMPLE, TRAIN_DIM, 2, 4), True),
    "rabitq": (lambda native, b: native.publish_rabitq_compressor(b, TRAIN_DIM), False),
    "rabitq-8bit": (lambda native, b: native.publish_rabitq_compressor(
        b, TRAIN_DIM, bits_per_dim=8, with_correction_factors=False), True),
}


@pytest.mark.parametrize("compressor_kind", TRAINED_COMPRESSORS)
@pytest.mark.parametrize("index_kind", TRAINED_INDEXES)
def test_layer_over_trained_objects(native, tmp_path, index_kind, compressor_kind):
    root = tmp_path / "store"
    backend = f"file://{root}"
    schema = native.Schema()
    schema.add_image("img", required=False)
    ds = native.Dataset.create("main", schema, backend)
    algorithm = TRAINED_INDEXES[index_kind][0]
    publish_compressor, rerank = TRAINED_COMPRESSORS[compressor_kind]
    index, compressor = train_index(native, backend, index_kind), publish_compressor(native, backend)

    first = clustered(2, 1)
    assert ds.add_embedding_layer("lay", "img", TRAIN_DIM, algorithm, index, compressor, rerank,
                                  [(i, row) for i, row in enumerate(first)]) is None
    assert ds.embedding_dim("lay") == TRAIN_DIM
    # One vector per direction reaches every cell the index gives the four directions.
    more = clustered(1, 2)
    report = ds.append_embedding_layer_with_report("lay", [(100 + i, row) for i, row in enumerate(more)])
    cells = expected_cells(root, index, more)
    assert len(cells) == len(CENTERS)
    assert report == {"modality": "embedding.f32.dim=4.bucketed", "manifest": ds.current_manifest(), "cells": cells}
    # Two vectors of one direction share a cell. This direction and the last one fall into
    # different cells of the two IMI halves, so their keys show which half comes first.
    one = clustered(2, 3)[:2]
    cells = expected_cells(root, index, one)
    assert len(cells) == 1
    assert ds.append_embedding_layer_with_report("lay", [(200, one[0]), (201, one[1].tolist())])["cells"] == cells
    assert ds.append_embedding_layer_with_report("lay", []) == {
        "modality": "embedding.f32.dim=4.bucketed", "manifest": None, "cells": []}
    anchors = list(range(len(first))) + [100, 101, 102, 103, 200, 201]
    assert ds.distinct_anchors(fields=["lay"]) == anchors

    reopened = native.Dataset.open("main", backend=backend)
    assert reopened.current_manifest() == ds.current_manifest()
    assert reopened.embedding_dim("lay") == TRAIN_DIM
    assert reopened.distinct_anchors(fields=["lay"]) == anchors
    # The reopened field is still bound to the trained objects.
    report = reopened.append_embedding_layer_with_report("lay", [(300, more[3])])
    assert report["cells"] == expected_cells(root, index, more[3:])
    assert reopened.distinct_anchors(fields=["lay"]) == anchors + [300]


@pytest.mark.parametrize("index_kind", TRAINED_INDEXES)
def test_spec_layer_needs_an_index_trained_for_the_spec(native, tmp_path, index_kind):
    backend = f"file://{tmp_path / 'store'}"
    schema = native.Schema()
    schema.add_image("img", required=False)
    ds = native.Dataset.create("main", schema, backend)
    algorithm = TRAINED_INDEXES[index_kind][0]
    spec, spec_id = embedding_spec(TRAIN_DIM)
    compressor = native.publish_rabitq_compressor(backend, TRAIN_DIM)
    plain = train_index(native, backend, index_kind)
    bound = train_index(native, backend, index_kind, spec_id=spec_id)

    before = ds.current_manifest()
    got = attempt(lambda: ds.add_embedding_layer("lay", "img", TRAIN_DIM, algorithm, plain, compressor, False,
                                                 [(1, CENTERS[0])], embed_spec=spec))
    assert got[0] is RuntimeError and got[1].endswith("use the identity-aware API"), got
    assert ds.current_manifest() == before and ds.field_track_hash("lay") is None
    assert ds.add_embedding_layer("lay", "img", TRAIN_DIM, algorithm, bound, compressor, False,
                                  [(1, CENTERS[0]), (2, CENTERS[3])], embed_spec=spec) is None
    reopened = native.Dataset.open("main", backend=backend)
    assert reopened.current_manifest() == ds.current_manifest() != before
    assert reopened.distinct_anchors(fields=["lay"]) == [1, 2]
