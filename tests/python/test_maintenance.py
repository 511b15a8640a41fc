"""Dataset.delete, Dataset.compact and the SpatialBucket cell methods from Python, over memory:// and
file:// stores."""

import pytest

from helpers import manifest_of, notes, raised, store_files

U64_MAX = 2**64 - 1
NO_ANCHOR = "delete requires at least one anchor"
NO_COMPACTABLE = "compact: no compactable (embedding/scalar) modality found in Schema"
ZERO_DEBT = (
    "compact: threshold=0 is not a valid fragment debt for an embedding modality; it selects every cell on every "
    "run and no run is a no-op. Use 1 to compact every cell that carries real debt (0021)"
)
KEYED = "keyed Dataset requires delete_entity, not anchor-only delete"
STR_TO_VEC = "Can't extract `str` to `Vec`"
RANGE = "out of range integral type conversion attempted"
NONE_INT = "'None' is not an instance of 'int'"


def observed(ds, backend):
    """What a refused call leaves as it was: the handle, its live anchors and every stored file."""
    return repr(ds), ds.list_anchors(), store_files(backend)


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    made = native.Dataset.create("main", s, backend)
    made.append_many([{"_anchor": a, "n": a} for a in (10, 20, 30)])
    return made


EMB = "embedding.f32.dim=2.bucketed"


@pytest.fixture
def emb(native, backend):
    """An embedding field written in six commits, three vectors on each side of the origin,
    so that two of its cells carry fragments."""
    s = native.Schema()
    s.add_embedding("e", 2, required=False)
    made = native.Dataset.create("main", s, backend)
    for a in (1, 2, 3):
        made.append_many([{"_anchor": a, "e": [float(a), 1.0]}])
    for a in (4, 5, 6):
        made.append_many([{"_anchor": a, "e": [-float(a), -1.0]}])
    return made


# --- delete ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "anchors, left",
    [
        ([20], [10, 30]),
        ((30, 10), [20]),  # a tuple is a sequence like a list; order does not matter
        ([20, 20], [10, 30]),  # repeats collapse
        ([5, U64_MAX], [10, 20, 30]),  # anchors that hold nothing, the largest one included
        ([10, 20, 30], []),
    ],
)
def test_delete_publishes_a_manifest_the_reads_follow(native, ds, backend, anchors, left):
    before = manifest_of(ds)
    published = ds.delete(anchors)
    assert published == manifest_of(ds) != before
    assert ds.list_anchors() == left
    assert ds.count() == len(left)
    assert ds.tombstone_set() == sorted(set(anchors))
    if backend.startswith("file://"):  # a memory:// store lives with its handle
        again = native.Dataset.open("main", backend=backend)
        assert manifest_of(again) == published and again.list_anchors() == left


@pytest.mark.parametrize(
    "args, kind, text, param",
    [
        (([],), RuntimeError, NO_ANCHOR, None),
        (("123",), TypeError, STR_TO_VEC, "anchors"),
        (([-1],), OverflowError, None, "anchors"),
        (([10, 2**64],), OverflowError, None, "anchors"),
        (([10, "20"],), TypeError, None, "anchors"),
        ((None,), TypeError, "'None' is not an instance of 'Sequence'", "anchors"),
        (([10], 5), TypeError, None, "reason"),
        ((), TypeError, None, None),
    ],
)
def test_delete_refusals_leave_the_store_alone(ds, backend, args, kind, text, param):
    before = observed(ds, backend)
    e = raised(lambda: ds.delete(*args), kind)
    if text is not None:
        assert text in str(e)
    if param is not None:
        assert notes(e) == [f"while processing '{param}'"]
    assert observed(ds, backend) == before
    assert ds.tombstone_set() == []


def test_delete_on_a_keyed_dataset_is_refused(ds, backend):
    ds.enable_entity_keys("string")
    before = observed(ds, backend)
    assert KEYED in str(raised(lambda: ds.delete([10]), RuntimeError))
    assert observed(ds, backend) == before


