"""Dataset.add_multi_vector_index from Python: the two addresses are checked before the
documents, the documents converted before the core runs, the core's refusals arrive as
RuntimeError and publish nothing; a built index answers query_multi_vector."""

import numpy as np
import pytest
from helpers import attempt

DIM = 3
MH = b"\x1e" + bytes(range(32))
TOKENS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_image("img", required=False)
    return native.Dataset.create("main", s, backend)


def call(ds, **overrides):
    kw = dict(name="m", parent_field="img", dim=DIM, max_tokens=2, docs=[(5, TOKENS)], spatial_index=MH,
              compressor=MH)
    kw.update(overrides)
    return attempt(lambda: ds.add_multi_vector_index(**kw))


def note(name):
    return [f"while processing '{name}'"]


REFUSALS = [
    # Arguments, in signature order, each naming itself.
    ("name", {"name": 1, "dim": -1}, (TypeError, "'int' object is not an instance of 'str'", note("name"))),
    ("dim -1", {"dim": -1, "docs": ()},
     (OverflowError, "out of range integral type conversion attempted", note("dim"))),
    ("max_tokens 2**32", {"max_tokens": 2**32},
     (OverflowError, "out of range integral type conversion attempted", note("max_tokens"))),
    ("docs tuple", {"docs": ((5, TOKENS),), "spatial_index": b""},
     (TypeError, "'tuple' object is not an instance of 'list'", note("docs"))),
    ("spatial str", {"spatial_index": "abc"}, (TypeError, "'str' object is not an instance of 'bytes'",
                                               note("spatial_index"))),
    ("compressor bytearray", {"compressor": bytearray(MH)},
     (TypeError, "'bytearray' object is not an instance of 'bytes'", note("compressor"))),
    ("embed_spec str", {"embed_spec": "x"}, (TypeError, "'str' object is not an instance of 'bytes'",
                                             note("embed_spec"))),
    # The addresses, spatial index first, before any document.
    ("spatial 32 bytes", {"spatial_index": MH[:32], "compressor": b"\x00" * 33, "docs": [[5, TOKENS]]},
     (ValueError, "spatial_index multihash: wrong multihash length: expected 33, got 32", [])),
    ("spatial tag", {"spatial_index": b"\x12" + MH[1:], "compressor": b""},
     (ValueError, "spatial_index multihash: unknown multihash algorithm tag: 0x12 (Kelvora v0 expects 0x1e for BLAKE3-256)", [])),
    ("compressor tag", {"compressor": b"\x00" * 33, "docs": [[5, TOKENS]]},
     (ValueError, "compressor multihash: unknown multihash algorithm tag: 0x00 (Kelvora v0 expects 0x1e for BLAKE3-256)", [])),
    ("compressor empty", {"compressor": b""},
     (ValueError, "compressor multihash: wrong multihash length: expected 33, got 0", [])),
    # Documents, in list order, before the core.
    ("doc list", {"docs": [[5, TOKENS]], "dim": 0},
     (ValueError, "each doc must be a (doc_anchor, token_matrix) tuple", [])),
    ("doc 3-tuple", {"docs": [(5, TOKENS), (6, TOKENS, 1)]}, (ValueError, "each doc tuple must have len 2", [])),
    ("doc 1-tuple", {"docs": [(5,)]}, (ValueError, "each doc tuple must have len 2", [])),
    ("doc anchor -1", {"docs": [(-1, TOKENS)]}, (OverflowError, "can't convert negative int to unsigned", [])),
    ("doc anchor str", {"docs": [("5", TOKENS)]},
     (TypeError, "'str' object cannot be interpreted as an integer", [])),
    ("rows tuple", {"docs": [(5, tuple(TOKENS))]},
     (ValueError, "token matrix must be a 2D ndarray or list of rows", [])),
    ("1-d ndarray", {"docs": [(5, np.array([1.0, 2.0, 3.0]))]},
     (ValueError, "token matrix must be a 2D ndarray or list of rows", [])),
    ("str row", {"docs": [(5, ["abc"])]}, (TypeError, "Can't extract `str` to `Vec`", [])),
    # The core, in its order: dim, max_tokens, the documents, then each document.
    ("dim 0", {"dim": 0, "max_tokens": 0, "docs": []},
     (RuntimeError, "config: multi-vector dimension must be at least 1", [])),
    ("max_tokens 0", {"max_tokens": 0, "docs": []},
     (RuntimeError, "config: multi-vector max_tokens must be at least 1", [])),
    ("no docs", {"docs": []}, (RuntimeError, "config: multi-vector index needs \u22651 document", [])),
    ("repeated doc", {"docs": [(5, TOKENS), (6, TOKENS), (5, [])]},
     (RuntimeError, "config: multi-vector input repeats document id 5", [])),
    ("no tokens", {"docs": [(5, TOKENS), (6, np.zeros((0, DIM)))]},
     (RuntimeError, "config: doc 6 has no token vectors", [])),
    ("too many tokens", {"docs": [(5, TOKENS * 2)]}, (RuntimeError, "config: doc 5 has 4 tokens > max_tokens 2", [])),
    ("token dim", {"docs": [(5, [[1.0, 0.0, 0.0], [1.0, 0.0]])]},
     (RuntimeError, "schema mismatch: doc 5 token 1 dim 2 != declared dim 3", [])),
    ("anchor window", {"docs": [(5, TOKENS), (2**62 - 1, TOKENS)]},
     (RuntimeError, "config: document id 4611686018427387903 cannot form a complete multi-vector anchor window", [])),
    ("anchor window max", {"docs": [(2**64 - 1, TOKENS[:1])], "max_tokens": 1},
     (RuntimeError, "config: document id 18446744073709551615 cannot form a complete multi-vector anchor window",
      [])),
    ("spec undecodable", {"embed_spec": b"\xff", "dim": 0}, (RuntimeError, "config: embed_spec: ", [])),
]


