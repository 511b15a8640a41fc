"""Refs and versions from Python: branch, snapshot, history, list_refs, delete_ref, merge,
merge_many and tombstone_set, over memory:// and file:// stores (and an S3 peer for the
HTTP counters a branch shares)."""

import json
import os
import pathlib

import pytest

from helpers import address_bytes, address_of, base32, cbor, cbor_decode, cbor_value_span, multihash, notes, store_files

SNAPSHOT_WRITE = "config: ref `main@v1` is a snapshot and never moves; branch from it to write"
BAD_STRATEGY = "unknown merge strategy `{}` \u2014 expected fast-forward | union-tracks"
NOT_DESCENDANT = (
    "config: fast-forward not possible: `dev` is not a descendant of current tip (history diverged or other is "
    "older). Use a different strategy."
)
MISSING_REF = "connector: GET other ref: not found: refs/{}"
PARTIAL = (
    "merge_many merged {} branch(es) ({}) and left `{}` durable, then failed on `{}`: {}. The applied branches are "
    "published and must not be re-merged; resume from `{}`"
)
PAGED = (
    "protocol: manifest {} carries a paged track list; history reports a walked count and this walk needs I/O, so it "
    "refuses rather than reporting a successful zero"
)
BOUND = (
    "config: refusing to delete `main` \u2014 it is the Ref this Dataset is bound to; open or branch a different Ref "
    "first"
)
RESERVED = "config: snapshot tag: refs/tags/ is reserved for create-only snapshot tags"
U32_RANGE = "out of range integral type conversion attempted"


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    return s


@pytest.fixture
def ds(Dataset, schema, backend):
    return Dataset.create("main", schema, backend)


@pytest.fixture
def file_ds(Dataset, schema, file_backend):
    """A dataset whose store's files the test reads or changes."""
    return Dataset.create("main", schema, file_backend)


def raised(call, kind):
    with pytest.raises(kind) as e:
        call()
    return e.value


class Prefix(str):
    """An expected text the message starts with (the rest is the core's own wording)."""


def refused_unchanged(ds, backend, call, kind, text, param=None):
    """Runs a call that must raise `kind` with `text` (the note naming `param`, if given) and
    leave the handle, its Refs and its store as they were; the exception."""
    before = observed(ds, backend)
    e = raised(call, kind)
    if isinstance(text, Prefix):
        assert str(e).startswith(text)
    elif text is not None:
        assert str(e) == text
    assert notes(e) == ([] if param is None else [f"while processing '{param}'"])
    assert observed(ds, backend) == before
    return e


def append(ds, *anchors):
    ds.append_many([{"_anchor": a, "n": a} for a in anchors])
    return ds.current_manifest()


def observed(ds, backend):
    """What a refused call must leave as it was: the handle, the Refs and every stored file."""
    return repr(ds), ds.list_refs(), ds.count(), store_files(backend)


def manifest_path(backend, address):
    return pathlib.Path(backend[len("file://"):]) / "manifests" / address


def stored_manifest(backend, address):
    """The decoded Manifest at `address` of a file:// store; None for other stores."""
    if not backend.startswith("file://"):
        return None
    return cbor_decode(manifest_path(backend, address).read_bytes())


def manifest_files(backend):
    files = store_files(backend)
    return None if files is None else {k for k in files if k.startswith("manifests/")}


# --- branch ----------------------------------------------------------------------------------


def test_branch_moves_only_its_own_ref(Dataset, ds, backend):
    m1 = append(ds, 1)
    dev = ds.branch("dev")
    assert type(dev) is Dataset
    assert dev.ref_name() == "dev" and dev.current_manifest() == m1 and dev.timeline() == ds.timeline()
    assert ds.list_refs() == ["dev", "main"]
    tip = append(dev, 2)
    assert tip != m1
    assert (ds.current_manifest(), ds.count(), dev.count()) == (m1, 1, 2)
    assert [h["manifest"] for h in dev.history(2)] == [tip, m1]
    if backend.startswith("file://"):
        assert Dataset.open("main", backend=backend).current_manifest() == m1
        assert Dataset.open("dev", backend=backend).current_manifest() == tip
    # The source writes on from where it was; the branch is untouched.
    later = append(ds, 3)
    assert later not in (m1, tip) and dev.current_manifest() == tip


def test_branch_leaves_staged_writes_behind(ds, backend):
    m1 = ds.current_manifest()
    ds.append_many([{"_anchor": 5, "n": 5}], commit=False)
    dev = ds.branch("dev")
    dev.commit()
    assert dev.current_manifest() == m1 and dev.count() == 0
    ds.commit()
    assert ds.current_manifest() != m1 and ds.count() == 1


def test_branch_outlives_its_source(Dataset, schema):
    ds = Dataset.create("main", schema, "memory://")
    dev = ds.branch("dev")
    del ds
    # The shared runtime stays with the branch.
    append(dev, 1)
    assert dev.count() == 1


