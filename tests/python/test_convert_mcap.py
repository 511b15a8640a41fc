"""convert_mcap over logs written by the MCAP writer packages (scripts/mcap-fixtures)."""
import json
import re
import shutil
import subprocess
import uuid

import pytest

from conftest import REPO

STAGING = re.compile(r"mcap-staging/[0-9a-f]{32}")


@pytest.fixture(scope="session")
def logs(tmp_path_factory):
    node = shutil.which("node")
    assert node, "node is needed to write the MCAP logs (scripts/install-deps.sh)"
    out = tmp_path_factory.mktemp("mcap")
    subprocess.run([node, str(REPO / "scripts/mcap-fixtures/write-fixtures.js"), str(out)], check=True)
    return out


@pytest.fixture(params=["file", "s3"])
def store(request, tmp_path):
    """A new store: a directory, or a fresh prefix of the moto peer's bucket."""
    if request.param == "file":
        return f"file://{tmp_path}/store"
    return request.getfixturevalue("s3_url") + f"convert-{uuid.uuid4().hex}/"


def test_converts_a_ros1_log(native, logs, store):
    result = native.convert_mcap(str(logs / "ros1-zstd.mcap"), "runs/one", store, batch_size=4)
    assert result.messages_written == 14
    assert result.messages_seen == 14
    assert result.messages_decoded == 14
    assert result.decode_errors == 0
    assert result.partial is False
    assert result.channels == ["/chatter", "/complex"]
    assert result.skipped_channels == []
    assert result.schema_fields == ["chatter", "complex"]
    assert result.channel_errors == []
    assert len(result.manifest) == 53
    assert repr(result) == (
        "ConvertResult(messages_written=14, seen=14, decode_errors=0, partial=false, channels=2, "
        f'schema_fields=2, manifest=Some("{result.manifest}"))')
    opened = native.Dataset.open("runs/one", backend=store)
    assert opened is not None
    with pytest.raises(AttributeError):
        result.partial = True

    with pytest.raises(RuntimeError) as e:
        native.convert_mcap(str(logs / "ros1-zstd.mcap"), "runs/one", store)
    assert str(e.value) == "dataset `runs/one` already exists at this backend; nothing was converted"


# The shared-times logs: the times (in thousands of ns) at which each converted field's channel has a
# message, and the value a read returns for the message at k thousand. Anchors 1000 to 8000 hold the
# fields of none, two, three or four channels; /json, which the converter skips, adds 1000 and 2000.
TRANSFORM = '{{"child":"base","parent":"world","qw":1,"qx":0,"qy":0,"qz":0,"tx":{},"ty":0,"tz":0}}'
SHARED = {
    "gps": ([1, 2, 3, 4, 5, 6], lambda k: json.dumps({"data": f"gps {k}"}, separators=(",", ":"))),
    "cam": ([1, 3, 4, 7], lambda k: bytes([0xFF, 0xD8, k, 0xFF, 0xD9])),
    "tf": ([1, 3, 5, 8], TRANSFORM.format),
    "lidar": ([3, 6, 8], lambda k: bytes([k] * 4)),
    "lidar_point_stride": ([3, 6, 8], lambda k: k),
}
SCALARS = ["gps", "lidar_point_stride", "tf"]


def shared_rows():
    """anchor -> {field: value} for every anchor of the shared-times logs."""
    out = {}
    for field, (times, value) in SHARED.items():
        for k in times:
            out.setdefault(k * 1000, {})[field] = value(k)
    return dict(sorted(out.items()))


def batch_rows(batches):
    """The rows of scan batches as anchor -> {field: value}, without the fields a row lacks."""
    out = {}
    for b in batches:
        for i, anchor in enumerate(b["_time_anchors"]):
            assert anchor not in out, f"anchor {anchor} read twice"
            out[anchor] = {f: b[f][i] for f in SHARED if b[f][i] is not None}
    return out


