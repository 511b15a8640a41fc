"""Dataset.append_many from Python: argument forms and their order, sample and identity conversion,
what a refused batch leaves behind, staged appends, and the borrow while the core runs, over
memory:// and file:// stores."""

import fcntl
import threading

import pytest

from helpers import base32, embedding_spec, manifest_of, store_files

CONFLICT = "publish conflict on ref `main`: it advanced concurrently; re-open and retry"
MIXED = (
    "schema mismatch: append_many: 1 of 2 samples carry an explicit `time_anchor`; a batch must have "
    "all-or-nothing explicit anchors (no mixing)."
)
NOT_FINITE = "schema mismatch: field `e` sample {}: vector component {} is not finite"
DIM = 4


# --- fixtures and helpers -------------------------------------------------------------------


@pytest.fixture(scope="module")
def spec():
    """(EmbeddingSpec bytes, its spec_id) of DIM."""
    return embedding_spec(DIM)


def make_schema(native, spec_bytes=None):
    """n: int, f: float, s: string, e: embedding of DIM (bound to spec_bytes when given), all optional."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_float("f", required=False)
    s.add_scalar_string("s", required=False)
    s.add_embedding("e", DIM, required=False, embed_spec=spec_bytes)
    return s


@pytest.fixture
def ds(native, Dataset, backend):
    return Dataset.create("main", make_schema(native), backend)


@pytest.fixture
def bound(native, Dataset, backend, spec):
    """A Dataset whose embedding field `e` is bound to the embedding identity."""
    return Dataset.create("main", make_schema(native, spec[0]), backend)


def manifests(backend):
    return sorted(p for p in store_files(backend) if p.startswith("manifests/"))


def refused(call, kind):
    with pytest.raises(kind) as e:
        call()
    return e.value


def state(ds, backend):
    """What a refused call must leave as it was: the handle and the store."""
    return repr(ds), ds.list_anchors(), store_files(backend)


def vec(x=0.5):
    return [x] * DIM


# --- accepted forms ---------------------------------------------------------------------------


class ListOf(list):
    pass


class DictOf(dict):
    pass


ACCEPTED_CASES = [
    ("positional", lambda d: d.append_many([{"n": 1}, {"n": 2}]), 2),
    ("by name", lambda d: d.append_many(samples=[{"n": 1}], commit=True, embedding_specs=None), 1),
    ("list subclass", lambda d: d.append_many(ListOf([{"n": 1}, {"n": 2}, {"n": 3}])), 3),
    ("dict subclass sample", lambda d: d.append_many([DictOf(n=4, s="x")]), 1),
    ("empty specs dict", lambda d: d.append_many([{"n": 1}], embedding_specs={}), 1),
    ("every kind", lambda d: d.append_many([{"_anchor": 10, "n": -(2**63), "f": 1e39, "s": "", "e": vec()}]), 1),
    ("int for float", lambda d: d.append_many([{"f": 3}]), 1),
    ("string at the key limit", lambda d: d.append_many([{"s": "x" * 8192}]), 1),
    ("explicit anchors", lambda d: d.append_many([{"_anchor": 2**63 - 2, "n": 1}, {"_anchor": 0, "n": 2}]), 2),
]


@pytest.mark.parametrize("name, call, count", ACCEPTED_CASES, ids=[c[0] for c in ACCEPTED_CASES])
def test_accepted_forms_publish_one_manifest(ds, backend, name, call, count):
    before = manifest_of(ds)
    n = call(ds)
    assert n == count and type(n) is int
    assert manifest_of(ds) != before
    assert len(ds.list_anchors()) == count


def test_samples_as_embedding_identities_and_anchors_reach_the_store(native, Dataset, file_backend, spec):
    ds = Dataset.create("main", make_schema(native, spec[0]), file_backend)
    samples = [{"_anchor": 5 + i, "n": i, "e": vec(i + 1.0)} for i in range(3)]
    assert ds.append_many(samples, embedding_specs={"e": spec[1]}) == 3
    again = Dataset.open("main", backend=file_backend)
    assert again.list_anchors() == [5, 6, 7]
    assert repr(again) == repr(ds)


# --- the edge cases of the method ---------------------------------------------------------------

# (id, call, exception type, text, note or None). Every call is refused and leaves the handle and
# the store as they were.
REFUSED_CASES = [
    # argument forms, checked in order: samples, commit, embedding_specs
    ("samples tuple", lambda d, a: d.append_many(({"n": 1},)), TypeError,
     "'tuple' object is not an instance of 'list'", "samples"),
    ("samples generator", lambda d, a: d.append_many(x for x in [{"n": 1}]), TypeError,
     "'generator' object is not an instance of 'list'", "samples"),
    ("samples None", lambda d, a: d.append_many(None), TypeError, "'None' is not an instance of 'list'", "samples"),
    ("samples before commit", lambda d, a: d.append_many((), commit=1), TypeError,
     "'tuple' object is not an instance of 'list'", "samples"),
    ("commit 1", lambda d, a: d.append_many([{"n": 1}], 1), TypeError,
     "'int' object is not an instance of 'bool'", "commit"),
    ("commit None", lambda d, a: d.append_many([{"n": 1}], commit=None), TypeError,
     "'None' is not an instance of 'bool'", "commit"),
    ("commit before specs", lambda d, a: d.append_many([{"n": 1}], "yes", [1]), TypeError,
     "'str' object is not an instance of 'bool'", "commit"),
    ("specs list", lambda d, a: d.append_many([{"n": 1}], embedding_specs=[("e", a)]), TypeError,
     "'list' object is not an instance of 'dict'", "embedding_specs"),
    ("specs before samples", lambda d, a: d.append_many([7], embedding_specs=b"x"), TypeError,
     "'bytes' object is not an instance of 'dict'", "embedding_specs"),
    # samples, element by element, before the identities
    ("sample not a dict", lambda d, a: d.append_many([{"n": 1}, 7]), TypeError,
     "'int' object is not an instance of 'dict'", None),
    ("samples before specs", lambda d, a: d.append_many([("n", 1)], embedding_specs={"e": b""}), TypeError,
     "'tuple' object is not an instance of 'dict'", None),
    ("negative anchor", lambda d, a: d.append_many([{"_anchor": -1}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("anchor 2^64", lambda d, a: d.append_many([{"_anchor": 2**64, "n": 1}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("anchor str", lambda d, a: d.append_many([{"_anchor": "1"}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("anchor True", lambda d, a: d.append_many([{"_anchor": True, "n": 1}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("anchor False", lambda d, a: d.append_many([{"_anchor": False, "n": 1}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("anchor numpy bool", lambda d, a: d.append_many([{"_anchor": pytest.importorskip("numpy").True_, "n": 1}]),
     ValueError, "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("undeclared field", lambda d, a: d.append_many([{"zz": 1}]), ValueError, "field `zz` not in schema", None),
    ("undeclared field with a NUL", lambda d, a: d.append_many([{"z\0z": 1}]), ValueError,
     "field `z\0z` not in schema", None),
    ("non-str key", lambda d, a: d.append_many([{1: 1}]), TypeError, "'int' object is not an instance of 'str'", None),
    ("embedding tuple", lambda d, a: d.append_many([{"e": tuple(vec())}]), ValueError,
     "field `e`: Embedding expects list[float]", None),
    ("embedding short", lambda d, a: d.append_many([{"e": [0.5] * (DIM - 1)}]), ValueError,
     f"field `e`: vector dim {DIM - 1} != schema dim {DIM}", None),
    ("embedding item str", lambda d, a: d.append_many([{"e": ["x"] * DIM}]), TypeError,
     "must be real number, not str", None),
    ("int out of range", lambda d, a: d.append_many([{"n": 2**63}]), OverflowError, "int too big to convert", None),
    ("int given a float", lambda d, a: d.append_many([{"n": 1.5}]), TypeError,
     "'float' object cannot be interpreted as an integer", None),
    ("string given bytes", lambda d, a: d.append_many([{"s": b"x"}]), TypeError,
     "'bytes' object is not an instance of 'str'", None),
    ("third sample bad", lambda d, a: d.append_many([{"n": 1}, {"n": 2}, {"n": "3"}]), TypeError,
     "'str' object cannot be interpreted as an integer", None),
    ("third sample bad field", lambda d, a: d.append_many([{"n": 1}, {"n": 2}, {"x": 3}]), ValueError,
     "field `x` not in schema", None),
    # identities, in dict order: key, value kind, length, tag
    ("spec 32 bytes", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": a[:32]}), ValueError,
     "embedding_specs[e]: wrong multihash length: expected 33, got 32", None),
    ("spec 34 bytes", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": a + b"\0"}), ValueError,
     "embedding_specs[e]: wrong multihash length: expected 33, got 34", None),
    ("spec empty", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": []}), ValueError,
     "embedding_specs[e]: wrong multihash length: expected 33, got 0", None),
    ("spec tag 0x1f", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": b"\x1f" + a[1:]}), ValueError,
     "embedding_specs[e]: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)", None),
    ("spec tag 0x00", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": bytes(33)}), ValueError,
     "embedding_specs[e]: unknown multihash algorithm tag: 0x00 (Kelvora v0 expects 0x1e for BLAKE3-256)", None),
    ("length before tag", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": b"\x1f" * 32}), ValueError,
     "embedding_specs[e]: wrong multihash length: expected 33, got 32", None),
    ("bare key", lambda d, a: d.append_many([{"n": 1}], embedding_specs={"a `b`": a[:1]}), ValueError,
     "embedding_specs[a `b`]: wrong multihash length: expected 33, got 1", None),
    ("first bad entry", lambda d, a: d.append_many([{"n": 1}], embedding_specs={"x": b"", "e": "s"}), ValueError,
     "embedding_specs[x]: wrong multihash length: expected 33, got 0", None),
    ("spec str", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": base32(a)}), TypeError,
     "Can't extract `str` to `Vec`", None),
    ("spec int", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": 30}), TypeError,
     "'int' object is not an instance of 'Sequence'", None),
    ("spec item 256", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": [30] + [256] * 32}),
     OverflowError, "out of range integral type conversion attempted", None),
    ("spec item -1", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={"e": [30, -1]}),
     OverflowError, "out of range integral type conversion attempted", None),
    ("spec key int", lambda d, a: d.append_many([{"e": vec()}], embedding_specs={1: a}), TypeError,
     "'int' object is not an instance of 'str'", None),
    # the core's refusals
    ("mixed anchors", lambda d, a: d.append_many([{"_anchor": 1, "n": 1}, {"n": 2}]), RuntimeError, MIXED, None),
    ("1e39 narrowed", lambda d, a: d.append_many([{"e": vec()}, {"e": [0.0, 0.0, 1e39, 0.0]}]), RuntimeError,
     NOT_FINITE.format(1, 2), None),
    ("nan component", lambda d, a: d.append_many([{"e": [float("nan")] + vec()[1:]}]), RuntimeError,
     NOT_FINITE.format(0, 0), None),
    ("-inf component", lambda d, a: d.append_many([{"e": [0.0, float("-inf"), 0.0, 0.0]}]), RuntimeError,
     NOT_FINITE.format(0, 1), None),
    ("infinite float scalar", lambda d, a: d.append_many([{"f": float("inf")}]), RuntimeError,
     "schema mismatch: scalar field `f` must be finite", None),
    ("staged refusal too", lambda d, a: d.append_many([{"_anchor": 1, "n": 1}, {"n": 2}], False), RuntimeError,
     MIXED, None),
    ("specs with empty batch", lambda d, a: d.append_many([], embedding_specs={"e": a}), RuntimeError,
     "config: append embedding identity for `e` was supplied, but the batch contains no value for that field "
     "({})", None),
    ("specs for a scalar", lambda d, a: d.append_many([{"n": 1}], embedding_specs={"n": a}), RuntimeError,
     "schema mismatch: append embedding identity names non-embedding field `n`", None),
    ("specs for undeclared", lambda d, a: d.append_many([{"n": 1}], embedding_specs={"q": a}), RuntimeError,
     "schema mismatch: append embedding identity names undeclared field `q`", None),
    ("specs for undeclared with a NUL", lambda d, a: d.append_many([{"n": 1}], embedding_specs={"q\0r": a}),
     RuntimeError, "schema mismatch: append embedding identity names undeclared field `q\0r`", None),
    # A string past the B-tree key limit is refused on its length, unconverted; one within it in
    # characters but not in bytes when its key is built.
    ("string past the key limit", lambda d, a: d.append_many([{"s": "x" * 8193}]), ValueError,
     "field `s`: a string of 8193 characters is above the 8192-byte limit of its index", None),
    ("64 MiB string", lambda d, a: d.append_many([{"n": 1}, {"s": "x" * (64 << 20)}]), ValueError,
     "field `s`: a string of 67108864 characters is above the 8192-byte limit of its index", None),
    ("two-byte characters past the key limit", lambda d, a: d.append_many([{"s": "\u00e9" * 4097}]), RuntimeError,
     "schema mismatch: scalar field `s` cannot be indexed by `kelvora.btree-string`: scalar B-tree string key is "
     "8194 bytes, above the 8192-byte limit", None),
    ("64 MiB string through append_hot", lambda d, a: d.append_hot([{"s": "x" * (64 << 20)}]), ValueError,
     "field `s`: a string of 67108864 characters is above the 8192-byte limit of its index", None),
    ("a huge undeclared name", lambda d, a: d.append_many([{"q" * (1 << 20): 1}]), ValueError,
     "field of 1048576 bytes beginning `" + "q" * 64 + "\u2026` not in schema", None),
]


@pytest.mark.parametrize("name, call, kind, text, note", REFUSED_CASES, ids=[c[0] for c in REFUSED_CASES])
def test_refused_calls_append_nothing(ds, backend, spec, name, call, kind, text, note):
    ds.append_many([{"_anchor": 100, "n": 0}])
    before = state(ds, backend)
    address = spec[1]
    e = refused(lambda: call(ds, address), kind)
    if text is not None:
        assert str(e) == text.replace("({})", f"({base32(address)})")
    assert getattr(e, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert state(ds, backend) == before
    # The borrow was given back, and the handle still appends.
    assert ds.append_many([{"_anchor": 101, "n": 1}]) == 1
    assert ds.list_anchors() == [100, 101]


def test_missing_positional_argument(ds):
    e = refused(lambda: ds.append_many(), TypeError)
    assert str(e) == "Dataset.append_many() missing 1 required positional argument: 'samples'"
    e = refused(lambda: ds.append_many([], flush=True), TypeError)
    assert str(e) == "Dataset.append_many() got an unexpected keyword argument 'flush'"


@pytest.mark.parametrize("commit", [True, False])
@pytest.mark.parametrize("specs", [None, {}])
def test_empty_batch_returns_zero_and_touches_nothing(ds, backend, commit, specs):
    before = state(ds, backend)
    assert ds.append_many([], commit, specs) == 0
    assert ds.append_many(ListOf(), commit=commit, embedding_specs=specs) == 0
    assert state(ds, backend) == before
    # Nothing was staged either.
    ds.commit()
    assert state(ds, backend) == before


# --- embedding identities ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "form",
    [bytes, bytearray, list, tuple, memoryview, lambda a: [int(b) for b in a]],
    ids=["bytes", "bytearray", "list", "tuple", "memoryview", "ints"],
)
def test_identity_byte_forms_are_accepted(bound, spec, form):
    assert list(form(spec[1]))[0] == 30
    assert bound.append_many([{"e": vec()}, {"e": vec(2.0)}], embedding_specs={"e": form(spec[1])}) == 2
    assert len(bound.list_anchors()) == 2


REQUIRED = (
    "append: embedding field `e` is bound to spec {bound}, but the caller supplied no spec id; use the "
    "identity-aware API"
)
MISMATCH = "append: embedding field `e` requires spec {bound}, but the caller supplied {given}"
LEGACY = "append: embedding field `e` is legacy and has no bound spec id, but the caller supplied {given}"
OTHER = b"\x1e" + bytes(32)


@pytest.mark.parametrize(
    "specs, text",
    [(None, REQUIRED), ({}, REQUIRED), ({"e": OTHER}, MISMATCH), ({"e": list(OTHER)}, MISMATCH)],
)
def test_a_bound_field_needs_its_identity(bound, backend, spec, specs, text):
    before = state(bound, backend)
    e = refused(lambda: bound.append_many([{"e": vec()}], embedding_specs=specs), RuntimeError)
    assert str(e) == text.format(bound=base32(spec[1]), given=base32(OTHER))
    assert state(bound, backend) == before


def test_an_identity_for_an_unbound_field_is_refused(ds, backend, spec):
    before = state(ds, backend)
    e = refused(lambda: ds.append_many([{"e": vec()}], embedding_specs={"e": spec[1]}), RuntimeError)
    assert str(e) == LEGACY.format(given=base32(spec[1]))
    assert state(ds, backend) == before


# --- staged appends and commit ------------------------------------------------------------------


def test_staged_appends_publish_as_one_manifest_on_commit(native, Dataset, file_backend):
    ds = Dataset.create("main", make_schema(native), file_backend)
    head, published = manifest_of(ds), manifests(file_backend)
    assert ds.append_many([{"n": 1}, {"n": 2}], commit=False) == 2
    assert ds.append_many([{"n": 3}], False, None) == 1
    # The Ref and the handle's Manifest stay until commit.
    assert manifest_of(ds) == head
    assert manifests(file_backend) == published
    assert manifest_of(Dataset.open("main", backend=file_backend)) == head
    assert ds.commit() is None
    after = manifests(file_backend)
    assert len(after) == len(published) + 1
    assert manifest_of(ds) != head
    reopened = Dataset.open("main", backend=file_backend)
    assert manifest_of(reopened) == manifest_of(ds)
    assert len(reopened.list_anchors()) == 3
    # Nothing stays staged.
    ds.commit()
    assert manifests(file_backend) == after


def test_numpy_bool_commit(ds):
    np = pytest.importorskip("numpy")
    head = manifest_of(ds)
    assert ds.append_many([{"n": 1}], np.bool_(False)) == 1
    assert manifest_of(ds) == head
    assert ds.append_many([{"n": 2}], commit=np.bool_(True)) == 1
    assert manifest_of(ds) != head


def test_a_stale_handle_is_refused(native, Dataset, file_backend):
    first = Dataset.create("main", make_schema(native), file_backend)
    second = Dataset.open("main", backend=file_backend)
    assert first.append_many([{"n": 1}], commit=False) == 1
    assert second.append_many([{"n": 2}]) == 1
    winner = manifest_of(second)
    e = refused(first.commit, RuntimeError)
    assert str(e) == CONFLICT
    e = refused(lambda: first.append_many([{"n": 3}]), RuntimeError)
    assert str(e) == CONFLICT
    head = Dataset.open("main", backend=file_backend)
    assert manifest_of(head) == winner
    assert len(head.list_anchors()) == 1


def test_a_field_added_as_required_must_be_given(native, Dataset, backend):
    ds = Dataset.create("main", make_schema(native), backend)
    ds.add_scalar_int("m", required=True)
    before = state(ds, backend)
    e = refused(lambda: ds.append_many([{"n": 1, "m": 1}, {"n": 2}]), RuntimeError)
    assert str(e) == "Sample missing required field `m`"
    assert state(ds, backend) == before
    # The converted samples use the evolved Schema.
    assert ds.append_many([{"n": 1, "m": 1}, {"m": 2}]) == 2


# --- the borrow while the core runs ---------------------------------------------------------------


def test_already_borrowed_while_blocked_in_the_core(native, Dataset, file_backend, tmp_path):
    ds = Dataset.create("main", make_schema(native), file_backend)
    other = Dataset.create("other", make_schema(native), f"file://{tmp_path}/other")
    ds.append_many([{"n": 0}])
    # Holding the store's compare-and-swap locks stops the next commit at the Ref update.
    lock_dir = tmp_path / "store" / ".kelvora-cas-locks"
    held = [open(p, "wb") for p in lock_dir.iterdir()]
    assert held
    for f in held:
        fcntl.flock(f, fcntl.LOCK_EX)
    result = {}

    def append():
        try:
            result["count"] = ds.append_many([{"n": 1}, {"n": 2}])
        except BaseException as e:  # reported below
            result["error"] = e

    writer = threading.Thread(target=append)
    writer.start()
    try:
        seen = None
        for _ in range(2000):
            # Holds the interpreter lock throughout, so it never takes the borrow from the writer.
            try:
                ds.set_application("app", "1")
            except RuntimeError as e:
                seen = str(e)
                break
            writer.join(0.005)
        assert seen == "Already borrowed"
        for call in (lambda: ds.append_many([{"n": 3}]), ds.commit, lambda: ds.set_meta("kelvora.a", "b")):
            assert str(refused(call, RuntimeError)) == "Already borrowed"
        # Readers take a shared borrow, refused while the exclusive one is held.
        for call in (ds.meta, ds.list_anchors):
            assert str(refused(call, RuntimeError)) == "Already mutably borrowed"
        # Another Dataset object is not held up.
        assert other.append_many([{"n": 9}]) == 1
        assert writer.is_alive()
    finally:
        for f in held:
            fcntl.flock(f, fcntl.LOCK_UN)
            f.close()
        writer.join(60)
    assert result == {"count": 2}
    assert len(ds.list_anchors()) == 3
    assert len(Dataset.open("main", backend=file_backend).list_anchors()) == 3


def test_already_borrowed_during_conversion(ds):
    seen = []

    class Probe:
        def __index__(self):
            # Python code run by the conversion, from another thread.
            def calls():
                seen.append(refused(ds.commit, RuntimeError))
                seen.append(refused(ds.list_anchors, RuntimeError))

            t = threading.Thread(target=calls)
            t.start()
            t.join()
            return 5

    assert ds.append_many([{"n": Probe()}]) == 1
    assert [str(e) for e in seen] == ["Already borrowed", "Already mutably borrowed"]
