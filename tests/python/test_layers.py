"""Derived layers from Python: image layers created, recreated and grown over a
parent field, and typed scalar layers, over memory:// and file:// stores.
Argument and sample errors come before anything is written; core refusals
arrive as RuntimeError and publish nothing."""

import threading

import pytest

from helpers import attempt, notes, store_tree

MAX_ANCHOR = 2**64 - 1
ANCHOR_MAX = "schema mismatch: sample {} time_anchor is u64::MAX and cannot form a non-empty extent"
ABOVE = ("schema mismatch: sample {} time_anchor 9223372036854775807 is above 9223372036854775806, the largest anchor "
         "reads serve (they end at 2^63 - 1)")
UNKNOWN_TYPE = "unknown value_type `{}` \u2014 expected categorical/string/int/float/bool/timestamp"
NOT_LAYER = "schema mismatch: field `{}` already exists and is not an image layer with mime `{}`"


class Store:
    """A dataset "main" with image fields `img` and `cam2` and an int field `n`."""

    def __init__(self, native, kind, tmp_path):
        self.native = native
        self.kind = kind
        self.root = tmp_path / "store"
        self.backend = f"file://{self.root}" if kind == "file" else "memory://"
        s = native.Schema()
        s.add_image("img", required=False)
        s.add_image("cam2", required=False)
        s.add_scalar_int("n", required=False)
        self.ds = native.Dataset.create("main", s, self.backend)

    def files(self):
        """Every stored file's bytes by path (file:// only; empty on memory://)."""
        return store_tree(self.root, locks=False) if self.kind == "file" else {}

    def state(self):
        """The handle's Manifest and every stored file."""
        return self.ds.current_manifest(), self.files()

    def anchors(self, field, ds=None):
        return (ds or self.ds).distinct_anchors(fields=[field])

    def expect_stored(self, payload):
        """On file://, some stored object holds exactly `payload`."""
        if self.kind == "file":
            assert payload in self.files().values()

    def reopened(self):
        """A new handle on the store, its Schema read from the Manifest (None on memory://,
        whose objects live with the handle's connector)."""
        if self.kind != "file":
            return None
        return self.native.Dataset.open("main", backend=self.backend)


@pytest.fixture(params=["memory", "file"])
def store(request, native, tmp_path):
    return Store(native, request.param, tmp_path)


# --- Image layers: arguments and samples ------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n\x00"


