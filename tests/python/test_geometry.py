"""Geometry from Python: publishing point and mesh Items, and reading them back through
GeometryReader (metadata, cell selection, progressive cell prefixes, mesh levels), over
memory:// and file:// stores."""

import gc
import os
import struct

import pytest

from helpers import CallsWhileConverted, notes

ORIGIN, STEP = (1.0, 2.0, 3.0), (0.5, 0.5, 0.25)


def point(x, y, z, tag=0):
    """A 10-byte point record: quantized x, y, z and four attribute bytes."""
    return struct.pack("<HHHI", x, y, z, tag)


POINTS = [(0, 0, 0), (1, 1, 1), (2, 3, 4), (20000, 100, 40000), (65535, 65535, 65535)]
RECORDS = [point(*p, tag=i) for i, p in enumerate(POINTS)]


def mesh_level(vertices, triangles):
    """Encoded level bytes: 6 bytes per vertex, then three u32 indexes per triangle."""
    out = b"".join(struct.pack("<HHH", i, i, i) for i in range(vertices))
    return out + b"".join(struct.pack("<III", *t) for t in triangles)


LEVELS = [(8, 3, 1, mesh_level(3, [(0, 1, 2)])), (2, 4, 2, mesh_level(4, [(0, 1, 2), (1, 2, 3)]))]


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_geometry("pts", "point")
    s.add_geometry("mesh", "mesh")
    return native.Dataset.create("ds", s, backend)


@pytest.fixture
def points(ds):
    ds.publish_geometry_cells("pts", 100, ORIGIN, STEP, "m", 2, b"".join(RECORDS))
    return ds.open_geometry_item("pts", 100)


@pytest.fixture
def mesh(ds):
    ds.publish_geometry_mesh("mesh", 100, ORIGIN, STEP, "m", LEVELS)
    return ds.open_geometry_item("mesh", 100)


# --- publishing ---------------------------------------------------------------------------------


def test_publishing_returns_the_item_address(ds, native):
    import numpy
    for call in [lambda: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 2, RECORDS[0]),
                 lambda: ds.publish_geometry_cells("pts", 2, list(ORIGIN), numpy.array(STEP), "m", 2,
                                                   bytearray(RECORDS[1])),
                 lambda: ds.publish_geometry_cells("pts", 3, ORIGIN, STEP, "m", 2, list(RECORDS[2])),
                 lambda: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", LEVELS)]:
        address = call()
        assert isinstance(address, str) and len(address) == 53 and address == address.lower()
    # The three record forms give the same records back.
    for anchor in (1, 2, 3):
        reader = ds.open_geometry_item("pts", anchor)
        key = reader.metadata()["cells"][0]["key"]
        assert reader.extend_cell_prefix(key, 10) == RECORDS[anchor - 1]


@pytest.mark.parametrize("call,kind,text,argument", [
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, (1.0, 2.0), STEP, "m", LEVELS), ValueError,
     "expected a sequence of length 3 (got 2)", "origin"),
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", [list(LEVELS[0])]), TypeError, None,
     "levels"),
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", [LEVELS[0][:3]]), ValueError,
     "expected tuple of length 4, but got tuple of length 3", "levels"),
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", "levels"), TypeError, None, "levels"),
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", [(8, 2**32, 1, b"")]), OverflowError,
     "out of range integral type conversion attempted", "levels"),
    (lambda ds: ds.publish_geometry_mesh("mesh", 1, ORIGIN, STEP, "m", [LEVELS[0][:3] + (LEVELS[0][3][:-1],)]),
     RuntimeError, "mesh size/count", None),
    (lambda ds: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 256, RECORDS[0]), OverflowError,
     "out of range integral type conversion attempted", "depth"),
    (lambda ds: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", -1, RECORDS[0]), OverflowError, None,
     "depth"),
    (lambda ds: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 17, RECORDS[0]), RuntimeError,
     "record width/depth", None),
    (lambda ds: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 2, b"\0" * 25), RuntimeError,
     "record width/depth", None),
    (lambda ds: ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 2, [0] * 9 + [256]), OverflowError, None,
     "records"),
    (lambda ds: ds.publish_geometry_cells("mesh", 1, ORIGIN, STEP, "m", 2, RECORDS[0]), RuntimeError,
     "mesh has no cell prefix", None),
])
def test_publishing_refusals(ds, call, kind, text, argument):
    before = ds.current_manifest()
    with pytest.raises(kind) as e:
        call(ds)
    if text is not None:
        assert text in str(e.value)
    if argument is not None:
        assert notes(e.value) == [f"while processing '{argument}'"]
    assert ds.current_manifest() == before


