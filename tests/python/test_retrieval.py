"""Text, SPLADE and hybrid retrieval from Python over memory:// and file:// stores: the argument
conversions and the order of their refusals, index builds (legacy prefix, SPLADE parameters,
positions, stale and competing bindings), ranked results, hybrid fusion and the planned trace."""

import threading

import numpy as np
import pytest

from helpers import multihash, notes, store_files

DIM = 4
CAPTIONS = [
    "red fox jumps over the dog",
    "blue fox sleeps",
    "red dog runs fast",
    "green cat naps",
    "red red red",
    "quick brown fox",
    "the dog and the fox",
    "lazy cat",
]
ANCHORS = [100 + i for i in range(len(CAPTIONS))]
DOCS = list(zip(ANCHORS, CAPTIONS))
QUERY = [1.0, 0.0, 0.0, 0.0]
BM25 = (1.2, 0.75, 0.0)


def sample(i):
    # Vectors rank by anchor: the larger i, the further from QUERY.
    return {"_anchor": ANCHORS[i], "caption": CAPTIONS[i], "score": i, "e": [1.0, 0.05 * i, 0.0, 0.0]}


def make(native, backend, name="main"):
    s = native.Schema()
    s.add_scalar_string("caption", required=False)
    s.add_scalar_int("score", required=False)
    s.add_embedding("e", DIM)
    ds = native.Dataset.create(name, s, backend)
    ds.append_many([sample(i) for i in range(len(CAPTIONS))])
    return ds


@pytest.fixture
def ds(native, backend):
    """The eight captions with a positional BM25 index over `caption`."""
    d = make(native, backend)
    d.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", True)
    return d


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the exception is what is checked
        return (type(e).__name__, str(e), notes(e))


def anchors(hits):
    return [a for a, _ in hits]


def text_index_objects(backend):
    """The text-index objects of a file:// store, by path below the timeline folder."""
    files = store_files(backend)
    return {p.split("/", 1)[1]: data for p, data in files.items() if "/text-index/" in p}


# --- argument conversions -------------------------------------------------------------------

SPEC_32 = ("ValueError", "spec_id: wrong multihash length: expected 33, got 32", [])
BAD_TAG = b"\x1f" + bytes(32)
TOKENS = "token matrix must be a 2D ndarray or list of rows"
UNKNOWN_FUSION = "unknown fusion `{}` (use rrf, linear, max, pareto)"
UNKNOWN_OP = "unknown filter op `{}` (use ==, !=, <, <=, >, >=)"
UNKNOWN_ALGORITHM = (
    "`{}` is not an index algorithm this format binds; expected one of kelvora.bm25, kelvora.bm25-plus, "
    "kelvora.splade-cosine"
)
OUT_OF_RANGE = "out of range integral type conversion attempted"


def hybrid(ds, **kw):
    args = dict(text_field="caption", text_query="red", vector_field="e", vector_query=QUERY)
    args.update(kw)
    return lambda: ds.query_hybrid(**args)


def planned(ds, **kw):
    args = dict(text_field="caption", text_query="red", vector_field="e", vector_query=QUERY)
    args.update(kw)
    return lambda: ds.query_hybrid_planned(**args)


def text_index(ds, docs=DOCS, algorithm="kelvora.bm25", **kw):
    args = dict(field="caption", docs=docs, k1=1.2, b=0.75, delta=0.0, algorithm=algorithm, positions=True)
    args.update(kw)
    return lambda: ds.add_text_index(**args)


