"""Adding fields to an open dataset from Python: one publication per call, the
defaults of the Dataset methods, refusals that publish nothing, borrows and
stale or detached handles, over memory:// and file:// stores."""

import threading

import pytest

from helpers import manifest_of, notes

DISAGREES = (
    "schema mismatch: supplied Schema disagrees with the one persisted in the Manifest — re-open with "
    "kl.Dataset.open_inferred or fix your Schema"
)
EXISTS = "schema mismatch: add_field: field `{}` already exists"
RESERVED = "schema mismatch: field name `{}` is reserved: sample dicts, batch dicts and SQL results use it"
CONFLICT = "publish conflict on ref `main`: it advanced concurrently; re-open and retry"
ILLEGAL_PAIR = "typed-array field: illegal typed-array track/storage combination"
CONSTANT_ARRAY = (
    "schema mismatch: field `{}` is a Constant typed array and cannot be provisioned empty; write its value "
    "atomically with the field"
)
SURVIVE = (
    "schema mismatch: scalar field name `{}` does not survive its modality tag: `{}` reads back as field `{}`. "
    "A scalar field name is embedded in a dot-separated tag, so it must not contain `.`"
)
ENCODE = "schema mismatch: scalar field name `{}` cannot be encoded as a modality tag (`{}`): {}"
DETACHED = (
    "config: add_field: this Dataset was opened by Manifest address (`@{}`) and has no Ref to publish to; "
    "open it by name to write"
)


class Store:
    """A dataset "main" created with one int field "n", and what can be seen of its store."""

    def __init__(self, native, kind, tmp_path):
        self.native = native
        self.kind = kind
        self.root = tmp_path / "store"
        self.backend = f"file://{self.root}" if kind == "file" else "memory://"
        self.ds = native.Dataset.create("main", self.base_schema(), self.backend)

    def base_schema(self):
        s = self.native.Schema()
        s.add_scalar_int("n")
        return s

    def manifest(self, ds=None):
        return manifest_of(ds or self.ds)

    def manifest_files(self):
        """The stored Manifests' bytes (file:// only; None on memory://)."""
        if self.kind != "file":
            return None
        paths = [p for p in (self.root / "manifests").iterdir() if p.is_file() and p.suffix != ".lock"]
        return [p.read_bytes() for p in paths]

    def snapshot(self):
        files = self.manifest_files()
        return self.manifest(), None if files is None else len(files)

    def expect_persisted(self, *declare):
        """On file://, the persisted Schema is exactly the base one plus `declare` (Schema method
        calls); a reopen by inference lands on the handle's Manifest."""
        if self.kind != "file":
            return
        s = self.base_schema()
        for method, args, kwargs in declare:
            getattr(s, method)(*args, **kwargs)
        opened = self.native.Dataset.open("main", s, self.backend)
        assert repr(opened) == repr(self.ds)
        assert repr(self.native.Dataset.open("main", backend=self.backend)) == repr(self.ds)

    def expect_not_persisted(self, method, args, kwargs):
        if self.kind != "file":
            return
        s = self.base_schema()
        getattr(s, method)(*args, **kwargs)
        with pytest.raises(RuntimeError) as e:
            self.native.Dataset.open("main", s, self.backend)
        assert str(e.value) == DISAGREES


@pytest.fixture(params=["memory", "file"])
def store(request, native, tmp_path):
    return Store(native, request.param, tmp_path)


# --- Additions per kind ------------------------------------------------------------

