"""Video methods of Dataset from Python: VideoItem lookups, range reads and prepared
publishing, CMAF ingest and reassembly, over memory:// and file:// stores. The media are
CMAF init segments and fragments cut by ffmpeg in the test run."""

import array
import pathlib
import sys

import pytest

from helpers import CallsWhileConverted, address_of, cmaf_clip, manifest_of, notes

SECOND = 1_000_000_000
ITEM_KEYS = ["modality", "item_key", "t_start", "duration", "item_address", "init_address"]
KEY_LENGTH = "config: VideoItem item_key must contain 1..=255 bytes"


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """(init path, [fragment paths]) of three one-second h264 CMAF fragments."""
    return cmaf_clip(tmp_path_factory.mktemp("clip"))


def read(path):
    return pathlib.Path(path).read_bytes()


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_video("movie", "h264", required=False)
    s.add_video_item("clips", "h264")
    return native.Dataset.create("ds", s, backend)


def prepared(clip):
    """The clip's fragments as prepared (data, start, end) tuples, one second each."""
    return [(read(p), i * SECOND, (i + 1) * SECOND) for i, p in enumerate(clip[1])]


def publish(ds, clip, key, t_start, **kw):
    return ds.publish_prepared_video_item("clips", key, t_start, 3 * SECOND, read(clip[0]), prepared(clip), **kw)


# --- lookups ---------------------------------------------------------------------------------


def test_lookups_by_anchor_and_key(ds, clip):
    a = publish(ds, clip, b"a", 1000)
    b = publish(ds, clip, b"b", 10 * SECOND)
    item = ds.video_item_by_key("clips", b"a")
    assert list(item) == ITEM_KEYS
    assert item["item_key"] == b"a" and item["t_start"] == 1000 and item["duration"] == 3 * SECOND
    assert item["item_address"] == a["item"]
    assert item["init_address"] == address_of(read(clip[0]))
    assert ds.video_item_by_key("clips", b"b")["item_address"] == b["item"]
    for anchor, key in [(1000, b"a"), (1000 + 3 * SECOND - 1, b"a"), (10 * SECOND, b"b"), (999, None),
                        (1000 + 3 * SECOND, None), (5 * SECOND, None), (13 * SECOND, None)]:
        found = ds.video_item_at("clips", anchor)
        assert (found and found["item_key"]) == key, anchor
        if found:
            assert list(found) == ITEM_KEYS


@pytest.mark.parametrize("key,outcome", [
    (b"", KEY_LENGTH), (b"k" * 256, KEY_LENGTH), (b"k" * 255, None), (b"k", None),
    ("k", TypeError), (bytearray(b"k"), TypeError),
])
def test_lookup_keys(ds, clip, key, outcome):
    publish(ds, clip, b"a", 0)
    if outcome is TypeError:
        with pytest.raises(TypeError) as e:
            ds.video_item_by_key("clips", key)
        assert notes(e.value) == ["while processing 'item_key'"]
    elif outcome is None:
        assert ds.video_item_by_key("clips", key) is None
    else:
        with pytest.raises(RuntimeError, match="^" + outcome.replace(".", r"\.") + "$"):
            ds.video_item_by_key("clips", key)


# --- range reads -------------------------------------------------------------------------------


