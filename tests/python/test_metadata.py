"""Dataset writers of versioning and metadata from Python: commit, set_meta,
set_description and set_application, over memory:// and file:// stores."""

import pytest

from helpers import manifest_of, store_files

CONFLICT = "publish conflict on ref `main`: it advanced concurrently; re-open and retry"
COMPONENT = "config: publisher components must be 1..128 UTF-8 bytes without control characters"
NAMESPACE = "config: metadata key must start with `kelvora.` (got `{}`)"
STRUCTURAL = (
    "config: `{}` is structural Dataset state, not user metadata \u2014 it is rebuilt on every publish and "
    "cannot be set directly"
)
DETACHED = (
    "config: {}: this Dataset was opened by Manifest address (`@{}`) and has no Ref to publish to; open it by "
    "name to write"
)


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_scalar_int("n")
    return s


def refused(call, kind):
    with pytest.raises(kind) as e:
        call()
    return e.value


# --- commit ------------------------------------------------------------------------------


def test_commit_with_nothing_staged_publishes_nothing(Dataset, schema, backend):
    ds = Dataset.create("main", schema, backend)
    before, files = repr(ds), store_files(backend)
    assert ds.commit() is None
    assert ds.commit() is None
    assert repr(ds) == before
    assert store_files(backend) == files


def test_commit_on_a_stale_or_detached_handle_with_nothing_staged(Dataset, schema, file_backend):
    made = Dataset.create("main", schema, file_backend)
    stale = Dataset.open("main", backend=file_backend)
    view = Dataset.open_by_manifest(manifest_of(made), file_backend)
    made.set_meta("kelvora.owner", "a")
    files = store_files(file_backend)
    # Nothing to publish: neither the moved Ref nor the missing one is read.
    assert stale.commit() is None
    assert view.commit() is None
    assert store_files(file_backend) == files


def test_commit_takes_no_arguments(Dataset, schema):
    ds = Dataset.create("main", schema, "memory://")
    e = refused(lambda: ds.commit(True), TypeError)
    assert str(e) == "Dataset.commit() takes no arguments (1 given)"


# --- set_meta ----------------------------------------------------------------------------

# (key, value, None for success or the exception text)
SET_META_CASES = [
    ("kelvora.description", "x", None),
    ("kelvora.owner", "", None),
    ("kelvora.note", "\u00e9t\u00e9 \U0001f600", None),
    ("kelvora.", "empty suffix", None),
    ("kelvora.schema.extra", "not the structural key", None),
    ("note", "x", NAMESPACE.format("note")),
    ("", "x", NAMESPACE.format("")),
    ("Kelvora.owner", "x", NAMESPACE.format("Kelvora.owner")),
    ("kelvora", "x", NAMESPACE.format("kelvora")),
    ("tessal.description", "x", NAMESPACE.format("tessal.description")),
    ("kelvora.schema", "x", STRUCTURAL.format("kelvora.schema")),
    ("kelvora.tombstones", "x", STRUCTURAL.format("kelvora.tombstones")),
    ("kelvora.reencode_state", "x", STRUCTURAL.format("kelvora.reencode_state")),
    ("kelvora.entity_keys", "x", STRUCTURAL.format("kelvora.entity_keys")),
]


@pytest.mark.parametrize("key, value, error", SET_META_CASES)
def test_set_meta(Dataset, schema, backend, key, value, error):
    ds = Dataset.create("main", schema, backend)
    before, files = repr(ds), store_files(backend)
    if error is None:
        assert ds.set_meta(key, value) is None
        assert ds.meta() == {key: value}
        assert repr(ds) != before
        if files is not None:
            assert Dataset.open("main", backend=backend).meta() == {key: value}
        return
    e = refused(lambda: ds.set_meta(key, value), RuntimeError)
    assert str(e) == error
    assert not getattr(e, "__notes__", None)
    assert repr(ds) == before and ds.meta() == {}
    assert store_files(backend) == files


