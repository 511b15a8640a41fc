"""Dataset.iter_stream and StreamBatchIter from Python: batches and their shape, the channel size,
the end of a stream and what follows it, errors raised by __next__, an iterator outliving its
Dataset, argument checks, and many open streams at once, over memory:// and file:// stores."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

DIM = 4
ROWS = 10
EXHAUSTED = "StreamBatchIter exhausted (channel closed)"
BATCH_ZERO = "config: batch_size must be ≥ 1"
NEGATIVE_START = "config: TimeRange start_ns must be ≥ 0"
NO_EMBEDDING = (
    "not yet implemented (planned for B1+): streaming iter with no embedding fields — use iter() for scalar-only"
)
BUFFER_LIMIT = "channel_buffer must be below 2^61"


def vec(anchor):
    return [float(anchor), 1.0, -2.0, 0.5 * anchor]


def make_dataset(native, backend, anchors=range(1, ROWS + 1), commits=1):
    """A dataset of an embedding `e` and an int `n`, holding `anchors` in `commits` appends."""
    s = native.Schema()
    s.add_embedding("e", DIM, required=False)
    s.add_scalar_int("n", required=False)
    ds = native.Dataset.create("main", s, backend)
    anchors = list(anchors)
    for part in range(commits):
        chunk = anchors[part::commits]
        ds.append_many([{"_anchor": a, "e": vec(a), "n": a} for a in chunk])
    return ds


@pytest.fixture
def ds(native, backend):
    return make_dataset(native, backend)


def drain(it):
    """Every batch dict until StopIteration."""
    batches = []
    while True:
        try:
            batches.append(next(it))
        except StopIteration:
            return batches


def rows(batches):
    """{anchor: vector} over the batches, checking each dict's shape."""
    out = {}
    for b in batches:
        assert list(b)[-1] == "_time_anchors"
        assert set(b) == {"e", "_time_anchors"}
        assert len(b["e"]) == len(b["_time_anchors"])
        for anchor, v in zip(b["_time_anchors"], b["e"]):
            assert anchor not in out
            out[anchor] = v
    return out


def expect_exhausted(it):
    """The exhausted error on every call after the end was seen."""
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            next(it)
        assert str(e.value) == EXHAUSTED


def expect_end(it):
    """StopIteration once, then the exhausted error."""
    with pytest.raises(StopIteration) as e:
        next(it)
    assert e.value.args == ()
    expect_exhausted(it)


# --- batches ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, sizes",
    [
        ({}, [ROWS]),
        ({"batch_size": 3}, [3, 3, 3, 1]),
        ({"batch_size": 1, "channel_buffer": 1}, [1] * ROWS),
        ({"batch_size": 4, "channel_buffer": 0}, [4, 4, 2]),
        ({"batch_size": ROWS}, [ROWS]),
        ({"batch_size": 2**64 - 1, "channel_buffer": 2**61 - 1}, [ROWS]),
        ({"batch_size": 4, "fields": ["e"]}, [4, 4, 2]),
        ({"batch_size": 4, "fields": ("e", "n", "absent")}, [4, 4, 2]),
    ],
    ids=["defaults", "batches of 3", "buffer 1", "buffer 0 as 1", "one full batch", "largest sizes", "fields list",
         "fields tuple"],
)
def test_stream_gives_every_row_once_in_batches(ds, kwargs, sizes):
    it = ds.iter_stream(**kwargs)
    assert iter(it) is it
    batches = drain(it)
    # Batches are full but the last, whatever buckets the rows come from.
    assert [len(b["_time_anchors"]) for b in batches] == sizes
    got = rows(batches)
    assert got == {a: vec(a) for a in range(1, ROWS + 1)}
    expect_exhausted(it)


