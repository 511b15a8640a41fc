"""A paged Track index that lost a page or holds another page's bytes, in the field form whose
Track index is paged: collection runs (dry and destructive) refuse it naming the page and delete
nothing, and listing the anchors, which reads the whole index, refuses too."""

import pathlib
import shutil

import pytest

import field_forms
from helpers import raised, store_tree


@pytest.fixture(scope="module")
def paged(native, tmp_path_factory):
    """The paged-bucket form's store, built once; each case damages a copy of it."""
    root = tmp_path_factory.mktemp("paged")
    built = field_forms.build(native, "paged buckets", root)
    return root / "store", built.ds.field_track_hash("e")


def index_pages(root):
    """The index pages of the store's paged Track indexes, by path."""
    return sorted(p for p in root.rglob("*") if p.is_file() and p.parent.name == "index")


def lose(pages):
    pages[1].unlink()


def substitute(pages):
    pages[1].write_bytes(pages[0].read_bytes())


@pytest.mark.parametrize("damage", [lose, substitute], ids=["a missing page", "a page with another page's bytes"])
def test_a_damaged_page_is_refused_by_name_and_nothing_is_deleted(native, paged, tmp_path, damage):
    source, _ = paged
    root = tmp_path / "store"
    shutil.copytree(source, root)
    pages = index_pages(root)
    assert len(pages) > 2
    damaged = pages[1].name
    damage(pages)
    backend = f"file://{root}"
    before = store_tree(root, locks=False)

    for kwargs in ({}, {"dry_run": False, "writers_paused": True}):
        e = raised(lambda: native.gc(backend, **kwargs), RuntimeError)
        assert damaged in str(e), (kwargs, str(e))
        assert store_tree(root, locks=False) == before

    ds = native.Dataset.open("main", backend=backend)
    e = raised(lambda: ds.list_anchors(), RuntimeError)
    assert damaged in str(e)