def splat(x, y, z, cov=(1.0, 0.0, 0.0, 1.0, 0.0, 1.0), rgba=(0.5, 0.5, 0.5, 1.0)):
    """A 46-byte splat record: quantized x, y, z, the covariance (xx, xy, xz, yy, yz, zz) and RGBA."""
    return struct.pack("<HHH6f4f", x, y, z, *cov, *rgba)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("record,text", [
    (splat(1, 2, 3), None),
    (splat(1, 2, 3, cov=(2.0, 0.5, 0.1, 1.0, 0.2, 3.0), rgba=(0.0, 1.0, 0.25, 0.0)), None),
    (splat(1, 2, 3, cov=(NAN, 0.0, 0.0, 1.0, 0.0, 1.0)), "splat finite/RGBA"),
    (splat(1, 2, 3, cov=(1.0, 0.0, 0.0, 1.0, 0.0, INF)), "splat finite/RGBA"),
    (splat(1, 2, 3, rgba=(0.5, 0.5, 0.5, 1.5)), "splat finite/RGBA"),
    (splat(1, 2, 3, rgba=(-0.1, 0.5, 0.5, 1.0)), "splat finite/RGBA"),
    (splat(1, 2, 3, rgba=(0.5, NAN, 0.5, 1.0)), "splat finite/RGBA"),
    # Not positive definite: a zero first entry, a singular leading minor, a negative determinant.
    (splat(1, 2, 3, cov=(0.0, 0.0, 0.0, 1.0, 0.0, 1.0)), "splat covariance"),
    (splat(1, 2, 3, cov=(1.0, 1.0, 0.0, 1.0, 0.0, 1.0)), "splat covariance"),
    (splat(1, 2, 3, cov=(1.0, 0.0, 0.0, 1.0, 0.0, -1.0)), "splat covariance"),
    (splat(1, 2, 3)[:-1], "record width/depth"),
    (point(1, 2, 3), "record width/depth"),
])
def test_splat_publishing(native, backend, record, text):
    """A valid splat goes first, so a fault in a later record is what refuses the item."""
    s = native.Schema()
    s.add_geometry("sp", "splat")
    ds = native.Dataset.create("ds", s, backend)
    records = splat(0, 0, 0) + record
    if text is not None:
        before = ds.current_manifest()
        with pytest.raises(RuntimeError) as e:
            ds.publish_geometry_cells("sp", 1, ORIGIN, STEP, "m", 2, records)
        assert text in str(e.value)
        assert ds.current_manifest() == before and ds.open_geometry_item("sp", 1) is None
        return
    address = ds.publish_geometry_cells("sp", 1, ORIGIN, STEP, "m", 2, records)
    assert len(address) == 53 and address == address.lower()
    reader = ds.open_geometry_item("sp", 1)
    meta = reader.metadata()
    assert (meta["family"], meta["depth"]) == ("splat", 2)
    # Both records fall in cell 0 at depth 2; the prefix grows in whole 46-byte records.
    assert meta["cells"] == [{"key": 0, "count": 2, "size": 92}]
    assert reader.extend_cell_prefix(0, 45) == b""
    first = reader.extend_cell_prefix(0, 50)
    rest = reader.extend_cell_prefix(0, 1000)
    assert sorted([first, rest]) == sorted([splat(0, 0, 0), record])