@pytest.mark.parametrize("overrides, want", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_in_order(ds, overrides, want):
    before = ds.current_manifest()
    got = call(ds, **overrides)
    exc, text, note_ = want
    assert got[0] is exc and got[2] == note_, got
    assert got[1].startswith(text) and (text.endswith(": ") or got[1] == text), got
    assert ds.current_manifest() == before


def test_last_fitting_anchor_window_reaches_the_store(ds):
    """d × max_tokens + max_tokens just below 2^63 passes every check: the build goes on to
    read the (absent) spatial index."""
    got = call(ds, docs=[(2**62 - 2, TOKENS)])
    assert got[0] is RuntimeError and "cannot form" not in got[1], got


def test_documents_are_read_up_to_the_length_at_the_start(ds):
    """A token matrix whose tolist() empties the docs list ends the walk there."""
    docs = []

    class Shrinking:
        def tolist(self):
            docs.clear()
            return TOKENS

    docs.extend([(5, Shrinking()), (6, "never converted")])
    got = call(ds, docs=docs)
    assert got[0] is RuntimeError and "repeats" not in got[1] and "token matrix" not in got[1], got


def test_built_index_answers(native, file_backend):
    """A layer over trained objects: None back, the documents ranked by MaxSim; the same
    call with embed_spec None or omitted builds the same layer."""
    sample = np.random.default_rng(3).normal(size=(64, DIM)).astype(np.float32)
    spatial = native.train_and_publish_ivf_centroids(file_backend, sample, DIM, 4)
    compressor = native.publish_rabitq_compressor(file_backend, DIM)
    s = native.Schema()
    s.add_image("img", required=False)
    d = native.Dataset.create("main", s, file_backend)
    docs = [(1, np.array(TOKENS, dtype=np.float32)), (2, [[0.0, 0.0, 1.0]]), (3, [np.array([0.0, 1.0, 0.1])])]
    assert d.add_multi_vector_index("m", "img", DIM, 2, docs, spatial, compressor) is None
    assert d.add_multi_vector_index("m2", "img", DIM, 2, docs, spatial, compressor, embed_spec=None) is None
    for field in ("m", "m2"):
        ranked = d.query_multi_vector(field, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], top_k=3)
        assert [a for a, _ in ranked] == [1, 3, 2]
        assert ranked[0][1] == pytest.approx(2.0)
    assert d.list_anchors() == [2, 3, 4, 6]