def test_set_meta_replaces_in_place_and_publishes_each_write(Dataset, schema, backend):
    ds = Dataset.create("main", schema, backend)
    seen = {manifest_of(ds)}
    for key, value in [("kelvora.a", "1"), ("kelvora.b", "2"), ("kelvora.a", "3"), ("kelvora.a", "3")]:
        ds.set_meta(key, value)
        seen.add(manifest_of(ds))
    # Every write is its own Manifest, even one that repeats a value.
    assert len(seen) == 5
    assert list(ds.meta().items()) == [("kelvora.a", "3"), ("kelvora.b", "2")]
    if backend.startswith("file://"):
        again = Dataset.open("main", backend=backend)
        assert again.meta() == {"kelvora.a": "3", "kelvora.b": "2"}
        assert repr(again) == repr(ds)


# (arguments, the parameter the note names, the TypeError text)
SET_META_ARGUMENT_CASES = [
    (("kelvora.description", 5), "value", "'int' object is not an instance of 'str'"),
    (("kelvora.description", b"x"), "value", "'bytes' object is not an instance of 'str'"),
    (("kelvora.description", None), "value", "'None' is not an instance of 'str'"),
    ((7, "x"), "key", "'int' object is not an instance of 'str'"),
    ((7, 5), "key", "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("args, note, text", SET_META_ARGUMENT_CASES)
def test_set_meta_argument_kinds_publish_nothing(Dataset, schema, backend, args, note, text):
    ds = Dataset.create("main", schema, backend)
    ds.set_meta("kelvora.description", "kept")
    before, files = repr(ds), store_files(backend)
    e = refused(lambda: ds.set_meta(*args), TypeError)
    assert str(e) == text
    assert e.__notes__ == [f"while processing '{note}'"]
    assert repr(ds) == before and ds.meta() == {"kelvora.description": "kept"}
    assert store_files(backend) == files
    # The borrow was given back.
    ds.set_meta("kelvora.description", "next")
    assert ds.meta() == {"kelvora.description": "next"}


def test_stale_handle_gets_the_conflict_without_a_hint(Dataset, schema, file_backend):
    winner = Dataset.create("main", schema, file_backend)
    stale = Dataset.open("main", backend=file_backend)
    winner.set_meta("kelvora.owner", "winner")
    before = repr(stale)
    for write in (lambda: stale.set_meta("kelvora.owner", "loser"), lambda: stale.set_description("loser")):
        e = refused(write, RuntimeError)
        assert str(e) == CONFLICT
        assert repr(stale) == before and stale.meta() == {}
    assert Dataset.open("main", backend=file_backend).meta() == {"kelvora.owner": "winner"}
    # Re-opened, the writer continues from the new head.
    fresh = Dataset.open("main", backend=file_backend)
    fresh.set_meta("kelvora.owner", "second")
    assert fresh.meta() == {"kelvora.owner": "second"}


@pytest.mark.parametrize(
    "write, operation",
    [
        (lambda d: d.set_meta("kelvora.owner", "x"), "set_meta"),
        (lambda d: d.set_description("x"), "set_meta"),
    ],
)
def test_detached_handle_refuses_writers_before_any_write(Dataset, schema, file_backend, write, operation):
    # Each memory:// selection is its own store, so a view needs a file:// one.
    made = Dataset.create("main", schema, file_backend)
    address = manifest_of(made)
    view = Dataset.open_by_manifest(address, file_backend)
    files = store_files(file_backend)
    e = refused(lambda: write(view), RuntimeError)
    assert str(e) == DETACHED.format(operation, address)
    assert view.meta() == {} and manifest_of(view) == address
    assert store_files(file_backend) == files
    assert manifest_of(Dataset.open("main", backend=file_backend)) == address


# --- set_description ---------------------------------------------------------------------


@pytest.mark.parametrize("text", ["a dataset", "", "line one\nline two\t\u0085", "\u00fcber " * 100])
def test_set_description_publishes_the_text_unchanged(Dataset, schema, backend, text):
    ds = Dataset.create("main", schema, backend)
    ds.set_meta("kelvora.owner", "o")
    before = manifest_of(ds)
    assert ds.set_description(text) is None
    assert manifest_of(ds) != before
    assert ds.meta() == {"kelvora.owner": "o", "kelvora.description": text}
    if backend.startswith("file://"):
        assert Dataset.open("main", backend=backend).meta()["kelvora.description"] == text


def test_set_description_under_a_moved_ref(Dataset, schema, file_backend):
    ds = Dataset.create("main", schema, file_backend)
    ds.set_description("old")
    other = Dataset.open("main", backend=file_backend)
    other.set_meta("kelvora.owner", "other")
    before = repr(ds)
    e = refused(lambda: ds.set_description("new"), RuntimeError)
    assert str(e) == CONFLICT
    assert repr(ds) == before and ds.meta() == {"kelvora.description": "old"}
    head = Dataset.open("main", backend=file_backend)
    assert head.meta() == {"kelvora.description": "old", "kelvora.owner": "other"}
    assert repr(head) == repr(other)


def test_set_description_argument_kind(Dataset, schema, backend):
    ds = Dataset.create("main", schema, backend)
    before = repr(ds)
    e = refused(lambda: ds.set_description(["x"]), TypeError)
    assert str(e) == "'list' object is not an instance of 'str'"
    assert e.__notes__ == ["while processing 'text'"]
    assert repr(ds) == before


# --- set_application ---------------------------------------------------------------------

# (name, revision, accepted)
APPLICATION_CASES = [
    ("a" * 128, "1", True),
    ("a" * 129, "1", False),
    ("", "1", False),
    ("app", "", False),
    ("app", "r" * 129, False),
    ("\u20ac" * 42, "1", True),
    ("\u20ac" * 43, "1", False),
    ("\U0001f600" * 32, "1", True),
    ("\U0001f600" * 33, "1", False),
    ("my app", "v 1.0", True),
    ("a\tb", "1", False),
    ("a\nb", "1", False),
    ("\x00", "1", False),
    ("\x1f", "1", False),
    ("a\x7fb", "1", False),
    ("a\u0080b", "1", False),
    ("a\u0085b", "1", False),
    ("a\u009fb", "1", False),
    ("a\u00a0b", "1", True),
    ("\u00e9tude \u65e5\u672c", "r\u00e9v", True),
    ("app", "rev\u0085", False),
    ("~", "\u2028", True),
]


@pytest.mark.parametrize("name, revision, accepted", APPLICATION_CASES)
def test_set_application_component_rule(Dataset, schema, name, revision, accepted):
    ds = Dataset.create("main", schema, "memory://")
    before = repr(ds)
    if accepted:
        assert ds.set_application(name, revision) is None
    else:
        e = refused(lambda: ds.set_application(name, revision), RuntimeError)
        assert str(e) == COMPONENT
        assert not getattr(e, "__notes__", None)
    # Nothing is written either way.
    assert repr(ds) == before


@pytest.mark.parametrize(
    "args, note, text",
    [
        ((1, "r"), "name", "'int' object is not an instance of 'str'"),
        (("app", b"r"), "revision", "'bytes' object is not an instance of 'str'"),
        ((None, None), "name", "'None' is not an instance of 'str'"),
    ],
)
def test_set_application_argument_kinds(Dataset, schema, args, note, text):
    ds = Dataset.create("main", schema, "memory://")
    e = refused(lambda: ds.set_application(*args), TypeError)
    assert str(e) == text
    assert e.__notes__ == [f"while processing '{note}'"]
    ds.set_application("app", "1")


def test_set_application_touches_no_store(Dataset, schema, file_backend):
    ds = Dataset.create("main", schema, file_backend)
    files = store_files(file_backend)
    ds.set_application("app", "1")
    ds.set_application("app", "2")
    assert store_files(file_backend) == files