# (Dataset method, args, kwargs, the equivalent Schema declaration, a declaration that must not match)
ADDITIONS = [
    ("add_scalar_int", ("i",), {}, ("add_scalar_int", ("i",), {"required": False}),
     ("add_scalar_int", ("i",), {"required": True})),
    ("add_scalar_float", ("f",), {}, ("add_scalar_float", ("f",), {"required": False}),
     ("add_scalar_int", ("f",), {"required": False})),
    ("add_scalar_bool", ("b",), {}, ("add_scalar_bool", ("b",), {"required": False}), None),
    ("add_scalar_string", ("s",), {}, ("add_scalar_string", ("s",), {"required": False}),
     ("add_scalar_categorical", ("s",), {"required": False})),
    ("add_scalar_categorical", ("c",), {}, ("add_scalar_categorical", ("c",), {"required": False}), None),
    ("add_scalar_timestamp", ("t",), {}, ("add_scalar_timestamp", ("t",), {"required": False}),
     ("add_scalar_int", ("t",), {"required": False})),
    ("add_scalar_int", ("r",), {"required": True}, ("add_scalar_int", ("r",), {"required": True}),
     ("add_scalar_int", ("r",), {"required": False})),
    ("add_image", ("img",), {}, ("add_image", ("img", "jpeg"), {"required": False}),
     ("add_image", ("img", "jpeg"), {"required": False, "chunk_size": 1 << 20})),
    ("add_image", ("png",), {"mime": "png", "required": True}, ("add_image", ("png", "png", True), {}),
     ("add_image", ("png", "jpeg", True), {})),
    # Video's default is h264, not Schema.add_video's mp4.
    ("add_video", ("clip",), {}, ("add_video", ("clip", "h264"), {"required": False}),
     ("add_video", ("clip",), {"required": False})),
    ("add_video", ("raw",), {"mime": "av1_main"}, ("add_video", ("raw", "av1_main", False), {}), None),
    # A dot in a media field's name is fine: only scalar names enter their tag.
    ("add_image", ("cam.left",), {}, ("add_image", ("cam.left",), {"required": False}), None),
    ("add_array", ("a", "f32", [3]), {}, ("add_array", ("a", "f32", [3]), {"required": False}),
     ("add_array", ("a", "f32", [3]), {"required": False, "object_kind": "time-batch",
                                       "track_kind": "continuous"})),
    ("add_array", ("tb", "u8", (2, 2)), {"track_kind": "continuous", "object_kind": "time-batch", "layout": "f"},
     ("add_array", ("tb", "u8", [2, 2]), {"track_kind": "continuous", "object_kind": "time-batch", "layout": "f",
                                         "required": False}), None),
    ("add_array", ("csr", "f64", [4, 5]), {"family": "sparse-csr", "required": True},
     ("add_array", ("csr", "f64", [4, 5]), {"family": "sparse-csr"}), None),
    ("add_array", ("rag", "i16", [0]), {"family": "ragged-array", "codec": "offsets-values",
                                        "semantic_type": "tokens"},
     ("add_array", ("rag", "i16", [0]), {"family": "ragged-array", "codec": "offsets-values",
                                         "semantic_type": "tokens", "required": False}), None),
]


@pytest.mark.parametrize("method, args, kwargs, declared, other", ADDITIONS)
def test_add_field_publishes_one_manifest(store, method, args, kwargs, declared, other):
    before, count = store.snapshot()
    assert getattr(store.ds, method)(*args, **kwargs) is None
    after, count_after = store.snapshot()
    assert after != before
    if count is not None:
        assert count_after == count + 1
    store.expect_persisted(declared)
    if other is not None:
        store.expect_not_persisted(*other)
    # The handle continues on the new Manifest and knows the field.
    with pytest.raises(RuntimeError) as e:
        store.ds.add_video(args[0])
    assert str(e.value) == EXISTS.format(args[0])
    assert store.manifest() == after


def test_additions_accumulate_and_name_their_operation(store):
    ds = store.ds
    ds.add_scalar_int("i")
    ds.add_image(name="img", required=False)
    ds.add_array("a", "f32", [3], required=True)
    store.expect_persisted(("add_scalar_int", ("i",), {"required": False}),
                           ("add_image", ("img",), {"required": False}),
                           ("add_array", ("a", "f32", [3]), {}))
    files = store.manifest_files()
    if files is not None:
        writers = [f for f in files if b"operation=add_field" in f]
        assert len(writers) == 3
        assert all(b"sdk=python%2Fkelvora;version=0.0.16" in f for f in writers)


def test_duplicate_of_any_kind_is_refused(store):
    ds = store.ds
    ds.add_video("dup")
    state = store.snapshot()
    calls = [
        ("add_scalar_int", ("dup",), {}), ("add_scalar_float", ("dup",), {}), ("add_scalar_bool", ("dup",), {}),
        ("add_scalar_string", ("dup",), {}), ("add_scalar_categorical", ("dup",), {}),
        ("add_scalar_timestamp", ("dup",), {}), ("add_image", ("dup",), {}), ("add_video", ("dup",), {}),
        ("add_video", ("dup", "vp9", True), {}), ("add_array", ("dup", "f32", [3]), {}),
        # A field declared at create counts too.
        ("add_image", ("n",), {}),
    ]
    for method, args, kwargs in calls:
        with pytest.raises(RuntimeError) as e:
            getattr(ds, method)(*args, **kwargs)
        assert str(e.value) == EXISTS.format(args[0]), method
    assert store.snapshot() == state
    store.expect_persisted(("add_video", ("dup", "h264"), {"required": False}))


# --- Refusals publish nothing ------------------------------------------------------