class ByteLike:
    """A sequence of ints that is neither bytes nor a list."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        if i >= len(self.data):
            raise IndexError(i)
        return self.data[i]


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


# (image as given, bytes stored)
IMAGE_FORMS = [
    (PNG, PNG),
    (bytearray(PNG), PNG),
    (list(PNG), PNG),
    (tuple(PNG), PNG),
    (memoryview(PNG), PNG),
    (ByteLike(b"\x00\xff\x10"), b"\x00\xff\x10"),
    (b"", b""),
    ([True, 0, 255], b"\x01\x00\xff"),
]


@pytest.mark.parametrize("given,stored", IMAGE_FORMS)
def test_image_forms_are_stored_byte_for_byte(store, given, stored):
    ds = store.ds
    assert ds.add_image_layer("thumb", "img", ListSub([TupleSub((7, given))])) is None
    assert store.anchors("thumb") == [7]
    store.expect_stored(stored)
    more = stored + b"+"
    assert ds.append_image_layer("thumb", [(9, bytearray(more))]) is None
    assert store.anchors("thumb") == [7, 9]
    store.expect_stored(more)


# (samples, exception, text); each is refused by add_image_layer and
# append_image_layer alike, without an argument note.
BAD_IMAGE_SAMPLES = [
    ([[1, PNG]], ValueError, "each sample must be (anchor, bytes) tuple"),
    ([{1: PNG}], ValueError, "each sample must be (anchor, bytes) tuple"),
    ([(1, PNG, b"x")], ValueError, "each sample tuple must have len 2"),
    ([(1,)], ValueError, "each sample tuple must have len 2"),
    ([()], ValueError, "each sample tuple must have len 2"),
    ([(1, "abc")], TypeError, "Can't extract `str` to `Vec`"),
    ([(-1, PNG)], OverflowError, None),
    ([(2**64, PNG)], OverflowError, None),
    ([("1", PNG)], TypeError, None),
    ([(1.0, PNG)], TypeError, None),
    ([(1, 5)], TypeError, "'int' object is not an instance of 'Sequence'"),
    ([(1, None)], TypeError, "'NoneType' object is not an instance of 'Sequence'"),
    ([(1, [256])], OverflowError, "out of range integral type conversion attempted"),
    ([(1, [1, -1])], OverflowError, "out of range integral type conversion attempted"),
    ([(1, [1.5])], TypeError, None),
    # The third sample fails: nothing of the first two is written.
    ([(1, b"first"), (2, b"second"), (3, "third")], TypeError, "Can't extract `str` to `Vec`"),
]


@pytest.mark.parametrize("samples,exc,text", BAD_IMAGE_SAMPLES)
def test_bad_image_samples_write_nothing(store, samples, exc, text):
    ds = store.ds
    ds.add_image_layer("thumb", "img", [(100, b"kept")])
    before = store.state()
    for call in (lambda: ds.add_image_layer("other", "img", samples),
                 lambda: ds.add_image_layer("thumb", "img", samples),
                 lambda: ds.append_image_layer("thumb", samples)):
        with pytest.raises(exc) as e:
            call()
        if text is not None:
            assert str(e.value) == text
        assert notes(e.value) == []
        assert store.state() == before
    assert store.anchors("thumb") == [100]
    assert store.anchors("other") == []
    assert ds.field_track_hash("other") is None


# (call, exception, text, the argument named in the note)
def image_argument_cases():
    ok = [(1, PNG)]
    return [
        (lambda ds: ds.add_image_layer(1, "img", ok), TypeError, "'int' object is not an instance of 'str'", "name"),
        (lambda ds: ds.add_image_layer("t", b"img", ok), TypeError, "'bytes' object is not an instance of 'str'",
         "parent_field"),
        (lambda ds: ds.add_image_layer("t", "img", tuple(ok)), TypeError,
         "'tuple' object is not an instance of 'list'", "samples"),
        (lambda ds: ds.add_image_layer("t", "img", None), TypeError, "'None' is not an instance of 'list'",
         "samples"),
        (lambda ds: ds.add_image_layer("t", "img", ok, mime=None), TypeError, "'None' is not an instance of 'str'",
         "mime"),
        (lambda ds: ds.add_image_layer("t", "img", ok, 3), TypeError, "'int' object is not an instance of 'str'",
         "mime"),
        # Arguments convert in order: name, parent_field, samples, mime, and the
        # samples' items only after all of them.
        (lambda ds: ds.add_image_layer(1, 2, "x", 3), TypeError, "'int' object is not an instance of 'str'", "name"),
        (lambda ds: ds.add_image_layer("t", 2, "x", 3), TypeError, "'int' object is not an instance of 'str'",
         "parent_field"),
        (lambda ds: ds.add_image_layer("t", "img", "x", 3), TypeError, "'str' object is not an instance of 'list'",
         "samples"),
        (lambda ds: ds.add_image_layer("t", "img", [(1, "s")], 3), TypeError,
         "'int' object is not an instance of 'str'", "mime"),
        (lambda ds: ds.append_image_layer(None, ok), TypeError, "'None' is not an instance of 'str'", "name"),
        (lambda ds: ds.append_image_layer("t", {1: PNG}), TypeError, "'dict' object is not an instance of 'list'",
         "samples"),
        (lambda ds: ds.append_image_layer(3, "x"), TypeError, "'int' object is not an instance of 'str'", "name"),
    ]


@pytest.mark.parametrize("case", range(len(image_argument_cases())))
def test_image_argument_errors_name_the_argument(store, case):
    call, exc, text, argument = image_argument_cases()[case]
    before = store.state()
    with pytest.raises(exc) as e:
        call(store.ds)
    assert str(e.value) == text
    assert notes(e.value) == [f"while processing '{argument}'"]
    assert store.state() == before


def test_image_arguments_bind_by_position_or_name(store):
    ds = store.ds
    ds.add_image_layer(samples=[(1, b"a")], parent_field="img", name="thumb", mime="png")
    ds.append_image_layer(samples=[(2, b"b")], name="thumb")
    ds.append_image_layer("thumb", [(3, b"c")])
    assert store.anchors("thumb") == [1, 2, 3]
    with pytest.raises(TypeError):
        ds.add_image_layer("t", "img")
    with pytest.raises(TypeError):
        ds.add_image_layer("t", "img", [], mime="png", extra=1)
    with pytest.raises(TypeError):
        ds.append_image_layer("thumb", [], "png")
    assert ds.field_track_hash("t") is None


# --- Image layers: what is written ------------------------------------------------


def test_default_mime_is_jpeg(store):
    ds = store.ds
    ds.add_image_layer("thumb", "img", [(1, b"a")])
    # The layer recreates only under the mime it was written with.
    ds.add_image_layer("thumb", "img", [(2, b"b")], mime="jpeg")
    before = store.state()
    with pytest.raises(RuntimeError) as e:
        ds.add_image_layer("thumb", "img", [(3, b"c")], mime="png")
    assert str(e.value) == NOT_LAYER.format("thumb", "png")
    assert store.state() == before
    assert store.anchors("thumb") == [2]


def test_recreate_replaces_and_append_keeps(store):
    ds = store.ds
    ds.add_image_layer("thumb", "img", [(1, b"one"), (2, b"two")])
    first = ds.current_manifest()
    ds.add_image_layer("thumb", "img", [(5, b"five"), (3, b"three")])
    second = ds.current_manifest()
    assert second != first
    assert store.anchors("thumb") == [3, 5]
    ds.append_image_layer("thumb", [(4, b"four"), (9, b"nine")])
    assert ds.current_manifest() != second
    assert store.anchors("thumb") == [3, 4, 5, 9]
    # Interrupted and resumed: equal anchors are kept, both entries stay listed once.
    ds.append_image_layer("thumb", [(4, b"four again")])
    assert store.anchors("thumb") == [3, 4, 5, 9]
    store.expect_stored(b"four again")
    # The parent's own data is untouched by its layer.
    assert store.anchors("img") == []
    again = store.reopened()
    if again is not None:
        assert again.current_manifest() == ds.current_manifest()
        assert store.anchors("thumb", again) == [3, 4, 5, 9]
        again.append_image_layer("thumb", [(11, b"eleven")])
        assert store.anchors("thumb", again) == [3, 4, 5, 9, 11]


def test_append_with_no_samples_publishes_nothing(store):
    ds = store.ds
    ds.add_image_layer("thumb", "img", [(1, b"a")])
    before = store.state()
    assert ds.append_image_layer("thumb", []) is None
    assert store.state() == before


# (name, parent, samples, RuntimeError text); for add_image_layer
IMAGE_CORE_REFUSALS = [
    ("", "img", [(1, b"a")], "config: layer field name must not be empty"),
    ("img", "img", [(1, b"a")], "config: image layer name must differ from its parent field"),
    ("thumb", "nope", [(1, b"a")], "schema mismatch: parent field `nope` not in schema; can't layer onto it"),
    ("n", "img", [(1, b"a")], "schema mismatch: field `n` already exists and is not an Image field"),
    # A base image field keeps its data: it is not replaced by a layer.
    ("cam2", "img", [(1, b"a")], NOT_LAYER.format("cam2", "jpeg")),
    ("thumb", "img", [(1, b"a"), (MAX_ANCHOR, b"b")], ANCHOR_MAX.format(1)),
    ("thumb", "img", [(1, b"a"), (2**63 - 1, b"b")], ABOVE.format(1)),
]


@pytest.mark.parametrize("name,parent,samples,text", IMAGE_CORE_REFUSALS)
def test_image_core_refusals_publish_nothing(store, name, parent, samples, text):
    ds = store.ds
    cam2 = ds.field_track_hash("cam2")
    before = store.state()
    with pytest.raises(RuntimeError) as e:
        ds.add_image_layer(name, parent, samples)
    assert str(e.value) == text
    assert notes(e.value) == []
    assert store.state() == before
    assert ds.field_track_hash("cam2") == cam2
    assert ds.field_track_hash("thumb") is None


# (name, samples, RuntimeError text); for append_image_layer after "thumb" was added
IMAGE_APPEND_REFUSALS = [
    ("ghost", [(1, b"a")],
     "schema mismatch: image field `ghost` does not exist; create it with add_image_layer first"),
    ("n", [(1, b"a")], "schema mismatch: field `n` is scalar not Image; cannot append image blobs"),
    ("thumb", [(2, b"x"), (MAX_ANCHOR, b"y")], ANCHOR_MAX.format(1)),
    ("thumb", [(2**63 - 1, b"y")], ABOVE.format(0)),
]


@pytest.mark.parametrize("name,samples,text", IMAGE_APPEND_REFUSALS)
def test_image_append_refusals_publish_nothing(store, name, samples, text):
    ds = store.ds
    ds.add_image_layer("thumb", "img", [(1, b"a")])
    before = store.state()
    with pytest.raises(RuntimeError) as e:
        ds.append_image_layer(name, samples)
    assert str(e.value) == text
    assert store.state() == before
    assert store.anchors("thumb") == [1]


def test_stale_handle_cannot_layer(native, tmp_path):
    store = Store(native, "file", tmp_path)
    other = native.Dataset.open("main", backend=store.backend)
    other.add_image_layer("thumb", "img", [(1, b"a")])
    ds = store.ds
    before = ds.current_manifest()
    for call in (lambda: ds.add_image_layer("t2", "img", [(2, b"b")]),
                 lambda: ds.add_scalar_layer("s", "img", "int", [(2, 2)])):
        with pytest.raises(RuntimeError):
            call()
        assert ds.current_manifest() == before
    assert native.Dataset.open("main", backend=store.backend).current_manifest() == other.current_manifest()


# --- Scalar layers --------------------------------------------------------------------


class AsFloat:
    def __float__(self):
        return 0.25


class AsIndex:
    def __index__(self):
        return 12


def numpy_bool():
    np = pytest.importorskip("numpy")
    return np.bool_(True)


# (value_type, value, exception or None); a refused value raises unchanged, without a note.
SCALAR_VALUES = [
    ("int", 5, None),
    ("int", -(2**63), None),
    ("int", True, None),
    ("int", AsIndex(), None),
    ("int", 2.5, TypeError),
    ("int", "5", TypeError),
    ("int", 2**63, OverflowError),
    ("float", 1, None),
    ("float", 2.5, None),
    ("float", AsFloat(), None),
    ("float", "2.5", TypeError),
    ("float", None, TypeError),
    ("bool", True, None),
    ("bool", False, None),
    ("bool", "numpy", None),
    ("bool", 1, TypeError),
    ("bool", 0, TypeError),
    ("string", "caf\u00e9", None),
    ("string", 1, TypeError),
    ("string", b"a", TypeError),
    ("categorical", "cat", None),
    ("categorical", 1, TypeError),
    ("timestamp", 1_700_000_000_000_000_000, None),
    ("timestamp", 1.0, TypeError),
    ("timestamp", 2**63, OverflowError),
]


@pytest.mark.parametrize("value_type,value,exc", SCALAR_VALUES)
def test_scalar_values_convert_by_declared_type(store, value_type, value, exc):
    ds = store.ds
    if value == "numpy":
        value = numpy_bool()
    before = store.state()
    samples = [(1, value)]
    if exc is None:
        assert ds.add_scalar_layer("label", "img", value_type, samples) is None
        assert store.anchors("label") == [1]
        assert ds.field_track_hash("label") is not None
        again = store.reopened()
        if again is not None:
            assert again.current_manifest() == ds.current_manifest()
            assert again.field_track_hash("label") == ds.field_track_hash("label")
    else:
        with pytest.raises(exc) as e:
            ds.add_scalar_layer("label", "img", value_type, samples)
        assert notes(e.value) == []
        assert store.state() == before
        assert ds.field_track_hash("label") is None


# (samples, exception, text)
BAD_SCALAR_SAMPLES = [
    ([[1, 2]], ValueError, "samples must be a list of (anchor, value) tuples"),
    ([1], ValueError, "samples must be a list of (anchor, value) tuples"),
    ([(1,)], ValueError, "each sample tuple must have length 2"),
    ([(1, 2, 3)], ValueError, "each sample tuple must have length 2"),
    ([(-1, 2)], OverflowError, None),
    ([(None, 2)], TypeError, None),
    # The third sample fails: the first two are not written.
    ([(1, 1), (2, 2), (3, "three")], TypeError, None),
]


@pytest.mark.parametrize("samples,exc,text", BAD_SCALAR_SAMPLES)
def test_bad_scalar_samples_write_nothing(store, samples, exc, text):
    before = store.state()
    with pytest.raises(exc) as e:
        store.ds.add_scalar_layer("label", "img", "int", samples)
    if text is not None:
        assert str(e.value) == text
    assert notes(e.value) == []
    assert store.state() == before
    assert store.ds.field_track_hash("label") is None


# (args, exception, text, argument named in the note or None)
SCALAR_ARGUMENTS = [
    (("label", "img", "Int", [(1, 1)]), ValueError, UNKNOWN_TYPE.format("Int"), None),
    (("label", "img", "integer", []), ValueError, UNKNOWN_TYPE.format("integer"), None),
    (("label", "img", "int ", []), ValueError, UNKNOWN_TYPE.format("int "), None),
    (("label", "img", "", []), ValueError, UNKNOWN_TYPE.format(""), None),
    # The type checks of every argument come before the value_type keyword,
    # and the keyword before the samples' items.
    (("label", "img", "Int", (1, 1)), TypeError, "'tuple' object is not an instance of 'list'", "samples"),
    (("label", "img", "Int", [[1, 1]]), ValueError, UNKNOWN_TYPE.format("Int"), None),
    ((1, "img", "int", []), TypeError, "'int' object is not an instance of 'str'", "name"),
    (("label", None, "int", []), TypeError, "'None' is not an instance of 'str'", "parent_field"),
    (("label", "img", 3, "x"), TypeError, "'int' object is not an instance of 'str'", "value_type"),
]


@pytest.mark.parametrize("args,exc,text,argument", SCALAR_ARGUMENTS)
def test_scalar_argument_errors(store, args, exc, text, argument):
    before = store.state()
    with pytest.raises(exc) as e:
        store.ds.add_scalar_layer(*args)
    assert str(e.value) == text
    assert notes(e.value) == ([f"while processing '{argument}'"] if argument else [])
    assert store.state() == before


# (name, parent, value_type, samples, RuntimeError text)
SCALAR_CORE_REFUSALS = [
    ("", "img", "int", [(1, 1)], "config: layer field name must not be empty"),
    ("label", "nope", "int", [(1, 1)], "schema mismatch: parent field `nope` not in schema; can't layer onto it"),
    # Empty samples reach the core unchanged, and so do its refusals.
    ("label", "nope", "int", [], "schema mismatch: parent field `nope` not in schema; can't layer onto it"),
    ("n", "img", "int", [(1, 1)], "schema mismatch: field `n` already exists in schema"),
    ("cam2", "img", "string", [(1, "x")], "schema mismatch: field `cam2` already exists in schema"),
    ("label", "img", "int", [(1, 1), (MAX_ANCHOR, 2)], ANCHOR_MAX.format(1)),
    ("label", "img", "int", [(1, 1), (2**63 - 1, 2)], ABOVE.format(1)),
]


@pytest.mark.parametrize("name,parent,value_type,samples,text", SCALAR_CORE_REFUSALS)
def test_scalar_core_refusals_publish_nothing(store, name, parent, value_type, samples, text):
    before = store.state()
    with pytest.raises(RuntimeError) as e:
        store.ds.add_scalar_layer(name, parent, value_type, samples)
    assert str(e.value) == text
    assert notes(e.value) == []
    assert store.state() == before


def test_scalar_layer_is_written_once(store):
    ds = store.ds
    assert ds.add_scalar_layer(samples=[(3, 0.5), (1, 2)], value_type="float", parent_field="img",
                               name="score") is None
    assert store.anchors("score") == [1, 3]
    published = store.state()
    with pytest.raises(RuntimeError) as e:
        ds.add_scalar_layer("score", "img", "float", [(4, 1.0)])
    assert str(e.value) == "schema mismatch: field `score` already exists in schema"
    assert store.state() == published
    # A layer can itself be the parent of another.
    ds.add_scalar_layer("flag", "score", "bool", [(3, True)])
    assert store.anchors("flag") == [3]


def test_empty_scalar_samples_publish_an_empty_layer(store):
    ds = store.ds
    before = ds.current_manifest()
    assert ds.add_scalar_layer("label", "img", "categorical", []) is None
    assert ds.current_manifest() != before
    assert ds.field_track_hash("label") is not None
    assert store.anchors("label") == []


# --- Borrows -------------------------------------------------------------------------


def test_calls_inside_a_running_layer_call_are_refused(store):
    """An anchor's __index__ runs while the layer method holds the object's exclusive
    borrow: a call from this thread or another fails at once; after the call the
    object is free again."""
    ds = store.ds
    seen = []

    class Reenters:
        def __index__(self):
            seen.append(attempt(lambda: ds.append_image_layer("thumb", [])))
            seen.append(attempt(lambda: ds.count()))
            t = threading.Thread(target=lambda: seen.append(attempt(lambda: ds.add_scalar_layer("x", "img", "int", []))))
            t.start()
            t.join()
            return 4

    for call in (lambda: ds.add_image_layer("thumb", "img", [(Reenters(), b"a")]),
                 lambda: ds.append_image_layer("thumb", [(Reenters(), b"b")]),
                 lambda: ds.add_scalar_layer("label", "img", "int", [(Reenters(), 1)])):
        seen.clear()
        call()
        assert seen == [(RuntimeError, "Already borrowed", []), (RuntimeError, "Already mutably borrowed", []),
                        (RuntimeError, "Already borrowed", [])]
    assert store.anchors("thumb") == [4]
    assert store.anchors("label") == [4]
    assert ds.field_track_hash("x") is None


def test_borrow_is_released_after_a_failure(store):
    ds = store.ds
    with pytest.raises(ValueError):
        ds.add_image_layer("thumb", "img", [[1, b"a"]])
    with pytest.raises(RuntimeError):
        ds.append_image_layer("ghost", [(1, b"a")])
    with pytest.raises(ValueError):
        ds.add_scalar_layer("label", "img", "Int", [])
    ds.add_image_layer("thumb", "img", [(1, b"a")])
    ds.add_scalar_layer("label", "img", "int", [(1, 1)])
    assert store.anchors("thumb") == [1]
    assert store.anchors("label") == [1]


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_float_layer_values_are_refused(store, value):
    before = store.state()
    with pytest.raises(RuntimeError):
        store.ds.add_scalar_layer("score", "img", "float", [(1, 0.5), (2, value)])
    assert store.state() == before
    assert store.ds.field_track_hash("score") is None