@pytest.mark.parametrize("batch_size", [1, 2, None], ids=["batch 1", "batch 2", "default batch"])
@pytest.mark.parametrize("log", ["shared-times-chunked.mcap", "shared-times-unchunked.mcap"])
def test_channels_sharing_times_read_as_one_row_per_anchor(native, logs, tmp_path, log, batch_size):
    store = f"file://{tmp_path}/store"
    kwargs = {} if batch_size is None else {"batch_size": batch_size}
    result = native.convert_mcap(str(logs / log), "robot", store, **kwargs)
    messages = sum(len(times) for f, (times, _) in SHARED.items() if f != "lidar_point_stride")
    assert (result.messages_seen, result.messages_decoded, result.messages_written) == (messages,) * 3
    assert (result.decode_errors, result.partial, result.channel_errors) == (0, False, [])
    assert result.channels == ["/gps", "/cam", "/tf", "/lidar", "/json"]
    assert result.skipped_channels == ["/json (unsupported schema encoding: jsonschema)"]
    assert result.schema_fields == sorted(SHARED)

    rows = shared_rows()
    anchors = list(rows)
    ds = native.Dataset.open("robot", backend=store)
    assert ds.count() == len(anchors) == 8
    assert ds.list_anchors() == ds.distinct_anchors() == anchors
    assert batch_rows(ds.iter_all_batches()) == rows
    assert batch_rows(ds.iter_all_batches(batch_size=3)) == rows
    with_cloud = {a: r for a, r in rows.items() if "lidar" in r}
    assert batch_rows(ds.iter_scalar(predicates=[("lidar_point_stride", ">=", 0)])) == with_cloud
    assert ds.query_scalar("lidar_point_stride", ">=", 0) == list(with_cloud)

    session = native.SqlSession.open("robot", store)
    text = session.query(f"SELECT _anchor, {', '.join(SCALARS)} FROM dataset", "[]", '{"allow_scan": true}')
    got = [r for b in json.loads(text)["batches"] for r in zip(*b["columns"])]
    # SQL rows are the anchors holding a scalar field.
    assert got == [(a, *(r.get(f) for f in SCALARS)) for a, r in rows.items() if set(r) & set(SCALARS)]


def test_failed_messages(native, logs, store, capfd):
    with pytest.raises(RuntimeError) as e:
        native.convert_mcap(str(logs / "five-bad.mcap"), "strict", store)
    text = str(e.value)
    assert text.startswith("5 of 8 message(s) failed to decode and were dropped:\n"
                           "  /chatter: 5 message(s) failed to decode\nNothing was published.")
    assert STAGING.search(text)
    with pytest.raises(RuntimeError):
        native.Dataset.open("strict", backend=store)
    capfd.readouterr()

    result = native.convert_mcap(str(logs / "five-bad.mcap"), "loose", store, allow_partial=True)
    assert result.partial is True
    assert result.decode_errors == 5
    assert result.messages_written == 3
    assert result.channel_errors == ["/chatter: 5 message(s) failed to decode"]
    err = capfd.readouterr().err
    assert [line for line in err.splitlines() if line.startswith("[mcap] ")] == [
        "[mcap] /chatter walker: array length 9 would exceed remaining buffer (0)"] * 4


def test_refusals(native, logs, tmp_path):
    store = f"file://{tmp_path}/store"
    cases = [
        ("ros1-zstd.mcap", "m", "memory://",
         "connector: memory:// is not usable here: the converter would create a private in-process store and drop it "
         "when this call returns, leaving the returned Manifest hash unopenable. Use file:// (a temp directory works) "
         "or an http(s):// backend."),
        ("duplicate-anchor.mcap", "dup", store,
         "duplicate anchor: channel `/chatter` has more than one message at log_time 5 (field `chatter`). The anchor "
         "is the record's identity, so the later message would overwrite the earlier one and the conversion would "
         "report writing both. Deduplicate the source, or split the channel."),
        # Other channels' messages at the same time do not hide a channel's own repeat.
        ("shared-times-repeat.mcap", "dup-shared", store,
         "duplicate anchor: channel `/tf` has more than one message at log_time 3000 (field `tf`). The anchor "
         "is the record's identity, so the later message would overwrite the earlier one and the conversion would "
         "report writing both. Deduplicate the source, or split the channel."),
    ]
    for file, name, backend, text in cases:
        with pytest.raises(RuntimeError) as e:
            native.convert_mcap(str(logs / file), name, backend, allow_partial=True)
        assert str(e.value) == text
    # An invalid name is refused before the store is read or written.
    with pytest.raises(RuntimeError) as e:
        native.convert_mcap(str(logs / "ros1-zstd.mcap"), "../up", f"file://{tmp_path}/clean")
    assert str(e.value).startswith("Dataset::create (staging): ")
    assert list((tmp_path / "clean").iterdir()) == []


def test_protobuf_log_packed(native, logs, tmp_path):
    result = native.convert_mcap(str(logs / "protobuf.mcap"), "fox", f"file://{tmp_path}/store",
                                 batch_size=0, pack_images=16, allow_partial=True)
    assert result.messages_seen == 8
    assert result.decode_errors == 1
    assert result.messages_written == 7
    assert result.schema_fields == ["calib", "cam_image", "cam_video", "lidar", "lidar_point_stride", "scene", "tf"]
    assert result.channel_errors == ["/cam/image: 1 message(s) failed to decode"]
