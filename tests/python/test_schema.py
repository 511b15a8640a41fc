"""The Schema builder: repr, insertion rules, argument conversion, borrows."""

import pytest

from helpers import notes

MH = b"\x1e" + bytes(range(32))


@pytest.fixture
def Schema(native):
    return native.Schema


def test_repr_orders_and_escapes_names(Schema):
    s = Schema()
    s.add_scalar_int("b")
    s.add_image("a")
    assert repr(s) == 'Schema(fields=["a", "b"])'
    t = Schema()
    for name in ['q"t', "back\\slash", "nl\n", "tab\t", "é", "ab", "a"]:
        t.add_scalar_bool(name)
    assert repr(t) == (
        'Schema(fields=["a", "ab", "back\\\\slash", "nl\\n", "q\\"t", "tab\\t", "é"])'
    )


def test_duplicate_name_keeps_the_first_field(Schema):
    s = Schema()
    s.add_image("x")
    for add in [s.add_scalar_int, s.add_image, s.add_video_item]:
        with pytest.raises(ValueError) as e:
            add("x")
        assert str(e.value) == "duplicate field name `x`"
    with pytest.raises(ValueError) as e:
        s.add_embedding("x", 4, bucket_max_bytes=1)
    assert str(e.value) == "duplicate field name `x`"
    assert repr(s) == 'Schema(fields=["x"])'


RESERVED = "field name `{}` is reserved: sample dicts, batch dicts and SQL results use it"


@pytest.mark.parametrize("name", ["_anchor", "_time_anchors", "_timeline", "_score"])
def test_names_of_a_row_s_own_values_are_refused(Schema, name):
    s = Schema()
    adds = [
        lambda: s.add_scalar_int(name),
        lambda: s.add_scalar_string(name, required=False),
        lambda: s.add_image(name),
        lambda: s.add_embedding(name, 4),
        lambda: s.add_video_item(name),
        lambda: s.add_geometry(name, "point"),
        lambda: s.add_array(name, "f32", [3]),
    ]
    for add in adds:
        with pytest.raises(ValueError) as e:
            add()
        assert str(e.value) == RESERVED.format(name)
    assert repr(s) == "Schema(fields=[])"
    # Names that only resemble them are ordinary.
    for other in [name.upper(), name[1:], name + "s", " " + name]:
        s.add_scalar_int(other)
    assert len(eval(repr(s)[len("Schema(fields="):-1])) == 4


def test_messages_keep_a_quoted_nul(Schema):
    s = Schema()
    s.add_scalar_int("x\0y")
    with pytest.raises(ValueError) as e:
        s.add_image("x\0y")
    assert str(e.value) == "duplicate field name `x\0y`"


HUGE = "x" * (1 << 20)


def echoed(value):
    """How an error text echoes a value longer than 256 bytes: its first 64 bytes and its length."""
    return f"of {len(value)} bytes beginning `{value[:64]}\u2026`"


def too_long(tag):
    return f"modality tag too long: {len(tag)} bytes (max 256)"


def test_a_huge_duplicate_name_is_echoed_as_its_beginning_and_length(Schema):
    s = Schema()
    s.add_scalar_int(HUGE)
    with pytest.raises(ValueError) as e:
        s.add_image(HUGE)
    assert str(e.value) == f"duplicate field name {echoed(HUGE)}"


SCALAR_TAG = "scalar.i64.field=" + HUGE