def test_delete_reason_is_stored_with_every_entry(file_backend, native):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    fd = native.Dataset.create("main", s, file_backend)
    fd.append_many([{"_anchor": a, "n": a} for a in (10, 20, 30)])
    before = store_files(file_backend)
    fd.delete([10, 30], reason="gdpr-request-7")
    added = {k: v for k, v in store_files(file_backend).items() if k not in before}
    assert sum(v.count(b"gdpr-request-7") for v in added.values()) == 2
    # None is no reason at all, like an omitted one: the rewritten entries keep only their own.
    before = store_files(file_backend)
    fd.delete([20], reason=None)
    added = {k: v for k, v in store_files(file_backend).items() if k not in before}
    assert sum(v.count(b"gdpr-request-7") for v in added.values()) == 2
    assert fd.count() == 0


# --- compact ---------------------------------------------------------------------------------


def report_keys(report):
    return list(report)


def test_compact_rewrites_fragments_then_has_nothing_to_do(native, emb, backend):
    before = manifest_of(emb)
    first = emb.compact()
    assert report_keys(first) == ["cells_examined", "cells_compacted", "fragments_collapsed", "manifest"]
    assert first["cells_compacted"] == 2 and first["fragments_collapsed"] == 4
    assert first["manifest"] == manifest_of(emb) != before
    assert sorted(b for batch in emb.iter_all_batches() for b in batch["_time_anchors"]) == [1, 2, 3, 4, 5, 6]
    files = store_files(backend)
    second = emb.compact(EMB)
    assert second["manifest"] is None
    assert second["cells_compacted"] == 0 and second["fragments_collapsed"] == 0
    assert manifest_of(emb) == first["manifest"]
    assert store_files(backend) == files
    assert second is not emb.compact()  # a new dict on every call
    if backend.startswith("file://"):
        assert manifest_of(native.Dataset.open("main", backend=backend)) == first["manifest"]


def test_compact_max_cells_caps_a_run(emb):
    runs = [emb.compact(EMB, max_cells=1) for _ in range(3)]
    assert [(r["cells_compacted"], r["fragments_collapsed"]) for r in runs] == [(1, 2), (1, 2), (0, 0)]
    assert runs[1]["manifest"] == manifest_of(emb) != runs[0]["manifest"]
    assert runs[2]["manifest"] is None


def test_compact_of_a_scalar_modality_keeps_the_rows(ds):
    ds.append_many([{"_anchor": 40, "n": 40}])
    ds.append_many([{"_anchor": 50, "n": 50}])
    report = ds.compact()
    assert report["cells_compacted"] >= 1 and report["manifest"] == manifest_of(ds)
    assert ds.list_anchors() == [10, 20, 30, 40, 50]
    assert ds.query_scalar("n", ">=", 30) == [30, 40, 50]
    assert ds.compact()["manifest"] is None


@pytest.mark.parametrize(
    "fixture, kwargs, kind, text, param",
    [
        ("emb", {"threshold": 0}, RuntimeError, ZERO_DEBT, None),
        ("emb", {"threshold": None}, TypeError, NONE_INT, "threshold"),
        ("emb", {"max_cells": None}, TypeError, NONE_INT, "max_cells"),
        ("emb", {"max_cells": -1}, OverflowError, RANGE, "max_cells"),
        ("emb", {"threshold": 2**32}, OverflowError, RANGE, "threshold"),
        ("emb", {"modality": 5}, TypeError, None, "modality"),
        ("emb", {"nope": 1}, TypeError, None, None),
        ("empty", {}, RuntimeError, NO_COMPACTABLE, None),
    ],
)
def test_compact_refusals_leave_the_store_alone(request, native, backend, fixture, kwargs, kind, text, param):
    if fixture == "empty":
        target = native.Dataset.create("main", native.Schema(), backend)
    else:
        target = request.getfixturevalue(fixture)
    before = observed(target, backend)
    e = raised(lambda: target.compact(**kwargs), kind)
    if text is not None:
        assert text in str(e)
    assert notes(e) == ([] if param is None else [f"while processing '{param}'"])
    assert observed(target, backend) == before


# --- spatial cells ---------------------------------------------------------------------------

