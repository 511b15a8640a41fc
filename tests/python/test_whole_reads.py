"""Whole-dataset reads over every form a field can take (field_forms.FORMS): count, list_anchors,
distinct_anchors, iter_all_batches and iter_scalar, whole and windowed, on the handle that built the
dataset and on a reopened one, and again after an anchor is tombstoned; SQL against the dataset's own
scalar reads through the maintenance verbs. A read that meets a field form it cannot read fails here;
a new field form joins FORMS and with it this table."""

import json

import pytest

import field_forms


def window(built):
    """[second anchor, last anchor): a window that cuts both ends of the listing."""
    return built.anchors[1], built.anchors[-1]


def windowed(built):
    lo, hi = window(built)
    return [a for a in built.anchors if lo <= a < hi]


def scanned(batches):
    """(anchors of the rows in batch order, {field: {anchor: value}} of the rows' values)."""
    anchors, values = [], {}
    for batch in batches:
        assert list(batch)[-1] == "_time_anchors"
        rows = batch["_time_anchors"]
        anchors += rows
        for field, column in batch.items():
            assert len(column) == len(rows), field
            if field != "_time_anchors":
                values.setdefault(field, {}).update((a, v) for a, v in zip(rows, column) if v is not None)
    return anchors, values


def same_value(got, want):
    if isinstance(want, list):
        return got == pytest.approx(want, abs=1e-6)
    return got == want


def check_scan(batches, built, anchors):
    rows, values = scanned(batches)
    assert rows == anchors
    for field, column in built.columns.items():
        want = {a: v for a, v in column.items() if a in anchors}
        got = values.get(field, {})
        assert sorted(got) == sorted(want), field
        bad = [a for a in want if not same_value(got[a], want[a])]
        assert not bad, (field, [(a, got[a], want[a]) for a in bad[:3]])


def scan_window(built):
    lo, hi = window(built)
    return [a for a in built.scanned if lo <= a < hi]


def sql_anchors(built):
    """The anchors an SQL session at the dataset's Ref selects by `n`."""
    session = built.native.SqlSession.open("main", built.backend)
    result = json.loads(session.query("SELECT _anchor FROM dataset WHERE n >= $1", "[0]", "{}"))
    return sorted(a for batch in result["batches"] for a in batch["columns"][0])


# (read, call on a handle returning what it read, check against the Built)
READS = [
    ("count", lambda ds, b: ds.count(), lambda got, b: got == len(b.anchors)),
    ("list_anchors", lambda ds, b: ds.list_anchors(), lambda got, b: got == b.anchors),
    ("distinct_anchors", lambda ds, b: ds.distinct_anchors(), lambda got, b: got == b.anchors),
    ("distinct_anchors in a window", lambda ds, b: ds.distinct_anchors(*window(b)),
     lambda got, b: got == windowed(b)),
    ("iter_all_batches", lambda ds, b: ds.iter_all_batches(batch_size=4),
     lambda got, b: check_scan(got, b, b.scanned) is None),
    ("iter_all_batches in a window", lambda ds, b: ds.iter_all_batches(4, None, *window(b)),
     lambda got, b: check_scan(got, b, scan_window(b)) is None),
    ("iter_scalar", lambda ds, b: scanned(ds.iter_scalar(predicates=[("n", ">=", 0)]))[0],
     lambda got, b: got == b.scalar),
    ("sql", lambda ds, b: sql_anchors(b), lambda got, b: got == b.scalar),
]


def handle(built, which):
    return built.ds if which == "built" else built.reopened()


@pytest.mark.parametrize("which", ["built", "reopened"])
@pytest.mark.parametrize("read, check", [r[1:] for r in READS], ids=[r[0] for r in READS])
def test_whole_dataset_reads_every_field_form(field_form, which, read, check):
    assert check(read(handle(field_form, which), field_form), field_form)


@pytest.mark.parametrize("form", sorted(field_forms.FORMS))
def test_tombstoned_anchor_leaves_every_read(native, tmp_path, form):
    built = field_forms.build(native, form, tmp_path)
    built.delete(20)
    for which in ("built", "reopened"):
        ds = handle(built, which)
        for name, read, check in READS:
            assert check(read(ds, built), built), (which, name)