def test_thirty_bytes_are_three_points(ds):
    ds.publish_geometry_cells("pts", 7, ORIGIN, STEP, "m", 0, b"".join(RECORDS[:3]))
    assert ds.open_geometry_item("pts", 7).metadata()["cells"] == [{"key": 0, "count": 3, "size": 30}]


# --- the reader ---------------------------------------------------------------------------------


def test_metadata(points, mesh):
    meta = points.metadata()
    assert list(meta) == ["family", "origin", "step", "units", "depth", "cells", "levels"]
    assert (meta["family"], meta["origin"], meta["step"], meta["units"], meta["depth"]) == (
        "point", list(ORIGIN), list(STEP), "m", 2)
    assert meta["levels"] == []
    keys = [c["key"] for c in meta["cells"]]
    assert keys == sorted(keys) and sum(c["count"] for c in meta["cells"]) == len(RECORDS)
    assert all(list(c) == ["key", "count", "size"] and c["size"] == 10 * c["count"] for c in meta["cells"])
    m = mesh.metadata()
    assert m["family"] == "mesh" and m["cells"] == []
    assert m["levels"] == [{"error_grid": g, "vertices": v, "triangles": t, "size": len(b)} for g, v, t, b in LEVELS]


def test_open_at_another_anchor_is_none(ds, points):
    assert ds.open_geometry_item("pts", 99) is None and ds.open_geometry_item("pts", 101) is None


def test_select_cells_finds_the_cell_of_each_point(points):
    keys = [c["key"] for c in points.metadata()["cells"]]
    assert points.select_cells((0, 0, 0), (65535, 65535, 65535)) == keys
    # Equal bounds select the one grid point; its cell holds the point's record.
    cell_of = {}
    for p, record in zip(POINTS, RECORDS):
        (key,) = points.select_cells(p, p)
        cell_of.setdefault(key, []).append(record)
    for key, records in cell_of.items():
        got = points.extend_cell_prefix(key, 10 * len(RECORDS))
        assert sorted(got[i:i + 10] for i in range(0, len(got), 10)) == sorted(records)
    # The three points near the origin share the first cell at depth 2.
    assert points.select_cells((0, 0, 0), (16383, 16383, 16383)) == [keys[0]]
    assert points.select_cells((16384, 16384, 16384), (32767, 32767, 32767)) == []


@pytest.mark.parametrize("lo,hi,kind,text", [
    ((0, 5, 0), (0, 4, 0), RuntimeError, "config: geometry: inverted query bounds"),
    ((0, 0, 0, 0), (1, 1, 1), ValueError, "expected a sequence of length 3 (got 4)"),
    ((0, 0, 0), (1, 65536, 1), OverflowError, None),
])
def test_select_cells_refusals(points, lo, hi, kind, text):
    with pytest.raises(kind) as e:
        points.select_cells(lo, hi)
    if text is not None:
        assert str(e.value) == text


def test_item_without_cells(ds):
    ds.publish_geometry_cells("pts", 5, ORIGIN, STEP, "m", 2, b"")
    reader = ds.open_geometry_item("pts", 5)
    assert reader.select_cells((0, 0, 0), (9, 9, 9)) == []
    with pytest.raises(RuntimeError, match="inverted query bounds"):
        reader.select_cells((0, 9, 0), (9, 0, 9))


def test_extend_cell_prefix_grows_within_the_budget(points):
    first = points.metadata()["cells"][0]
    assert first["count"] == 3
    key = first["key"]
    assert points.extend_cell_prefix(key, 9) == b""
    one = points.extend_cell_prefix(key, 15)
    assert len(one) == 10
    assert points.extend_cell_prefix(key, 15) == b""
    rest = points.extend_cell_prefix(key, 1000)
    assert len(rest) == 20 and sorted([one, rest[:10], rest[10:]]) == sorted(RECORDS[:3])
    assert points.extend_cell_prefix(key, 1000) == b""
    with pytest.raises(RuntimeError, match="^config: geometry: unknown cell$"):
        points.extend_cell_prefix(key + 1, 100)