LIMITS = {"max_index_page_gets": 10, "max_index_page_bytes": 2**21}
BAD_KEY = "spatial key `{}`: invalid base2 char '{}' at position {} (expected '0' or '1')"


@pytest.fixture
def cells(native, file_backend):
    """A file:// embedding dataset and the key texts of its cells, read from its stored Track."""
    import pathlib

    from helpers import cbor_decode

    s = native.Schema()
    s.add_embedding("e", 2, required=False)
    made = native.Dataset.create("main", s, file_backend)
    for a in (1, 2, 3):
        made.append_many([{"_anchor": a, "e": [float(a), 1.0]}])
    root = pathlib.Path(file_backend[len("file://"):])
    track = next(p for p in root.rglob(made.field_track_hash("e")))
    keys = sorted({entry[0] for entry in cbor_decode(track.read_bytes())["object_index"]})
    return made, keys


def test_cell_entries_round_trip_through_the_merge(cells):
    ds, keys = cells
    assert len(keys) == 2
    rows = ds.spatial_cell_entries(EMB, [(k, None) for k in reversed(keys)] + [(keys[0], 0)], **LIMITS)
    assert [(r[0], len(r[2])) for r in rows] == [(keys[0], 2), (keys[1], 1)]  # ordered, no cell twice
    for key, table, entries in rows:
        for e in entries:
            assert e[0] == key and len(e[5]) == 53 and (e[2], e[3]) < (e[2] + 1, e[3] + 1)
    assert ds.spatial_cell_entries(EMB, [("", None), ("1" * len(keys[0]), None)], **LIMITS) == []
    before = manifest_of(ds)
    merged = ds.merge_spatial_entries(EMB, [rows[0][2]], **LIMITS)
    assert list(merged) == ["manifest", "merged", "entries_replaced"]
    assert merged["manifest"] == manifest_of(ds) != before
    assert merged["entries_replaced"] == 2
    assert [(r[0], len(r[2])) for r in merged["merged"]] == [(keys[0], 1)]
    after = ds.spatial_cell_entries(EMB, [(k, None) for k in keys], **LIMITS)
    assert after[0][2] == merged["merged"][0][2] and after[1] == rows[1]


