"""Graph fields from Python: build_graph_index over (anchor, embedding) samples as a layer of a
parent field, then iter_vector answered by the graph, over memory:// and file:// stores.
Argument errors come before the core runs; core refusals arrive as RuntimeError and publish
nothing."""

import math

import numpy as np
import pytest

DIM = 4
ANCHORS = [100 + i for i in range(12)]


def direction(i):
    """Unit-length up to scale: sample i turns 0.1 rad further away from the x axis."""
    return [3.0 * math.cos(0.1 * i), 3.0 * math.sin(0.1 * i), 0.0, 0.0]


@pytest.fixture
def ds(native, backend):
    s = native.Schema()
    s.add_embedding("e", DIM)
    return native.Dataset.create("main", s, backend)


def test_graph_field_answers_iter_vector(ds):
    samples = [(a, np.array(direction(i), dtype=np.float32)) for i, a in enumerate(ANCHORS)]
    assert ds.build_graph_index("g", "e", DIM, samples, r=4, l_build=16) is None
    batches = ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 10, batch_size=4, fields=["e"])
    assert [len(b["_time_anchors"]) for b in batches] == [4, 4, 2]
    assert [a for b in batches for a in b["_time_anchors"]] == ANCHORS[:10]
    # The vector column alone, whatever `fields` names; vectors come back at unit length.
    assert all(set(b) == {"g", "_time_anchors"} for b in batches)
    assert batches[0]["g"][0] == pytest.approx([1.0, 0.0, 0.0, 0.0])
    assert batches[0]["g"][1] == pytest.approx([math.cos(0.1), math.sin(0.1), 0.0, 0.0])


@pytest.mark.parametrize(
    "edit, exc, text",
    [
        (dict(seed=b"abc"), ValueError, "seed must be exactly 32 bytes, got 3"),
        (dict(samples=[(1, [1.0, 0, 0, 0]), (2, [0.0, 0, 0, 0])]), RuntimeError,
         "schema mismatch: sample[1] vector is zero or not finite"),
        (dict(samples=[(1, [1.0, 0, 0, 0]), (1, [0.0, 1, 0, 0])]), RuntimeError,
         "schema mismatch: sample[1] repeats anchor 1"),
        (dict(samples=[(2**64 - 1, [1.0, 0, 0, 0])]), RuntimeError,
         "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"),
    ],
)
def test_build_refusals(ds, edit, exc, text):
    kw = dict(samples=[(1, [1.0, 0.0, 0.0, 0.0])])
    kw.update(edit)
    samples = kw.pop("samples")
    with pytest.raises(exc) as raised:
        ds.build_graph_index("g", "e", DIM, samples, **kw)
    assert str(raised.value).startswith(text)
    # Nothing was declared.
    with pytest.raises((ValueError, RuntimeError), match="field `g` not declared in schema"):
        ds.iter_vector("g", [1.0, 0.0, 0.0, 0.0], 1)
