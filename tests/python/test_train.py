"""The index-training module functions from Python: seeds, refusals in their
order (none of which opens the store), the Vamana spec checks and page cut,
and a published IVF index provisioned by Dataset.create."""
import os

import numpy as np
import pytest

from kelvora import _native as native
from helpers import base32

DIM = 8
ZERO_SEED = bytes(32)
# The same first eight bytes as ZERO_SEED, a different tail.
TAIL_SEED = bytes(8) + bytes(range(1, 25))
SPEC = b"\x1e" + bytes(range(32))


def rows(n, dim=DIM, seed=0):
    x = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


SAMPLE = rows(40)
LIST_SAMPLE = SAMPLE.tolist()
BAD_ROW = LIST_SAMPLE[:2] + [LIST_SAMPLE[2][:7]] + LIST_SAMPLE[3:]


# One call per trainer with its required arguments (a seed is added by the
# seed tests).
TRAINERS = {
    "ivf": lambda backend, **kw: native.train_and_publish_ivf_centroids(backend, SAMPLE, DIM, 4, **kw),
    "imi": lambda backend, **kw: native.train_and_publish_imi_centroids(backend, SAMPLE, DIM, 3, **kw),
    "pq": lambda backend, **kw: native.train_and_publish_pq_compressor(backend, SAMPLE, DIM, 2, 4, **kw),
    "rabitq": lambda backend, **kw: native.publish_rabitq_compressor(backend, DIM, **kw),
    "vamana": lambda backend, **kw: native.train_and_publish_vamana_graph(
        backend, SAMPLE, DIM, "embedding.f32.dim=8", r=8, **kw
    ),
}


@pytest.mark.parametrize("name", TRAINERS)
def test_seeds(name):
    train = TRAINERS[name]
    absent = train("memory://")
    assert isinstance(absent, bytes) and len(absent) == 33 and absent[0] == 0x1E
    assert train("memory://") == absent
    assert train("memory://", seed=ZERO_SEED) == absent
    assert train("memory://", seed=None) == absent
    # Bytes 8 to 31 reach the object only where the whole seed is stored
    # (PQ's training_seed, RaBitQ's rotation_seed) or drives the build.
    tail = train("memory://", seed=TAIL_SEED)
    if name in ("ivf", "imi"):
        assert tail == absent
    else:
        assert tail != absent
    assert train("memory://", seed=b"\x01" + bytes(31)) != absent

    for bad, message in ((b"", "got 0"), (bytes(31), "got 31"), (bytes(33), "got 33")):
        with pytest.raises(ValueError) as e:
            train("memory://", seed=bad)
        assert str(e.value) == "seed must be exactly 32 bytes, " + message
    with pytest.raises(TypeError) as e:
        train("memory://", seed=bytearray(32))
    assert str(e.value) == "'bytearray' object is not an instance of 'bytes'"
    assert e.value.__notes__ == ["while processing 'seed'"]


def test_numpy_and_list_samples_give_one_address():
    for train in (
        native.train_and_publish_ivf_centroids,
        native.train_and_publish_imi_centroids,
    ):
        a = train("memory://", SAMPLE, DIM, 4)
        assert train("memory://", LIST_SAMPLE, DIM, 4) == a
        assert train("memory://", SAMPLE.astype(np.float64), DIM, 4) == a
        assert train("memory://", np.asfortranarray(SAMPLE), DIM, 4) == a
        assert train("memory://", [np.asarray(r) for r in LIST_SAMPLE], DIM, 4) == a


def refusal(fn, faults):
    """Case i applies faults i, i+1, ... together (the earlier fault of one
    argument wins) and expects fault i's exception: each refusal comes before
    every later one."""
    cases = []
    for i, (name, override, exc, message) in enumerate(faults):
        merged = {}
        for _, later, _, _ in reversed(faults[i:]):
            merged.update(later)
        merged.update(override)
        cases.append(pytest.param(fn, merged, exc, message, id=name))
    return cases


def ivf(**kw):
    args = dict(backend=None, sample=SAMPLE, dim=DIM, k=4)
    args.update(kw)
    return native.train_and_publish_ivf_centroids(**args)


