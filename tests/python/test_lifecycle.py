"""Dataset lifecycle from Python: backend selection, create, open, open_by_manifest
and the identity accessors, over memory://, file:// and an S3 peer (moto)."""

import os
import re

import pytest

UNKNOWN = "unknown backend `{}` — supported: file://, memory://, http(s)://"
NOT_FOUND = "config: dataset `{}` not found — call create first"
BAD_NAME = (
    "config: ref name `{}` is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], "
    "each 1-64 chars (spec/0002 §10)"
)
DISAGREES = (
    "schema mismatch: supplied Schema disagrees with the one persisted in the Manifest — re-open with "
    "kl.Dataset.open_inferred or fix your Schema"
)
USER_INFO_REFUSED = (
    "HttpConnector: HttpConnectorConfig: invalid base_url: user info in the URL is refused; "
    "give credentials through the environment"
)
BASE32 = re.compile(r"^[a-z2-7]{53}$")


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_scalar_int("n")
    s.add_scalar_string("label", required=False)
    return s


# --- Backend selection -----------------------------------------------------------

# (backend text or a function of the temp dir, None for success or (type, text))
BACKEND_CASES = [
    ("memory", None),
    ("memory://", None),
    ("memoryx", None),
    (lambda d: f"file://{d}/deep/er/store", None),
    ("s3://bucket/prefix", (ValueError, UNKNOWN.format("s3://bucket/prefix"))),
    ("FILE:///tmp/x", (ValueError, UNKNOWN.format("FILE:///tmp/x"))),
    ("", (ValueError, UNKNOWN.format(""))),
    ("memor", (ValueError, UNKNOWN.format("memor"))),
    ("file:", (ValueError, UNKNOWN.format("file:"))),
    ("https://:443/bucket", (ValueError, "bad backend URL: empty host")),
    ("http://host:99999/b", (ValueError, "bad backend URL: invalid port number")),
    ("s3://AKIA:hunter2@bucket/p", (ValueError, UNKNOWN.format("s3://***@bucket/p"))),
    ("gs://tok@bucket", (ValueError, UNKNOWN.format("gs://***@bucket"))),
    ("https://AKIA:hunter2@s3.example/b", (RuntimeError, USER_INFO_REFUSED)),
]


@pytest.mark.parametrize("backend, outcome", BACKEND_CASES)
def test_backend_selection(Dataset, schema, tmp_path, backend, outcome):
    if callable(backend):
        backend = backend(tmp_path)
    if outcome is None:
        ds = Dataset.create("main", schema, backend)
        assert ds.ref_name() == "main"
        if backend.startswith("file://"):
            assert os.path.isdir(backend[len("file://"):])
        return
    with pytest.raises(outcome[0]) as e:
        Dataset.create("main", schema, backend)
    assert str(e.value) == outcome[1]
    assert "hunter2" not in str(e.value)
    assert not getattr(e.value, "__notes__", None)
    # open selects the same way.
    with pytest.raises(outcome[0]) as e:
        Dataset.open("main", backend=backend)
    assert str(e.value) == outcome[1]


def test_file_backend_naming_a_file_is_refused(Dataset, schema, tmp_path):
    path = tmp_path / "plain"
    path.write_bytes(b"x")
    with pytest.raises(RuntimeError) as e:
        Dataset.create("main", schema, f"file://{path}")
    assert str(e.value) == f"FsConnector: FsConnector root not found: {path}"
    assert path.read_bytes() == b"x"


def test_http_backend_on_s3_peer(Dataset, schema, s3_url):
    url = s3_url + "lifecycle/"
    made = Dataset.create("main", schema, url)
    # A second selection of the same URL reaches the same store.
    again = Dataset.open("main", backend=url)
    assert again.timeline() == made.timeline()
    assert repr(again) == repr(made)
    with pytest.raises(RuntimeError) as e:
        Dataset.open("other", backend=url)
    assert str(e.value) == NOT_FOUND.format("other")


# --- Create ----------------------------------------------------------------------