# (method, args, kwargs, exception, exact text or None, argument note or None)
REFUSALS = [
    # Field kinds the core cannot provision this way.
    ("add_image", ("x",), {"mime": "JPEG"}, RuntimeError,
     "protocol: build modality tag `image.JPEG`: invalid modality segment 'JPEG' (must be lowercase [a-z0-9_])",
     None),
    ("add_video", ("x",), {"mime": "H264"}, RuntimeError,
     "protocol: build modality tag `video.H264`: invalid modality segment 'H264' (must be lowercase [a-z0-9_])",
     None),
    ("add_image", ("x", "image/png"), {}, RuntimeError,
     "protocol: build modality tag `image.image/png`: invalid modality segment 'image/png' (must be lowercase "
     "[a-z0-9_])", None),
    ("add_scalar_int", ("x.y",), {}, RuntimeError, SURVIVE.format("x.y", "scalar.i64.field=x.y", "x"), None),
    ("add_scalar_categorical", ("x.y",), {"required": True}, RuntimeError,
     SURVIVE.format("x.y", "scalar.cat.field=x.y", "x"), None),
    ("add_array", ("x", "f32", [3]), {"track_kind": "constant", "object_kind": "constant"}, RuntimeError,
     CONSTANT_ARRAY.format("x"), None),
    # Names a row's own values take in sample and batch dicts and SQL results.
    ("add_scalar_int", ("_time_anchors",), {}, RuntimeError, RESERVED.format("_time_anchors"), None),
    ("add_image", ("_anchor",), {}, RuntimeError, RESERVED.format("_anchor"), None),
    ("add_array", ("_score", "f32", [3]), {}, RuntimeError, RESERVED.format("_score"), None),
    # The array descriptor, refused before anything reaches the core.
    ("add_array", ("x", "f32", [3]), {"object_kind": "time-batch"}, ValueError, ILLEGAL_PAIR, None),
    ("add_array", ("x", "f32", [3]), {"object_kind": "fragment"}, ValueError, ILLEGAL_PAIR, None),
    ("add_array", ("x", "f32", [3]), {"track_kind": "continuous"}, ValueError, ILLEGAL_PAIR, None),
    ("add_array", ("x", "f32", [3]), {"track_kind": "constant"}, ValueError, ILLEGAL_PAIR, None),
    ("add_array", ("x", "f32", [3]), {"family": "dense"}, ValueError,
     "unknown array family or incompatible layout/codec", None),
    ("add_array", ("x", "f32", [3]), {"family": "sparse-csr"}, ValueError, "CSR needs rank-two shape", None),
    ("add_array", ("x", "f99", [3]), {}, ValueError, "unsupported typed-array dtype `f99`", None),
    ("add_array", ("x", "f32", [3]), {"track_kind": "bogus"}, ValueError, 'unknown array track_kind "bogus"', None),
    ("add_array", ("x", "f32", [3]), {"endianness": "middle"}, ValueError,
     "invalid typed-array declaration value for `endianness`", None),
    # Argument binding and conversion.
    ("add_scalar_int", (), {}, TypeError, None, None),
    ("add_scalar_int", ("x",), {"chunk_size": 1}, TypeError, None, None),
    ("add_image", ("x",), {"chunk_size": 1 << 20}, TypeError, None, None),
    ("add_video", ("x", "h264", False, None), {}, TypeError, None, None),
    ("add_array", ("x", "f32"), {}, TypeError, None, None),
    ("add_scalar_int", (5,), {}, TypeError, "'int' object is not an instance of 'str'", "name"),
    ("add_image", ("x",), {"mime": 5}, TypeError, "'int' object is not an instance of 'str'", "mime"),
    ("add_video", ("x",), {"mime": None}, TypeError, "'None' is not an instance of 'str'", "mime"),
    ("add_scalar_bool", ("x",), {"required": 1}, TypeError, "'int' object is not an instance of 'bool'", "required"),
    ("add_array", ("x", "f32", "abc"), {}, TypeError, None, "shape"),
    ("add_array", ("x", "f32", [3, -1]), {}, OverflowError, None, "shape"),
    ("add_array", ("x", "f32", [2**64]), {}, OverflowError, None, "shape"),
    ("add_array", ("x", "f32", [3]), {"family": 1}, TypeError, "'int' object is not an instance of 'str'", "family"),
    # Arguments convert in signature order: `required` before `family`.
    ("add_array", ("x", "f32", [3]), {"family": 1, "required": "yes"}, TypeError,
     "'str' object is not an instance of 'bool'", "required"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, text, note", REFUSALS)
def test_refusal_publishes_nothing(store, method, args, kwargs, exc, text, note):
    state = store.snapshot()
    with pytest.raises(exc) as e:
        getattr(store.ds, method)(*args, **kwargs)
    if text is not None:
        assert str(e.value) == text
    assert notes(e.value) == ([f"while processing '{note}'"] if note else [])
    assert store.snapshot() == state
    store.expect_persisted()
    # The borrow was released and the Schema is unchanged: the name is still free.
    store.ds.add_scalar_int("x")


@pytest.mark.parametrize(
    "name, text",
    [
        (".x", SURVIVE.format(".x", "scalar.str.field=.x", "")),
        ("a.b.c", SURVIVE.format("a.b.c", "scalar.str.field=a.b.c", "a")),
        ("x.", ENCODE.format("x.", "scalar.str.field=x.", "modality tag has empty segment")),
        ("dim=3.x", ENCODE.format("dim=3.x", "scalar.str.field=dim=3.x", "invalid parameter value 'dim=3'")),
        ("a=b", ENCODE.format("a=b", "scalar.str.field=a=b", "invalid parameter value 'a=b'")),
    ],
)
def test_scalar_names_the_modality_tag_cannot_carry(store, name, text):
    state = store.snapshot()
    with pytest.raises(RuntimeError) as e:
        store.ds.add_scalar_string(name)
    assert str(e.value) == text
    assert store.snapshot() == state
    store.expect_persisted()
    # The tag is the scalar field's only: an image field takes the same name.
    store.ds.add_image(name)
    store.expect_persisted(("add_image", (name,), {"required": False}))


# --- Handles that may not write -----------------------------------------------------


def test_stale_handle_loses_with_a_publish_conflict(native, tmp_path):
    store = Store(native, "file", tmp_path)
    stale = native.Dataset.open("main", backend=store.backend)
    store.ds.add_scalar_int("x")
    before = repr(stale)
    for call in (lambda: stale.add_scalar_int("y"), lambda: stale.add_image("x"),
                 lambda: stale.add_array("z", "f32", [1])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == CONFLICT
    assert repr(stale) == before
    store.expect_persisted(("add_scalar_int", ("x",), {"required": False}))
    # A reopened handle writes on the moved Ref.
    fresh = native.Dataset.open("main", backend=store.backend)
    fresh.add_scalar_int("y")
    store.ds = fresh
    store.expect_persisted(("add_scalar_int", ("x",), {"required": False}),
                           ("add_scalar_int", ("y",), {"required": False}))


def test_detached_handle_is_refused_before_any_write(native, tmp_path):
    store = Store(native, "file", tmp_path)
    address = store.manifest()
    view = native.Dataset.open_by_manifest(address, store.backend)
    state = store.snapshot()
    for call in (lambda: view.add_scalar_int("x"), lambda: view.add_video("v"),
                 lambda: view.add_array("a", "f32", [3])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == DETACHED.format(address)
    assert store.snapshot() == state
    assert repr(view) == f'Dataset(ref_name=@{address}, manifest=Some("{address}"))'


# --- Borrows -----------------------------------------------------------------------


def test_calls_inside_a_running_call_are_refused(store):
    """A shape element's __index__ runs while add_array holds the object's exclusive
    borrow: a call from this thread or another fails at once; one whose arguments do
    not bind fails with TypeError before it looks at the borrow."""
    ds = store.ds
    seen = []

    def attempt(call):
        try:
            call()
            seen.append(None)
        except Exception as e:  # noqa: BLE001 - the exception is what is checked
            seen.append((type(e), str(e)))

    class Reenters:
        def __index__(self):
            attempt(lambda: ds.add_scalar_int("inner"))
            attempt(lambda: ds.add_image())
            t = threading.Thread(target=attempt, args=(lambda: ds.add_video("other"),))
            t.start()
            t.join()
            return 3

    ds.add_array("a", "f32", [Reenters()])
    assert seen[0] == (RuntimeError, "Already borrowed")
    assert seen[1][0] is TypeError
    assert seen[2] == (RuntimeError, "Already borrowed")
    store.expect_persisted(("add_array", ("a", "f32", [3]), {"required": False}))
    # Neither refused call left anything behind.
    ds.add_scalar_int("inner")
    ds.add_video("other")


def test_threads_add_fields_to_their_own_handles(native, tmp_path):
    """Threads adding fields to separate handles side by side: every field is published
    once, on its own store."""
    stores = [Store(native, "file", tmp_path / f"s{i}") for i in range(4)]
    errors = []

    def work(store):
        try:
            for j in range(5):
                store.ds.add_scalar_int(f"f{j}")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in stores]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for s in stores:
        s.expect_persisted(*[("add_scalar_int", (f"f{j}",), {"required": False}) for j in range(5)])