CONVERSIONS = [
    # Sparse queries: dict and list forms, bare tuple, entry shapes, term id range, weight type.
    ("sparse bare tuple", lambda ds: ds.query_splade("caption", (7, 0.5)),
     ("ValueError", "sparse vector must be a list of (term_id, weight) or a dict", [])),
    ("sparse list entry", lambda ds: ds.query_splade("caption", [[7, 0.5]]),
     ("ValueError", "each sparse entry must be a (term_id, weight) tuple", [])),
    ("sparse entry of 3", lambda ds: ds.query_splade("caption", [(7, 0.5, 1)]),
     ("ValueError", "each sparse entry must have len 2", [])),
    ("sparse negative term", lambda ds: ds.query_splade("caption", {-1: 0.5}), ("OverflowError", OUT_OF_RANGE, [])),
    ("sparse term 2**32", lambda ds: ds.query_splade("caption", [(2**32, 0.5)]),
     ("OverflowError", OUT_OF_RANGE, [])),
    ("sparse str weight", lambda ds: ds.query_splade("caption", {7: "x"}),
     ("TypeError", "must be real number, not str", [])),
    ("top_k before sparse query", lambda ds: ds.query_splade("caption", (7,), top_k=-1),
     ("OverflowError", "can't convert negative int to unsigned", ["while processing 'top_k'"])),
    ("top_k None", lambda ds: ds.query_text("caption", "red", top_k=None),
     ("TypeError", "'None' is not an instance of 'int'", ["while processing 'top_k'"])),
    ("query bytes", lambda ds: ds.query_text("caption", b"red"),
     ("TypeError", "'bytes' object is not an instance of 'str'", ["while processing 'query'"])),
    # Token matrices.
    ("tokens 1-D array", lambda ds: ds.query_multi_vector("e", np.ones(4)), ("ValueError", TOKENS, [])),
    ("tokens tuple", lambda ds: ds.query_multi_vector("e", ((1.0,),)), ("ValueError", TOKENS, [])),
    ("tokens str row", lambda ds: ds.query_multi_vector("e", ["ab"]),
     ("TypeError", "Can't extract `str` to `Vec`", [])),
    ("tokens before spec_id bytes", lambda ds: ds.query_multi_vector("e", np.ones(4), spec_id=bytes(32)),
     ("ValueError", TOKENS, [])),
    ("spec_id type before tokens", lambda ds: ds.query_multi_vector("e", np.ones(4), spec_id="x"),
     ("TypeError", "'str' object is not an instance of 'bytes'", ["while processing 'spec_id'"])),
    ("multi-vector spec_id 32 bytes", lambda ds: ds.query_multi_vector("e", [[1.0]], spec_id=bytes(32)), SPEC_32),
    # Hybrid: fusion words, filters, vectors, spec ids, in their order.
    ("fusion RRF", lambda ds: hybrid(ds, fusion="RRF")(), ("ValueError", UNKNOWN_FUSION.format("RRF"), [])),
    ("fusion before filter op", lambda ds: hybrid(ds, fusion="sum", scalar_filter=("score", "in", [1]))(),
     ("ValueError", UNKNOWN_FUSION.format("sum"), [])),
    ("filter op in", lambda ds: hybrid(ds, scalar_filter=("score", "in", [1, 2]))(),
     ("ValueError", UNKNOWN_OP.format("in"), [])),
    ("filter op before spec_id", lambda ds: hybrid(ds, scalar_filter=("score", "=", 1), spec_id=bytes(32))(),
     ("ValueError", UNKNOWN_OP.format("="), [])),
    ("undeclared filter field before the query", lambda ds: hybrid(ds, vector_field="nope",
                                                                   scalar_filter=("nope", "==", 1))(),
     ("ValueError", "field `nope` is not declared in the Schema", [])),
    ("filter on a vector field", lambda ds: hybrid(ds, scalar_filter=("e", "==", 1))(),
     ("ValueError", "field `e` is not a scalar field", [])),
    ("filter value type", lambda ds: hybrid(ds, scalar_filter=("score", "==", "x"))(),
     ("TypeError", "'str' object cannot be interpreted as an integer", [])),
    ("filter of 2", lambda ds: hybrid(ds, scalar_filter=("score", "=="))(),
     ("ValueError", "expected tuple of length 3, but got tuple of length 2", ["while processing 'scalar_filter'"])),
    ("filter as list", lambda ds: hybrid(ds, scalar_filter=["score", "==", 1])(),
     ("TypeError", "'list' object is not an instance of 'tuple'", ["while processing 'scalar_filter'"])),
    ("vector tuple", lambda ds: hybrid(ds, vector_query=tuple(QUERY))(),
     ("TypeError", "'tuple' object is not an instance of 'list'", ["while processing 'vector_query'"])),
    ("vector ndarray", lambda ds: hybrid(ds, vector_query=np.array(QUERY))(),
     ("TypeError", "'ndarray' object is not an instance of 'list'", ["while processing 'vector_query'"])),
    ("vector str item", lambda ds: hybrid(ds, vector_query=[1.0, "x", 0.0, 0.0])(),
     ("TypeError", "must be real number, not str", [])),
    ("vector item before fusion", lambda ds: hybrid(ds, vector_query=["x"], fusion="RRF")(),
     ("TypeError", "must be real number, not str", [])),
    ("hybrid spec_id 32 bytes", lambda ds: hybrid(ds, spec_id=bytes(32))(), SPEC_32),
    ("hybrid spec_id tag", lambda ds: hybrid(ds, spec_id=BAD_TAG)(),
     ("ValueError", "spec_id: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)", [])),
    ("hybrid spec_id bytearray", lambda ds: hybrid(ds, spec_id=bytearray(multihash(b"s")))(),
     ("TypeError", "'bytearray' object is not an instance of 'bytes'", ["while processing 'spec_id'"])),
    ("hybrid negative text_k", lambda ds: hybrid(ds, text_k=-1)(),
     ("OverflowError", "can't convert negative int to unsigned", ["while processing 'text_k'"])),
    ("required as None", lambda ds: hybrid(ds, text_required=None)(),
     ("TypeError", "'None' is not an instance of 'bool'", ["while processing 'text_required'"])),
    # Planned: budget and cost model.
    ("negative budget", lambda ds: planned(ds, max_latency_ms=-1)(),
     ("OverflowError", "can't convert negative int to unsigned", ["while processing 'max_latency_ms'"])),
    ("cost model list", lambda ds: planned(ds, cost_model=[])(),
     ("TypeError", "'list' object is not an instance of 'dict'", ["while processing 'cost_model'"])),
    ("unknown cost key", lambda ds: planned(ds, cost_model={"fixed_us": 0, "fixed": 5})(),
     ("ValueError", "unknown cost_model key `fixed`", [])),
    ("keys before values", lambda ds: planned(ds, cost_model={"fixed_us": -1, "fixed": 5})(),
     ("ValueError", "unknown cost_model key `fixed`", [])),
    ("non-str cost key", lambda ds: planned(ds, cost_model={1: 0})(),
     ("TypeError", "'int' object is not an instance of 'str'", [])),
    ("negative cost", lambda ds: planned(ds, cost_model={"fixed_us": -1})(),
     ("OverflowError", "can't convert negative int to unsigned", [])),
    ("filter op before cost model", lambda ds: planned(ds, scalar_filter=("score", "in", 1), cost_model={"x": 1})(),
     ("ValueError", UNKNOWN_OP.format("in"), [])),
    ("cost model before spec_id", lambda ds: planned(ds, cost_model={"x": 1}, spec_id=bytes(32))(),
     ("ValueError", "unknown cost_model key `x`", [])),
    # Text index builds: the algorithm before the documents, then each document.
    ("algorithm bm25", lambda ds: text_index(ds, docs=[["x"]], algorithm="bm25")(),
     ("ValueError", UNKNOWN_ALGORITHM.format("bm25"), [])),
    ("algorithm kelvora.BM25", lambda ds: text_index(ds, algorithm="kelvora.BM25")(),
     ("ValueError", UNKNOWN_ALGORITHM.format("kelvora.BM25"), [])),
    ("algorithm other product", lambda ds: text_index(ds, algorithm="other.bm25")(),
     ("ValueError", UNKNOWN_ALGORITHM.format("other.bm25"), [])),
    ("doc as list", lambda ds: text_index(ds, docs=[[1, "a"]])(),
     ("ValueError", "each doc must be an (anchor, text) tuple", [])),
    ("doc of 3", lambda ds: text_index(ds, docs=[(1, "a", 2)])(), ("ValueError", "each doc tuple must have len 2", [])),
    ("doc anchor -1", lambda ds: text_index(ds, docs=[(-1, "a")])(),
     ("OverflowError", "can't convert negative int to unsigned", [])),
    ("doc text bytes", lambda ds: text_index(ds, docs=[(1, b"a")])(),
     ("TypeError", "'bytes' object is not an instance of 'str'", [])),
    ("splade tag with a bad doc", lambda ds: text_index(ds, docs=[(1, "a"), [2]], algorithm="kelvora.splade-cosine")(),
     ("ValueError", "each doc must be an (anchor, text) tuple", [])),
    ("docs tuple", lambda ds: text_index(ds, docs=tuple(DOCS))(),
     ("TypeError", "'tuple' object is not an instance of 'list'", ["while processing 'docs'"])),
    ("k1 str", lambda ds: text_index(ds, k1="1")(),
     ("TypeError", "must be real number, not str", ["while processing 'k1'"])),
    # SPLADE builds: the encoder before the documents.
    ("encoder 32 bytes", lambda ds: ds.add_splade_index("caption", [[1]], encoder=bytes(32)),
     ("ValueError", "encoder multihash: wrong multihash length: expected 33, got 32", [])),
    ("encoder str", lambda ds: ds.add_splade_index("caption", [], encoder="x"),
     ("TypeError", "'str' object is not an instance of 'bytes'", ["while processing 'encoder'"])),
    ("max_active_dims -1", lambda ds: ds.add_splade_index("caption", [], max_active_dims=-1),
     ("OverflowError", OUT_OF_RANGE, ["while processing 'max_active_dims'"])),
    ("max_active_dims None", lambda ds: ds.add_splade_index("caption", [], max_active_dims=None),
     ("TypeError", "'None' is not an instance of 'int'", ["while processing 'max_active_dims'"])),
    ("splade doc as list", lambda ds: ds.add_splade_index("caption", [[1, {}]]),
     ("ValueError", "each doc must be a (anchor, sparse) tuple", [])),
    ("splade doc of 1", lambda ds: ds.add_splade_index("caption", [(1,)]),
     ("ValueError", "each doc tuple must have len 2", [])),
    ("splade doc bad vector", lambda ds: ds.add_splade_index("caption", [(1, (3, 0.5))]),
     ("ValueError", "sparse vector must be a list of (term_id, weight) or a dict", [])),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_conversion_refusals_touch_nothing(native, call, expected):
    ds = make(native, "memory://")
    before = ds.current_manifest()
    assert outcome(lambda: call(ds)) == expected
    assert ds.current_manifest() == before


def test_missing_and_surplus_arguments(native):
    ds = make(native, "memory://")
    with pytest.raises(TypeError):
        ds.add_text_index("caption", DOCS, 1.2, 0.75, 0.0, "kelvora.bm25")
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        ds.query_text("caption", "red", k=3)
    with pytest.raises(TypeError):
        ds.query_hybrid("caption", "red", "e")


# --- index builds ---------------------------------------------------------------------------


def test_legacy_prefix_builds_the_same_index(native, tmp_path):
    stores = {}
    for algorithm in ("kelvora.bm25", "tessal.bm25", "kelvora.bm25-plus", "tessal.bm25-plus"):
        backend = f"file://{tmp_path}/{algorithm}"
        ds = make(native, backend)
        assert ds.add_text_index("caption", DOCS, *BM25, algorithm, True) is None
        stores[algorithm] = (text_index_objects(backend), ds.query_text("caption", "red fox"))
    assert stores["tessal.bm25"] == stores["kelvora.bm25"]
    assert stores["tessal.bm25-plus"] == stores["kelvora.bm25-plus"]
    assert stores["kelvora.bm25"][0] and stores["kelvora.bm25"][0] != stores["kelvora.bm25-plus"][0]


@pytest.mark.parametrize("algorithm", ["kelvora.splade-cosine", "tessal.splade-cosine"])
def test_splade_tag_refused_by_the_build(native, algorithm):
    ds = make(native, "memory://")
    before = ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        text_index(ds, algorithm=algorithm)()
    assert str(raised.value) == "config: add_text_index builds a lexical index; use add_splade_index for SPLADE"
    assert ds.current_manifest() == before


@pytest.mark.parametrize("kw, text", [
    ({"docs": []}, "config: text index needs ≥1 document"),
    ({"k1": float("inf")}, "config: text index parameter `k1` must be finite, got inf"),
    ({"k1": 1e39}, "config: text index parameter `k1` must be finite, got inf"),
    ({"b": float("nan"), "k1": float("inf")}, "config: text index parameter `k1` must be finite, got inf"),
    ({"b": float("nan")}, "config: text index parameter `b` must be finite, got NaN"),
    ({"delta": -float("inf")}, "config: text index parameter `delta` must be finite, got -inf"),
    ({"docs": [], "k1": float("nan")}, "config: text index needs ≥1 document"),
])
def test_build_refusals(native, kw, text):
    ds = make(native, "memory://")
    before = ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        text_index(ds, **kw)()
    assert str(raised.value) == text
    assert ds.current_manifest() == before


def test_positions_off_then_phrase_query(native, backend):
    ds = make(native, backend)
    ds.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", False)
    assert anchors(ds.query_text("caption", "fox")) != []
    with pytest.raises(RuntimeError, match=r"positions \(index built without positions\)"):
        ds.query_phrase("caption", "red fox")


def test_ranked_text_and_phrase_results(ds):
    hits = ds.query_text("caption", "red fox")
    assert all(type(a) is int and type(s) is float for a, s in hits)
    assert len(hits) == len({a for a, _ in hits})
    # Every caption holding either word, the one holding both first.
    assert set(anchors(hits)) == {a for a, c in DOCS if {"red", "fox"} & set(c.split())}
    assert anchors(ds.query_text("caption", "fox jumps"))[0] == 100
    assert [s for _, s in hits] == sorted((s for _, s in hits), reverse=True)
    assert np.float32(hits[0][1]) == hits[0][1]
    assert len(ds.query_text("caption", "red fox", top_k=2)) == 2
    assert len(ds.query_text("caption", "red fox")) <= 10
    assert ds.query_text("caption", "zebra") == []
    assert ds.query_text("caption", "") == []
    assert ds.query_text("caption", "red", top_k=0) == []
    # The phrase "the dog" stands in captions 0 and 6; "dog the" in none.
    assert sorted(anchors(ds.query_phrase("caption", "The Dog"))) == [100, 106]
    assert ds.query_phrase("caption", "dog the") == []
    with pytest.raises(RuntimeError, match="no lexical"):
        ds.query_text("score", "red")


SPARSE_DOCS = [(100, {1: 0.5, 2: 1.0}), (101, [(2, 2.0), (3, 1.0)]), (102, {3: 4.0})]


def test_splade_build_and_query(native, tmp_path):
    objects = {}
    for name, kw in (("default", {}), ("256", {"max_active_dims": 256}), ("5", {"max_active_dims": 5}),
                     ("encoder", {"encoder": multihash(b"encoder")})):
        backend = f"file://{tmp_path}/{name}"
        ds = make(native, backend)
        assert ds.add_splade_index("caption", SPARSE_DOCS, **kw) is None
        objects[name] = text_index_objects(backend)
    (stored,) = objects["default"].values()
    # max_active_dims defaults to 256 and is recorded.
    assert b"\x6fmax_active_dims\x19\x01\x00" in stored
    assert objects["256"] == objects["default"]
    assert objects["5"] != objects["default"]
    (with_encoder,) = objects["encoder"].values()
    assert multihash(b"encoder") in with_encoder and multihash(b"encoder") not in stored

    # Dict and list forms give the same query; hits are sparse dot products, best first.
    for query in ({2: 1.0, 3: 0.5}, [(2, 1.0), (3, 0.5)], [(2, 0.5), (3, 0.5), (2, 0.5)]):
        assert ds.query_splade("caption", query) == [(101, 2.5), (102, 2.0), (100, 1.0)]
    assert ds.query_splade("caption", {2: 1.0}, top_k=1) == [(101, 2.0)]
    assert ds.query_splade("caption", {}) == []
    assert ds.query_splade("caption", [(9, 1.0)]) == []
    with pytest.raises(RuntimeError, match="config: splade index needs ≥1 document"):
        make(native, "memory://").add_splade_index("caption", [])


def test_rebuild_after_append_sees_the_new_document(native, backend):
    ds = make(native, backend)
    ds.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", True)
    ds.add_splade_index("caption", [(100, {1: 1.0})])
    # A current binding of the same algorithm is refused, and nothing is published.
    before = ds.current_manifest()
    with pytest.raises(RuntimeError, match="registry key `text.utf8.bm25.field=caption` already exists"):
        ds.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", True)
    with pytest.raises(RuntimeError, match="already exists"):
        ds.add_splade_index("caption", [(100, {1: 1.0})])
    assert ds.current_manifest() == before

    ds.append_many([{"_anchor": 200, "caption": "zebra crossing", "score": 9, "e": [0.0, 1.0, 0.0, 0.0]}])
    with pytest.raises(RuntimeError, match="The index is stale; rebuild it"):
        ds.query_text("caption", "zebra")
    docs = DOCS + [(200, "zebra crossing")]
    ds.add_text_index("caption", docs, *BM25, "kelvora.bm25", True)
    assert anchors(ds.query_text("caption", "zebra")) == [200]
    ds.add_splade_index("caption", [(100, {1: 1.0}), (200, {1: 3.0})])
    assert ds.query_splade("caption", {1: 1.0}) == [(200, 3.0), (100, 1.0)]


def test_one_lexical_algorithm_per_field(native, backend):
    ds = make(native, backend)
    ds.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", True)
    before = ds.current_manifest()
    with pytest.raises(RuntimeError) as raised:
        ds.add_text_index("caption", DOCS, *BM25, "tessal.bm25-plus", True)
    assert str(raised.value) == ("config: field `caption` already has a current `text.utf8.bm25.field=caption` "
                                 "index; a field takes one lexical algorithm")
    assert ds.current_manifest() == before
    # Once the BM25 binding is stale, BM25+ replaces it and queries use it.
    ds.append_many([{"_anchor": 200, "caption": "red zebra", "score": 9, "e": [0.0, 1.0, 0.0, 0.0]}])
    ds.add_text_index("caption", DOCS + [(200, "red zebra")], 1.2, 0.75, 1.0, "kelvora.bm25-plus", True)
    assert anchors(ds.query_text("caption", "zebra")) == [200]
    with pytest.raises(RuntimeError, match="already has a current `text.utf8.bm25_plus.field=caption` index"):
        ds.add_text_index("caption", DOCS, *BM25, "kelvora.bm25", True)


# --- hybrid queries -------------------------------------------------------------------------


def f32(x):
    return np.float32(x)


def rrf(lists, k, n):
    """The expected rrf ranking of full hit lists (best first), in 32-bit floats."""
    scores = {}
    for hits in lists:
        for r, a in enumerate(hits):
            scores[a] = f32(scores.get(a, f32(0)) + f32(1) / ((f32(k) + f32(r)) + f32(1)))
    return sorted(((a, float(s)) for a, s in scores.items()), key=lambda p: (-p[1], p[0]))[:n]


def test_hybrid_rrf_matches_its_sub_queries(ds):
    text_list = anchors(ds.query_text("caption", "red", top_k=100))
    vector_list = ANCHORS  # the vectors rank by anchor
    hits = ds.query_hybrid("caption", "red", "e", QUERY)
    assert all(type(a) is int and type(s) is float for a, s in hits)
    assert hits == rrf([text_list, vector_list], 60.0, 10)
    assert ds.query_hybrid("caption", "red", "e", QUERY, rrf_k=0, top_k=3) == rrf([text_list, vector_list], 0, 3)
    # Required sub-queries gate the anchors but keep the positions of the full lists.
    text_only = ds.query_hybrid("caption", "red", "e", QUERY, text_required=True)
    assert text_only == [h for h in hits if h[0] in text_list]
    assert ds.query_hybrid("caption", "red", "e", QUERY, vector_required=True) == hits
    assert ds.query_hybrid("caption", "zebra", "e", QUERY, text_required=True) == []
    assert ds.query_hybrid("caption", "red", "e", QUERY, top_k=0) == []
    # Pareto: 1/(r + 1) with r the best position; equal scores by ascending anchor.
    pareto = ds.query_hybrid("caption", "red", "e", QUERY, fusion="pareto")
    best = {}
    for lst in (text_list, vector_list):
        for r, a in enumerate(lst):
            best[a] = min(best.get(a, r), r)
    assert pareto == sorted(((a, float(f32(1) / f32(r + 1))) for a, r in best.items()),
                            key=lambda p: (-p[1], p[0]))[:10]


def test_hybrid_fusion_parameters_that_do_not_apply_are_ignored(ds):
    q = lambda **kw: ds.query_hybrid("caption", "red fox", "e", QUERY, **kw)  # noqa: E731
    assert q(rrf_k=60.0, text_weight=5, vector_weight=-2) == q()
    assert q(fusion="linear", rrf_k=1.0) == q(fusion="linear", rrf_k=500.0)
    assert q(fusion="linear", text_weight=2.0) != q(fusion="linear")
    for fusion in ("max", "pareto"):
        assert q(fusion=fusion, rrf_k=1.0, text_weight=3, vector_weight=0) == q(fusion=fusion)
    # Max takes the larger normalised score: the first of either list scores 1.
    top = q(fusion="max")
    assert top[0][1] == 1.0 and top[1][1] == 1.0 and top[0][0] < top[1][0]


@pytest.mark.parametrize("kw", [
    {"rrf_k": float("nan")},
    {"rrf_k": -1.0},
    {"rrf_k": -3.0},
    {"rrf_k": float("inf")},
    {"fusion": "linear", "text_weight": float("nan")},
    {"fusion": "linear", "text_weight": -1.0, "vector_weight": float("inf")},
    {"fusion": "linear", "vector_weight": float("-inf"), "text_weight": float("inf")},
])
def test_nan_and_negative_fusion_parameters_give_a_total_order(ds, kw):
    hits = ds.query_hybrid("caption", "red fox", "e", QUERY, **kw)
    assert repr(hits) == repr(ds.query_hybrid("caption", "red fox", "e", QUERY, **kw))
    assert len(hits) == len({a for a, _ in hits}) == min(10, len(ANCHORS))
    finite = [(a, s) for a, s in hits if np.isfinite(s)]
    rest = [(a, s) for a, s in hits if not np.isfinite(s)]
    # Numbers first, highest first, ties by anchor; then the rest by anchor.
    assert repr(hits) == repr(finite + rest)
    assert finite == sorted(finite, key=lambda p: (-p[1], p[0]))
    assert anchors(rest) == sorted(anchors(rest))


def test_hybrid_scalar_filter(ds):
    gated = ds.query_hybrid("caption", "red", "e", QUERY, scalar_filter=("score", ">=", 3))
    assert gated and all(a >= 103 for a in anchors(gated))
    assert ds.query_hybrid("caption", "red", "e", QUERY, scalar_filter=("score", "ge", 3)) == gated
    assert ds.query_hybrid("caption", "red", "e", QUERY, scalar_filter=("score", "==", 99)) == []


# --- planned hybrid queries -----------------------------------------------------------------

TRACE_KEYS = ["plan", "scalar_match_count", "requested_text_k", "requested_vector_k", "executed_text_k",
              "executed_vector_k", "projected_cost_us", "degraded"]


@pytest.mark.parametrize("budget, executed, cost, degraded", [
    (None, (100, 100), 13000, False),
    (13, (100, 100), 13000, False),
    (12, (50, 100), 12000, True),
    (2, (1, 9), 1920, True),
])
def test_planned_trace_under_a_budget(ds, budget, executed, cost, degraded):
    out = ds.query_hybrid_planned("caption", "red", "e", QUERY, max_latency_ms=budget)
    assert list(out) == ["hits", "trace"]
    assert list(out["trace"]) == TRACE_KEYS
    assert out["trace"] == {"plan": "no_filter", "scalar_match_count": 0, "requested_text_k": 100,
                            "requested_vector_k": 100, "executed_text_k": executed[0],
                            "executed_vector_k": executed[1], "projected_cost_us": cost, "degraded": degraded}
    if budget is None:
        assert out["hits"] == ds.query_hybrid("caption", "red", "e", QUERY)


@pytest.mark.parametrize("budget, cost_model, cost", [
    (1, None, 1120),
    (0, None, 1120),
    (0, {"fixed_us": 0, "text_candidate_us": 0, "vector_candidate_us": 0}, None),
    (1, {"fixed_us": 2000}, 2120),
])
def test_planned_budget_below_the_irreducible_cost(ds, budget, cost_model, cost):
    call = lambda: ds.query_hybrid_planned("caption", "red", "e", QUERY, max_latency_ms=budget,  # noqa: E731
                                           cost_model=cost_model)
    if cost is None:
        assert call()["trace"]["projected_cost_us"] == 0
        return
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == (f"config: hybrid max_latency_ms={budget} cannot cover irreducible projected cost "
                                 f"{cost}us")


def test_planned_cost_model_lowers_the_cheaper_leg_first(ds):
    model = {"text_candidate_us": 100, "vector_candidate_us": 20}
    trace = ds.query_hybrid_planned("caption", "red", "e", QUERY, max_latency_ms=12, cost_model=model)["trace"]
    assert (trace["executed_text_k"], trace["executed_vector_k"], trace["projected_cost_us"]) == (100, 50, 12000)
    trace = ds.query_hybrid_planned("caption", "red", "e", QUERY, cost_model={"fixed_us": 7})["trace"]
    assert (trace["projected_cost_us"], trace["degraded"]) == (7 + 100 * 20 + 100 * 100, False)


def test_planned_filter_plans(native):
    ds = native.Dataset.create("many", make_many_schema(native), "memory://")
    n = 1030
    ds.append_many([{"_anchor": 10 + i, "caption": f"w{i % 3} common", "score": i, "e": [1.0, 0.001 * i, 0.0, 0.0]}
                     for i in range(n)])
    ds.add_text_index("caption", [(10 + i, f"w{i % 3} common") for i in range(n)], *BM25, "kelvora.bm25", True)

    def trace(op, value, **kw):
        return ds.query_hybrid_planned("caption", "w1", "e", QUERY, scalar_filter=("score", op, value), **kw)

    pre = trace("<", 1024)
    assert (pre["trace"]["plan"], pre["trace"]["scalar_match_count"]) == ("pre_filter", 1024)
    assert pre["trace"]["projected_cost_us"] == 1000 + 1024 + 100 * 20 + 100 * 100
    assert pre["hits"] and all(a < 10 + 1024 for a in anchors(pre["hits"]))
    post = trace("<", 1025)
    assert (post["trace"]["plan"], post["trace"]["scalar_match_count"]) == ("post_filter", 1025)
    empty = trace("==", -5, max_latency_ms=1)
    assert empty == {"hits": [], "trace": {"plan": "pre_filter", "scalar_match_count": 0, "requested_text_k": 100,
                                           "requested_vector_k": 100, "executed_text_k": 0, "executed_vector_k": 0,
                                           "projected_cost_us": 1000, "degraded": False}}
    with pytest.raises(RuntimeError, match="cannot cover irreducible projected cost 1000us"):
        trace("==", -5, max_latency_ms=0)


def make_many_schema(native):
    s = native.Schema()
    s.add_scalar_string("caption", required=False)
    s.add_scalar_int("score", required=False)
    s.add_embedding("e", DIM)
    return s


# --- borrows --------------------------------------------------------------------------------


def test_query_during_an_index_build_and_build_during_a_query(ds):
    seen = []

    class Reenters:
        def __init__(self, call, value):
            self.call, self.value = call, value

        def __index__(self):
            seen.append(outcome(self.call))
            t = threading.Thread(target=lambda: seen.append(outcome(self.call)))
            t.start()
            t.join()
            return self.value

    query = lambda: ds.query_text("caption", "red")  # noqa: E731
    build = lambda: ds.add_splade_index("caption", [(100, {1: 1.0})])  # noqa: E731
    with pytest.raises(RuntimeError):  # the BM25 binding is current: refused in the build, after the documents
        ds.add_text_index("caption", [(Reenters(query, 100), "x")], *BM25, "kelvora.bm25-plus", True)
    assert seen == [("RuntimeError", "Already mutably borrowed", [])] * 2
    seen.clear()
    assert anchors(ds.query_text("caption", "red", top_k=Reenters(build, 2))) == [104, 102]
    assert seen == [("RuntimeError", "Already borrowed", [])] * 2
    seen.clear()
    # Queries share the object: a query runs inside another query's conversion.
    ds.query_hybrid("caption", "red", "e", QUERY, top_k=Reenters(query, 3))
    assert [s[0] for s in seen] == ["ok", "ok"]


# --- multi-vector queries -------------------------------------------------------------------


def test_rabitq_rotations_are_counted_in_a_bounded_process_cache(native, tmp_path):
    backend = f"file://{tmp_path}/store"
    released = native.set_rotation_cache_capacity(0)
    assert released >= 0
    assert native.rotation_cache_stats() == (0, 0, 0)
    native.set_rotation_cache_capacity(1 << 20)
    ds = make(native, backend)
    ivf = native.train_and_publish_ivf_centroids(backend, [[1.0, 0, 0, 0], [0, 1.0, 0, 0]], DIM, 2)
    compressor = native.publish_rabitq_compressor(backend, DIM, b"\x02" * 32)
    ds.add_multi_vector_index("mv", "caption", DIM, 4, [(1, [[1.0, 0, 0, 0]])], ivf, compressor)
    assert anchors(ds.query_multi_vector("mv", [[1.0, 0, 0, 0]], top_k=1)) == [1]
    # One dim-4 rotation: 32 padded rows of 4 binary32 values. It outlives the dataset.
    assert native.rotation_cache_stats() == (1, 512, 1 << 20)
    del ds
    assert native.rotation_cache_stats() == (1, 512, 1 << 20)
    assert native.set_rotation_cache_capacity(64 << 20) == 0
    assert native.set_rotation_cache_capacity(0) == 512
    assert native.rotation_cache_stats() == (0, 0, 0)
    native.set_rotation_cache_capacity(64 << 20)
    with pytest.raises(TypeError):
        native.set_rotation_cache_capacity("1")


def test_multi_vector_query_takes_every_token_matrix_form(native, tmp_path):
    backend = f"file://{tmp_path}/store"
    ds = make(native, backend)
    ivf = native.train_and_publish_ivf_centroids(backend, [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0]], DIM, 2)
    compressor = native.publish_rabitq_compressor(backend, DIM, b"\x01" * 32, 8, with_correction_factors=False)
    docs = [(1, [[1.0, 0, 0, 0], [0, 1.0, 0, 0]]), (2, np.array([[0, 0, 1.0, 0]])), (3, [np.array([1.0, 1.0, 0, 0])])]
    ds.add_multi_vector_index("mv", "caption", DIM, 4, docs, ivf, compressor)
    expected = ds.query_multi_vector("mv", [[1.0, 0.0, 0.0, 0.0]], top_k=3)
    assert anchors(expected) == [1, 3, 2]
    assert all(type(a) is int and type(s) is float for a, s in expected)
    for tokens in (np.array([[1.0, 0, 0, 0]], dtype=np.float32), [np.array([1.0, 0, 0, 0])],
                   np.array([[1, 0, 0, 0]], dtype=np.int64), [[1, 0, 0, 0]]):
        assert ds.query_multi_vector("mv", tokens, top_k=3) == expected
    assert ds.query_multi_vector("mv", [[1.0, 0, 0, 0]], top_k=1) == expected[:1]
    assert len(ds.query_multi_vector("mv", [[1.0, 0, 0, 0]])) == 3
    with pytest.raises(RuntimeError, match="top_k must be ≥ 1"):
        ds.query_multi_vector("mv", [[1.0, 0, 0, 0]], top_k=0)
    assert outcome(lambda: ds.query_multi_vector("mv", [[1.0, 0, 0, 0]], spec_id=bytes(32))) == SPEC_32
