"""Ingest checkpoints from Python: the lineage usage report, the two plan methods,
the plan's byte layout and its decoding, and applying a stored plan, over
memory:// and file:// stores."""

import re
import time

import pytest

from helpers import address_bytes, address_of, cbor, cbor_decode, cbor_value_span, manifest_of, store_tree

LIMIT = 1048576
MAX_PLAN = 4194304
BASE = "ingest-checkpoint/1"
INDEXED = "ingest-checkpoint/2"
BASE32 = re.compile(r"^[a-z2-7]{53}$")
CONFLICT = "publish conflict on ref `main`: it advanced concurrently; re-open and retry"
DIFFERS = "config: checkpoint candidate differs from validated source transform"
BAD_LABEL = "Bad Tag"
BAD_REF = "Main"


# --- Stores ---------------------------------------------------------------


class Store:
    def __init__(self, native, kind, tmp_path):
        self.native = native
        self.kind = kind
        self.root = tmp_path / "store"
        self.root.mkdir()
        self.uri = "memory://" if kind == "memory" else "file://" + str(self.root)

    def create(self):
        schema = self.native.Schema()
        schema.add_scalar_int("n")
        schema.add_scalar_categorical("label")
        return self.native.Dataset.create("main", schema, self.uri)

    def snapshot(self):
        return store_tree(self.root) if self.kind == "file" else None

    def ref_head(self, ds):
        """The Manifest the Ref names: read again from a file:// store, else the handle's."""
        if self.kind == "file":
            return manifest_of(self.native.Dataset.open("main", backend=self.uri))
        return manifest_of(ds)


@pytest.fixture(params=["memory", "file"])
def store(request, native, tmp_path):
    return Store(native, request.param, tmp_path)


@pytest.fixture
def file_store(native, tmp_path):
    return Store(native, "file", tmp_path)


def plan_of(ds, indexed, scope="scope/a", tag="before-checkpoint"):
    method = ds.plan_indexed_ingest_checkpoint if indexed else ds.plan_ingest_checkpoint
    return method(scope, tag)


def raised(call):
    """(exception type name, text, notes) of what call raises."""
    with pytest.raises(Exception) as e:
        call()
    return type(e.value).__name__, str(e.value), getattr(e.value, "__notes__", [])


# --- The usage report -------------------------------------------------------


def test_usage_is_the_container_length_and_the_limit(store):
    ds = store.create()
    usage = ds.ingest_lineage_usage()
    assert type(usage) is tuple and len(usage) == 2
    assert all(type(v) is int for v in usage)
    assert usage[1] == LIMIT
    assert 0 < usage[0] < LIMIT
    if store.kind == "file":
        manifest = (store.root / "manifests" / manifest_of(ds)).read_bytes()
        start, end = cbor_value_span(manifest, "tracks")
        assert usage[0] == end - start
    # A usage report is read-only and repeatable.
    before = store.snapshot()
    assert ds.ingest_lineage_usage() == usage
    assert store.snapshot() == before


# --- Planning ----------------------------------------------------------------


@pytest.mark.parametrize("indexed", [False, True], ids=["base", "indexed"])
def test_plan_is_six_items_and_writes_nothing(store, indexed):
    ds = store.create()
    source = manifest_of(ds)
    before = store.snapshot()
    start = time.time_ns()
    plan = plan_of(ds, indexed, scope="scope/a", tag="before-checkpoint")
    end = time.time_ns()
    assert type(plan) is bytes
    assert len(plan) <= MAX_PLAN
    items = cbor_decode(plan)
    assert type(items) is list and len(items) == 6
    assert items[:4] == [INDEXED if indexed else BASE, "scope/a", "main", "before-checkpoint"]
    assert items[4] == address_bytes(source) and len(items[4]) == 33 and items[4][0] == 0x1E
    assert cbor(items) == plan
    candidate = cbor_decode(items[5])
    # The planning handle's writer text with the checkpoint's operation word,
    # and the planning time.
    assert candidate["writer"].startswith("kelvora-writer/1;sdk=python%2Fkelvora;")
    assert candidate["writer"].endswith(";operation=ingest-checkpoint")
    assert start <= candidate["ts"] <= end
    # Nothing moved, nothing written.
    assert manifest_of(ds) == source
    assert store.ref_head(ds) == source
    assert store.snapshot() == before