def test_range_reads_return_whole_overlapping_fragments(ds, clip):
    publish(ds, clip, b"a", 7)
    frags = [read(p) for p in clip[1]]
    got = ds.read_video_item_range("clips", b"a", SECOND // 2, SECOND + 1)
    assert list(got) == ["item", "range_start", "range_end", "init", "fragments"]
    assert got["item"]["item_key"] == b"a"
    assert (got["range_start"], got["range_end"]) == (SECOND // 2, SECOND + 1)
    assert got["init"] == read(clip[0])
    assert [list(f) for f in got["fragments"]] == [["t_start", "t_end", "bytes"]] * 2
    assert [(f["t_start"], f["t_end"], f["bytes"]) for f in got["fragments"]] == [
        (0, SECOND, frags[0]), (SECOND, 2 * SECOND, frags[1])]
    # A range ending at a Fragment's start leaves it out; one ending at the duration is accepted.
    assert [f["t_start"] for f in ds.read_video_item_range("clips", b"a", 0, SECOND)["fragments"]] == [0]
    assert [f["t_start"] for f in ds.read_video_item_range("clips", b"a", 2 * SECOND, 3 * SECOND)["fragments"]] == [
        2 * SECOND]
    assert ds.read_video_item_range("clips", b"nope", 0, 99 * SECOND) is None


def test_range_read_in_a_gap_gives_no_fragments(ds, clip):
    frags = prepared(clip)
    ds.publish_prepared_video_item("clips", b"g", 0, 3 * SECOND, read(clip[0]), [frags[0], frags[2]])
    got = ds.read_video_item_range("clips", b"g", SECOND + 1, 2 * SECOND)
    assert got["fragments"] == [] and got["init"] == read(clip[0])


@pytest.mark.parametrize("args,kind,text", [
    ((b"a", 5, 5), RuntimeError, "config: VideoItem relative range [5, 5) is empty or reversed"),
    ((b"a", 6, 5), RuntimeError, "config: VideoItem relative range [6, 5) is empty or reversed"),
    ((b"a", 0, 3 * SECOND + 1), RuntimeError,
     f"config: VideoItem relative range [0, {3 * SECOND + 1}) is outside duration {3 * SECOND}"),
    ((b"", 0, 1), RuntimeError, KEY_LENGTH),
    ((b"a", -1, 1), OverflowError, None),
    ((bytearray(b"a"), 0, 1), TypeError, None),
])
def test_range_read_refusals(ds, clip, args, kind, text):
    publish(ds, clip, b"a", 0)
    with pytest.raises(kind) as e:
        ds.read_video_item_range("clips", *args)
    if text is not None:
        assert str(e.value) == text


# --- CMAF ingest and reassembly -----------------------------------------------------------------


def fragment_tuples(clip):
    return [(p, i * SECOND, (i + 1) * SECOND) for i, p in enumerate(clip[1])]


def test_ingest_then_read_video(ds, clip, tmp_path, monkeypatch):
    # Given last first: reassembly puts them in time order.
    report = ds._ingest_cmaf("movie", clip[0], list(reversed(fragment_tuples(clip))))
    assert list(report) == ["field", "modality", "init_hash", "fragment_count", "coverage_start_ns",
                            "coverage_end_ns", "track", "manifest"]
    assert report["field"] == "movie"
    assert report["init_hash"] == address_of(read(clip[0]))
    assert (report["fragment_count"], report["coverage_start_ns"], report["coverage_end_ns"]) == (3, 0, 3 * SECOND)
    assert report["manifest"] == manifest_of(ds)
    assert report["track"] == ds.field_track_hash("movie")
    expected = read(clip[0]) + b"".join(read(p) for p in clip[1])
    out = str(tmp_path / "whole.mp4")
    assert ds.read_video("movie", out) == out
    assert read(out) == expected
    # A relative path comes back as given.
    monkeypatch.chdir(tmp_path)
    assert ds.read_video("movie", "rel.mp4") == "rel.mp4"
    assert read(tmp_path / "rel.mp4") == expected


def test_read_video_refuses_a_substituted_fragment(native, file_backend, clip, tmp_path):
    s = native.Schema()
    s.add_video("movie", "h264", required=False)
    ds = native.Dataset.create("ds", s, file_backend)
    ds._ingest_cmaf("movie", clip[0], fragment_tuples(clip))
    root = pathlib.Path(file_backend[len("file://"):])
    second = read(clip[1][1])
    stored = [p for p in root.rglob("*") if p.is_file() and p.read_bytes() == second]
    assert len(stored) == 1
    stored[0].write_bytes(b"\0" * len(second))
    out = tmp_path / "out.mp4"
    with pytest.raises(RuntimeError, match="^protocol: "):
        ds.read_video("movie", str(out))
    # What was verified before the substitute stays in the file.
    assert read(out) == read(clip[0]) + read(clip[1][0])


@pytest.mark.parametrize("fragments,kind,text", [
    ([], RuntimeError, "schema mismatch: ingest_cmaf: no fragments supplied"),
    ("frag.m4s", TypeError, "Can't extract `str` to `Vec`"),
    ([("frag.m4s", 0)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([["frag.m4s", 0, 1]], TypeError, None),
    ([("frag.m4s", -1, 1)], OverflowError, None),
    ((t for t in [("frag.m4s", 0, 1)]), TypeError, None),
    ([(pathlib.Path("frag.m4s"), 0, 1)], TypeError, None),
    ([("frag.m4s", 1, 1)], RuntimeError, "schema mismatch: fragment 0 (frag.m4s) has t_end <= t_start (1..1)"),
])
def test_ingest_refusals(ds, clip, fragments, kind, text):
    before = manifest_of(ds)
    with pytest.raises(kind) as e:
        ds._ingest_cmaf("movie", clip[0], fragments)
    if text is not None:
        assert str(e.value) == text
    if kind is not RuntimeError:
        assert notes(e.value) == ["while processing 'fragments'"]
    assert manifest_of(ds) == before


def test_calls_from_another_thread_are_refused_while_ingest_holds_the_object(ds, clip, tmp_path):
    """A fragment time is converted while _ingest_cmaf holds the object: every other call on it
    from another thread is refused at once, and the ingest then completes."""
    publish(ds, clip, b"a", 0)
    start = CallsWhileConverted(0, {
        "ingest": lambda: ds._ingest_cmaf("movie", clip[0], fragment_tuples(clip)),
        "publish": lambda: publish(ds, clip, b"b", 10 * SECOND),
        "read_video": lambda: ds.read_video("movie", str(tmp_path / "other.mp4")),
        "by_key": lambda: ds.video_item_by_key("clips", b"a"),
        "range": lambda: ds.read_video_item_range("clips", b"a", 0, SECOND),
    })
    tuples = fragment_tuples(clip)
    tuples[0] = (tuples[0][0], start, tuples[0][2])
    assert ds._ingest_cmaf("movie", clip[0], tuples)["fragment_count"] == 3
    assert start.results == {"ingest": "Already borrowed", "publish": "Already borrowed",
                             "read_video": "Already mutably borrowed", "by_key": "Already mutably borrowed",
                             "range": "Already mutably borrowed"}
    assert not (tmp_path / "other.mp4").exists()
    # The borrow is released: the object serves calls again.
    assert ds.video_item_by_key("clips", b"b") is None
    assert ds.read_video("movie", str(tmp_path / "whole.mp4")) == str(tmp_path / "whole.mp4")


def test_ingest_takes_any_sequence_of_tuples(ds, clip):
    assert ds._ingest_cmaf("movie", clip[0], tuple(fragment_tuples(clip)))["fragment_count"] == 3


# --- prepared publishing ------------------------------------------------------------------------


def test_prepared_publish_and_replacement(ds, clip):
    first = publish(ds, clip, b"a", 0)
    assert list(first) == ["item", "track", "manifest"]
    for text in first.values():
        assert len(text) == 53 and text == text.lower()
    assert first["manifest"] == manifest_of(ds)
    assert first["track"] == ds.field_track_hash("clips")
    # The same key again replaces the item; packed Fragments read back the same bytes.
    second = publish(ds, clip, b"a", 5 * SECOND, fragment_pack_bytes=1 << 20)
    assert second["item"] != first["item"]
    assert ds.video_item_by_key("clips", b"a")["item_address"] == second["item"]
    assert ds.video_item_at("clips", 0) is None
    got = ds.read_video_item_range("clips", b"a", 0, 3 * SECOND)
    assert [f["bytes"] for f in got["fragments"]] == [read(p) for p in clip[1]]


class BytesSubclass(bytes):
    pass


def test_fragment_data_as_any_byte_sequence(ds, clip):
    data = read(clip[1][0])
    for key, form in [(b"bytes", data), (b"bytearray", bytearray(data)), (b"list", list(data)),
                      (b"memoryview", memoryview(data)), (b"subclass", BytesSubclass(data))]:
        ds.publish_prepared_video_item("clips", key, 0 if key == b"bytes" else 10 * SECOND * len(key), SECOND,
                                       read(clip[0]), [(form, 0, SECOND)])
        assert ds.read_video_item_range("clips", key, 0, SECOND)["fragments"][0]["bytes"] == data


class FreshFragments:
    """(data, start, end) tuples of one second each, made anew whenever one is indexed: the
    call holds the only references to them."""

    def __init__(self, count, size):
        self.count, self.size = count, size

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        if not 0 <= i < self.count:
            raise IndexError(i)
        return (bytes([i + 1]) * self.size, i * SECOND, (i + 1) * SECOND)


def stored_fragments(ds, key, end):
    return [f["bytes"] for f in ds.read_video_item_range("clips", key, 0, end)["fragments"]]


class FillsFreedMemory:
    """An integer argument whose conversion makes `count` objects of `size` bytes and keeps
    them: they take the place of whatever was freed just before."""

    def __init__(self, value, size, count):
        self.value, self.size, self.count = value, size, count

    def __index__(self):
        self.kept = [b"\xee" * self.size for _ in range(self.count)]
        return self.value


def test_fragment_data_is_stored_as_it_was_when_the_call_began(ds, clip):
    # Data referenced by nothing but the call; the argument converted after it reuses the
    # memory of any object released meanwhile.
    size = 1 << 16
    ds.publish_prepared_video_item("clips", b"fresh", 0, 3 * SECOND, read(clip[0]), FreshFragments(3, size),
                                   fragment_pack_bytes=FillsFreedMemory(0, size, 8))
    assert stored_fragments(ds, b"fresh", 3 * SECOND) == [bytes([i + 1]) * size for i in range(3)]
    # A bytearray changed once the call has returned.
    data = bytearray(b"\xab" * size)
    ds.publish_prepared_video_item("clips", b"mutable", 10 * SECOND, SECOND, read(clip[0]), [(data, 0, SECOND)])
    data[:] = b"\xee" * size
    data.extend(b"more")
    assert stored_fragments(ds, b"mutable", SECOND) == [b"\xab" * size]


class RaisesWhenConverted:
    """An integer argument whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class InterruptedAt:
    """The (data, start, end) tuples `items` as a sequence whose item `at` raises
    KeyboardInterrupt, as a Ctrl-C landing while the call reads its arguments would."""

    def __init__(self, items, at):
        self.items, self.at = items, at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise KeyboardInterrupt
        return self.items[i]


def test_bytes_lent_to_a_failed_call_are_released_once(ds, clip):
    # Each call takes the init and the first Fragments' data (lent as they are on a directory
    # store), then fails: interrupted while converting a later argument, or refused by the
    # publish itself. Every reference it took is given back, exactly once.
    size = 1 << 16
    init = read(clip[0])
    data = [bytes([i + 1]) * size for i in range(3)]
    fragments = [(d, i * SECOND, (i + 1) * SECOND) for i, d in enumerate(data)]
    overlapping = [fragments[0], (data[1], SECOND // 2, 2 * SECOND)]
    before = manifest_of(ds)
    counts = [sys.getrefcount(o) for o in [init, *data]]
    for given, kw, error in [
        (fragments, {"fragment_pack_bytes": RaisesWhenConverted(KeyboardInterrupt())}, KeyboardInterrupt),
        (InterruptedAt(fragments, 2), {}, KeyboardInterrupt),
        (overlapping, {}, RuntimeError),
    ]:
        with pytest.raises(error):
            ds.publish_prepared_video_item("clips", b"k", 0, 3 * SECOND, init, given, **kw)
        assert [sys.getrefcount(o) for o in [init, *data]] == counts
        assert manifest_of(ds) == before
    ds.publish_prepared_video_item("clips", b"k", 0, 3 * SECOND, init, fragments)
    assert stored_fragments(ds, b"k", 3 * SECOND) == data
    assert [sys.getrefcount(o) for o in [init, *data]] == counts


def test_bytes_lent_to_a_publish_the_store_fails_are_released_once(native, file_backend, clip):
    # The Fragments are written from the lent buffers on the store's threads; the Manifest's
    # directory cannot be made, so the publish fails after them. The store takes the same
    # call once the directory is back.
    s = native.Schema()
    s.add_video_item("clips", "h264")
    ds = native.Dataset.create("ds", s, file_backend)
    manifests = pathlib.Path(file_backend.removeprefix("file://")) / "manifests"
    size = 1 << 16
    init = read(clip[0])
    data = [bytes([i + 1]) * size for i in range(3)]
    fragments = [(d, i * SECOND, (i + 1) * SECOND) for i, d in enumerate(data)]
    before = manifest_of(ds)
    counts = [sys.getrefcount(o) for o in [init, *data]]
    kept = sorted(manifests.iterdir())
    for f in kept:
        f.rename(f.parent.parent / f.name)
    manifests.rmdir()
    manifests.write_bytes(b"")
    with pytest.raises(RuntimeError, match="Not a directory"):
        ds.publish_prepared_video_item("clips", b"k", 0, 3 * SECOND, init, fragments)
    assert [sys.getrefcount(o) for o in [init, *data]] == counts
    assert manifest_of(ds) == before
    manifests.unlink()
    manifests.mkdir()
    for f in kept:
        (f.parent.parent / f.name).rename(f)
    ds.publish_prepared_video_item("clips", b"k", 0, 3 * SECOND, init, fragments)
    assert stored_fragments(ds, b"k", 3 * SECOND) == data
    assert [sys.getrefcount(o) for o in [init, *data]] == counts


def publish_call(ds, clip, **change):
    args = dict(field="clips", item_key=b"a", t_start=0, duration=3 * SECOND, init=read(clip[0]),
                fragments=prepared(clip))
    args.update(change)
    return lambda: ds.publish_prepared_video_item(**args)


@pytest.mark.parametrize("change,kind,text,argument", [
    ({"duration": 0}, RuntimeError, "VideoItem placement must have a positive, representable duration", None),
    ({"fragments": [(b"x", 0, SECOND), (b"y", SECOND // 2, 2 * SECOND)]}, RuntimeError,
     "VideoItem relative Fragments have an invalid or overlapping extent", None),
    ({"item_key": b""}, RuntimeError, "VideoItem item_key must contain 1..=255 bytes", None),
    ({"init": bytearray(b"init")}, TypeError, None, "init"),
    ({"init": memoryview(b"init")}, TypeError, None, "init"),
    ({"item_key": bytearray(b"a")}, TypeError, None, "item_key"),
    ({"fragments": "frag"}, TypeError, "Can't extract `str` to `Vec`", "fragments"),
    ({"fragments": [[b"x", 0, 1]]}, TypeError, None, "fragments"),
    ({"fragments": [(b"x", 0)]}, ValueError, "expected tuple of length 3, but got tuple of length 2", "fragments"),
    ({"fragments": [([1, 256], 0, 1)]}, OverflowError, None, "fragments"),
    ({"fragments": [(memoryview(array.array("H", [1, 300])), 0, 1)]}, OverflowError, None, "fragments"),
    ({"fragments": [("text", 0, 1)]}, TypeError, None, "fragments"),
    ({"fragment_pack_bytes": None}, TypeError, None, None),
    ({"fragment_pack_bytes": 2**32}, OverflowError, None, "fragment_pack_bytes"),
])
def test_prepared_publish_refusals(ds, clip, change, kind, text, argument):
    before = manifest_of(ds)
    with pytest.raises(kind) as e:
        publish_call(ds, clip, **change)()
    if text is not None:
        assert text in str(e.value)
    if argument is not None:
        assert notes(e.value) == [f"while processing '{argument}'"]
    assert manifest_of(ds) == before


def test_fragment_pack_bytes_is_keyword_only(ds, clip):
    with pytest.raises(TypeError):
        ds.publish_prepared_video_item("clips", b"a", 0, SECOND, read(clip[0]), [], 0)
