"""What a Dataset object reports about its handle (current Manifest, HTTP counters,
description, field facts, logical concepts) and the semantic cache controls, over
memory:// and file:// stores and an S3 peer (moto)."""

import re

import pytest

BASE32 = re.compile(r"^[a-z2-7]{53}$")
GIB = 1 << 30
DIM4 = "embedding.f32.dim=4.bucketed"

HTTP_KEYS = [
    "attempts_started", "attempts_completed", "retries_internal", "put_redirect_hops",
    "status_2xx", "status_3xx", "status_4xx", "status_5xx", "status_412",
    "transport_errors", "body_errors", "cancelled", "request_body_bytes",
    "response_body_bytes", "attempt_nanos_total", "requests_get", "requests_head",
    "requests_put", "requests_post", "requests_delete", "requests_other", "ranged_gets",
]


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_scalar_int("n")
    s.add_scalar_string("label", required=False)
    s.add_embedding("vec", 8)
    s.add_image("img", required=False)
    return s


# --- Reports of a fresh object ------------------------------------------------------


def test_reports_of_a_fresh_object(Dataset, schema, backend):
    ds = Dataset.create("main", schema, backend)
    address = ds.current_manifest()
    assert BASE32.match(address)
    assert repr(ds) == f'Dataset(ref_name=main, manifest=Some("{address}"))'
    assert ds.http_stats() is None
    assert ds.description() is None
    assert ds.compatible_with_of("vec") == []
    assert ds.compatible_with_of("nope") == []
    assert ds.logical_concept_fields("embedding.f32.dim=8.bucketed") == [("vec", None)]
    assert ds.logical_concept_fields("") == []
    # A fresh result every call.
    assert ds.compatible_with_of("nope") is not ds.compatible_with_of("nope")


