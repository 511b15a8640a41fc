"""Global Constants, typed-array Constants and field decommissioning from Python,
over memory:// and file:// stores."""

import os
import threading

import pytest

MAX = 1048576
CAP = (
    "config: Constant `{}` is {} bytes; `spec/0007` \u00a74 caps a Constant Object at 1048576 bytes and "
    "requires a writer to refuse a larger one. Store the payload as a Fragment or out of band and keep a "
    "`source.uri` Constant pointing at it"
)
NOT_GLOBAL = (
    "schema mismatch: modality `{}` is not a Global Constant: its class maps to {}. The Constant classes "
    "are `title`, `author`, `license`, `source` and `description` (`spec/0002` \u00a75.2)"
)
NAMESPACED = (
    "unsupported modality `{}`: a namespaced (reverse-DNS) modality takes its Track and Object kinds from "
    "the Manifest's TrackTypeRegistry (`spec/0002` \u00a75.4). This API resolves kinds from the tag alone, "
    "so it has nowhere to read them from"
)
BARE_CLASS = (
    "protocol: modality `title`: modality tag missing encoding segment (need at least class.encoding)"
)
EXISTS = "schema mismatch: {}: field `{}` already exists"
OWNED = (
    "schema mismatch: {}: modality `{}` is already the Global Constant of field `{}`. A Constant Track is "
    "addressed by (timeline, modality), so a second one under the same modality would be unaddressable"
)
MISMATCH = "schema mismatch: add_array_constant: field `{}` does not match its declaration: "
CONFLICT = "publish conflict on ref `{}`: it advanced concurrently; re-open and retry"
NOT_FOUND = "schema mismatch: field `{}` not found; cannot decommission"
F32_2X2 = ("f32", [2, 2], "little", "c", "raw", "none", "none", "none", "none")


@pytest.fixture
def make(native, backend):
    """A new dataset "ds" with an int field `n` and an array field `arr`."""

    def make(uri=backend):
        s = native.Schema()
        s.add_scalar_int("n")
        s.add_array("arr", "f32", [2], required=False)
        return native.Dataset.create("ds", s, uri)

    return make


def manifest_files(uri):
    root = uri[len("file://"):]
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(root, "manifests")) for f in fs)


def add_f32_constant(ds, name, value, **declaration):
    """add_array_constant_bytes of a dense little-endian f32 2x2 raw array, with `declaration` overrides."""
    d = dict(dtype="f32", shape=[2, 2], endianness="little", layout="c", codec="raw", family="dense-array")
    d.update(declaration)
    return ds.add_array_constant_bytes(
        name, d["dtype"], d["shape"], d["endianness"], d["layout"], d["codec"], "none", "none", "none", "none",
        value, d["family"])


# --- Global Constants -------------------------------------------------------


def test_constant_round_trip_survives_reopen(native, make, backend):
    ds = make()
    text = "Weather stations, Lofoten \u2014 winter".encode()
    assert ds.add_constant_bytes("title", "title.vendor", text) is None
    got = ds.get_constant_bytes("title")
    assert type(got) is bytes and got == text
    if backend.startswith("file://"):
        reopened = native.Dataset.open("ds", backend=backend)
        assert reopened.get_constant_bytes("title") == text