# (new_name, exception type, text)
BRANCH_REFUSALS = [
    ("main", RuntimeError, "config: branch name `main` collides with source ref"),
    ("dev", RuntimeError, "config: branch `dev` already exists"),
    ("", RuntimeError, "config: branch name must not be empty"),
    ("tags", RuntimeError, RESERVED),
    ("tags/x", RuntimeError, RESERVED),
    ("main@x", RuntimeError, Prefix("config: branch name `main@x` is not a valid ref name")),
    ("Dev", RuntimeError, Prefix("config: branch name `Dev` is not a valid ref name")),
    ("a//b", RuntimeError, Prefix("config: branch name `a//b` is not a valid ref name")),
    (None, TypeError, "'None' is not an instance of 'str'"),
    (5, TypeError, "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, kind, text", BRANCH_REFUSALS)
def test_branch_refusals_make_no_object(ds, backend, name, kind, text):
    ds.branch("dev")
    refused_unchanged(ds, backend, lambda: ds.branch(name), kind, text,
                      "new_name" if kind is TypeError else None)


def test_branch_shares_the_http_counters(Dataset, schema, s3_url):
    ds = Dataset.create("main", schema, s3_url + "versioning/")
    m1 = ds.current_manifest()
    dev = ds.branch("dev")
    assert dev.http_stats() == ds.http_stats()
    before = sum(ds.http_stats().values())
    append(dev, 1)
    after = ds.http_stats()
    assert dev.http_stats() == after and sum(after.values()) > before
    assert ds.current_manifest() == m1 and ds.count() == 0
    assert Dataset.open("main", backend=s3_url + "versioning/").current_manifest() == m1
    assert Dataset.open("dev", backend=s3_url + "versioning/").current_manifest() == dev.current_manifest()


# --- snapshot --------------------------------------------------------------------------------


@pytest.mark.parametrize("label", ["release", "main@release"])
def test_snapshot_label_forms(ds, backend, label):
    tip = append(ds, 1)
    made = ds.snapshot(label)
    assert list(made) == ["label", "manifest", "timeline"]
    assert made == {"label": "main@release", "manifest": tip, "timeline": ds.timeline()}
    assert ds.ref_name() == "main" and ds.current_manifest() == tip
    assert ds.list_refs() == ["main", "main@release"]
    files = store_files(backend)
    if files is not None:
        assert files["refs/main@release"] == address_bytes(tip)
    # Either form names the same Ref the second time.
    for again in ["release", "main@release"]:
        refused_unchanged(ds, backend, lambda: ds.snapshot(again), RuntimeError,
                          "config: snapshot `main@release` already exists")


# (label, exception type, text)
SNAPSHOT_REFUSALS = [
    ("", RuntimeError, "config: snapshot label must not be empty"),
    ("Release", RuntimeError, Prefix("config: snapshot label `Release` is not a valid ref-name segment")),
    ("main@", RuntimeError, Prefix("config: snapshot label `` is not a valid ref-name segment")),
    ("v 1", RuntimeError, Prefix("config: snapshot label `v 1` is not a valid ref-name segment")),
    ("other@v1", RuntimeError,
     "config: snapshot label `other@v1` must not contain `@` (refs are                  `<dataset>@<label>`; pass "
     "just the label, e.g. `v1`)"),
    (None, TypeError, "'None' is not an instance of 'str'"),
]


@pytest.mark.parametrize("label, kind, text", SNAPSHOT_REFUSALS)
def test_snapshot_refusals(ds, backend, label, kind, text):
    refused_unchanged(ds, backend, lambda: ds.snapshot(label), kind, text, "label" if kind is TypeError else None)


# Each writer of a handle opened on a snapshot, and what it is given.
SNAPSHOT_WRITERS = [
    ("append_many", lambda d: d.append_many([{"_anchor": 9, "n": 9}])),
    ("staged append", lambda d: d.append_many([{"_anchor": 9, "n": 9}], commit=False)),
    ("set_meta", lambda d: d.set_meta("kelvora.owner", "x")),
    ("set_description", lambda d: d.set_description("x")),
    ("add_scalar_int", lambda d: d.add_scalar_int("m")),
    ("union merge", lambda d: d.merge("dev", "union")),
    ("merge_many", lambda d: d.merge_many(["dev"])),
]


@pytest.mark.parametrize("writer", [w for _, w in SNAPSHOT_WRITERS], ids=[n for n, _ in SNAPSHOT_WRITERS])
def test_a_snapshot_never_moves(Dataset, file_ds, file_backend, writer):
    ds = file_ds
    pinned = append(ds, 1)
    ds.snapshot("v1")
    append(ds.branch("dev"), 2)
    snap = Dataset.open("main@v1", backend=file_backend)
    refused_unchanged(snap, file_backend, lambda: writer(snap), RuntimeError, SNAPSHOT_WRITE)
    assert Dataset.open("main@v1", backend=file_backend).current_manifest() == pinned


def test_branching_from_a_snapshot(Dataset, file_ds, file_backend):
    ds = file_ds
    pinned = append(ds, 1)
    ds.snapshot("v1")
    snap = Dataset.open("main@v1", backend=file_backend)
    assert str(raised(lambda: snap.branch("main@v2"), RuntimeError)).startswith(
        "config: branch name `main@v2` is not a valid ref name")
    fork = snap.branch("fork")
    moved = append(fork, 2)
    assert Dataset.open("fork", backend=file_backend).current_manifest() == moved
    assert Dataset.open("main@v1", backend=file_backend).current_manifest() == pinned
    assert snap.current_manifest() == pinned and fork.count() == 2


# --- history ---------------------------------------------------------------------------------


def test_history_walks_first_parents_newest_first(ds, backend):
    chain = [ds.current_manifest(), append(ds, 1), append(ds, 2)]
    walked = ds.history()
    assert [h["manifest"] for h in walked] == chain[::-1]
    assert all(list(h) == ["manifest", "ts_ns", "writer", "parents_count", "tracks_count"] for h in walked)
    assert [h["parents_count"] for h in walked] == [1, 1, 0]
    assert [h["tracks_count"] for h in walked] == [1, 1, 1]
    assert walked[0]["writer"].endswith(";operation=commit") and walked[2]["writer"].endswith(";operation=create")
    assert walked[0]["ts_ns"] >= walked[1]["ts_ns"] >= walked[2]["ts_ns"] > 0
    for h in walked:
        stored = stored_manifest(backend, h["manifest"])
        if stored is not None:
            assert (h["ts_ns"], h["writer"], h["parents_count"]) == (stored["ts"], stored["writer"],
                                                                    len(stored["parents"]))
    # (max_depth, how many entries)
    for depth, n in [(0, 0), (1, 1), (2, 2), (3, 3), (4, 3), (4294967295, 3)]:
        assert ds.history(depth) == walked[:n]
        assert ds.history(max_depth=depth) == walked[:n]


# (max_depth, exception type, text)
HISTORY_ARGUMENTS = [
    (-1, OverflowError, U32_RANGE),
    (4294967296, OverflowError, U32_RANGE),
    (None, TypeError, "'None' is not an instance of 'int'"),
    ("5", TypeError, "'str' object cannot be interpreted as an integer"),
    (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("depth, kind, text", HISTORY_ARGUMENTS)
def test_history_depth_conversion(ds, depth, kind, text):
    e = raised(lambda: ds.history(depth), kind)
    assert str(e) == text and notes(e) == ["while processing 'max_depth'"]


def test_history_after_a_union_merge_follows_the_first_parent(ds, backend):
    base = append(ds, 1)
    dev = ds.branch("dev")
    side = append(dev, 2)
    trunk = append(ds, 3)
    merged = ds.merge("dev", "union")
    walked = ds.history()
    assert [h["manifest"] for h in walked] == [merged, trunk, base, walked[3]["manifest"]]
    assert [h["parents_count"] for h in walked] == [2, 1, 1, 0]
    assert side not in [h["manifest"] for h in walked]


def test_history_when_the_store_holds_something_else(Dataset, file_ds, file_backend):
    ds = file_ds
    m1 = ds.current_manifest()
    m2 = append(ds, 1)
    m3 = append(ds, 2)
    p1, p2 = manifest_path(file_backend, m1), manifest_path(file_backend, m2)
    b1, b2 = p1.read_bytes(), p2.read_bytes()

    # Collected: the oldest Manifest is gone, the walk ends quietly before it.
    p1.unlink()
    assert [h["manifest"] for h in ds.history()] == [m3, m2]
    p1.write_bytes(b1)

    # Substituted: bytes of another Manifest under m2's key.
    p2.write_bytes(b1)
    e = raised(ds.history, RuntimeError)
    assert str(e).startswith(f"protocol: manifest at manifests/{m2} does not match its address: {len(b1)} bytes "
                             f"hash to {m1} but the address says {m2}.")
    assert ds.history(1)[0]["manifest"] == m3

    # Unreadable: a directory where the object should be.
    p2.unlink()
    p2.mkdir()
    e = raised(ds.history, RuntimeError)
    assert str(e).startswith(f"connector: manifest {m2}: backend error: read: ")
    p2.rmdir()
    p2.write_bytes(b2)
    assert len(ds.history()) == 3

    # A paged track list behind the tip: a Manifest whose first parent is one.
    paged = cbor({"parents": [address_bytes(m1)], "ts": 5, "timelines": [], "registry": {}, "writer": "w",
                  "tracks": {"form": "paged", "root": multihash(b"root"), "page_count": 3, "total_items": 100,
                             "tree_height": 2, "fanout": 64}})
    paged_at = address_of(paged)
    manifest_path(file_backend, paged_at).write_bytes(paged)
    tip = manifest_path(file_backend, m3).read_bytes()
    start, end = cbor_value_span(tip, "parents")
    child = tip[:start] + cbor([address_bytes(paged_at)]) + tip[end:]
    child_at = address_of(child)
    manifest_path(file_backend, child_at).write_bytes(child)
    view = Dataset.open_by_manifest(child_at, file_backend)
    assert [h["manifest"] for h in view.history(1)] == [child_at]
    assert str(raised(view.history, RuntimeError)) == PAGED.format(paged_at)


# --- list_refs and delete_ref ------------------------------------------------------------------


def test_list_refs_in_byte_order(ds, backend):
    assert ds.list_refs() == ["main"]
    ds.snapshot("v1")
    for name in ["main-2", "team/x", "a", "main_b"]:
        ds.branch(name)
    # "-" < "@" < "_" in bytes.
    assert ds.list_refs() == ["a", "main", "main-2", "main@v1", "main_b", "team/x"]
    e = raised(lambda: ds.list_refs(1), TypeError)
    assert str(e) == "Dataset.list_refs() takes no arguments (1 given)"


def test_delete_ref_removes_only_the_pointer(Dataset, ds, backend):
    pinned = append(ds, 1)
    ds.snapshot("v1")
    ds.branch("dev")
    tip = append(ds, 2)
    assert ds.delete_ref("main@v1") is None
    assert ds.list_refs() == ["dev", "main"]
    assert ds.delete_ref("dev") is None
    assert ds.list_refs() == ["main"]
    assert ds.current_manifest() == tip and ds.ref_name() == "main"
    # Deleting a Ref that is gone changes nothing.
    assert ds.delete_ref("dev") is None
    if backend.startswith("file://"):
        assert Dataset.open_by_manifest(pinned, backend).count() == 1


# (name, exception type, text)
DELETE_REF_REFUSALS = [
    ("main", RuntimeError, BOUND),
    ("", RuntimeError, "config: ref name must not be empty"),
    ("Dev", RuntimeError, Prefix("config: ref name `Dev` is not valid: lowercase ASCII")),
    ("tags/x", RuntimeError, RESERVED),
    (None, TypeError, "'None' is not an instance of 'str'"),
    (b"dev", TypeError, "'bytes' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, kind, text", DELETE_REF_REFUSALS)
def test_delete_ref_refusals(ds, backend, name, kind, text):
    ds.branch("dev")
    refused_unchanged(ds, backend, lambda: ds.delete_ref(name), kind, text, "name" if kind is TypeError else None)


# --- merge -----------------------------------------------------------------------------------

FAST_FORWARD_CALLS = [
    ("omitted", lambda d: d.merge("dev")),
    ("fast-forward", lambda d: d.merge("dev", "fast-forward")),
    ("ff", lambda d: d.merge("dev", "ff")),
    ("ff by keyword", lambda d: d.merge(other_ref_name="dev", strategy="ff")),
]
UNION_CALLS = [
    ("union", lambda d: d.merge("dev", strategy="union")),
    ("union-tracks", lambda d: d.merge("dev", "union-tracks")),
    ("refuse-on-si-conflict", lambda d: d.merge("dev", "refuse-on-si-conflict")),
]


@pytest.mark.parametrize("call", [c for _, c in FAST_FORWARD_CALLS], ids=[n for n, _ in FAST_FORWARD_CALLS])
def test_fast_forward_words(ds, backend, call):
    base = append(ds, 1)
    dev = ds.branch("dev")
    append(dev, 2)
    tip = append(dev, 3)
    manifests = manifest_files(backend)
    assert call(ds) == tip
    assert ds.current_manifest() == tip and ds.count() == 3
    assert [h["manifest"] for h in ds.history(3)][2] == base
    assert manifest_files(backend) == manifests


@pytest.mark.parametrize("call", [c for _, c in UNION_CALLS], ids=[n for n, _ in UNION_CALLS])
def test_union_words(ds, backend, call):
    append(ds, 1)
    dev = ds.branch("dev")
    side = append(dev, 2)
    trunk = append(ds, 3)
    merged = call(ds)
    assert merged not in (side, trunk) and len(merged) == 53
    assert ds.current_manifest() == merged and ds.count() == 3
    assert ds.list_anchors() == [1, 2, 3]
    head = ds.history(1)[0]
    assert head["parents_count"] == 2 and head["writer"].endswith(";operation=union-merge")
    stored = stored_manifest(backend, merged)
    if stored is not None:
        assert [base32(p) for p in stored["parents"]] == [trunk, side]
    # The branch itself is not moved.
    assert dev.current_manifest() == side


def test_union_merge_works_where_fast_forward_is_refused(ds, backend):
    append(ds, 1)
    append(ds.branch("dev"), 2)
    append(ds, 3)
    refused_unchanged(ds, backend, lambda: ds.merge("dev"), RuntimeError, NOT_DESCENDANT)
    ds.merge("dev", "union")
    assert ds.list_anchors() == [1, 2, 3]


def test_union_merge_after_gc_walks_only_to_the_fork(native, file_ds, file_backend):
    # gc keeps each Ref's last `keep_manifests` first-parent ancestors: the fork point, one
    # commit behind each tip, is kept and the merge finds it without the history below.
    for a in range(1, 15):
        append(file_ds, a)
    dev = file_ds.branch("dev")
    append(dev, 100)
    append(file_ds, 200)
    before = manifest_files(file_backend)
    native.gc(file_backend, dry_run=False, writers_paused=True)
    assert len(manifest_files(file_backend)) < len(before)
    file_ds.merge("dev", "union")
    assert file_ds.list_anchors() == list(range(1, 15)) + [100, 200]


@pytest.mark.parametrize("reopen", [False, True], ids=["same handle", "reopened"])
def test_union_merge_past_collected_history_refuses_unchanged(native, Dataset, file_ds, file_backend, reopen):
    # The handle that wrote the fork point still holds it in its cache; a reopened one does not.
    append(file_ds, 1)
    dev = file_ds.branch("dev")
    for a in range(10, 16):
        append(dev, a)
    for a in range(20, 26):
        append(file_ds, a)
    native.gc(file_backend, keep_manifests=2, dry_run=False, writers_paused=True)
    ds = Dataset.open("main", backend=file_backend) if reopen else file_ds
    e = refused_unchanged(ds, file_backend, lambda: ds.merge("dev", "union"), RuntimeError, None)
    assert str(e).startswith("protocol: union-merge: resolve merge base: merge base: Manifest ")
    assert "history was collected by gc" in str(e) and "`keep_manifests`" in str(e)


# (call, exception type, text, the parameter the note names or None)
MERGE_REFUSALS = [
    ("FF", lambda d: d.merge("dev", "FF"), ValueError, BAD_STRATEGY.format("FF"), None),
    ("leading blank", lambda d: d.merge("dev", " ff"), ValueError, BAD_STRATEGY.format(" ff"), None),
    ("trailing blank", lambda d: d.merge("dev", "union "), ValueError, BAD_STRATEGY.format("union "), None),
    ("empty word", lambda d: d.merge("dev", ""), ValueError, BAD_STRATEGY.format(""), None),
    ("bad word, missing source", lambda d: d.merge("nosuch", "Union"), ValueError, BAD_STRATEGY.format("Union"),
     None),
    ("strategy None", lambda d: d.merge("dev", None), TypeError, "'None' is not an instance of 'str'", "strategy"),
    ("strategy=None", lambda d: d.merge("dev", strategy=None), TypeError, "'None' is not an instance of 'str'",
     "strategy"),
    ("int source before a bad word", lambda d: d.merge(5, "FF"), TypeError,
     "'int' object is not an instance of 'str'", "other_ref_name"),
    ("no source", lambda d: d.merge(), TypeError,
     "Dataset.merge() missing 1 required positional argument: 'other_ref_name'", None),
    ("empty source", lambda d: d.merge(""), RuntimeError, "config: merge source must not be empty", None),
    ("empty source, union", lambda d: d.merge("", "union"), RuntimeError, "config: merge source must not be empty",
     None),
    ("missing source", lambda d: d.merge("nosuch"), RuntimeError, MISSING_REF.format("nosuch"), None),
    ("missing source, union", lambda d: d.merge("nosuch", "union"), RuntimeError, MISSING_REF.format("nosuch"), None),
]


@pytest.mark.parametrize("call, kind, text, param", [c[1:] for c in MERGE_REFUSALS], ids=[c[0] for c in MERGE_REFUSALS])
def test_merge_refusals(ds, backend, call, kind, text, param):
    append(ds.branch("dev"), 1)
    refused_unchanged(ds, backend, lambda: call(ds), kind, text, param)


def test_fast_forward_takes_up_the_targets_schema_and_metadata(Dataset, ds, backend):
    dev = ds.branch("dev")
    dev.add_scalar_int("extra")
    dev.set_meta("kelvora.owner", "dev")
    dev.append_many([{"_anchor": 1, "n": 1, "extra": 10}])
    assert ds.merge("dev") == dev.current_manifest()
    assert ds.meta() == {"kelvora.owner": "dev"}
    assert ds.field_track_hash("extra") == dev.field_track_hash("extra") is not None
    # A later writer publishes from the target's state: the branch's field stays.
    ds.add_scalar_int("later")
    ds.append_many([{"_anchor": 2, "n": 2, "extra": 20, "later": 1}])
    assert ds.query_scalar("extra", "==", 20) == [2]
    assert ds.list_anchors() == [1, 2]
    if backend.startswith("file://"):
        again = Dataset.open("main", backend=backend)
        assert again.field_track_hash("extra") is not None and again.field_track_hash("later") is not None


# --- union-merge: samples at one anchor ------------------------------------------------------

TWO_SAMPLES = (
    "protocol: union-merge of field `{}`: trunk and branch each wrote a sample at {} since the merge base ({}). A "
    "field holds one sample per anchor, and keeping both would let reads and indexes answer with different ones; "
    "delete {} on either side before merging"
)
ROW_FIELDS = ("n", "c", "caption", "e")
# One direction per sample, so a vector names the sample it came from.
VEC = {name: [1.0 if i == j else 0.0 for j in range(8)] for i, name in enumerate("abtxy")}


def two_samples(field, anchors):
    named = ", ".join(str(a) for a in anchors[:5]) + (", ..." if len(anchors) > 5 else "")
    counted = "1 anchor" if len(anchors) == 1 else f"{len(anchors)} anchors"
    return TWO_SAMPLES.format(field, counted, named, "it" if len(anchors) == 1 else "them")


def row(anchor, n=None, c=None, caption=None, e=None):
    """A sample of the fields given; `e` names a vector of VEC."""
    fields = {"n": n, "c": c, "caption": caption, "e": None if e is None else VEC[e]}
    return {"_anchor": anchor, **{k: v for k, v in fields.items() if v is not None}}


BASE_ROWS = [row(1, 1, "x", "base one", "a"), row(2, 2, "x", "base two", "b")]
TRUNK_5 = row(5, 50, "t", "trunk word", "t")
BRANCH_5 = row(5, 51, "u", "branch word", "y")

# (name, trunk steps, branch steps, the refused field and its anchors, or the rows the merge holds
# past the base's). A step appends a sample or a list of samples as one batch, or deletes an anchor.
ONE_ANCHOR_CASES = [
    ("every field at one anchor", [TRUNK_5], [BRANCH_5], ("c", [5])),
    ("an int B-tree field", [row(5, n=50)], [row(5, n=51)], ("n", [5])),
    ("a categorical bitmap field", [row(5, c="t")], [row(5, c="u")], ("c", [5])),
    ("a string field", [row(5, caption="trunk word")], [row(5, caption="branch word")], ("caption", [5])),
    ("an embedding", [row(5, n=50, e="t")], [row(5, e="y")], ("e", [5])),
    ("one equal value in different buckets", [[row(5, n=50), row(6, n=60)]], [row(5, n=50)], ("n", [5])),
    ("seven anchors, named up to five", [[row(a, n=a) for a in range(10, 17)]],
     [[row(a, n=-a) for a in range(10, 17)]], ("n", list(range(10, 17)))),
    ("one shared anchor among spans that interleave", [[row(a, n=a) for a in (10, 20, 30)]],
     [[row(a, n=-a) for a in (15, 30, 40)]], ("n", [30])),
    ("the same sample on both sides", [TRUNK_5], [dict(TRUNK_5)], [TRUNK_5]),
    ("one anchor, disjoint fields", [row(5, n=50, caption="trunk word")], [row(5, c="u", e="y")],
     [row(5, 50, "u", "trunk word", "y")]),
    ("interleaved anchors", [TRUNK_5, row(7, 70, "t", "trunk late", "x")], [dict(BRANCH_5, _anchor=6)],
     [TRUNK_5, dict(BRANCH_5, _anchor=6), row(7, 70, "t", "trunk late", "x")]),
    ("deleted on the trunk first", [TRUNK_5, "delete 5"], [BRANCH_5], []),
    ("deleted on the branch first", [TRUNK_5], [BRANCH_5, "delete 5"], []),
]


def overlap_schema(native):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_categorical("c", required=False)
    s.add_scalar_string("caption", required=False)
    s.add_embedding("e", 8, required=False, rerank=True)
    return s


def run_steps(ds, steps):
    for step in steps:
        if isinstance(step, str):
            ds.delete([int(step.split()[1])])
        else:
            ds.append_many(step if isinstance(step, list) else [step])


def samples_of(steps):
    return [s for step in steps if not isinstance(step, str) for s in (step if isinstance(step, list) else [step])]


def sql_rows(native, backend, field, value):
    text = native.SqlSession.open("main", backend).query(
        f"SELECT _anchor, n, c, caption FROM dataset WHERE {field} = $1", json.dumps([value]), "{}")
    return sorted(r for b in json.loads(text)["batches"] for r in zip(*b["columns"]))


def assert_reads_agree(native, ds, backend, expected, written):
    """Every read path answers with the rows `expected` ({anchor: sample}) and nothing else: the
    whole-dataset scan, each scalar index through iter_scalar, query_scalar and SQL for every value
    any side wrote, the vector index and the anchor index for every vector written, and the text
    index built over the merged captions."""
    want = {a: {f: s.get(f) for f in ROW_FIELDS} for a, s in expected.items()}
    got = {}
    for b in ds.iter_all_batches():
        for i, a in enumerate(b["_time_anchors"]):
            got[a] = {f: b[f][i] for f in ROW_FIELDS}
    assert got == want
    for field in ("n", "c", "caption"):
        for value in sorted({s[field] for s in written if field in s}):
            holders = sorted(a for a, r in want.items() if r[field] == value)
            assert ds.query_scalar(field, "==", value) == holders, (field, value)
            scanned = sorted(a for b in ds.iter_scalar(predicates=[(field, "==", value)]) for a in b["_time_anchors"])
            assert scanned == holders, (field, value)
            assert sql_rows(native, backend, field, value) == [
                (a, want[a]["n"], want[a]["c"], want[a]["caption"]) for a in holders], (field, value)
    root = ds.build_anchor_index("e")
    for a in {s["_anchor"] for s in written}:
        assert ds.get_by_anchor("e", root, a) == want.get(a, {}).get("e"), a
    for s in written:
        if "e" not in s:
            continue
        hits = [(a, v) for b in ds.iter_vector("e", s["e"], 20) for a, v in zip(b["_time_anchors"], b["e"])]
        assert all(want.get(a, {}).get("e") == v for a, v in hits), hits
        holders = [a for a, r in want.items() if r["e"] == s["e"]]
        assert holders == [a for a, _ in hits if a in holders]
    for word in ("trunk", "branch", "late", "word"):
        holders = sorted(a for a, r in want.items() if word in (r["caption"] or "").split())
        assert sorted(a for a, _ in ds.query_text("caption", word)) == holders, word


@pytest.mark.parametrize("trunk_steps, branch_steps, outcome", [c[1:] for c in ONE_ANCHOR_CASES],
                         ids=[c[0] for c in ONE_ANCHOR_CASES])
def test_union_merge_keeps_one_sample_per_field_and_anchor(native, Dataset, file_backend, trunk_steps, branch_steps,
                                                           outcome):
    ds = Dataset.create("main", overlap_schema(native), file_backend)
    ds.append_many(BASE_ROWS)
    dev = ds.branch("dev")
    run_steps(ds, trunk_steps)
    run_steps(dev, branch_steps)
    written = BASE_ROWS + samples_of(trunk_steps) + samples_of(branch_steps)
    if isinstance(outcome, tuple):
        refused_unchanged(ds, file_backend, lambda: ds.merge("dev", "union"), RuntimeError, two_samples(*outcome))
        return
    ds.merge("dev", "union")
    expected = {s["_anchor"]: s for s in BASE_ROWS + outcome}
    captions = [(a, s["caption"]) for a, s in sorted(expected.items()) if "caption" in s]
    ds.add_text_index("caption", captions, 1.2, 0.75, 0.0, "kelvora.bm25", True)
    assert_reads_agree(native, ds, file_backend, expected, written)
    assert_reads_agree(native, Dataset.open("main", backend=file_backend), file_backend, expected, written)


# --- merge_many ------------------------------------------------------------------------------


def branches_with(ds, *names):
    """One branch per name at the current tip, each with one new anchor; their tips."""
    tips = {}
    for i, name in enumerate(names):
        tips[name] = append(ds.branch(name), 100 + i)
    return tips


@pytest.mark.parametrize("as_seq", [list, tuple])
def test_merge_many_chains_union_merges(ds, backend, as_seq):
    start = append(ds, 1)
    tips = branches_with(ds, "b1", "b2", "b3")
    final = ds.merge_many(as_seq(["b1", "b2", "b3"]))
    assert final == ds.current_manifest()
    assert ds.list_anchors() == [1, 100, 101, 102]
    walked = ds.history(4)
    assert [h["parents_count"] for h in walked[:3]] == [2, 2, 2]
    assert walked[3]["manifest"] == start
    if backend.startswith("file://"):
        chain = [h["manifest"] for h in walked]
        for i, name in enumerate(["b3", "b2", "b1"]):
            parents = [base32(p) for p in stored_manifest(backend, chain[i])["parents"]]
            assert parents == [chain[i + 1], tips[name]]


# (argument, exception type, text, whether the note names `branches`)
MERGE_MANY_ARGUMENTS = [
    ([], ValueError, "merge_many requires at least one branch", False),
    ((), ValueError, "merge_many requires at least one branch", False),
    ("b1", TypeError, "Can't extract `str` to `Vec`", True),
    (None, TypeError, "'None' is not an instance of 'Sequence'", True),
    (["b1", 2], TypeError, "'int' object is not an instance of 'str'", True),
    (5, TypeError, "'int' object is not an instance of 'Sequence'", True),
    (["b1", "b2", "Bad"], RuntimeError, "config: branch name `Bad` is not a valid ref name", False),
    (["b1", ""], RuntimeError, "config: branch name `` is not a valid ref name", False),
]


@pytest.mark.parametrize("branches, kind, text, noted", MERGE_MANY_ARGUMENTS)
def test_merge_many_refusals_merge_nothing(ds, backend, branches, kind, text, noted):
    branches_with(ds, "b1", "b2")
    refused_unchanged(ds, backend, lambda: ds.merge_many(branches), kind, text, "branches" if noted else None)


def test_merge_many_partial_failure_names_the_tip_and_the_resume_point(Dataset, ds, backend):
    branches_with(ds, "b1", "b3")
    # The same merge on its own fails with this text.
    lone = str(raised(lambda: ds.merge("gone", "union"), RuntimeError))
    e = raised(lambda: ds.merge_many(["b1", "gone", "b3"]), RuntimeError)
    tip = ds.current_manifest()
    assert str(e) == PARTIAL.format(1, "b1", tip, "gone", lone, "gone")
    assert ds.history(1)[0]["parents_count"] == 2
    assert ds.list_anchors() == [100]
    if backend.startswith("file://"):
        assert Dataset.open("main", backend=backend).current_manifest() == tip
    # Resuming from the failed name, without it, finishes the work.
    ds.merge_many(["b3"])
    assert ds.list_anchors() == [100, 101]


def test_merge_many_first_failure_is_that_merges_own(ds, backend):
    branches_with(ds, "b1")
    lone = str(refused_unchanged(ds, backend, lambda: ds.merge("gone", "union"), RuntimeError,
                                 MISSING_REF.format("gone")))
    refused_unchanged(ds, backend, lambda: ds.merge_many(["gone", "b1"]), RuntimeError, lone)


def test_merge_many_partial_failure_text_lists_every_applied_branch(ds, backend):
    branches_with(ds, "b1", "b2")
    e = raised(lambda: ds.merge_many(["b1", "b2", "gone"]), RuntimeError)
    assert str(e) == PARTIAL.format(2, "b1, b2", ds.current_manifest(), "gone", MISSING_REF.format("gone"), "gone")


# --- tombstone_set ---------------------------------------------------------------------------


def test_tombstone_set_lists_deleted_anchors_ascending(ds):
    append(ds, 1, 2, 3)
    assert ds.tombstone_set() == []
    ds.enable_entity_keys("string")
    made = {k: ds.create_entity(k, {"n": i}) for i, k in enumerate(["a", "b", "c", "d"])}
    # Delete out of order, and replace one (its old anchor is tombstoned too).
    ds.delete_entity("c", made["c"]["revision"])
    ds.delete_entity("a", made["a"]["revision"])
    ds.supersede_entity("b", {"n": 9}, made["b"]["revision"])
    gone = sorted(made[k]["anchor"] for k in ["a", "b", "c"])
    assert ds.tombstone_set() == gone
    assert ds.tombstone_set() == gone
    live = ds.list_anchors()
    assert set(live).isdisjoint(gone) and made["d"]["anchor"] in live
    assert str(raised(lambda: ds.tombstone_set(1), TypeError)) == "Dataset.tombstone_set() takes no arguments (1 given)"


def test_tombstone_set_of_a_branch_follows_its_own_manifest(ds):
    ds.enable_entity_keys("string")
    made = ds.create_entity("a", {"n": 1})
    dev = ds.branch("dev")
    dev.delete_entity("a", made["revision"])
    assert dev.tombstone_set() == [made["anchor"]]
    assert ds.tombstone_set() == []
    ds.merge("dev")
    assert ds.tombstone_set() == [made["anchor"]]


HUGE = "x" * (1 << 20)
ECHOED = f"of 1048576 bytes beginning `{'x' * 64}\u2026`"


@pytest.mark.parametrize(
    "call, kind, text",
    [
        (lambda d: d.branch(HUGE), RuntimeError, f"config: branch name {ECHOED} is not a valid ref name"),
        (lambda d: d.delete_ref(HUGE), RuntimeError, f"config: ref name {ECHOED} is not valid"),
        (lambda d: d.snapshot(HUGE), RuntimeError, f"config: snapshot label {ECHOED} is not a valid ref-name"),
        (lambda d: d.merge(HUGE), RuntimeError, f"config: merge source {ECHOED} is not a valid ref name"),
        (lambda d: d.merge_many([HUGE]), RuntimeError, f"config: branch name {ECHOED} is not a valid ref name"),
    ],
    ids=["branch", "delete_ref", "snapshot", "merge", "merge_many"],
)
def test_a_huge_name_is_echoed_as_its_beginning_and_length(ds, call, kind, text):
    e = raised(lambda: call(ds), kind)
    assert str(e).startswith(text)
    assert len(str(e)) < 300