def test_current_manifest_follows_the_object(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    made = Dataset.create("main", schema, backend)
    address = made.current_manifest()
    opened = Dataset.open("main", backend=backend)
    assert opened.current_manifest() == address
    # A detached object reports the address it was opened at, and the facts
    # of the Manifest there.
    detached = Dataset.open_by_manifest(address, backend)
    assert detached.current_manifest() == address
    assert detached.http_stats() is None
    assert detached.embedding_dim("vec") == 8
    assert detached.field_track_hash("n") == made.field_track_hash("n")


# --- Field facts --------------------------------------------------------------------

# (method, argument, expected: a value, or BASE32 for an address text)
FIELD_FACTS = [
    ("embedding_dim", "vec", 8),
    ("embedding_dim", "n", None),
    ("embedding_dim", "img", None),
    ("embedding_dim", "absent", None),
    ("embedding_dim", "Vec", None),
    ("embedding_dim", "vec ", None),
    ("constant_modality", "vec", None),
    ("constant_modality", "n", None),
    ("constant_modality", "absent", None),
    ("field_track_hash", "n", BASE32),
    ("field_track_hash", "vec", BASE32),
    ("field_track_hash", "absent", None),
    ("field_track_hash", "", None),
    ("compatible_with_of", "vec", []),
    ("compatible_with_of", "absent", []),
]


@pytest.mark.parametrize("method, argument, expected", FIELD_FACTS)
def test_field_facts(Dataset, schema, backend, method, argument, expected):
    ds = Dataset.create("main", schema, backend)
    got = getattr(ds, method)(argument)
    if expected is BASE32:
        assert isinstance(got, str) and BASE32.match(got)
    else:
        assert got == expected
    # Keyword form.
    keyword = "field" if method == "compatible_with_of" else "field_name"
    assert getattr(ds, method)(**{keyword: argument}) == got


def test_track_hashes_are_per_field_and_stable_across_objects(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    made = Dataset.create("main", schema, backend)
    opened = Dataset.open("main", backend=backend)
    names = ["n", "label", "vec", "img"]
    hashes = {name: made.field_track_hash(name) for name in names}
    assert all(hashes.values())
    assert len(set(hashes.values())) == len(names)
    assert {name: opened.field_track_hash(name) for name in names} == hashes


# (call on the object, exception type, text, note)
ARGUMENT_ERRORS = [
    (lambda ds: ds.embedding_dim(1), TypeError, "'int' object is not an instance of 'str'", "field_name"),
    (lambda ds: ds.constant_modality(b"vec"), TypeError, "'bytes' object is not an instance of 'str'",
     "field_name"),
    (lambda ds: ds.field_track_hash(None), TypeError, "'None' is not an instance of 'str'", "field_name"),
    (lambda ds: ds.compatible_with_of(["vec"]), TypeError, "'list' object is not an instance of 'str'", "field"),
    (lambda ds: ds.logical_concept_fields(4), TypeError, "'int' object is not an instance of 'str'",
     "base_modality"),
    (lambda ds: ds.set_semantic_cache_capacity("1"), TypeError,
     "'str' object cannot be interpreted as an integer", "n_bytes"),
    (lambda ds: ds.set_semantic_cache_capacity(-1), OverflowError, None, "n_bytes"),
    (lambda ds: ds.set_semantic_cache_capacity(1 << 64), OverflowError, None, "n_bytes"),
]


@pytest.mark.parametrize("call, kind, text, note", ARGUMENT_ERRORS)
def test_argument_errors(Dataset, schema, call, kind, text, note):
    ds = Dataset.create("main", schema, "memory://")
    with pytest.raises(kind) as e:
        call(ds)
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == [f"while processing '{note}'"]
    # Nothing changed.
    assert ds.semantic_cache_capacity() == GIB


@pytest.mark.parametrize(
    "call",
    [
        lambda ds: ds.embedding_dim(),
        lambda ds: ds.logical_concept_fields(),
        lambda ds: ds.current_manifest(1),
        lambda ds: ds.description(None),
        lambda ds: ds.set_semantic_cache_capacity(),
        lambda ds: ds.compatible_with_of("a", "b"),
        lambda ds: ds.semantic_cache_stats(x=1),
    ],
)
def test_argument_count_errors(Dataset, schema, call):
    ds = Dataset.create("main", schema, "memory://")
    with pytest.raises(TypeError):
        call(ds)


# --- Logical concepts ---------------------------------------------------------------


def test_logical_concept_fields(Dataset, native, backend):
    """Ten fields of one embedding shape are claimed in name order as the base
    modality and its versions 2 to 10; the others belong to no concept of it."""
    s = native.Schema()
    names = [f"e{i:02d}" for i in range(1, 11)]
    for name in names:
        s.add_embedding(name, 4)
    s.add_embedding("bounded", 4, bucket_max_bytes=1048576)  # the base followed by another parameter
    s.add_embedding("wide", 40)  # the base's text is a prefix of its dim
    s.add_scalar_int("n")
    ds = Dataset.create("main", s, backend)
    want = [("e01", None)] + [(name, i) for i, name in enumerate(names[1:], start=2)]
    assert ds.logical_concept_fields(DIM4) == want
    assert ds.logical_concept_fields(DIM4 + ".bucket_max_bytes=1048576") == [("bounded", None)]
    assert ds.logical_concept_fields("embedding.f32.dim=40.bucketed") == [("wide", None)]
    # A versioned modality is a base of its own, matched exactly.
    assert ds.logical_concept_fields(DIM4 + ".version=2") == [("e02", None)]
    # Prefixes, other cases and non-embedding modalities name no concept.
    for base in ["embedding.f32.dim=4", DIM4 + ".version=", "EMBEDDING.f32.dim=4.bucketed", "scalar.i64.field=n"]:
        assert ds.logical_concept_fields(base) == [], base
    # The versions are the bindings' own: the field with version 10 is bound
    # to that modality.
    assert ds.field_track_hash("e10") != ds.field_track_hash("e02")


# --- HTTP counters ------------------------------------------------------------------


def test_http_stats_on_s3_peer(Dataset, schema, s3_url):
    url = s3_url + "dataset-info/"
    made = Dataset.create("main", schema, url)
    first = made.http_stats()
    assert list(first) == HTTP_KEYS
    assert all(type(v) is int and v >= 0 for v in first.values())
    # Creating wrote objects and the Ref.
    assert first["requests_put"] > 0
    assert first["status_2xx"] > 0
    assert first["attempts_completed"] <= first["attempts_started"]
    assert first["ranged_gets"] <= first["requests_get"]
    # Each object counts its own connector's requests; counters only grow.
    opened = Dataset.open("main", backend=url)
    before = opened.http_stats()
    assert before["requests_get"] > 0
    opened.count()
    after = opened.http_stats()
    assert list(after) == HTTP_KEYS
    assert all(after[k] >= before[k] for k in HTTP_KEYS)
    assert made.http_stats() == first
    assert made.http_stats() is not first


# --- Semantic cache -----------------------------------------------------------------


def cached_object(Dataset, schema, tmp_path):
    """An object on a file:// store whose cache holds what open and a count read."""
    backend = f"file://{tmp_path}"
    Dataset.create("main", schema, backend)
    ds = Dataset.open("main", backend=backend)
    ds.count()
    return ds


def test_cache_defaults(Dataset, schema, backend):
    ds = Dataset.create("main", schema, backend)
    # Nothing was read through it yet.
    assert ds.semantic_cache_capacity() == GIB
    assert ds.semantic_cache_stats() == (0, 0, GIB)


def test_cache_reads_fill_it(Dataset, schema, tmp_path):
    ds = cached_object(Dataset, schema, tmp_path)
    entries, used, capacity = ds.semantic_cache_stats()
    assert entries >= 2 and used > 0 and capacity == GIB


def test_cache_capacity_changes(Dataset, schema, tmp_path):
    ds = cached_object(Dataset, schema, tmp_path)
    entries, used, _ = ds.semantic_cache_stats()
    # At or above the bytes in use, and raising, evict nothing.
    for n in (used, used + 1, GIB, 2**64 - 1):
        assert ds.set_semantic_cache_capacity(n) == 0
        assert ds.semantic_cache_stats() == (entries, used, n)
        assert ds.semantic_cache_capacity() == n
    # Just below: least recently used entries go until the rest fits.
    evicted = ds.set_semantic_cache_capacity(n_bytes=used - 1)
    e2, u2, c2 = ds.semantic_cache_stats()
    assert evicted == used - u2 > 0
    assert c2 == used - 1 and u2 <= used - 1 and 0 < e2 < entries
    # Below every entry: the cache empties, and the result is what it held.
    assert ds.set_semantic_cache_capacity(1) == u2
    assert ds.semantic_cache_stats() == (0, 0, 1)
    # Nothing fits, so reads keep nothing.
    ds.count()
    assert ds.semantic_cache_stats() == (0, 0, 1)
    # Raising again lets reads fill it.
    assert ds.set_semantic_cache_capacity(GIB) == 0
    ds.count()
    assert ds.semantic_cache_stats()[0] > 0


def test_cache_lowering_returns_the_bytes_evicted(Dataset, schema, tmp_path):
    ds = cached_object(Dataset, schema, tmp_path)
    _, used, _ = ds.semantic_cache_stats()
    evicted = ds.set_semantic_cache_capacity(used - 1)
    assert evicted == used - ds.semantic_cache_stats()[1]


def test_cache_capacity_zero_disables_it(Dataset, schema, tmp_path):
    ds = cached_object(Dataset, schema, tmp_path)
    _, used, _ = ds.semantic_cache_stats()
    assert ds.set_semantic_cache_capacity(0) == used
    assert ds.semantic_cache_stats() == (0, 0, 0)
    assert ds.semantic_cache_capacity() == 0
    ds.count()
    assert ds.semantic_cache_stats() == (0, 0, 0)
    # Zero again: nothing was held.
    assert ds.set_semantic_cache_capacity(0) == 0


def test_cache_overflow_leaves_the_capacity(Dataset, schema, tmp_path):
    ds = cached_object(Dataset, schema, tmp_path)
    before = ds.semantic_cache_stats()
    for bad in (-1, -(2**70), 2**64):
        with pytest.raises(OverflowError):
            ds.set_semantic_cache_capacity(bad)
        assert ds.semantic_cache_stats() == before


def test_cache_is_per_object(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}"
    a = Dataset.create("main", schema, backend)
    b = Dataset.open("main", backend=backend)
    a.set_semantic_cache_capacity(0)
    assert b.semantic_cache_capacity() == GIB