@pytest.mark.parametrize(
    "method, args, kwargs, text",
    [
        ("add_scalar_int", [HUGE], {},
         f"schema mismatch: scalar field name {echoed(HUGE)} cannot be encoded as a modality tag "
         f"({echoed(SCALAR_TAG)}): {too_long(SCALAR_TAG)}"),
        ("add_video_item", ["v"], {"codec": HUGE},
         f"schema mismatch: invalid VideoItem codec {echoed(HUGE)}: cannot form a modality: "
         + too_long(f"ai.morvane.media.video_item.{HUGE}.version=1")),
        ("add_image", ["i"], {"mime": HUGE},
         f"protocol: build modality tag {echoed('image.' + HUGE)}: {too_long('image.' + HUGE)}"),
        ("add_embedding", [HUGE, 4], {"algorithm": HUGE},
         f"config: field {echoed(HUGE)}: algorithm {echoed(HUGE)} requires a pre-trained `spatial_index` hash; "
         "use kl.train_and_publish_ivf_centroids (or imi_centroids) and reference its hash in add_embedding"),
        ("add_array", [HUGE, "f32", [3]], {"object_kind": "constant", "track_kind": "constant"},
         f"schema mismatch: field {echoed(HUGE)} is a Constant typed array and cannot be provisioned empty; "
         "write its value atomically with the field"),
    ],
    ids=["scalar name", "video item codec", "image mime", "embedding algorithm", "constant array"],
)
def test_create_echoes_a_huge_declared_value_as_its_beginning_and_length(native, method, args, kwargs, text):
    s = native.Schema()
    getattr(s, method)(*args, **kwargs)
    with pytest.raises(RuntimeError) as e:
        native.Dataset.create("main", s, "memory://")
    assert str(e.value) == text


@pytest.mark.parametrize(
    "value, ok",
    [(1048576, True), (524288000, True), (1048575, False), (524288001, False), (0, False)],
)
def test_bucket_max_bytes_bounds(Schema, value, ok):
    s = Schema()
    if ok:
        s.add_embedding("e", 8, bucket_max_bytes=value)
        assert repr(s) == 'Schema(fields=["e"])'
    else:
        with pytest.raises(ValueError) as e:
            s.add_embedding("e", 8, bucket_max_bytes=value)
        assert str(e.value) == (
            f"bucket_max_bytes={value} is outside the permitted range [1048576, 524288000] (0007 §6.4)"
        )
        assert repr(s) == "Schema(fields=[])"