def test_plans_of_one_head_share_the_source_and_differ_by_form(store):
    ds = store.create()
    base, indexed = cbor_decode(plan_of(ds, False)), cbor_decode(plan_of(ds, True))
    assert base[4] == indexed[4]
    assert base[0] != indexed[0]


@pytest.mark.parametrize("indexed", [False, True], ids=["base", "indexed"])
@pytest.mark.parametrize(
    "args, want",
    [
        (("", "tag"), ("RuntimeError", "config: checkpoint requires a storage scope", [])),
        (("scope", BAD_LABEL),
         ("RuntimeError", f"config: snapshot tag: invalid ref name: {BAD_LABEL}", [])),
        ((b"scope", "tag"),
         ("TypeError", "'bytes' object is not an instance of 'str'", ["while processing 'storage_scope'"])),
        (("scope", 7), ("TypeError", "'int' object is not an instance of 'str'", ["while processing 'archive_tag'"])),
        # The scope is looked at before the tag.
        (("", BAD_LABEL), ("RuntimeError", "config: checkpoint requires a storage scope", [])),
    ],
    ids=["empty scope", "bad tag", "bytes scope", "int tag", "scope before tag"],
)
def test_plan_refusals(store, indexed, args, want):
    ds = store.create()
    before = store.snapshot()
    method = ds.plan_indexed_ingest_checkpoint if indexed else ds.plan_ingest_checkpoint
    assert raised(lambda: method(*args)) == want
    assert store.snapshot() == before


def test_plan_argument_binding(store):
    ds = store.create()
    name, text, _ = raised(lambda: ds.plan_ingest_checkpoint("scope"))
    assert name == "TypeError" and "archive_tag" in text
    plan = ds.plan_ingest_checkpoint(archive_tag="t", storage_scope="s")
    assert cbor_decode(plan)[1:4] == ["s", "main", "t"]


def test_detached_handle_cannot_plan(file_store):
    ds = file_store.create()
    view = file_store.native.Dataset.open_by_manifest(manifest_of(ds), file_store.uri)
    name, text, _ = raised(lambda: view.plan_ingest_checkpoint("scope", "tag"))
    assert name == "RuntimeError"
    assert text == (f"config: plan_ingest_checkpoint: this Dataset was opened by Manifest address (`@{manifest_of(ds)}`) "
                    "and has no Ref to publish to; open it by name to write")


# --- Plan decoding -----------------------------------------------------------


def _alter_candidate(items):
    """The candidate with the last byte of its first Track address flipped."""
    candidate = bytearray(items[5])
    address = cbor_decode(candidate)["tracks"]["active"][0]["address"]
    i = candidate.index(address) + len(address) - 1
    candidate[i] ^= 1
    items[5] = bytes(candidate)


# Each fault with the refusal it gives, in the order the decoder checks.
# Each is tried alone and together with the faults of every row below it, so
# each refusal is shown to come before all later ones.
FAULTS = [
    ("4,194,305 bytes", "bytes", lambda b: b + b"\0" * (MAX_PLAN + 1 - len(b)),
     "config: checkpoint plan exceeds 4 MiB"),
    ("a trailing byte", "bytes", lambda b: b + b"\0", "config: trailing checkpoint bytes"),
    ("a map", "shape", lambda items: {str(i): v for i, v in enumerate(items)},
     "config: checkpoint plan must be array"),
    ("five items", "shape", lambda items: items[:5], "config: invalid checkpoint plan shape"),
    ("a form ending in 3", "item", lambda items: items.__setitem__(0, "ingest-checkpoint/3"),
     "config: invalid checkpoint version/scope"),
    ("an empty scope", "item", lambda items: items.__setitem__(1, ""), "config: invalid checkpoint version/scope"),
    ("a bad tag", "item", lambda items: items.__setitem__(3, BAD_LABEL),
     f"config: snapshot tag: invalid ref name: {BAD_LABEL}"),
    ("a bad Ref name", "item", lambda items: items.__setitem__(2, BAD_REF),
     f"config: invalid ref name: {BAD_REF}"),
    ("a 32-byte source", "item", lambda items: items.__setitem__(4, items[4][:32]),
     "config: invalid source hash length"),
    ("a 0x1f tag", "item", lambda items: items.__setitem__(4, b"\x1f" + items[4][1:]),
     "config: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"),
    ("a candidate altered by one byte", "item", _alter_candidate, DIFFERS),
]


