"""The Dataset methods that block on one core operation each: every one handing its converted
arguments to that operation, shown by what each argument changes in the result, over memory://
and file:// stores."""

import pytest

from helpers import manifest_of, raised

EMB = "embedding.f32.dim=2.bucketed"


@pytest.fixture
def ds(native, backend):
    """Six anchors written in six commits: `n` equal to the anchor, an image, and a vector that
    ranks anchors 3, 2, 1 against [1, 0] on one side of the origin and 4, 5, 6 on the other (four
    cells of `e`, two of them holding two fragments)."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_image("img", required=False)
    s.add_embedding("e", 2, required=False)
    made = native.Dataset.create("main", s, backend)
    for a in (1, 2, 3, 4, 5, 6):
        side = 1.0 if a <= 3 else -1.0
        made.append_many([{"_anchor": a, "n": a, "img": b"x", "e": [side * a, side]}])
    return made


def batch_anchors(batches):
    return [b["_time_anchors"] for b in batches]


def shape(batches):
    """The anchors of each batch and the columns the batches carry."""
    return batch_anchors(batches), sorted({c for b in batches for c in b})


def arrival_shape(batches):
    """shape for batches in the order their Buckets were read: the anchors of all, and the size of each."""
    anchors, columns = shape(batches)
    return sorted(a for b in anchors for a in b), [len(b) for b in anchors], columns


def merged(ds, strategy):
    """Both Refs moved since the branch: anchor 8 on main, 9 on dev."""
    dev = ds.branch("dev")
    dev.append_many([{"_anchor": 9, "n": 9}])
    ds.append_many([{"_anchor": 8, "n": 8}])
    published = ds.merge("dev", strategy)
    return published == manifest_of(ds), ds.list_anchors()


def scalar_layer(ds):
    ds.add_scalar_layer("lbl", "img", "int", [(2, 7), (5, 7), (6, 1)])
    return ds.query_scalar("lbl", "==", 7)


def compacted(ds, **kw):
    r = ds.compact(**kw)
    return r["cells_examined"], r["cells_compacted"], r["fragments_collapsed"], r["manifest"] == manifest_of(ds)


CASES = [
    ("iter_vector: top_k, batch_size, fields",
     lambda ds: shape(ds.iter_vector("e", [1.0, 0.0], 2, batch_size=1, fields=["n"])),
     ([[3], [2]], ["_time_anchors", "e", "n"])),  # the queried vector stays
    ("iter_vector: predicates",
     lambda ds: batch_anchors(ds.iter_vector("e", [1.0, 0.0], 2, predicates=[("n", "<=", 2)])),
     [[2]]),
    ("iter_vector: where_eq",
     lambda ds: batch_anchors(ds.iter_vector("e", [1.0, 0.0], 2, where_eq={"n": 3})),
     [[3]]),
    ("query_scalar: field, operator, value", lambda ds: ds.query_scalar("n", ">", 4), [5, 6]),
    ("iter_scalar: predicates, batch_size",
     lambda ds: batch_anchors(ds.iter_scalar(predicates=[("n", "<=", 2)], batch_size=1)),
     [[1], [2]]),
    ("add_scalar_layer: name, parent, type, samples", scalar_layer, [2, 5]),
    ("count: the whole window", lambda ds: ds.count(), 6),
    ("list_anchors", lambda ds: ds.list_anchors(), [1, 2, 3, 4, 5, 6]),
    ("distinct_anchors: window, fields",
     lambda ds: (ds.distinct_anchors(start_ns=2, end_ns=5, fields=["n"]), ds.distinct_anchors(fields=["lbl"])),
     ([2, 3, 4], [])),
    ("iter_all_batches: window, fields, batch_size",
     lambda ds: shape(ds.iter_all_batches(batch_size=2, fields=["n"], start_ns=2, end_ns=6)),
     ([[2, 3], [4, 5]], ["_time_anchors", "n"])),
    ("iter_stream_batches: window, fields, batch_size",
     lambda ds: arrival_shape(ds.iter_stream_batches(batch_size=2, fields=["e"], start_ns=2, end_ns=6)),
     ([2, 3, 4, 5], [2, 2], ["_time_anchors", "e"])),
    ("merge: other Ref, union strategy", lambda ds: merged(ds, "union-tracks"), (True, [1, 2, 3, 4, 5, 6, 8, 9])),
    # Four cells of `e`, two of them carrying a fragment debt of one.
    ("compact: modality, max_cells", lambda ds: compacted(ds, modality=EMB, max_cells=1), (4, 1, 2, True)),
    ("compact: threshold over the debt", lambda ds: compacted(ds, modality=EMB, threshold=2), (4, 0, 0, False)),
    # No modality: the four cells of `e` and the six values of `n`.
    ("compact: every compactable modality", lambda ds: ds.compact(threshold=2)["cells_examined"], 10),
]


@pytest.mark.parametrize("call, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_block_runs_with_the_converted_arguments(ds, call, want):
    assert call(ds) == want


def test_fast_forward_merge_refuses_diverged_refs(ds):
    # The strategy reaches the merge: the same Refs that the union joins above.
    before = manifest_of(ds)
    e = raised(lambda: merged(ds, "fast-forward"), RuntimeError)
    assert str(e).startswith("config: fast-forward not possible: `dev` is not a descendant of current tip")
    assert ds.list_anchors() == [1, 2, 3, 4, 5, 6, 8] and manifest_of(ds) != before  # main's own commit only