def test_rows_of_several_buckets_and_a_for_loop(native, backend):
    ds = make_dataset(native, backend, anchors=range(1, 31), commits=5)
    batches = list(ds.iter_stream(batch_size=4, channel_buffer=1))
    assert sum(len(b["_time_anchors"]) for b in batches) == 30
    assert all(len(b["_time_anchors"]) == 4 for b in batches[:-1])
    assert rows(batches) == {a: vec(a) for a in range(1, 31)}


@pytest.mark.parametrize(
    "start, end, want",
    [
        (3, 7, range(3, 7)),
        (0, 1, []),
        (ROWS, 2**63 - 1, [ROWS]),
        (ROWS + 1, 2**63 - 1, []),
    ],
)
def test_window_is_half_open(ds, start, end, want):
    it = ds.iter_stream(batch_size=2, start_ns=start, end_ns=end)
    assert rows(drain(it)) == {a: vec(a) for a in want}
    expect_exhausted(it)


def test_empty_dataset_ends_at_once(native, backend):
    ds = make_dataset(native, backend, anchors=[])
    expect_end(ds.iter_stream())


# --- errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"batch_size": 0}, BATCH_ZERO),
        ({"start_ns": -1}, NEGATIVE_START),
        ({"fields": []}, NO_EMBEDDING),
        ({"fields": ["n"]}, NO_EMBEDDING),
    ],
    ids=["batch 0", "negative start", "no field", "scalar only"],
)
def test_scan_errors_come_from_next_then_the_stream_ends(ds, kwargs, text):
    it = ds.iter_stream(**kwargs)  # the call itself checks neither
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value) == text
    # The receiving end stays: the next call sees what the producer did next.
    expect_end(it)


def test_dataset_without_an_embedding_field(native, backend):
    s = native.Schema()
    s.add_scalar_int("n")
    ds = native.Dataset.create("main", s, backend)
    ds.append_many([{"n": 1}])
    it = ds.iter_stream()
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value) == NO_EMBEDDING
    expect_end(it)


def test_damaged_bucket_fails_its_batch_and_the_others_arrive(native, tmp_path):
    root = tmp_path / "store"
    ds = make_dataset(native, f"file://{root}", anchors=range(1, 13), commits=3)
    before = {p for p in root.rglob("*") if p.is_file()}
    # Bucket files are named by their own hash under a cell directory of 0s and 1s.
    buckets = [p for p in before if set(p.parent.name) <= {"0", "1"} and p.parent.name]
    assert len(buckets) >= 3
    victim = sorted(buckets)[0]
    data = bytearray(victim.read_bytes())
    data[-1] ^= 0xFF
    victim.write_bytes(bytes(data))

    it = ds.iter_stream(batch_size=4, channel_buffer=1)
    seen, errors = [], []
    while True:
        try:
            seen.append(next(it))
        except StopIteration:
            break
        except RuntimeError as e:
            errors.append(str(e))
    assert len(errors) == 1, errors
    assert f"bucket at {victim.name} hashes to " in errors[0], errors
    assert errors[0].endswith(", not the address the Track names"), errors
    # The stream ends at its error: the rows before it are whole, nothing follows it.
    got = rows(seen)
    assert set(got) < set(range(1, 13))
    assert all(got[a] == vec(a) for a in got)
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value) == EXHAUSTED


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"channel_buffer": 2**61}, ValueError, BUFFER_LIMIT),
        ({"channel_buffer": 2**64 - 1}, ValueError, BUFFER_LIMIT),
        ({"channel_buffer": 2**64}, OverflowError, None),
        ({"channel_buffer": -1}, OverflowError, None),
        ({"channel_buffer": None}, TypeError, "'None' is not an instance of 'int'"),
        ({"batch_size": -1}, OverflowError, None),
        ({"batch_size": None}, TypeError, "'None' is not an instance of 'int'"),
        ({"fields": "e"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"end_ns": None}, TypeError, "'None' is not an instance of 'int'"),
        ({"start_ns": 2**63}, OverflowError, None),
        ({"buffer": 1}, TypeError, "unexpected keyword argument"),
        # Arguments are converted in order: the first bad one is reported.
        ({"batch_size": None, "channel_buffer": 2**61}, TypeError, "'None' is not an instance of 'int'"),
    ],
)
def test_refused_arguments(ds, kwargs, exc, text):
    with pytest.raises(exc) as e:
        ds.iter_stream(**kwargs)
    if text is not None:
        assert text in str(e.value)
    if exc is ValueError:
        assert str(e.value) == text


