"""Typed-array reads from Python: array_descriptor, get_array_item_bytes and
audit_array_field over memory:// and file:// stores."""

import os
import struct
import threading

import pytest

U64_MAX = 2**64 - 1
NOT_NONCONSTANT = "config: `{}` is not a nonconstant array field"
NOT_ARRAY = "config: `{}` is not an array field"
SEMANTIC_TEXTS = ("semantic_type", "units", "frame", "axis_order")


def make(native, backend):
    """"ds" with an int `n`, an image `img` and an f32 pair array `arr` (event, unbucketed)."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_image("img", required=False)
    s.add_array("arr", "f32", [2], required=False)
    return native.Dataset.create("ds", s, backend)


@pytest.fixture
def ds(native, backend):
    return make(native, backend)


def f32s(*values):
    return struct.pack(f"<{len(values)}f", *values)


def add_f32_constant(ds, name, value):
    ds.add_array_constant_bytes(name, "f32", [2, 2], "little", "c", "raw", "none", "none", "none", "none", value,
                                "dense-array")


def dense(dtype, shape, endianness="little", layout="c", codec="raw", texts=("none",) * 4):
    return [("family", "dense-array"), ("version", 1), ("dtype", dtype), ("shape", shape),
            ("endianness", endianness), ("layout", layout), ("codec", codec), ("codec_version", 1),
            *zip(SEMANTIC_TEXTS, texts)]


def structured(family, dtype, shape_key, shape, codec, endianness="little", texts=("none",) * 4):
    return [("family", family), ("version", 1), ("dtype", dtype), (shape_key, shape), ("endianness", endianness),
            ("layout", "c"), ("codec", codec), ("codec_version", 1), *zip(SEMANTIC_TEXTS, texts)]


# --- array_descriptor ----------------------------------------------------------------------


DESCRIPTORS = [
    # (add_array arguments, keyword arguments, the dict's items in order)
    (("a", "f32", [3]), {},
     dense("f32", [3]) + [("track_kind", "event"), ("object_kind", "unbucketed")]),
    (("a", "u16", (4, 0, 2)),
     {"endianness": "big", "layout": "f", "codec": "npy", "semantic_type": "depth", "units": "mm",
      "frame": "cam0", "axis_order": "hwc", "track_kind": "continuous", "object_kind": "time-batch"},
     dense("u16", [4, 0, 2], "big", "f", "npy", ("depth", "mm", "cam0", "hwc"))
     + [("track_kind", "continuous"), ("object_kind", "time-batch")]),
    (("a", "i64", []), {}, dense("i64", []) + [("track_kind", "event"), ("object_kind", "unbucketed")]),
    (("a", "u8", [2**63 + 1]), {}, dense("u8", [2**63 + 1]) + [("track_kind", "event"), ("object_kind", "unbucketed")]),
    (("a", "i16", [3, 2]), {"family": "ragged-array", "codec": "offsets-values", "units": "m"},
     structured("ragged-array", "i16", "inner_shape", [3, 2], "offsets-values", texts=("none", "m", "none", "none"))
     + [("track_kind", "event"), ("object_kind", "unbucketed")]),
    (("a", "u8", []), {"family": "ragged-array", "codec": "offsets-values", "endianness": "big"},
     structured("ragged-array", "u8", "inner_shape", [], "offsets-values", "big")
     + [("track_kind", "event"), ("object_kind", "unbucketed")]),
    (("a", "f64", [4, 5]), {"family": "sparse-csr", "frame": "grid"},
     structured("sparse-csr", "f64", "shape", [4, 5], "raw", texts=("none", "none", "grid", "none"))
     + [("index_dtype", "u64"), ("track_kind", "event"), ("object_kind", "unbucketed")]),
]


@pytest.mark.parametrize("args, kwargs, items", DESCRIPTORS,
                         ids=["dense-default", "dense-every-text", "dense-0d", "dense-huge-dim", "ragged",
                              "ragged-scalar-elements", "sparse"])
def test_descriptor_items_in_declaration_order(native, ds, backend, args, kwargs, items):
    # Added to the open dataset: the handle's Schema answers without a reopen.
    assert ds.array_descriptor(args[0]) is None
    ds.add_array(*args, **kwargs)
    got = ds.array_descriptor(args[0])
    assert type(got) is dict
    assert list(got.items()) == items
    for key, value in got.items():
        assert type(value) is type(dict(items)[key]), key
    # Each call builds a new dict; changing one leaves the next as it was.
    got["dtype"] = "u8"
    got["shape" if "shape" in got else "inner_shape"].append(7)
    assert list(ds.array_descriptor(args[0]).items()) == items
    if backend.startswith("file://"):
        assert list(native.Dataset.open("ds", backend=backend).array_descriptor(args[0]).items()) == items


def test_descriptor_of_a_field_declared_at_creation_and_of_a_constant(native, ds, backend):
    assert list(ds.array_descriptor("arr").items()) == dense("f32", [2]) + [("track_kind", "event"),
                                                                            ("object_kind", "unbucketed")]
    add_f32_constant(ds, "grid", f32s(1, 2, 3, 4))
    constant = dense("f32", [2, 2]) + [("track_kind", "constant"), ("object_kind", "constant")]
    assert list(ds.array_descriptor("grid").items()) == constant
    if backend.startswith("file://"):
        assert list(native.Dataset.open("ds", backend=backend).array_descriptor("grid").items()) == constant


def test_descriptor_is_none_for_every_other_name(ds):
    ds.add_constant_bytes("title", "title.vendor", b"t")
    for name in ["missing", "n", "img", "title", "Arr", "arr ", " arr", "ar", "arr\0", ""]:
        assert ds.array_descriptor(name) is None, name


# --- get_array_item_bytes ------------------------------------------------------------------


def test_item_bytes_are_the_stored_payloads(native, ds, backend):
    # 2^63 - 2 is the largest anchor an append accepts.
    stored = {0: f32s(0.5, -1), 7: f32s(7, 7), 1_000_000_000: f32s(1e9, 2), 2**63 - 2: f32s(-0.0, 3)}
    assert ds.append_many([{"_anchor": a, "arr": p} for a, p in stored.items()]) == len(stored)
    # Anchors without an item of the field: ones that hold another field's
    # value, and ones that were never appended.
    assert ds.append_many([{"_anchor": 9, "n": 1}]) == 1
    absent = [1, 6, 8, 9, 999_999_999, U64_MAX]
    handles = [ds]
    if backend.startswith("file://"):
        handles.append(native.Dataset.open("ds", backend=backend))
    for h in handles:
        for anchor, payload in stored.items():
            got = h.get_array_item_bytes("arr", anchor)
            assert type(got) is bytes and got == payload, anchor
        for anchor in absent:
            assert h.get_array_item_bytes("arr", anchor) is None, anchor
        # An index object, as the integer conversion takes it.
        assert h.get_array_item_bytes("arr", True) is None
        assert h.get_array_item_bytes("arr", False) == stored[0]


def test_item_bytes_of_a_field_added_later_and_of_a_batch_field(ds):
    ds.add_array("pts", "u8", [3], track_kind="continuous", object_kind="time-batch")
    ds.add_array("late", "i32", [1])
    assert ds.get_array_item_bytes("late", 5) is None
    ds.append_many([{"_anchor": 5, "late": struct.pack("<i", -5), "pts": b"\1\2\3"},
                    {"_anchor": 6, "late": struct.pack("<i", 6)}])
    assert ds.get_array_item_bytes("late", 5) == struct.pack("<i", -5)
    assert ds.get_array_item_bytes("late", 6) == struct.pack("<i", 6)
    assert ds.get_array_item_bytes("pts", 5) == b"\1\2\3"
    assert ds.get_array_item_bytes("pts", 6) is None
    assert ds.get_array_item_bytes("arr", 5) is None


REFUSALS = [
    # (call, exception, text or None for the binding layer's)
    (lambda ds: ds.get_array_item_bytes("n", 0), RuntimeError, NOT_NONCONSTANT.format("n")),
    (lambda ds: ds.get_array_item_bytes("img", 0), RuntimeError, NOT_NONCONSTANT.format("img")),
    (lambda ds: ds.get_array_item_bytes("grid", 0), RuntimeError, NOT_NONCONSTANT.format("grid")),
    (lambda ds: ds.get_array_item_bytes("missing", 0), RuntimeError, NOT_NONCONSTANT.format("missing")),
    (lambda ds: ds.get_array_item_bytes("Arr", 0), RuntimeError, NOT_NONCONSTANT.format("Arr")),
    (lambda ds: ds.audit_array_field("n"), RuntimeError, NOT_ARRAY.format("n")),
    (lambda ds: ds.audit_array_field("img"), RuntimeError, NOT_ARRAY.format("img")),
    (lambda ds: ds.audit_array_field("title"), RuntimeError, NOT_ARRAY.format("title")),
    (lambda ds: ds.audit_array_field("missing"), RuntimeError, NOT_ARRAY.format("missing")),
    # The anchor is converted before anything is looked up.
    (lambda ds: ds.get_array_item_bytes("arr", -1), OverflowError, None),
    (lambda ds: ds.get_array_item_bytes("missing", -1), OverflowError, None),
    (lambda ds: ds.get_array_item_bytes("arr", 2**64), OverflowError, None),
    (lambda ds: ds.get_array_item_bytes("arr", "5"), TypeError, None),
    (lambda ds: ds.get_array_item_bytes("arr", 5.0), TypeError, None),
    (lambda ds: ds.get_array_item_bytes("arr", None), TypeError, None),
    (lambda ds: ds.get_array_item_bytes(b"arr", 5), TypeError, None),
    (lambda ds: ds.get_array_item_bytes("arr"), TypeError, None),
    (lambda ds: ds.get_array_item_bytes("arr", 5, 6), TypeError, None),
    (lambda ds: ds.audit_array_field(), TypeError, None),
    (lambda ds: ds.audit_array_field(1), TypeError, None),
    (lambda ds: ds.audit_array_field("arr", "arr"), TypeError, None),
    (lambda ds: ds.array_descriptor(), TypeError, None),
    (lambda ds: ds.array_descriptor(None), TypeError, None),
    (lambda ds: ds.array_descriptor(field="arr"), TypeError, None),
]


@pytest.mark.parametrize("call, exc, text", REFUSALS)
def test_refusals(ds, call, exc, text):
    ds.add_constant_bytes("title", "title.vendor", b"t")
    add_f32_constant(ds, "grid", f32s(1, 2, 3, 4))
    ds.append_many([{"_anchor": 5, "arr": f32s(1, 2)}])
    with pytest.raises(exc) as e:
        call(ds)
    if text is not None:
        assert str(e.value) == text
    # The object stays usable.
    assert ds.get_array_item_bytes("arr", 5) == f32s(1, 2)


def test_argument_notes_name_the_parameter(ds):
    cases = [
        (lambda: ds.array_descriptor(1), "field_name"),
        (lambda: ds.get_array_item_bytes(1, 0), "field"),
        (lambda: ds.get_array_item_bytes("arr", -1), "anchor"),
        (lambda: ds.get_array_item_bytes("arr", "0"), "anchor"),
        (lambda: ds.audit_array_field(b"arr"), "field"),
    ]
    for call, name in cases:
        with pytest.raises((TypeError, OverflowError)) as e:
            call()
        assert f"while processing '{name}'" in getattr(e.value, "__notes__", []), name


# --- audit_array_field ---------------------------------------------------------------------


def test_audit_counts_every_item(native, ds, backend):
    ds.add_array("pts", "u8", [3], track_kind="continuous", object_kind="time-batch")
    ds.add_array("empty", "f64", [1])
    add_f32_constant(ds, "grid", f32s(1, 2, 3, 4))
    expected = {"arr": 0, "pts": 0, "empty": 0, "grid": 1}
    assert {name: ds.audit_array_field(name) for name in expected} == expected
    ds.append_many([{"_anchor": a, "arr": f32s(a, a)} for a in range(10, 15)])
    ds.append_many([{"_anchor": 20, "arr": f32s(1, 1), "pts": b"abc"}, {"_anchor": 21, "n": 3}])
    expected.update(arr=6, pts=1)
    handles = [ds]
    if backend.startswith("file://"):
        handles.append(native.Dataset.open("ds", backend=backend))
    for h in handles:
        got = {name: h.audit_array_field(name) for name in expected}
        assert got == expected
        assert all(type(v) is int for v in got.values())


def test_a_damaged_item_is_reported_not_returned(native, tmp_path):
    backend = f"file://{tmp_path}/store"
    ds = make(native, backend)
    ds.append_many([{"_anchor": 1, "arr": f32s(1, 1)}, {"_anchor": 2, "arr": f32s(2, 2)}])
    before = set(stored_files(tmp_path))
    # Overwrite every item object that holds the payload of anchor 2 in place.
    damaged = 0
    for path in before:
        with open(path, "rb") as f:
            data = f.read()
        if data == f32s(2, 2):
            with open(path, "wb") as f:
                f.write(f32s(2, 3))
            damaged += 1
    assert damaged == 1
    again = native.Dataset.open("ds", backend=backend)
    assert again.get_array_item_bytes("arr", 1) == f32s(1, 1)
    for call in (lambda: again.get_array_item_bytes("arr", 2), lambda: again.audit_array_field("arr")):
        with pytest.raises(RuntimeError) as e:
            call()
        text = str(e.value)
        assert text.startswith("protocol: typed-array Item at ") and "does not match its address" in text, text


def stored_files(tmp_path):
    root = tmp_path / "store"
    return [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]


# --- Borrows -------------------------------------------------------------------------------


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the exception is what is checked
        return (type(e).__name__, str(e))


def test_reads_are_refused_while_a_write_holds_the_object(ds):
    """A shape element's __index__ runs while add_array holds the exclusive borrow."""
    ds.append_many([{"_anchor": 5, "arr": f32s(1, 2)}])
    seen = []

    class Reenters:
        def __index__(self):
            seen.append(outcome(lambda: ds.array_descriptor("arr")))
            seen.append(outcome(lambda: ds.get_array_item_bytes("arr", 5)))
            t = threading.Thread(target=lambda: seen.append(outcome(lambda: ds.audit_array_field("arr"))))
            t.start()
            t.join()
            return 3

    ds.add_array("b", "f32", [Reenters()])
    assert seen == [("RuntimeError", "Already mutably borrowed")] * 3
    assert ds.audit_array_field("arr") == 1