def test_a_flipped_stored_byte_raises_and_hands_out_no_records(native, file_backend):
    """The records are verified in the bytes object being returned: a flipped stored byte
    raises the verification error instead, and the reader's progress stays where it was."""
    s = native.Schema()
    s.add_geometry("pts", "point")
    ds = native.Dataset.create("ds", s, file_backend)
    ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 0, b"".join(point(i, i, 0, i) for i in range(300)))
    reader = ds.open_geometry_item("pts", 1)
    store = file_backend[len("file://"):]
    [payload] = [os.path.join(d, f) for d, _, files in os.walk(store) if "geometry-data" in d for f in files]
    original = open(payload, "rb").read()
    assert len(original) == 3000

    def store_payload(data):
        os.chmod(payload, 0o644)
        with open(payload, "wb") as f:
            f.write(data)

    for at in (500, 1030, 2999):
        flipped = bytearray(original)
        flipped[at] ^= 0x20
        store_payload(flipped)
        with pytest.raises(RuntimeError) as e:
            reader.extend_cell_prefix(0, 3000)
        assert str(e.value) == "protocol: geometry: Bao range verification failed: hash mismatch"
    store_payload(original)
    assert reader.extend_cell_prefix(0, 3000) == original


def test_mesh_levels(points, mesh):
    assert [mesh.read_mesh_lod(i) for i in range(2)] == [LEVELS[0][3], LEVELS[1][3]]
    for reader, call, text in [(mesh, lambda r: r.read_mesh_lod(2), "config: geometry: unknown mesh level"),
                               (points, lambda r: r.read_mesh_lod(0), "config: geometry: not a mesh Item"),
                               # A mesh has no cells, so no key names one.
                               (mesh, lambda r: r.extend_cell_prefix(0, 100), "config: geometry: unknown cell")]:
        with pytest.raises(RuntimeError) as e:
            call(reader)
        assert str(e.value) == text


def test_calls_from_another_thread_are_refused_while_read_mesh_lod_runs(ds, mesh):
    """The level is converted while read_mesh_lod holds the reader: its other calls from another
    thread are refused at once; the Dataset is not held by it."""
    level = CallsWhileConverted(1, {
        "metadata": mesh.metadata,
        "select": lambda: mesh.select_cells((0, 0, 0), (1, 1, 1)),
        "lod": lambda: mesh.read_mesh_lod(0),
        "extend": lambda: mesh.extend_cell_prefix(0, 1),
        "dataset": lambda: ds.open_geometry_item("mesh", 100).read_mesh_lod(0),
    })
    assert mesh.read_mesh_lod(level) == LEVELS[1][3]
    assert level.results == {"metadata": "Already mutably borrowed", "select": "Already mutably borrowed",
                             "lod": "Already borrowed", "extend": "Already borrowed", "dataset": LEVELS[0][3]}
    assert mesh.metadata()["family"] == "mesh"


def test_reader_outlives_its_dataset(native, backend):
    s = native.Schema()
    s.add_geometry("pts", "point")
    ds = native.Dataset.create("ds", s, backend)
    ds.publish_geometry_cells("pts", 1, ORIGIN, STEP, "m", 2, b"".join(RECORDS))
    reader = ds.open_geometry_item("pts", 1)
    key = reader.metadata()["cells"][-1]["key"]
    del ds
    gc.collect()
    assert reader.extend_cell_prefix(key, 10) == RECORDS[-1]


def test_reader_has_no_constructor(native):
    with pytest.raises(TypeError, match="cannot create 'builtins.GeometryReader' instances"):
        native.GeometryReader()