def faulty_plan(plan, faults):
    """`plan` with every fault of `faults` applied."""
    items = cbor_decode(plan)
    for _, kind, fault, _ in reversed(faults):
        if kind == "item":
            fault(items)
    shaped = items
    for _, kind, fault, _ in reversed(faults):
        if kind == "shape":
            shaped = fault(shaped)
    data = cbor(shaped)
    for _, kind, fault, _ in reversed(faults):
        if kind == "bytes":
            data = fault(data)
    return data


@pytest.mark.parametrize("indexed", [False, True], ids=["base", "indexed"])
def test_decode_refusals_in_order(store, indexed):
    ds = store.create()
    source = manifest_of(ds)
    plan = plan_of(ds, indexed)
    before = store.snapshot()
    assert len(faulty_plan(plan, FAULTS)) == MAX_PLAN + 1
    for k, (name, _, _, want) in enumerate(FAULTS):
        # The fault alone, and together with every fault checked after it.
        for faults in ([FAULTS[k]], FAULTS[k:]):
            bad = faulty_plan(plan, faults)
            assert raised(lambda: ds.apply_ingest_checkpoint(bad, "scope/a")) == ("RuntimeError", want, []), name
    # Nothing was published and no tag was written.
    assert manifest_of(ds) == source and store.ref_head(ds) == source
    assert store.snapshot() == before


@pytest.mark.parametrize(
    "data, want",
    [
        (b"", "config: "),
        (b"\x86\x61", "config: "),
        (b"\x81" * 100000 + b"\0", "config: "),
        (cbor(["ingest-checkpoint/1", "s", "main", "t", b"\x1e" + b"\0" * 32, b"\xa0"]), "config: ["),
    ],
    ids=["empty", "truncated item", "deep nesting", "candidate not a Manifest"],
)
def test_unreadable_plans_are_config_errors(store, data, want):
    ds = store.create()
    name, text, _ = raised(lambda: ds.apply_ingest_checkpoint(data, "s"))
    assert name == "RuntimeError" and text.startswith(want) and len(text) > len(want), text


def test_a_candidate_that_does_not_decode(store):
    ds = store.create()
    items = cbor_decode(plan_of(ds, False))
    # A Manifest is a map: made an array of the same length, it is no Manifest.
    items[5] = bytes([items[5][0] - 0x20]) + items[5][1:]
    name, text, _ = raised(lambda: ds.apply_ingest_checkpoint(cbor(items), "scope/a"))
    assert name == "RuntimeError" and re.fullmatch(r"config: \[[^\]]+\] .+", text), text


# --- Applying ----------------------------------------------------------------


@pytest.mark.parametrize("indexed", [False, True], ids=["base", "indexed"])
def test_apply_moves_the_ref_and_archives_the_source(store, indexed):
    ds = store.create()
    source = manifest_of(ds)
    plan = plan_of(ds, indexed, tag="before-checkpoint")
    candidate = cbor_decode(plan)[5]
    address = ds.apply_ingest_checkpoint(plan, "scope/a")
    assert type(address) is str and BASE32.match(address)
    assert address == address_of(candidate)
    assert manifest_of(ds) == address and store.ref_head(ds) == address
    if store.kind == "file":
        assert (store.root / "manifests" / address).read_bytes() == candidate
        tag = cbor_decode((store.root / "refs" / "tags" / "before-checkpoint").read_bytes())
        assert tag == {"kind": "kelvora.snapshot-tag.v1", "manifest": address_bytes(source)}
    # The checkpoint is a lineage head like any other.
    usage = ds.ingest_lineage_usage()
    assert usage[1] == LIMIT


def test_applied_twice_returns_the_same_text_and_publishes_nothing(store):
    ds = store.create()
    plan = plan_of(ds, False)
    first = ds.apply_ingest_checkpoint(plan, "scope/a")
    before = store.snapshot()
    assert ds.apply_ingest_checkpoint(plan, "scope/a") == first
    assert manifest_of(ds) == first and store.ref_head(ds) == first
    assert store.snapshot() == before