def test_create_twice_refuses_the_existing_ref(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    first = Dataset.create("main", schema, backend)
    with pytest.raises(RuntimeError) as e:
        Dataset.create("main", schema, backend)
    assert "ref `main` already exists" in str(e.value)
    # The first dataset is untouched.
    assert repr(Dataset.open("main", backend=backend)) == repr(first)


def test_fresh_backends_found_separate_timelines(Dataset, schema, tmp_path):
    a = Dataset.create("main", schema, "memory://")
    b = Dataset.create("main", schema, "memory://")
    assert a.timeline() != b.timeline()
    c = Dataset.create("main", schema, f"file://{tmp_path}/one")
    d = Dataset.create("main", schema, f"file://{tmp_path}/two")
    assert len({a.timeline(), b.timeline(), c.timeline(), d.timeline()}) == 4
    # Each memory:// selection is a new, empty store.
    with pytest.raises(RuntimeError) as e:
        Dataset.open("main", backend="memory://")
    assert str(e.value) == NOT_FOUND.format("main")


@pytest.mark.parametrize(
    "args, kwargs, note",
    [
        ((1, None, "memory://"), {}, "name"),
        (("main", "not a schema", "memory://"), {}, "schema"),
        (("main", None, "memory://"), {}, "schema"),
        (("main", "schema", b"memory://"), {}, "backend"),
    ],
)
def test_create_argument_kinds(Dataset, schema, args, kwargs, note):
    args = tuple(schema if a == "schema" else a for a in args)
    with pytest.raises(TypeError) as e:
        Dataset.create(*args, **kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


# --- Open ------------------------------------------------------------------------


def test_open_requires_a_backend(Dataset, schema, tmp_path):
    Dataset.create("main", schema, f"file://{tmp_path}")
    for kwargs in ({}, {"backend": None}, {"schema": schema}):
        with pytest.raises(ValueError) as e:
            Dataset.open("main", **kwargs)
        assert str(e.value) == "Dataset.open requires backend=..."
    # The name and schema are converted before the backend is looked at.
    with pytest.raises(TypeError):
        Dataset.open(7)


def test_open_loads_or_checks_the_persisted_schema(Dataset, native, schema, tmp_path):
    backend = f"file://{tmp_path}"
    made = Dataset.create("main", schema, backend)
    inferred = Dataset.open("main", None, backend)
    given = Dataset.open("main", schema=schema, backend=backend)
    for ds in (inferred, given):
        assert repr(ds) == repr(made)
        assert ds.timeline() == made.timeline()
    # The Schema argument stays usable.
    schema.add_scalar_bool("flag")
    for other in (schema, native.Schema()):
        with pytest.raises(RuntimeError) as e:
            Dataset.open("main", other, backend)
        assert str(e.value) == DISAGREES


def test_open_missing_ref(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    Dataset.create("main", schema, backend)
    for kwargs in ({}, {"schema": schema}):
        with pytest.raises(RuntimeError) as e:
            Dataset.open("dev", backend=backend, **kwargs)
        assert str(e.value) == NOT_FOUND.format("dev")


@pytest.mark.parametrize("name", ["Main", "has space", "", "a//b", "x" * 65])
def test_open_bad_names(Dataset, schema, tmp_path, name):
    backend = f"file://{tmp_path}"
    with pytest.raises(RuntimeError) as e:
        Dataset.open(name, backend=backend)
    assert str(e.value) == BAD_NAME.format(name)
    # With a Schema the core open refuses the name itself, before any read.
    with pytest.raises(RuntimeError) as e:
        Dataset.open(name, schema, backend)
    assert name == "" or f"`{name}`" in str(e.value)
    assert "not found" not in str(e.value)
    assert os.listdir(tmp_path) == []


def test_open_by_manifest(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    made = Dataset.create("main", schema, backend)
    address = re.fullmatch(r'Dataset\(ref_name=main, manifest=Some\("([a-z2-7]{53})"\)\)', repr(made)).group(1)
    view = Dataset.open_by_manifest(address, backend)
    assert view.ref_name() == "@" + address
    assert view.timeline() == made.timeline()
    assert repr(view) == f'Dataset(ref_name=@{address}, manifest=Some("{address}"))'

    with pytest.raises(ValueError) as e:
        Dataset.open_by_manifest(address.upper(), backend)
    assert str(e.value) == "invalid manifest hash: base32 multihash must be lowercase per spec/0002 §8.1"
    # The backend is selected before the address is read.
    with pytest.raises(ValueError) as e:
        Dataset.open_by_manifest("nonsense", "s3://bucket")
    assert str(e.value) == UNKNOWN.format("s3://bucket")
    with pytest.raises(ValueError) as e:
        Dataset.open_by_manifest("nonsense", backend)
    assert str(e.value).startswith("invalid manifest hash: ")
    # A well-formed address the store does not hold.
    other = Dataset.create("main", schema, "memory://")
    with pytest.raises(RuntimeError):
        Dataset.open_by_manifest(other.timeline(), backend)


# --- Accessors -------------------------------------------------------------------


def test_accessors_of_a_fresh_dataset(Dataset, schema, tmp_path):
    ds = Dataset.create("team/main", schema, f"file://{tmp_path}")
    assert ds.ref_name() == "team/main"
    assert BASE32.match(ds.timeline())
    assert ds.meta() == {}
    assert re.fullmatch(r'Dataset\(ref_name=team/main, manifest=Some\("[a-z2-7]{53}"\)\)', repr(ds))
    assert str(ds) == repr(ds)
    with pytest.raises(TypeError):
        ds.timeline(1)


def test_objects_have_separate_runtimes(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    Dataset.create("main", schema, backend)
    a = Dataset.open("main", backend=backend)
    b = Dataset.open("main", backend=backend)
    expected = repr(a)
    del a
    # The other object's runtime keeps working.
    assert repr(b) == expected
    c = Dataset.open("main", backend=backend)
    assert repr(c) == expected
