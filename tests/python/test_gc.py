"""The module function gc over file:// and memory:// stores: its refusals, dry runs and a
destructive run that removes only what no kept Manifest reaches."""

import os
import pathlib
import time

import pytest

from helpers import notes, raised, store_tree

DESTRUCTIVE = "destructive GC requires writers_paused=True after externally fencing all writers and root changes"
ROOT = "GC root must be a base32 Manifest hash: "


@pytest.fixture
def store(native, file_backend):
    """A file:// store whose `main` holds two commits, and the files a branch `dev` wrote
    before its Ref was deleted (nothing reaches them any more)."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    ds = native.Dataset.create("main", s, file_backend)
    ds.append_many([{"_anchor": a, "n": a} for a in (1, 2)])
    ds.append_many([{"_anchor": 3, "n": 3}])
    root = pathlib.Path(file_backend[len("file://"):])
    kept = set(store_tree(root, locks=False))
    dev = ds.branch("dev")
    dev.append_many([{"_anchor": a, "n": a} for a in (10, 11, 12)])
    ds.delete_ref("dev")
    dropped = set(store_tree(root, locks=False)) - kept
    return ds, root, kept, dropped


@pytest.mark.parametrize(
    "backend, kwargs, kind, text, param",
    [
        ("nope://x", {"dry_run": False}, ValueError, DESTRUCTIVE, None),
        ("nope://x", {"dry_run": False, "roots": ["abc"]}, ValueError, DESTRUCTIVE, None),
        ("nope://x", {"roots": ["abc"]}, ValueError, ROOT, None),
        ("nope://x", {"roots": ["A" * 53]}, ValueError, ROOT, None),
        ("memory://", {"roots": "abc"}, TypeError, "Can't extract `str` to `Vec`", "roots"),
        ("memory://", {"keep_manifests": -1}, OverflowError, None, "keep_manifests"),
        ("memory://", {"keep_since_secs": -1}, OverflowError, None, "keep_since_secs"),
        ("memory://", {"dry_run": None}, TypeError, None, "dry_run"),
        ("memory://", {"writers_paused": 1, "dry_run": False}, TypeError, None, "writers_paused"),
        ("memory://", {}, RuntimeError, "gc: ", None),  # no Ref, no roots: nothing to start from
    ],
)
def test_gc_refusals(native, backend, kwargs, kind, text, param):
    e = raised(lambda: native.gc(backend, **kwargs), kind)
    if text is not None:
        assert str(e).startswith(text)
    if param is not None:
        assert notes(e) == [f"while processing '{param}'"]


def test_gc_positional_and_keyword_only_arguments(native):
    raised(lambda: native.gc("memory://", 10, 0, True, None), TypeError)
    raised(lambda: native.gc(), TypeError)


def test_gc_dry_run_reports_and_deletes_nothing(native, store, capfd):
    ds, root, kept, dropped = store
    assert dropped
    before = store_tree(root, locks=False)
    assert native.gc(f"file://{root}") is None
    by_refs = capfd.readouterr()
    assert native.gc(f"file://{root}", roots=[]) is None
    assert capfd.readouterr() == by_refs  # an empty root list is no root list
    native.gc(f"file://{root}", roots=[ds.current_manifest()])
    assert store_tree(root, locks=False) == before


def test_gc_destructive_run_keeps_young_objects_then_sweeps_the_unreachable(native, store):
    ds, root, kept, dropped = store
    native.gc(f"file://{root}", keep_since_secs=3600, dry_run=False, writers_paused=True)
    assert dropped <= set(store_tree(root, locks=False))  # younger than an hour: kept
    native.gc(f"file://{root}", dry_run=False, writers_paused=True)
    left = set(store_tree(root, locks=False))
    assert kept <= left
    assert not any(p in left for p in dropped if not p.startswith("refs/"))
    reopened = native.Dataset.open("main", backend=f"file://{root}")
    assert reopened.list_anchors() == [1, 2, 3]


def test_gc_destructive_run_sweeps_only_unreachable_objects_past_the_age(native, store):
    ds, root, kept, dropped = store
    two_hours_ago = time.time() - 7200
    unreachable = sorted(p for p in dropped if not p.startswith("refs/"))
    old = set(unreachable[::2])
    assert old and set(unreachable) - old
    for path in old | set(sorted(kept)[::2]):  # and some reachable files as old
        os.utime(root / path, (two_hours_ago, two_hours_ago))
    native.gc(f"file://{root}", keep_since_secs=3600, dry_run=False, writers_paused=True)
    assert set(store_tree(root, locks=False)) == (kept | dropped) - old
    assert native.Dataset.open("main", backend=f"file://{root}").list_anchors() == [1, 2, 3]


def deletable(out):
    """The count of the collector's summary line "deletable: N"."""
    import re

    return int(re.search(r"^deletable: (\d+)$", out, re.M).group(1))


def test_gc_over_an_s3_peer(native, s3_url, capfd):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    ds = native.Dataset.create("main", s, s3_url)
    ds.append_many([{"_anchor": 1, "n": 1}])
    dev = ds.branch("dev")
    dev.append_many([{"_anchor": 2, "n": 2}])
    ds.delete_ref("dev")
    capfd.readouterr()
    native.gc(s3_url)
    assert deletable(capfd.readouterr().out) > 0  # what only `dev` reached
    native.gc(s3_url, dry_run=False, writers_paused=True)
    capfd.readouterr()
    native.gc(s3_url)
    assert deletable(capfd.readouterr().out) == 0
    assert native.Dataset.open("main", backend=s3_url).list_anchors() == [1]


def test_gc_window_keeps_objects_a_writer_stages_again(native, store):
    """A writer stages again what a deleted branch wrote (every file of it old by now) and
    pauses before its commit; a collection with a grace window runs in between. Finding an
    object present refreshes its age, so the commit names only objects that are still there."""
    ds, root, kept, dropped = store
    two_hours_ago = time.time() - 7200
    for path in store_tree(root, locks=False):
        os.utime(root / path, (two_hours_ago, two_hours_ago))
    ds.append_many([{"_anchor": a, "n": a} for a in (10, 11, 12)], commit=False)
    native.gc(f"file://{root}", keep_since_secs=3600, dry_run=False, writers_paused=True)
    ds.commit()
    reopened = native.Dataset.open("main", backend=f"file://{root}")
    assert reopened.list_anchors() == [1, 2, 3, 10, 11, 12]
    rows = [v for batch in reopened.iter_all_batches(fields=["n"]) for v in batch["n"]]
    assert sorted(rows) == [1, 2, 3, 10, 11, 12]
    # Some of what the deleted branch wrote was staged again, and kept.
    assert {p for p in dropped if not p.startswith("refs/")} & set(store_tree(root, locks=False))