def test_apply_refuses_another_scope(store):
    ds = store.create()
    source = manifest_of(ds)
    plan = plan_of(ds, False, scope="scope/a")
    before = store.snapshot()
    for scope in ("scope/b", "", "scope/a/"):
        assert raised(lambda: ds.apply_ingest_checkpoint(plan, scope)) == (
            "RuntimeError", "config: checkpoint target scope/Ref mismatch", [])
    assert store.ref_head(ds) == source
    assert store.snapshot() == before


def test_apply_refuses_a_handle_on_another_ref(file_store):
    ds = file_store.create()
    other = file_store.native.Dataset.create("other", file_store.native.Schema(), file_store.uri)
    plan = plan_of(ds, False)
    assert raised(lambda: other.apply_ingest_checkpoint(plan, "scope/a")) == (
        "RuntimeError", "config: checkpoint target scope/Ref mismatch", [])


def test_a_moved_ref_is_the_publish_conflict(store):
    ds = store.create()
    base, indexed = plan_of(ds, False, tag="a"), plan_of(ds, True, tag="b")
    moved = ds.apply_ingest_checkpoint(base, "scope/a")
    before = store.snapshot()
    # The Ref names neither the indexed plan's source nor its candidate.
    assert raised(lambda: ds.apply_ingest_checkpoint(indexed, "scope/a")) == ("RuntimeError", CONFLICT, [])
    assert store.ref_head(ds) == moved
    assert store.snapshot() == before


def test_another_writer_moving_the_ref_is_the_publish_conflict(file_store):
    ds = file_store.create()
    late = file_store.native.Dataset.open("main", backend=file_store.uri)
    stale = plan_of(late, False, tag="late")
    moved = ds.apply_ingest_checkpoint(plan_of(ds, False, tag="early"), "scope/a")
    before = file_store.snapshot()
    assert raised(lambda: late.apply_ingest_checkpoint(stale, "scope/a")) == ("RuntimeError", CONFLICT, [])
    assert file_store.ref_head(ds) == moved
    assert file_store.snapshot() == before


def test_archive_tags_of_other_manifests(store):
    ds = store.create()
    first = plan_of(ds, False, tag="a")
    ds.apply_ingest_checkpoint(first, "scope/a")
    # A second checkpoint under the same tag: the tag names the first source.
    again = plan_of(ds, False, tag="a")
    head = manifest_of(ds)
    before = store.snapshot()
    assert raised(lambda: ds.apply_ingest_checkpoint(again, "scope/a")) == (
        "RuntimeError", "config: tag `a` already names a different Manifest", [])
    assert store.ref_head(ds) == head
    assert store.snapshot() == before
    # Under a tag of its own it lands; its plan relabelled with the first
    # tag then finds that tag naming another Manifest.
    second = plan_of(ds, False, tag="b")
    ds.apply_ingest_checkpoint(second, "scope/a")
    items = cbor_decode(second)
    items[3] = "a"
    assert raised(lambda: ds.apply_ingest_checkpoint(cbor(items), "scope/a")) == (
        "RuntimeError", "config: checkpoint archive tag mismatch", [])


@pytest.mark.parametrize(
    "make, want",
    [
        (lambda plan: bytearray(plan), ("TypeError", "'bytearray' object is not an instance of 'bytes'",
                                        ["while processing 'plan'"])),
        (lambda plan: memoryview(plan), ("TypeError", "'memoryview' object is not an instance of 'bytes'",
                                         ["while processing 'plan'"])),
        (lambda plan: plan.decode("latin-1"), ("TypeError", "'str' object is not an instance of 'bytes'",
                                               ["while processing 'plan'"])),
    ],
    ids=["bytearray", "memoryview", "str"],
)
def test_apply_takes_bytes_only(store, make, want):
    ds = store.create()
    plan = plan_of(ds, False)
    source = manifest_of(ds)
    assert raised(lambda: ds.apply_ingest_checkpoint(make(plan), "scope/a")) == want
    assert store.ref_head(ds) == source


def test_apply_argument_kinds(store):
    ds = store.create()
    plan = plan_of(ds, False)
    assert raised(lambda: ds.apply_ingest_checkpoint(plan, b"scope/a")) == (
        "TypeError", "'bytes' object is not an instance of 'str'", ["while processing 'storage_scope'"])
    # The argument kinds are checked before the plan is read.
    assert raised(lambda: ds.apply_ingest_checkpoint(b"", 1))[0] == "TypeError"
    assert ds.apply_ingest_checkpoint(storage_scope="scope/a", plan=plan) == manifest_of(ds)