# --- lifetimes -------------------------------------------------------------------------------


def test_iterator_outlives_its_dataset(native, backend):
    ds = make_dataset(native, backend)
    it = ds.iter_stream(batch_size=3, channel_buffer=1)
    first = next(it)
    del ds
    gc.collect()
    assert rows([first] + drain(it)) == {a: vec(a) for a in range(1, ROWS + 1)}
    expect_exhausted(it)


def test_dropped_iterators_leave_the_dataset_usable(ds):
    for _ in range(20):
        it = ds.iter_stream(batch_size=1, channel_buffer=1)
        next(it)
        del it
    it = ds.iter_stream(batch_size=2)
    assert len(rows(drain(it))) == ROWS
    assert ds.count() == ROWS


def test_streams_side_by_side(ds):
    # Interleaved consumers of one Dataset, each with its own channel and producer.
    its = [ds.iter_stream(batch_size=1, channel_buffer=1) for _ in range(3)]
    got = [[] for _ in its]
    for _ in range(ROWS):
        for i, it in enumerate(its):
            got[i].append(next(it))
    for i, it in enumerate(its):
        assert rows(got[i]) == {a: vec(a) for a in range(1, ROWS + 1)}
        expect_end(it)


def test_more_open_streams_than_runtime_workers(tmp_path):
    # Every stream below holds more batches than its channel; a producer that
    # blocked a worker while its channel was full would leave the later
    # streams without one and the first next() of the last stream waiting
    # forever with the interpreter lock held. Run in a child so a stall is a
    # timeout, not a hung test run.
    script = textwrap.dedent(
        f"""
        import kelvora._native as native
        s = native.Schema()
        s.add_embedding("e", {DIM})
        ds = native.Dataset.create("main", s, "file://{tmp_path}/store")
        ds.append_many([{{"_anchor": a, "e": [float(a), 1.0, 2.0, 3.0]}} for a in range(1, 9)])
        its = [ds.iter_stream(batch_size=1, channel_buffer=1) for _ in range(12)]
        firsts = [next(it) for it in reversed(its)]
        assert all(len(b["_time_anchors"]) == 1 for b in firsts)
        assert all(sum(len(b["_time_anchors"]) for b in it) == 7 for it in its)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# --- iter_stream_batches: the same stream gathered into one list --------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"batch_size": 3}, {"batch_size": 4, "fields": ("e", "n")}, {"start_ns": 3, "end_ns": 8}],
    ids=["defaults", "batches of 3", "fields tuple", "window"],
)
def test_stream_batches_list_holds_what_the_iterator_gives(ds, kwargs):
    gathered = ds.iter_stream_batches(**kwargs)
    assert isinstance(gathered, list)
    streamed = drain(ds.iter_stream(**kwargs))
    assert sorted(len(b["_time_anchors"]) for b in gathered) == sorted(len(b["_time_anchors"]) for b in streamed)
    assert rows(gathered) == rows(streamed)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"batch_size": 0}, RuntimeError, BATCH_ZERO),
        ({"start_ns": -1}, RuntimeError, NEGATIVE_START),
        ({"fields": ["n"]}, RuntimeError, NO_EMBEDDING),
        ({"fields": "e"}, TypeError, "Can't extract `str` to `Vec`"),
    ],
    ids=["batch 0", "negative start", "scalar only", "str fields"],
)
def test_stream_batches_refusals(ds, kwargs, error, text):
    with pytest.raises(error) as e:
        ds.iter_stream_batches(**kwargs)
    assert text in str(e.value)