def test_reads_share_the_object(ds):
    """The anchor's __index__ runs while get_array_item_bytes holds a shared borrow:
    other reads run, from this thread and another; a write is refused."""
    ds.append_many([{"_anchor": 5, "arr": f32s(1, 2)}])
    seen = []

    class Probe:
        def __index__(self):
            seen.append(outcome(lambda: ds.array_descriptor("arr")["dtype"]))
            seen.append(outcome(lambda: ds.get_array_item_bytes("arr", 5)))
            t = threading.Thread(target=lambda: seen.append(outcome(lambda: ds.audit_array_field("arr"))))
            t.start()
            t.join()
            seen.append(outcome(lambda: ds.add_scalar_int("m")))
            return 5

    assert ds.get_array_item_bytes("arr", Probe()) == f32s(1, 2)
    assert seen == [("ok", "f32"), ("ok", f32s(1, 2)), ("ok", 1), ("RuntimeError", "Already borrowed")]
    assert ds.array_descriptor("m") is None


def test_threads_read_one_object_at_once(native, tmp_path):
    ds = make(native, f"file://{tmp_path}/store")
    payloads = {a: f32s(a, -a) for a in range(1, 41)}
    ds.append_many([{"_anchor": a, "arr": p} for a, p in payloads.items()])
    errors = []

    def reader(offset):
        try:
            for a in range(1 + offset, 41, 4):
                assert ds.get_array_item_bytes("arr", a) == payloads[a]
            assert ds.audit_array_field("arr") == 40
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