def test_constant_bytes_are_stored_verbatim_up_to_the_cap(make):
    ds = make()
    big = bytes(range(256)) * (MAX // 256)
    ds.add_constant_bytes("licence_text", "license.txt", big)
    assert ds.get_constant_bytes("licence_text") == big
    ds.add_constant_bytes("empty", "source.uri", b"")
    assert ds.get_constant_bytes("empty") == b""
    before = repr(ds)
    with pytest.raises(RuntimeError) as e:
        ds.add_constant_bytes("more", "description.txt", b"x" * (MAX + 1))
    assert str(e.value) == CAP.format("more", MAX + 1)
    assert repr(ds) == before


@pytest.mark.parametrize(
    "modality, text",
    [
        ("title", BARE_CLASS),
        ("image.jpeg", NOT_GLOBAL.format("image.jpeg", "continuous")),
        ("com.example.lab.notes.txt", NAMESPACED.format("com.example.lab.notes.txt")),
    ],
    ids=["bare-class", "image-class", "reverse-dns"],
)
def test_constant_modality_refusals_publish_nothing(make, modality, text):
    ds = make()
    before = repr(ds)
    with pytest.raises(RuntimeError) as e:
        ds.add_constant_bytes("c", modality, b"v")
    assert str(e.value) == text
    assert repr(ds) == before
    # The handle stays usable and the name stays free.
    ds.add_constant_bytes("c", "author.json", b'{"name": "x"}')
    assert ds.get_constant_bytes("c") == b'{"name": "x"}'


def test_second_write_of_a_field_or_modality_is_refused(make):
    ds = make()
    ds.add_constant_bytes("title", "title.vendor", b"first")
    before = repr(ds)
    cases = [
        (("title", "title.vendor", b"second"), EXISTS.format("add_constant", "title")),
        (("title", "author.vendor", b"second"), EXISTS.format("add_constant", "title")),
        (("n", "author.vendor", b"second"), EXISTS.format("add_constant", "n")),
        (("other", "title.vendor", b"second"), OWNED.format("add_constant", "title.vendor", "title")),
    ]
    for args, text in cases:
        with pytest.raises(RuntimeError) as e:
            ds.add_constant_bytes(*args)
        assert str(e.value) == text
    assert repr(ds) == before
    assert ds.get_constant_bytes("title") == b"first"


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value", [bytearray(b"v"), "v", memoryview(b"v"), None, 7], ids=repr)
def test_constant_value_must_be_bytes(make, value):
    ds = make()
    before = repr(ds)
    with pytest.raises(TypeError) as e:
        ds.add_constant_bytes("c", "title.vendor", value)
    assert "while processing 'value'" in getattr(e.value, "__notes__", [])
    assert repr(ds) == before
    ds.add_constant_bytes("c", "title.vendor", BytesSub(b"sub"))
    assert ds.get_constant_bytes("c") == b"sub"


@pytest.mark.parametrize(
    "call",
    [
        lambda ds: ds.add_constant_bytes(1, "title.vendor", b""),
        lambda ds: ds.add_constant_bytes("c", b"title.vendor", b""),
        lambda ds: ds.add_constant_bytes("c", "title.vendor"),
        lambda ds: ds.add_constant_bytes("c", "title.vendor", b"", b""),
        lambda ds: ds.get_constant_bytes(),
        lambda ds: ds.get_constant_bytes(b"c"),
        lambda ds: ds.get_array_constant_bytes(None),
        lambda ds: ds.decommission_modality(),
        lambda ds: ds.decommission_modality(1),
        lambda ds: ds.add_array_constant_bytes("c", *F32_2X2, b"\0" * 16),
    ],
)
def test_argument_binding_errors(make, call):
    ds = make()
    before = repr(ds)
    with pytest.raises(TypeError):
        call(ds)
    assert repr(ds) == before


@pytest.mark.parametrize(
    "method, field, text",
    [
        ("get_constant_bytes", "nope", "get_constant: no field `nope` in this Schema"),
        ("get_constant_bytes", "n", "get_constant: field `n` is not a Global Constant"),
        ("get_constant_bytes", "arr", "get_constant: field `arr` is not a Global Constant"),
        ("get_constant_bytes", "cal", "get_constant: field `cal` is not a Global Constant"),
        ("get_array_constant_bytes", "nope", "get_array_constant: no field `nope` in this Schema"),
        ("get_array_constant_bytes", "n", "get_array_constant: field `n` is not a typed array"),
        ("get_array_constant_bytes", "title", "get_array_constant: field `title` is not a typed array"),
        (
            "get_array_constant_bytes",
            "arr",
            "get_array_constant: field `arr` does not use the constant/constant storage pair",
        ),
    ],
)
def test_read_refusals(make, method, field, text):
    ds = make()
    ds.add_constant_bytes("title", "title.vendor", b"t")
    add_f32_constant(ds, "cal", b"\0" * 16)
    with pytest.raises(RuntimeError) as e:
        getattr(ds, method)(field)
    assert str(e.value) == "schema mismatch: " + text


# --- Array Constants --------------------------------------------------------


def test_array_constant_round_trip_and_payload_check(native, make, backend):
    ds = make()
    value = b"".join(int(i).to_bytes(4, "little") for i in (0x3F800000, 0x40000000, 0x40400000, 0x40800000))
    assert add_f32_constant(ds, "cal", value) is None
    got = ds.get_array_constant_bytes("cal")
    assert type(got) is bytes and got == value

    before = repr(ds)
    with pytest.raises(RuntimeError) as e:
        add_f32_constant(ds, "short", value[:15])
    assert str(e.value).startswith(MISMATCH.format("short"))
    assert len(str(e.value)) > len(MISMATCH.format("short"))
    with pytest.raises(RuntimeError) as e:
        add_f32_constant(ds, "cal", value)
    assert str(e.value) == EXISTS.format("add_array_constant", "cal")
    with pytest.raises(RuntimeError) as e:
        add_f32_constant(ds, "big", b"\0" * (MAX + 4), shape=(MAX // 4 + 1,))
    assert str(e.value) == CAP.format("big", MAX + 4)
    assert repr(ds) == before

    if backend.startswith("file://"):
        reopened = native.Dataset.open("ds", backend=backend)
        assert reopened.get_array_constant_bytes("cal") == value


UNKNOWN_FAMILY = "unknown array family or incompatible layout/codec"


@pytest.mark.parametrize(
    "declaration, text",
    [
        (dict(family="no-such-family"), UNKNOWN_FAMILY),
        (dict(family="ragged-array"), UNKNOWN_FAMILY),
        (dict(family="sparse-csr", shape=[4]), "CSR needs rank-two shape"),
        (dict(dtype="f128"), "unsupported typed-array dtype `f128`"),
        (dict(endianness="middle"), "invalid typed-array declaration value for `endianness`"),
        (dict(layout="x"), "invalid typed-array declaration value for `layout`"),
        (dict(codec="zip"), "invalid typed-array declaration value for `codec`"),
    ],
    ids=lambda v: "-".join(f"{k}={x}" for k, x in v.items()) if isinstance(v, dict) else None,
)
def test_array_constant_declaration_refusals_are_value_errors(make, declaration, text):
    ds = make()
    before = repr(ds)
    with pytest.raises(ValueError) as e:
        add_f32_constant(ds, "cal", b"\0" * 16, **declaration)
    assert str(e.value) == text
    assert repr(ds) == before
    with pytest.raises(RuntimeError):
        ds.get_array_constant_bytes("cal")


@pytest.mark.parametrize(
    "shape, exc",
    [("22", TypeError), ([2, -1], OverflowError), ([2, 1 << 64], OverflowError)],
)
def test_array_constant_shape_conversion(make, shape, exc):
    ds = make()
    with pytest.raises(exc):
        add_f32_constant(ds, "cal", b"\0" * 16, shape=shape)


@pytest.mark.skipif(
    not hasattr(__import__("kelvora._native", fromlist=["Dataset"]).Dataset, "add_array"),
    reason="needs Dataset.add_array",
)
def test_added_array_field_is_not_an_array_constant(make):
    ds = make()
    try:
        ds.add_array("later", "f32", [3])
    except RuntimeError as e:
        if "not yet implemented" in str(e):
            pytest.skip("Dataset.add_array is not built yet")
        raise
    with pytest.raises(RuntimeError) as e:
        ds.get_array_constant_bytes("later")
    assert str(e.value) == (
        "schema mismatch: get_array_constant: field `later` does not use the constant/constant storage pair"
    )


# --- Borrows and moved Refs -------------------------------------------------


class CallbackSequence:
    """A shape whose items run `hook` once while they are converted."""

    def __init__(self, items, hook):
        self.items, self.hook, self.seen = items, hook, []

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 0:
            try:
                self.seen.append(self.hook())
            except RuntimeError as e:
                self.seen.append(e)
        return self.items[i]


import collections.abc  # noqa: E402

collections.abc.Sequence.register(CallbackSequence)


def test_reads_and_writes_during_a_write_fail_at_once(make):
    ds = make()
    ds.add_constant_bytes("title", "title.vendor", b"t")
    calls = [
        (lambda: ds.get_constant_bytes("title"), "Already mutably borrowed"),
        (lambda: ds.get_array_constant_bytes("title"), "Already mutably borrowed"),
        (lambda: ds.add_constant_bytes("x", "author.vendor", b"a"), "Already borrowed"),
        (lambda: ds.decommission_modality("n"), "Already borrowed"),
    ]
    for i, (hook, text) in enumerate(calls):
        # Array Constants of one declaration share a modality: each gets its own shape.
        shape = CallbackSequence([i + 1, 2], hook)
        add_f32_constant(ds, f"cal{i}", b"\0" * (8 * (i + 1)), shape=shape)
        [seen] = shape.seen
        assert isinstance(seen, RuntimeError) and str(seen) == text
    # Every borrow was released: the object is usable, nothing else changed.
    assert ds.get_constant_bytes("title") == b"t"
    with pytest.raises(RuntimeError):
        ds.get_constant_bytes("x")


def test_concurrent_reads_share_the_object(make):
    ds = make()
    value = os.urandom(MAX)
    ds.add_constant_bytes("blob", "source.bin", value)
    errors, results = [], []

    def reader():
        try:
            for _ in range(5):
                results.append(ds.get_constant_bytes("blob") == value)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [True] * 20


@pytest.mark.parametrize(
    "write",
    [
        lambda ds: ds.add_constant_bytes("c", "title.vendor", b"v"),
        lambda ds: add_f32_constant(ds, "c", b"\0" * 16),
        lambda ds: ds.decommission_modality("n"),
    ],
    ids=["add_constant_bytes", "add_array_constant_bytes", "decommission_modality"],
)
def test_writes_refuse_a_moved_ref(native, make, file_backend, write):
    ds = make(file_backend)
    other = native.Dataset.open("ds", backend=file_backend)
    other.add_constant_bytes("moved", "description.txt", b"elsewhere")
    manifests = manifest_files(file_backend)
    before = repr(ds)
    with pytest.raises(RuntimeError) as e:
        write(ds)
    assert str(e.value) == CONFLICT.format("ds")
    assert repr(ds) == before
    assert manifest_files(file_backend) == manifests
    # A fresh handle sees the other writer's state, untouched by the refusal.
    fresh = native.Dataset.open("ds", backend=file_backend)
    assert fresh.get_constant_bytes("moved") == b"elsewhere"
    with pytest.raises(RuntimeError):
        fresh.get_constant_bytes("c")


# --- Decommissioning --------------------------------------------------------


def test_decommission_declared_field_then_again(native, make, backend):
    ds = make()
    ds.add_constant_bytes("title", "title.vendor", b"t")
    for field in ("arr", "n", "title"):
        before = repr(ds)
        assert ds.decommission_modality(field) is None
        assert repr(ds) != before
        with pytest.raises(RuntimeError) as e:
            ds.decommission_modality(field)
        assert str(e.value) == NOT_FOUND.format(field)
    with pytest.raises(RuntimeError) as e:
        ds.get_constant_bytes("title")
    assert str(e.value) == "schema mismatch: get_constant: no field `title` in this Schema"
    with pytest.raises(RuntimeError) as e:
        ds.get_array_constant_bytes("arr")
    assert str(e.value) == "schema mismatch: get_array_constant: no field `arr` in this Schema"
    try:
        descriptor = ds.array_descriptor("arr")
    except RuntimeError as e:
        if "not yet implemented" not in str(e):
            raise
    else:
        assert descriptor is None
    # The retired name is free again.
    ds.add_constant_bytes("title", "title.vendor", b"again")
    assert ds.get_constant_bytes("title") == b"again"
    if backend.startswith("file://"):
        reopened = native.Dataset.open("ds", backend=backend)
        assert reopened.get_constant_bytes("title") == b"again"
        with pytest.raises(RuntimeError) as e:
            reopened.decommission_modality("n")
        assert str(e.value) == NOT_FOUND.format("n")


def test_decommission_of_an_undeclared_field_publishes_nothing(make, file_backend):
    ds = make(file_backend)
    manifests = manifest_files(file_backend)
    before = repr(ds)
    for field in ("never", "", "N"):
        with pytest.raises(RuntimeError) as e:
            ds.decommission_modality(field)
        assert str(e.value) == NOT_FOUND.format(field)
    assert repr(ds) == before
    assert manifest_files(file_backend) == manifests