def test_multihash_arguments(Schema):
    s = Schema()
    s.add_embedding("ok", 8, compressor=MH, spatial_index=MH)
    cases = [
        ({"compressor": MH[:32]}, ValueError, "compressor multihash: wrong multihash length: expected 33, got 32"),
        ({"compressor": b"\x1f" + MH[1:]}, ValueError, "compressor multihash: unknown multihash algorithm tag"),
        ({"spatial_index": MH + b"\x00"}, ValueError, "spatial_index multihash: wrong multihash length"),
        ({"compressor": b"\x1f" + MH[1:], "spatial_index": b""}, ValueError, "compressor multihash:"),
        ({"compressor": bytearray(MH)}, TypeError, "'bytearray' object is not an instance of 'bytes'"),
        ({"spatial_index": memoryview(MH)}, TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ]
    for kwargs, exc, prefix in cases:
        with pytest.raises(exc) as e:
            s.add_embedding("e", 8, **kwargs)
        assert str(e.value).startswith(prefix), (kwargs, str(e.value))
        if exc is TypeError:
            assert notes(e.value) == [f"while processing '{next(iter(kwargs))}'"]
    assert repr(s) == 'Schema(fields=["ok"])'


def test_embed_spec_is_decoded_before_the_multihashes(Schema):
    s = Schema()
    with pytest.raises(ValueError) as e:
        s.add_embedding("e", 8, compressor=b"short", embed_spec=b"\xa0")
    assert str(e.value).startswith("embed_spec: ")
    assert repr(s) == "Schema(fields=[])"


@pytest.mark.parametrize("family, ok", [("point", True), ("splat", True), ("mesh", True), ("Mesh", False),
                                         ("", False), ("mesh ", False)])
def test_geometry_family(Schema, family, ok):
    s = Schema()
    if ok:
        s.add_geometry("g", family)
        assert repr(s) == 'Schema(fields=["g"])'
    else:
        with pytest.raises(ValueError) as e:
            s.add_geometry("g", family=family)
        assert str(e.value) == "invalid geometry: family"


# (keyword arguments of add_array besides name, the ValueError text or None)
ARRAY_CASES = [
    ({"dtype": "f32", "shape": [3]}, None),
    ({"dtype": "u8", "shape": []}, None),
    ({"dtype": "f64", "shape": (2, 3), "layout": "f", "codec": "npy", "endianness": "big"}, None),
    ({"dtype": "i16", "shape": range(3)}, None),
    ({"dtype": "f32", "shape": [2, 3], "family": "sparse-csr"}, None),
    ({"dtype": "f32", "shape": [4], "family": "ragged-array", "codec": "offsets-values"}, None),
    ({"dtype": "f32", "shape": [3], "track_kind": "continuous", "object_kind": "time-batch"}, None),
    ({"dtype": "f32", "shape": [3], "track_kind": "constant", "object_kind": "constant"}, None),
    ({"dtype": "f16", "shape": [3]}, "unsupported typed-array dtype `f16`"),
    ({"dtype": "f16", "shape": [3], "endianness": "middle"}, "unsupported typed-array dtype `f16`"),
    ({"dtype": "f32", "shape": [3], "endianness": "middle", "layout": "x"},
     "invalid typed-array declaration value for `endianness`"),
    ({"dtype": "f32", "shape": [3], "layout": "x", "family": "nope"},
     "unknown array family or incompatible layout/codec"),
    ({"dtype": "f32", "shape": [3], "layout": "x"}, "invalid typed-array declaration value for `layout`"),
    ({"dtype": "f32", "shape": [3], "codec": "zip"}, "invalid typed-array declaration value for `codec`"),
    ({"dtype": "f32", "shape": [3], "family": "ragged-array"}, "unknown array family or incompatible layout/codec"),
    ({"dtype": "f32", "shape": [2, 3], "family": "sparse-csr", "codec": "npy"},
     "unknown array family or incompatible layout/codec"),
    ({"dtype": "f32", "shape": [6], "family": "sparse-csr"}, "CSR needs rank-two shape"),
    ({"dtype": "f32", "shape": [6], "family": "sparse-csr", "track_kind": "bad"}, "CSR needs rank-two shape"),
    ({"dtype": "f32", "shape": [3], "track_kind": "Event", "object_kind": "bad"}, 'unknown array track_kind "Event"'),
    ({"dtype": "f32", "shape": [3], "object_kind": "Un\"b"}, 'unknown array object_kind "Un\\"b"'),
    ({"dtype": "f32", "shape": [3], "track_kind": "continuous"},
     "typed-array field: illegal typed-array track/storage combination"),
    ({"dtype": "f32", "shape": [3], "object_kind": "fragment"},
     "typed-array field: illegal typed-array track/storage combination"),
]


@pytest.mark.parametrize("kwargs, error", ARRAY_CASES)
def test_array_descriptor(Schema, kwargs, error):
    s = Schema()
    if error is None:
        s.add_array("a", **kwargs)
        assert repr(s) == 'Schema(fields=["a"])'
    else:
        with pytest.raises(ValueError) as e:
            s.add_array("a", **kwargs)
        assert str(e.value) == error
        assert repr(s) == "Schema(fields=[])"


def test_array_shape_conversion(Schema):
    s = Schema()
    for shape, exc, text in [
        ("abc", TypeError, None),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([1, -1], OverflowError, None),
        ([1, 2**64], OverflowError, None),
        ([1, "2"], TypeError, None),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
    ]:
        with pytest.raises(exc) as e:
            s.add_array("a", "f32", shape)
        if text:
            assert str(e.value) == text
        assert notes(e.value) == ["while processing 'shape'"]


# (method, args, kwargs, exception type, text, parameter)
CONVERSION_CASES = [
    ("add_image", ("x",), {"mime": 5}, TypeError, "'int' object is not an instance of 'str'", "mime"),
    ("add_image", (b"x",), {}, TypeError, "'bytes' object is not an instance of 'str'", "name"),
    ("add_image", ("x",), {"required": None}, TypeError, "'None' is not an instance of 'bool'", "required"),
    ("add_image", ("x",), {"required": 1}, TypeError, "'int' object is not an instance of 'bool'", "required"),
    ("add_image", ("x",), {"mime": None}, TypeError, "'None' is not an instance of 'str'", "mime"),
    ("add_scalar_int", ("x",), {"required": None}, TypeError, "'None' is not an instance of 'bool'", "required"),
    ("add_image", ("x",), {"pack_items": 2**32}, OverflowError, "out of range integral type conversion attempted",
     "pack_items"),
    ("add_image", ("x",), {"pack_items": -1}, OverflowError, "out of range integral type conversion attempted",
     "pack_items"),
    ("add_image", ("x",), {"chunk_size": -1}, OverflowError, None, "chunk_size"),
    ("add_image", ("x",), {"chunk_size": 1.5}, TypeError, None, "chunk_size"),
    ("add_embedding", ("e", 2**32), {}, OverflowError, "out of range integral type conversion attempted", "dim"),
    ("add_embedding", ("e", None), {}, TypeError, "'None' is not an instance of 'int'", "dim"),
    ("add_embedding", ("e", 4), {"rerank": None}, TypeError, "'None' is not an instance of 'bool'", "rerank"),
    ("add_geometry", ("g", None), {}, TypeError, "'None' is not an instance of 'str'", "family"),
    # The first argument that fails, in signature order, is the one reported.
    ("add_image", (1,), {"mime": 2}, TypeError, "'int' object is not an instance of 'str'", "name"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, text, param", CONVERSION_CASES)
def test_argument_conversion_errors_name_the_parameter(Schema, method, args, kwargs, exc, text, param):
    s = Schema()
    with pytest.raises(exc) as e:
        getattr(s, method)(*args, **kwargs)
    if text is not None:
        assert str(e.value) == text
    assert notes(e.value) == [f"while processing '{param}'"]
    assert repr(s) == "Schema(fields=[])"


def test_none_takes_the_default_only_where_it_is_none(Schema):
    s = Schema()
    s.add_image("a", chunk_size=None, pack_items=None)
    s.add_embedding("e", 4, lsh_bits=None, compressor=None, spatial_index=None, bucket_max_bytes=None,
                    embed_spec=None)
    s.add_image("b", "png", False, 1 << 20, 16)
    assert repr(s) == 'Schema(fields=["a", "b", "e"])'


def test_integer_like_objects_convert_through_index(Schema):
    class Idx:
        def __index__(self):
            return 7

    s = Schema()
    s.add_image("a", chunk_size=Idx(), pack_items=Idx())
    s.add_embedding("e", Idx())
    s.add_array("arr", "f32", [Idx(), 2])
    assert repr(s) == 'Schema(fields=["a", "arr", "e"])'


def test_numpy_bool_is_a_boolean(Schema):
    np = pytest.importorskip("numpy")
    s = Schema()
    s.add_scalar_int("x", required=np.bool_(False))
    assert repr(s) == 'Schema(fields=["x"])'


def test_reentrant_calls_from_an_index_callback_are_refused(Schema):
    s = Schema()
    seen = []

    class AddsAField:
        def __index__(self):
            s.add_scalar_int("inner")
            return 1

    class ReadsTheSchema:
        def __index__(self):
            seen.append(repr(s))
            return 1

    with pytest.raises(RuntimeError) as e:
        s.add_image("x", chunk_size=AddsAField())
    assert str(e.value) == "Already borrowed"
    assert notes(e.value) == ["while processing 'chunk_size'"]

    with pytest.raises(RuntimeError) as e:
        s.add_image("x", pack_items=ReadsTheSchema())
    assert str(e.value) == "Already mutably borrowed"
    assert notes(e.value) == ["while processing 'pack_items'"]

    # Nothing was added and every borrow was released.
    assert repr(s) == "Schema(fields=[])"
    s.add_image("x", chunk_size=5)
    assert seen == []
    assert repr(s) == 'Schema(fields=["x"])'