def imi(**kw):
    args = dict(backend=None, sample=SAMPLE, dim=DIM, k_sub=3)
    args.update(kw)
    return native.train_and_publish_imi_centroids(**args)


def pq(**kw):
    args = dict(backend=None, sample=SAMPLE, dim=DIM, m=2, k=4)
    args.update(kw)
    return native.train_and_publish_pq_compressor(**args)


def rabitq(**kw):
    args = dict(backend=None, dim=DIM)
    args.update(kw)
    return native.publish_rabitq_compressor(**args)


def vamana(**kw):
    args = dict(backend=None, sample=SAMPLE, dim=DIM, modality="embedding.f32.dim=8", r=8)
    args.update(kw)
    return native.train_and_publish_vamana_graph(**args)


PQ_SHAPE = "train_pq_cosine: invalid kelvora.pq-cosine shape: "
NOT_INT = "'str' object cannot be interpreted as an integer"
UNKNOWN = "unknown backend `nope://x` — supported: file://, memory://, http(s)://"
IN_STORE = "store"  # `backend` left None: the store directory of the test

REFUSALS = (
    refusal(
        ivf,
        [
            ("ivf-backend", {"backend": 5}, TypeError, "'int' object is not an instance of 'str'"),
            ("ivf-sample", {"sample": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
            ("ivf-dim", {"dim": None}, TypeError, "'None' is not an instance of 'int'"),
            ("ivf-k", {"k": -1}, OverflowError, "out of range integral type conversion attempted"),
            ("ivf-iterations", {"iterations": "x"}, TypeError, NOT_INT),
            ("ivf-seed-type", {"seed": bytearray(32)}, TypeError, "'bytearray' object is not an instance of 'bytes'"),
            ("ivf-spec-type", {"spec_id": bytearray(SPEC)}, TypeError, "'bytearray' object is not an instance of 'bytes'"),
            ("ivf-seed-length", {"seed": bytes(31)}, ValueError, "seed must be exactly 32 bytes, got 31"),
            (
                "ivf-k-range",
                {"k": 0},
                RuntimeError,
                "train_ivf_cosine: invalid kelvora.pq-cosine shape: dim=8 k=0 out of supported range",
            ),
            (
                "ivf-sample-size",
                {"sample": SAMPLE[:5], "k": 6},
                RuntimeError,
                "train_ivf_cosine: invalid kelvora.pq-cosine shape: sample size 5 must be ≥ k = 6",
            ),
            (
                "ivf-row-length",
                {"sample": BAD_ROW},
                RuntimeError,
                "train_ivf_cosine: vector dimension mismatch: expected 8, got 7",
            ),
            (
                "ivf-spec-length",
                {"spec_id": SPEC[:32]},
                ValueError,
                "spec_id: wrong multihash length: expected 33, got 32",
            ),
            ("ivf-backend-refused", {"backend": "nope://x"}, ValueError, UNKNOWN),
        ],
    )
    + refusal(
        imi,
        [
            ("imi-sample", {"sample": ["abc"]}, TypeError, "Can't extract `str` to `Vec`"),
            ("imi-k_sub", {"k_sub": None}, TypeError, "'None' is not an instance of 'int'"),
            ("imi-seed-length", {"seed": b""}, ValueError, "seed must be exactly 32 bytes, got 0"),
            (
                "imi-odd-dim",
                {"dim": 3, "sample": []},
                RuntimeError,
                "train_imi_cosine: invalid kelvora.pq-cosine shape: IMI requires even dim ≥ 2 (got 3)",
            ),
            (
                "imi-dim-1",
                {"dim": 1},
                RuntimeError,
                "train_imi_cosine: invalid kelvora.pq-cosine shape: IMI requires even dim ≥ 2 (got 1)",
            ),
            (
                "imi-row-length",
                {"sample": BAD_ROW},
                RuntimeError,
                "train_imi_cosine: vector dimension mismatch: expected 8, got 7",
            ),
            (
                "imi-k_sub-range",
                {"k_sub": 0},
                RuntimeError,
                "train_imi_cosine: invalid kelvora.pq-cosine shape: dim=4 k=0 out of supported range",
            ),
            (
                "imi-empty-sample",
                {"sample": []},
                RuntimeError,
                "train_imi_cosine: invalid kelvora.pq-cosine shape: sample size 0 must be ≥ k = 41",
            ),
            (
                "imi-sample-size",
                {"k_sub": 41},
                RuntimeError,
                "train_imi_cosine: invalid kelvora.pq-cosine shape: sample size 40 must be ≥ k = 41",
            ),
            (
                "imi-spec-tag",
                {"spec_id": b"\x1f" + SPEC[1:]},
                ValueError,
                "spec_id: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)",
            ),
            ("imi-backend-refused", {"backend": "nope://x"}, ValueError, UNKNOWN),
        ],
    )
    + refusal(
        pq,
        [
            ("pq-m", {"m": "2"}, TypeError, NOT_INT),
            ("pq-seed-length", {"seed": bytes(31)}, ValueError, "seed must be exactly 32 bytes, got 31"),
            (
                "pq-dim-not-multiple",
                {"dim": 10, "m": 3},
                RuntimeError,
                PQ_SHAPE + "dim=10 m=3 k=257 (require dim%m==0, m>0, 0<k<=256)",
            ),
            ("pq-m-0", {"m": 0}, RuntimeError, PQ_SHAPE + "dim=8 m=0 k=257 (require dim%m==0, m>0, 0<k<=256)"),
            ("pq-k-257", {"k": 257}, RuntimeError, PQ_SHAPE + "dim=8 m=2 k=257 (require dim%m==0, m>0, 0<k<=256)"),
            ("pq-sample-size", {"k": 41}, RuntimeError, PQ_SHAPE + "sample size 40 must be ≥ k = 41"),
            (
                "pq-row-length",
                {"sample": BAD_ROW},
                RuntimeError,
                "train_pq_cosine: vector dimension mismatch: expected 8, got 7",
            ),
            ("pq-backend-refused", {"backend": "nope://x"}, ValueError, UNKNOWN),
        ],
    )
    + refusal(
        rabitq,
        [
            ("rabitq-dim", {"dim": "8"}, TypeError, NOT_INT),
            ("rabitq-bits-type", {"bits_per_dim": None}, TypeError, "'None' is not an instance of 'int'"),
            (
                "rabitq-flag-type",
                {"with_correction_factors": 1},
                TypeError,
                "'int' object is not an instance of 'bool'",
            ),
            ("rabitq-seed-length", {"seed": bytes(40)}, ValueError, "seed must be exactly 32 bytes, got 40"),
            (
                "rabitq-flag-needs-1-bit",
                {"bits_per_dim": 2, "with_correction_factors": True},
                ValueError,
                "with_correction_factors is only valid when bits_per_dim=1",
            ),
            (
                "rabitq-bits-3",
                {"bits_per_dim": 3, "with_correction_factors": False},
                ValueError,
                "rabitq: VectorCompressor algorithm not supported by this SDK: "
                "kelvora.rabitq-cosine: bits_per_dim=3 not supported (use 1, 2, 4, or 8)",
            ),
            (
                "rabitq-dim-0",
                {"dim": 0},
                ValueError,
                "rabitq: VectorCompressor algorithm not supported by this SDK: kelvora.rabitq-cosine: dim=0 "
                "bits_per_dim=8 not supported (dim must be ≥ 1 and dim × bits_per_dim at most 4294967295)",
            ),
            (
                "rabitq-code-overflow",
                {"dim": 2**29, "bits_per_dim": 8, "with_correction_factors": False},
                ValueError,
                "rabitq: VectorCompressor algorithm not supported by this SDK: kelvora.rabitq-cosine: dim=536870912 "
                "bits_per_dim=8 not supported (dim must be ≥ 1 and dim × bits_per_dim at most 4294967295)",
            ),
            (
                "rabitq-dim-without-rotation",
                {"dim": 2049},
                ValueError,
                "rabitq: VectorCompressor algorithm not supported by this SDK: RaBitQ dim=2049 is above 2048, the "
                "largest dim whose rotation is built (dim × dim binary32 values made by O(dim³) Gram-Schmidt work)",
            ),
            ("rabitq-backend-refused", {"backend": "nope://x"}, ValueError, UNKNOWN),
        ],
    )
)


@pytest.mark.parametrize("fn,kwargs,exc,message", REFUSALS)
def test_refusals_in_order_open_no_store(tmp_path, fn, kwargs, exc, message):
    store = tmp_path / IN_STORE
    if kwargs.get("backend") is None:
        kwargs = dict(kwargs, backend="file://" + str(store))
    with pytest.raises(exc) as e:
        fn(**kwargs)
    assert str(e.value) == message
    assert not store.exists()


SPEC_TEXT = base32(SPEC)
OTHER = "d" * 53
VAMANA_FAULTS = [
    ("backend", {"backend": b"x"}, TypeError, "'bytes' object is not an instance of 'str'"),
    ("sample", {"sample": [[1.0] * 8, "abcdefgh"]}, TypeError, "Can't extract `str` to `Vec`"),
    ("modality-type", {"modality": None}, TypeError, "'None' is not an instance of 'str'"),
    ("r-none", {"r": None}, TypeError, "'None' is not an instance of 'int'"),
    ("alpha-type", {"alpha": "x"}, TypeError, "must be real number, not str"),
    ("page-node-count-type", {"page_node_count": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ("seed-length", {"seed": bytes(31)}, ValueError, "seed must be exactly 32 bytes, got 31"),
    ("empty-sample", {"sample": []}, ValueError, "sample is empty"),
    ("row-length", {"sample": [[0.5] * 8, [0.5] * 3, [0.5] * 2]}, ValueError, "sample[1] dim 3 != dim 8"),
    (
        "modality-parse",
        {"modality": "embedding"},
        ValueError,
        "modality `embedding`: modality tag missing encoding segment (need at least class.encoding)",
    ),
    (
        "spec-id-length",
        {"spec_id": SPEC[:32]},
        ValueError,
        "spec_id multihash: wrong multihash length: expected 33, got 32",
    ),
    (
        "spec-omitted",
        {"modality": "embedding.f32.dim=8", "spec_id": SPEC},
        ValueError,
        f"modality `embedding.f32.dim=8` omits spec={SPEC_TEXT} supplied for the GraphIndex",
    ),
    (
        "spec-repeated",
        {"modality": f"embedding.f32.spec={SPEC_TEXT}.spec={SPEC_TEXT}"},
        ValueError,
        f"modality `embedding.f32.spec={SPEC_TEXT}.spec={SPEC_TEXT}` repeats the spec= parameter",
    ),
    (
        "spec-differs",
        {"modality": f"embedding.f32.spec={OTHER}", "spec_id": SPEC},
        ValueError,
        f"modality `embedding.f32.spec={OTHER}` requires spec={OTHER}, but the GraphIndex was built with {SPEC_TEXT}",
    ),
    (
        "spec-not-supplied",
        {"modality": f"embedding.f32.spec={OTHER}", "spec_id": None},
        ValueError,
        f"modality `embedding.f32.spec={OTHER}` requires spec={OTHER}, but no spec_id was supplied",
    ),
    ("r-0", {"r": 0}, RuntimeError, "vamana::build: Vamana params.r must be ≥ 1"),
    ("alpha-below-1", {"alpha": 0.5}, RuntimeError, "vamana::build: Vamana params.alpha must be ≥ 1.0; got 0.5"),
    (
        "page-node-count-0",
        {"page_node_count": 0},
        RuntimeError,
        "vamana::to_storage_objects: invalid Vamana inputs: page_node_count must be at least 1",
    ),
    ("backend-refused", {"backend": "nope://x"}, ValueError, UNKNOWN),
]


@pytest.mark.parametrize("fn,kwargs,exc,message", refusal(vamana, VAMANA_FAULTS))
def test_vamana_refusals_in_order_open_no_store(tmp_path, fn, kwargs, exc, message):
    test_refusals_in_order_open_no_store(tmp_path, fn, kwargs, exc, message)


def test_vamana_spec_repeat_refused_without_spec_id_too(tmp_path):
    store = tmp_path / IN_STORE
    modality = f"embedding.f32.spec={OTHER}.spec={OTHER}"
    with pytest.raises(ValueError) as e:
        vamana(backend="file://" + str(store), modality=modality)
    assert str(e.value) == f"modality `{modality}` repeats the spec= parameter"
    assert not store.exists()


def stored_files(store):
    return sorted(os.path.relpath(os.path.join(d, f), store) for d, _, fs in os.walk(store) for f in fs)


def test_vamana_writes_index_and_pages(tmp_path):
    store = tmp_path / IN_STORE
    sample = rows(600, seed=3)
    for modality, spec_id in (("embedding.f32.dim=8", None), (f"embedding.f32.dim=8.spec={SPEC_TEXT}", SPEC)):
        address = vamana(backend="file://" + str(store), sample=sample, modality=modality, spec_id=spec_id)
        again = vamana(backend="file://" + str(store), sample=sample.tolist(), modality=modality, spec_id=spec_id)
        assert again == address
    files = [f for f in stored_files(store) if not f.startswith(".")]
    indexes = [f for f in files if f.startswith("graph-index/")]
    pages = [f for f in files if "/graph-page/" in f]
    # 600 nodes at 256 per page: three pages for each of the two graphs,
    # filed under the index that names them.
    assert len(indexes) == 2 and len(pages) == 6
    for index in indexes:
        name = index.split("/")[1]
        assert len([p for p in pages if p.startswith(name + "/")]) == 3


def test_spec_id_after_training_writes_nothing(tmp_path):
    for name, train in (
        ("ivf", native.train_and_publish_ivf_centroids),
        ("imi", native.train_and_publish_imi_centroids),
    ):
        store = tmp_path / name
        with pytest.raises(ValueError) as e:
            train("file://" + str(store), SAMPLE, DIM, 4, spec_id=SPEC[:32])
        assert str(e.value) == "spec_id: wrong multihash length: expected 33, got 32"
        assert not store.exists()
        bound = train("file://" + str(store), SAMPLE, DIM, 4, spec_id=SPEC)
        assert bound != train("file://" + str(store), SAMPLE, DIM, 4)
        assert len([f for f in stored_files(store) if f.startswith("spatial-index/")]) == 2


def test_objects_land_under_their_prefix_and_address(tmp_path):
    store = tmp_path / IN_STORE
    backend = "file://" + str(store)
    expected = {
        "spatial-index": [
            native.train_and_publish_ivf_centroids(backend, SAMPLE, DIM, 4),
            native.train_and_publish_imi_centroids(backend, SAMPLE, DIM, 3),
        ],
        "vector-compressor": [
            native.train_and_publish_pq_compressor(backend, SAMPLE, DIM, 4, 8),
            native.publish_rabitq_compressor(backend, 512),
        ],
    }
    files = set(stored_files(store))
    for prefix, addresses in expected.items():
        for a in addresses:
            assert f"{prefix}/{base32(a)}" in files


def test_memory_backend_returns_an_address_nobody_can_read():
    a = native.train_and_publish_ivf_centroids("memory://", SAMPLE, DIM, 4)
    schema = native.Schema()
    schema.add_embedding("e", DIM, algorithm="kelvora.ivf-cosine", spatial_index=a)
    with pytest.raises(Exception):
        native.Dataset.create("main", schema, "memory://")


def test_published_ivf_index_is_taken_by_create(tmp_path):
    backend = "file://" + str(tmp_path / IN_STORE)
    address = native.train_and_publish_ivf_centroids(backend, SAMPLE, DIM, 4)
    schema = native.Schema()
    schema.add_embedding("e", DIM, algorithm="kelvora.ivf-cosine", spatial_index=address)
    ds = native.Dataset.create("main", schema, backend)
    ds.append_many([{"_anchor": i, "e": SAMPLE[i].tolist()} for i in range(12)])
    assert ds.count() == 12

    # An index published to another store is not there to provision from.
    other = native.train_and_publish_ivf_centroids("file://" + str(tmp_path / "other"), SAMPLE, DIM, 5)
    schema = native.Schema()
    schema.add_embedding("e", DIM, algorithm="kelvora.ivf-cosine", spatial_index=other)
    with pytest.raises(Exception):
        native.Dataset.create("second", schema, backend)