# --- maintenance -----------------------------------------------------------------------------

AMPLE = {"threshold": 1, "max_index_page_gets": 1000, "max_index_page_bytes": 100 * 2**20,
         "max_payload_read_requests": 100000, "max_payload_read_bytes": 2**40, "max_output_bytes": 2**40}


def own_rows(ds):
    """(anchor, n) of the rows the handle's own scalar scan gives for n >= 0."""
    return sorted((a, n) for batch in ds.iter_scalar(predicates=[("n", ">=", 0)])
                  for a, n in zip(batch["_time_anchors"], batch["n"]))


def sql_rows(built):
    """(anchor, n) of the rows SQL at the dataset's Ref selects for n >= 0."""
    session = built.native.SqlSession.open("main", built.backend)
    result = json.loads(session.query("SELECT _anchor, n FROM dataset WHERE n >= $1", "[0]", "{}"))
    return sorted(tuple(row) for batch in result["batches"] for row in zip(*batch["columns"]))


def bucketed(built):
    """The decoded Track of field `e` when it is a SpatialBucket field, else None."""
    track = built.track("e")
    return track if track and track["modality"].endswith(".bucketed") else None


def compact(built):
    """Compacts every modality; a paged SpatialBucket index is left to compact_spatial_cells, so
    there only `n` is compacted."""
    e = bucketed(built)
    if e and not isinstance(e["object_index"], list):
        built.ds.compact(built.track("n")["modality"])
    else:
        built.ds.compact()


def delete_and_compact(built):
    built.delete(20)
    compact(built)


def union_merge(built):
    """A row appended on a branch and one on main since, joined by a union merge; where `e` is
    bucketed they carry a vector into the cell of an existing one, which then holds fragments of
    several commits."""
    new = [max(built.anchors) + 1, max(built.anchors) + 2]
    extra = {"e": field_forms.vector(0)} if bucketed(built) else {}
    built.ds.branch("dev").append_many([{"_anchor": new[0], "n": new[0], **extra}])
    built.ds.append_many([{"_anchor": new[1], "n": new[1], **extra}])
    built.ds.merge("dev", "union")
    built.add_rows(new)


def compact_cells(built):
    """compact_spatial_cells over every cell of an inline SpatialBucket index."""
    e = bucketed(built)
    if e and isinstance(e["object_index"], list):
        keys = sorted({entry[0] for entry in e["object_index"]})
        built.ds.compact_spatial_cells(e["modality"], [(k, None) for k in keys], **AMPLE)


def destructive_gc(built):
    built.native.gc(built.backend, keep_manifests=1, dry_run=False, writers_paused=True)


MAINTENANCE = [
    ("compact", compact),
    ("delete + compact", delete_and_compact),
    ("union merge", union_merge),
    ("compact_spatial_cells", compact_cells),
    ("compact after the merge", compact),
    ("destructive gc", destructive_gc),
]


# Writers refuse these verbs while a typed hot shard holds rows; flushed, it is the flushed form.
UNMAINTAINED = {"hot shard buffered"}


@pytest.mark.parametrize("form", sorted(set(field_forms.FORMS) - UNMAINTAINED))
def test_sql_reads_every_form_as_the_dataset_does_across_maintenance(native, tmp_path, form):
    """Compacted buckets are stored without an outboard and read whole; SQL gives the rows the
    dataset's own reads give before and after each verb, on the handle and a reopened one."""
    built = field_forms.build(native, form, tmp_path)
    for step, verb in [("as built", lambda b: None)] + MAINTENANCE:
        verb(built)
        want = own_rows(built.ds)
        assert [a for a, _ in want] == built.scalar, step
        assert own_rows(built.reopened()) == want, step
        assert sql_rows(built) == want, step


def test_errors_name_a_count_of_graph_pages_not_every_page(native, tmp_path):
    """A read that takes a graph field for a bucketed one names how many pages the graph has."""
    built = field_forms.build(native, "graph of three pages", tmp_path)
    with pytest.raises(RuntimeError) as e:
        built.ds.build_anchor_index("g")
    assert "GraphPage(3 entries)" in str(e.value)
    assert len(str(e.value)) < 300