@pytest.mark.parametrize(
    "cells_arg, kind, text",
    [
        ([("01x1", None)], ValueError, BAD_KEY.format("01x1", "x", 2)),
        ([("1\u00e90", None)], ValueError, BAD_KEY.format("1\u00e90", "\u00e9", 1)),
        ([("2", None), ("3", None)], ValueError, BAD_KEY.format("2", "2", 0)),
        ("0101", TypeError, STR_TO_VEC),
        ([["01", None]], TypeError, None),
        ([("01", None, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("01", -1)], OverflowError, None),
        ([("01", 2**32)], OverflowError, None),
        ([(1, None)], TypeError, None),
        ([], RuntimeError, "config: spatial_cell_entries: name at least one cell"),
    ],
)
def test_cell_entries_refusals(cells, cells_arg, kind, text):
    ds, _ = cells
    e = raised(lambda: ds.spatial_cell_entries(EMB, cells_arg, **LIMITS), kind)
    if text is not None:
        assert str(e) == text


def test_cell_entries_limits_are_keyword_only_and_required(cells):
    ds, keys = cells
    for call in (
        lambda: ds.spatial_cell_entries(EMB, [(keys[0], None)], 10, 2**21),
        lambda: ds.spatial_cell_entries(EMB, [(keys[0], None)], max_index_page_gets=10),
        lambda: ds.merge_spatial_entries(EMB, [], max_index_page_bytes=10),
    ):
        raised(call, TypeError)


def test_merge_refusals_publish_nothing(cells):
    ds, keys = cells
    entry = ds.spatial_cell_entries(EMB, [(keys[0], None)], **LIMITS)[0][2][0]
    upper = entry[:5] + (entry[5].upper(),) + entry[6:]
    cases = [
        ([[upper]], ValueError, f"hash `{entry[5].upper()}`: base32 multihash must be lowercase per spec/0002 §8.1"),
        ([[entry[:5] + (entry[5][:52],) + entry[6:]]], ValueError,
         f"hash `{entry[5][:52]}`: wrong base32 length: expected 53 chars, got 52"),
        ([[("0x",) + entry[1:]]], ValueError, BAD_KEY.format("0x", "x", 1)),
        ([[entry[:6]]], ValueError, "expected tuple of length 7, but got tuple of length 6"),
        ([[entry[:6] + ("nope",)]], ValueError, None),
        ("x", TypeError, STR_TO_VEC),
        ([[entry], []], RuntimeError, None),
        ([[]], RuntimeError, "config: merge_spatial_entries: subset 0 is empty"),
    ]
    before = manifest_of(ds)
    for subsets, kind, text in cases:
        e = raised(lambda: ds.merge_spatial_entries(EMB, subsets, **LIMITS), kind)
        if text is not None:
            assert str(e) == text, subsets
        assert manifest_of(ds) == before


def test_borrows_held_while_the_arguments_convert(cells):
    from helpers import CallsWhileConverted

    ds, keys = cells
    probes = {"read": lambda: ds.list_anchors(), "write": lambda: ds.delete([1]),
              "cells": lambda: ds.spatial_cell_entries(EMB, [(keys[1], None)], **LIMITS)}
    limit = CallsWhileConverted(2**21, probes)
    ds.spatial_cell_entries(EMB, [(keys[0], None)], max_index_page_gets=10, max_index_page_bytes=limit)
    assert limit.results["read"] == [1, 2, 3] and limit.results["write"] == "Already borrowed"
    assert len(limit.results["cells"]) == 1

    entries = ds.spatial_cell_entries(EMB, [(keys[0], None)], **LIMITS)[0][2]
    limit = CallsWhileConverted(2**21, probes)
    ds.merge_spatial_entries(EMB, [entries], max_index_page_gets=10, max_index_page_bytes=limit)
    assert limit.results == {"read": "Already mutably borrowed", "write": "Already borrowed",
                             "cells": "Already mutably borrowed"}

    limit = CallsWhileConverted(0, probes)
    ds.compact(EMB, max_cells=limit)
    assert limit.results == {"read": "Already mutably borrowed", "write": "Already borrowed",
                             "cells": "Already mutably borrowed"}
    assert ds.tombstone_set() == []

    limit = CallsWhileConverted(2**40, probes)
    ds.compact_spatial_cells(EMB, [(keys[0], None)], **{**AMPLE, "max_output_bytes": limit})
    assert limit.results == {"read": "Already mutably borrowed", "write": "Already borrowed",
                             "cells": "Already mutably borrowed"}
    assert ds.tombstone_set() == []

    anchor = CallsWhileConverted(99, probes)
    ds.delete([anchor])
    assert anchor.results == {"read": "Already mutably borrowed", "write": "Already borrowed",
                              "cells": "Already mutably borrowed"}
    assert ds.tombstone_set() == [99]


BAD_ENTRY = ("2", None, 0, 1, 1, "zz", None)  # neither its key nor its address parses


@pytest.mark.parametrize(
    "call, kind, param",
    [
        (lambda ds: ds.spatial_cell_entries(5, [("2", None)], **LIMITS), TypeError, "modality"),
        (lambda ds: ds.spatial_cell_entries(EMB, [("2", None), ("01", None, 1)], **LIMITS), ValueError, "cells"),
        (lambda ds: ds.spatial_cell_entries(EMB, [("2", None)], max_index_page_gets=10, max_index_page_bytes=-1),
         OverflowError, "max_index_page_bytes"),
        (lambda ds: ds.compact_spatial_cells(EMB, [("2", None)], **limits(threshold=-1)), OverflowError, "threshold"),
        (lambda ds: ds.compact_spatial_cells(EMB, [("2", None)], **limits(max_payload_read_bytes="x")), TypeError,
         "max_payload_read_bytes"),
        (lambda ds: ds.compact_spatial_cells(EMB, [("2", None)], **limits(max_output_bytes=2**64)), OverflowError,
         "max_output_bytes"),
        (lambda ds: ds.merge_spatial_entries(EMB, [[BAD_ENTRY]], max_index_page_gets=-1, max_index_page_bytes=1),
         OverflowError, "max_index_page_gets"),
        (lambda ds: ds.merge_spatial_entries(EMB, [[BAD_ENTRY], [BAD_ENTRY[:3] + (-1,) + BAD_ENTRY[4:]]], **LIMITS),
         OverflowError, "subsets"),
        (lambda ds: ds.merge_spatial_entries(EMB, [[BAD_ENTRY[:6] + (5,)]], **LIMITS), TypeError, "subsets"),
        (lambda ds: ds.merge_spatial_entries(EMB, ["abc"], **LIMITS), TypeError, "subsets"),
    ],
)
def test_cell_arguments_convert_whole_before_any_key_or_address_is_read(cells, call, kind, param):
    # Every value here but the failing one is valid or only unparsable, so the failure
    # shows that all conversions come before any parse.
    ds, _ = cells
    before = manifest_of(ds)
    e = raised(lambda: call(ds), kind)
    assert notes(e) == [f"while processing '{param}'"]
    assert manifest_of(ds) == before


# --- compact_spatial_cells -------------------------------------------------------------------

AMPLE = {"threshold": 1, "max_index_page_gets": 1000, "max_index_page_bytes": 100 * 2**20,
         "max_payload_read_requests": 100000, "max_payload_read_bytes": 2**40, "max_output_bytes": 2**40}
REPORT_KEYS = ["manifest", "compacted", "complete", "absent", "deferred", "stopped", "fragments_collapsed",
               "index_page_gets", "index_page_bytes", "payload_read_requests", "payload_read_bytes", "output_bytes"]


def limits(**changed):
    return {**AMPLE, **changed}


def test_compact_cells_within_ample_limits(cells):
    ds, keys = cells
    far = "1" * len(keys[0])
    before = manifest_of(ds)
    first = ds.compact_spatial_cells(EMB, [(keys[0], None), (keys[1], None), (far, None)], **AMPLE)
    assert list(first) == REPORT_KEYS
    assert [c[0] for c in first["compacted"]] == [keys[0]]
    assert [c[0] for c in first["complete"]] == [keys[1]]
    assert [c[0] for c in first["absent"]] == [far]
    assert first["deferred"] == [] and first["stopped"] is None
    assert first["fragments_collapsed"] == 2
    assert first["payload_read_requests"] >= 1 and first["output_bytes"] >= 1
    assert first["manifest"] == manifest_of(ds) != before
    assert [len(r[2]) for r in ds.spatial_cell_entries(EMB, [(k, None) for k in keys], **LIMITS)] == [1, 1]
    # Nothing left to do: every cell complete, nothing published.
    second = ds.compact_spatial_cells(EMB, [(k, None) for k in keys], **AMPLE)
    assert second["compacted"] == [] and second["manifest"] is None
    assert [c[0] for c in second["complete"]] == keys
    assert manifest_of(ds) == first["manifest"]


def test_compact_cells_stopped_by_the_payload_budget_defers_and_resumes(cells):
    ds, keys = cells
    before = manifest_of(ds)
    stopped = ds.compact_spatial_cells(EMB, [(keys[0], None)], **limits(max_payload_read_requests=1))
    assert stopped["stopped"] == "payload_read_budget"
    assert [c[0] for c in stopped["deferred"]] == [keys[0]]
    assert stopped["compacted"] == [] and stopped["manifest"] is None and manifest_of(ds) == before
    resumed = ds.compact_spatial_cells(EMB, stopped["deferred"], **AMPLE)
    assert [c[0] for c in resumed["compacted"]] == [keys[0]] and resumed["stopped"] is None


@pytest.mark.parametrize(
    "cells_arg, changed, kind, text",
    [
        (None, {"threshold": 0}, RuntimeError,
         "config: compact_spatial_cells: threshold=0 selects every cell on every run and no run is a no-op (0021); "
         "use 1"),
        (None, {"max_output_bytes": 0}, RuntimeError, "config: compact_spatial_cells: max_output_bytes must be at least 1"),
        ([], {}, RuntimeError, "config: compact_spatial_cells: name at least one cell"),
        (None, {"threshold": -1}, OverflowError, None),
        (None, {"threshold": 2**32}, OverflowError, None),
        (None, {"max_output_bytes": 2**64}, OverflowError, None),
        (None, {"threshold": None}, TypeError, NONE_INT),
        ("cells3", {}, ValueError, BAD_KEY.format("012", "2", 2)),
        ("0101", {}, TypeError, STR_TO_VEC),
        ([("01",)], {}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ],
)
def test_compact_cells_refusals_publish_nothing(cells, cells_arg, changed, kind, text):
    ds, keys = cells
    if cells_arg is None:
        cells_arg = [(keys[0], None)]
    elif cells_arg == "cells3":
        cells_arg = [(keys[0], None), (keys[1], None), ("012", None)]
    before = manifest_of(ds)
    e = raised(lambda: ds.compact_spatial_cells(EMB, cells_arg, **limits(**changed)), kind)
    if text is not None:
        assert str(e).startswith(text)
    assert manifest_of(ds) == before


@pytest.mark.parametrize("missing", list(AMPLE))
def test_compact_cells_every_limit_is_required(cells, missing):
    ds, keys = cells
    given = {k: v for k, v in AMPLE.items() if k != missing}
    raised(lambda: ds.compact_spatial_cells(EMB, [(keys[0], None)], **given), TypeError)


@pytest.mark.parametrize(
    "call",
    [
        lambda ds: ds.compact(),
        lambda ds: ds.compact(EMB),
        lambda ds: ds.compact_spatial_cells(EMB, [("0", None)], **AMPLE),
        lambda ds: ds.spatial_cell_entries(EMB, [("0", None)], **LIMITS),
        lambda ds: ds.merge_spatial_entries(EMB, [[]], **LIMITS),
    ],
)
def test_pending_typed_hot_shard_is_flushed_first(native, backend, call):
    s = native.Schema()
    s.add_embedding("e", 2, required=False)
    s.add_scalar_int("n", required=False)
    ds = native.Dataset.create("main", s, backend)
    for a in (1, 2):
        ds.append_many([{"_anchor": a, "e": [float(a), 1.0]}])
    ds.append_hot([{"_anchor": 9, "n": 9}])
    before = observed(ds, backend)
    e = raised(lambda: call(ds), RuntimeError)
    assert str(e).startswith("config: flush_hot before compact: typed scalar HotShard is pending")
    assert observed(ds, backend) == before


# --- budgets stopping a run ------------------------------------------------------------------


@pytest.fixture
def debt(native, file_backend):
    """A file:// embedding dataset written in three commits of two vectors, one on each side of the
    origin: (the handle, its store's root, the key texts of the cells holding more than one fragment,
    those of the cells holding one)."""
    import pathlib

    from helpers import cbor_decode

    s = native.Schema()
    s.add_embedding("e", 2, required=False)
    made = native.Dataset.create("main", s, file_backend)
    for a in (1, 2, 3):
        made.append_many([{"_anchor": a, "e": [float(a), 1.0]}, {"_anchor": 10 + a, "e": [-float(a), -1.0]}])
    root = pathlib.Path(file_backend[len("file://"):])
    track = next(p for p in root.rglob(made.field_track_hash("e")))
    keys = sorted({entry[0] for entry in cbor_decode(track.read_bytes())["object_index"]})
    rows = made.spatial_cell_entries(EMB, [(k, None) for k in keys], **LIMITS)
    fragmented = [key for key, _, entries in rows if len(entries) > 1]
    whole = [key for key, _, entries in rows if len(entries) == 1]
    assert len(fragmented) == 2 and len(whole) == 2
    return made, root, fragmented, whole


def run_on_a_copy(native, root, tmp_path, cells):
    """The report of an ample run over `cells` on a copy of the store at `root`."""
    import shutil

    copy = tmp_path / "copy"
    shutil.copytree(root, copy)
    return native.Dataset.open("main", backend=f"file://{copy}").compact_spatial_cells(EMB, cells, **AMPLE)


def keys_of(cells):
    return [key for key, _ in cells]


def test_compact_cells_payload_budget_publishes_the_cells_finished(native, debt, tmp_path, monkeypatch):
    monkeypatch.setenv("KELVORA_COMPACT_PARALLEL_CELLS", "1")  # one cell at a time: the stop falls between two
    ds, root, fragmented, whole = debt
    one_cell = run_on_a_copy(native, root, tmp_path, [(fragmented[0], None)])["payload_read_requests"]
    named = [(k, None) for k in fragmented + whole]
    before = manifest_of(ds)
    stopped = ds.compact_spatial_cells(EMB, named, **limits(max_payload_read_requests=one_cell))
    assert stopped["stopped"] == "payload_read_budget"
    assert keys_of(stopped["compacted"]) == fragmented[:1] and keys_of(stopped["deferred"]) == fragmented[1:]
    assert sorted(keys_of(stopped["complete"])) == whole and stopped["absent"] == []
    assert stopped["payload_read_requests"] <= one_cell and stopped["fragments_collapsed"] == 2
    assert stopped["manifest"] == manifest_of(ds) != before  # the finished cell is published
    assert native.Dataset.open("main", backend=f"file://{root}").current_manifest() == stopped["manifest"]
    resumed = ds.compact_spatial_cells(EMB, stopped["deferred"], **AMPLE)
    assert keys_of(resumed["compacted"]) == fragmented[1:] and resumed["stopped"] is None
    assert [len(r[2]) for r in ds.spatial_cell_entries(EMB, named, **LIMITS)] == [1, 1, 1, 1]


def test_compact_cells_output_budget_stops_or_refuses_before_writing(native, debt, tmp_path):
    ds, root, fragmented, whole = debt
    named = [(k, None) for k in fragmented + whole]
    total = run_on_a_copy(native, root, tmp_path, named)["output_bytes"]
    before = manifest_of(ds), store_files(f"file://{root}")
    # Too little for any cell's rewrite: every fragmented cell waits, nothing is written.
    stopped = ds.compact_spatial_cells(EMB, named, **limits(max_output_bytes=1))
    assert stopped["stopped"] == "output_budget"
    assert sorted(keys_of(stopped["deferred"])) == fragmented and sorted(keys_of(stopped["complete"])) == whole
    assert stopped["compacted"] == [] and stopped["manifest"] is None and stopped["output_bytes"] == 0
    assert (manifest_of(ds), store_files(f"file://{root}")) == before
    # One byte short of the whole publication: refused, still nothing written.
    e = raised(lambda: ds.compact_spatial_cells(EMB, named, **limits(max_output_bytes=total - 1)), RuntimeError)
    assert str(e).startswith(f"config: compact_spatial_cells: the publication would write {total} bytes")
    assert str(e).endswith(f"over max_output_bytes={total - 1}; nothing was written")
    assert (manifest_of(ds), store_files(f"file://{root}")) == before
    resumed = ds.compact_spatial_cells(EMB, stopped["deferred"], **limits(max_output_bytes=total))
    assert sorted(keys_of(resumed["compacted"])) == fragmented and resumed["output_bytes"] == total


PAGED_DIM = 8
PAGED = f"embedding.f32.dim={PAGED_DIM}.bucketed"


@pytest.fixture(scope="module")
def paged(native):
    """A memory:// embedding field whose 700 vectors each land in a cell of its own, keyed by 1,500
    bits: enough index entries to take the index past the inline bound, so it is paged."""
    import random

    s = native.Schema()
    s.add_embedding("e", PAGED_DIM, required=False, lsh_bits=1500)
    made = native.Dataset.create("main", s, "memory://")
    rng = random.Random(7)
    made.append_many([{"_anchor": a, "e": [rng.gauss(0.0, 1.0) for _ in range(PAGED_DIM)]} for a in range(1, 701)])
    return made


# Cells whose lookup goes past the root page.
PAGED_CELLS = [("1" + "0" * 1499, None), ("0" + "1" * 1499, None), ("01", None)]


@pytest.mark.parametrize(
    "gets, page_bytes",
    [
        (1, 2**21),  # the root page only
        (100, 2**20 + 1000),  # bytes for one page GET only
    ],
)
def test_compact_cells_index_page_budget_defers_the_cells_it_did_not_reach(paged, gets, page_bytes):
    before = manifest_of(paged)
    stopped = paged.compact_spatial_cells(PAGED, PAGED_CELLS, **limits(max_index_page_gets=gets,
                                                                       max_index_page_bytes=page_bytes))
    assert list(stopped) == REPORT_KEYS
    assert stopped["stopped"] == "index_page_budget"
    assert sorted(stopped["deferred"]) == sorted(PAGED_CELLS)
    assert stopped["compacted"] == stopped["complete"] == stopped["absent"] == []
    assert stopped["manifest"] is None and manifest_of(paged) == before
    assert 1 <= stopped["index_page_gets"] <= gets and stopped["index_page_bytes"] >= 1
    assert stopped["payload_read_requests"] == 0 and stopped["output_bytes"] == 0
    resumed = paged.compact_spatial_cells(PAGED, stopped["deferred"], **AMPLE)
    assert resumed["stopped"] is None and resumed["deferred"] == []
    assert sorted(resumed["absent"]) == sorted(PAGED_CELLS)
    assert resumed["index_page_gets"] > stopped["index_page_gets"] and resumed["manifest"] is None
    assert manifest_of(paged) == before


def test_paged_index_refusals(paged):
    before = manifest_of(paged)
    assert "does not rewrite a paged SpatialBucket index" in str(raised(lambda: paged.compact(PAGED), RuntimeError))
    e = raised(lambda: paged.spatial_cell_entries(PAGED, PAGED_CELLS, max_index_page_gets=1,
                                                  max_index_page_bytes=2**21), RuntimeError)
    assert str(e) == ("config: spatial_cell_entries: the index-page limits stopped the read before every named cell "
                      "was complete; nothing was returned or written")
    assert paged.spatial_cell_entries(PAGED, PAGED_CELLS, max_index_page_gets=1000, max_index_page_bytes=2**27) == []
    e = raised(lambda: paged.compact_spatial_cells(PAGED, PAGED_CELLS, **limits(max_index_page_bytes=2**20 - 1)),
               RuntimeError)
    assert str(e).startswith("config: compact_spatial_cells: max_index_page_bytes=1048575 admits no page GET")
    assert manifest_of(paged) == before


# --- signatures and docstrings -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("delete", "($self, anchors, reason=None)", None),
        ("compact", "($self, modality=None, threshold=1, max_cells=0)", None),
        ("spatial_cell_entries", "($self, modality, cells, *, max_index_page_gets, max_index_page_bytes)",
         "Every entry the tip holds for each named cell\n(`Dataset::spatial_cell_entries`), as "
         "`[(spatial_key_base2, table_id,\n[entry])]`; each entry is the tuple `entry_from_py` reads back."),
        ("merge_spatial_entries", "($self, modality, subsets, *, max_index_page_gets, max_index_page_bytes)",
         "Merge counted subsets of SpatialBucket cells\n(`Dataset::merge_spatial_entries`). `subsets` is a list of "
         "entry lists,\neach entry as `spatial_cell_entries` returns it. Returns `{manifest,\nmerged, "
         "entries_replaced}`, `merged` shaped as `spatial_cell_entries`."),
        ("compact_spatial_cells",
         "($self, modality, cells, *, threshold, max_index_page_gets, max_index_page_bytes, "
         "max_payload_read_requests, max_payload_read_bytes, max_output_bytes)",
         "Compact named cells of an inline or paged SpatialBucket index within\nexplicit limits "
         "(`Dataset::compact_spatial_cells`). `cells` is\n`[(spatial_key_base2, table_id | None)]`. Every limit is "
         "required."),
    ],
)
def test_signatures_and_docstrings(native, name, signature, doc):
    method = getattr(native.Dataset, name)
    assert method.__text_signature__ == signature
    if doc is not None:
        assert method.__doc__ == doc
