"""Streaming appends from Python: append_hot and flush_hot, and the flush policy
configure_hot_shard sets, over memory:// and file:// stores."""

import pytest

from helpers import CallsWhileConverted, notes

BOTH = "append_hot accepts either the legacy single spec_id or field-qualified embedding_specs, not both"
WRONG_LENGTH = "wrong multihash length: expected 33, got {}"
WRONG_TAG = "unknown multihash algorithm tag: 0x{} (Kelvora v0 expects 0x1e for BLAKE3-256)"
RANGE = "out of range integral type conversion attempted"
SPEC = bytes([0x1E]) + bytes(range(1, 33))


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_embedding("vec", 4, required=False)
    s.add_scalar_int("n", required=False)
    s.add_image("img", required=False)
    return s


@pytest.fixture
def ds(Dataset, schema, backend):
    return Dataset.create("main", schema, backend)


def sample(anchor, **fields):
    out = {"_anchor": anchor}
    out.update(fields)
    return out


def raised(call, kind):
    with pytest.raises(kind) as e:
        call()
    return e.value


# --- append_hot: arguments, in the order they are checked ------------------------------

# (description, call on ds, exception type, text, note or None)
ARGUMENT_CASES = [
    ("tuple of samples", lambda ds: ds.append_hot((sample(1),)), TypeError,
     "'tuple' object is not an instance of 'list'", "while processing 'samples'"),
    ("None as samples", lambda ds: ds.append_hot(None), TypeError,
     "'None' is not an instance of 'list'", "while processing 'samples'"),
    ("bytearray spec_id", lambda ds: ds.append_hot([], spec_id=bytearray(SPEC)), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "while processing 'spec_id'"),
    ("pairs as embedding_specs", lambda ds: ds.append_hot([], embedding_specs=[("vec", SPEC)]), TypeError,
     "'list' object is not an instance of 'dict'", "while processing 'embedding_specs'"),
    # The list is checked before spec_id, spec_id's type before the dict's, and
    # every type before any sample is converted.
    ("tuple before a bad spec_id type", lambda ds: ds.append_hot((), spec_id="x"), TypeError,
     "'tuple' object is not an instance of 'list'", "while processing 'samples'"),
    ("spec_id type before dict type", lambda ds: ds.append_hot([], spec_id=1, embedding_specs=1), TypeError,
     "'int' object is not an instance of 'bytes'", "while processing 'spec_id'"),
    ("types before samples", lambda ds: ds.append_hot([sample(1, nope=1)], embedding_specs=[]), TypeError,
     "'list' object is not an instance of 'dict'", "while processing 'embedding_specs'"),
    # Samples are converted before any identifier is checked.
    ("bad sample before short spec_id", lambda ds: ds.append_hot([sample(1, nope=1)], spec_id=b"\x1e"), ValueError,
     "field `nope` not in schema", None),
    ("second sample bad", lambda ds: ds.append_hot([sample(1, n=1), sample(2, n="x")], spec_id=b""), TypeError,
     None, None),
    ("non-dict sample", lambda ds: ds.append_hot([1]), TypeError, "'int' object is not an instance of 'dict'", None),
    ("bad anchor", lambda ds: ds.append_hot([{"_anchor": -1}]), ValueError,
     "field `_anchor`: expected u64 nanoseconds since UNIX epoch", None),
    ("32-byte spec_id", lambda ds: ds.append_hot([], spec_id=SPEC[:32]), ValueError,
     "spec_id: " + WRONG_LENGTH.format(32), None),
    ("empty spec_id", lambda ds: ds.append_hot([], spec_id=b""), ValueError,
     "spec_id: " + WRONG_LENGTH.format(0), None),
    ("34-byte spec_id", lambda ds: ds.append_hot([], spec_id=SPEC + b"\x00"), ValueError,
     "spec_id: " + WRONG_LENGTH.format(34), None),
    ("spec_id tag 00", lambda ds: ds.append_hot([], spec_id=b"\x00" + SPEC[1:]), ValueError,
     "spec_id: " + WRONG_TAG.format("00"), None),
    ("spec_id tag ff", lambda ds: ds.append_hot([], spec_id=b"\xff" + SPEC[1:]), ValueError,
     "spec_id: " + WRONG_TAG.format("ff"), None),
    # spec_id is checked before embedding_specs.
    ("spec_id before specs", lambda ds: ds.append_hot([], spec_id=b"x", embedding_specs={"vec": b"y"}), ValueError,
     "spec_id: " + WRONG_LENGTH.format(1), None),
    ("specs bad tag", lambda ds: ds.append_hot([], embedding_specs={"vec": b"\x12" + SPEC[1:]}), ValueError,
     'embedding_specs["vec"]: ' + WRONG_TAG.format("12"), None),
    ("specs key escaped", lambda ds: ds.append_hot([], embedding_specs={'a"b\n': SPEC[:3]}), ValueError,
     'embedding_specs["a\\"b\\n"]: ' + WRONG_LENGTH.format(3), None),
    ("specs walked in order", lambda ds: ds.append_hot([], embedding_specs={"b": b"", "a": b"\x00"}), ValueError,
     'embedding_specs["b"]: ' + WRONG_LENGTH.format(0), None),
    # Key and value conversions raise their own errors, naming no argument.
    ("specs str value", lambda ds: ds.append_hot([], embedding_specs={"vec": "x" * 33}), TypeError,
     "Can't extract `str` to `Vec`", None),
    ("specs int key", lambda ds: ds.append_hot([], embedding_specs={1: SPEC}), TypeError,
     "'int' object is not an instance of 'str'", None),
    ("specs value item 256", lambda ds: ds.append_hot([], embedding_specs={"vec": [30] + [256] * 32}), OverflowError,
     RANGE, None),
    ("specs value not a sequence", lambda ds: ds.append_hot([], embedding_specs={"vec": 5}), TypeError,
     "'int' object is not an instance of 'Sequence'", None),
    ("both forms", lambda ds: ds.append_hot([], spec_id=SPEC, embedding_specs={"vec": SPEC}), ValueError, BOTH, None),
    ("both forms, list value", lambda ds: ds.append_hot([], spec_id=SPEC, embedding_specs={"vec": list(SPEC)}),
     ValueError, BOTH, None),
    ("both forms, bytearray value", lambda ds: ds.append_hot([], SPEC, {"x": bytearray(SPEC)}), ValueError, BOTH,
     None),
    ("unknown keyword", lambda ds: ds.append_hot([], spec=SPEC), TypeError,
     "Dataset.append_hot() got an unexpected keyword argument 'spec'", None),
    ("no samples", lambda ds: ds.append_hot(), TypeError,
     "Dataset.append_hot() missing 1 required positional argument: 'samples'", None),
]


@pytest.mark.parametrize("case", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
def test_append_hot_argument_checks(ds, case):
    _, call, kind, text, note = case
    before = ds.current_manifest()
    e = raised(lambda: call(ds), kind)
    if text is not None:
        assert str(e) == text
    if note is not None:
        assert notes(e) == [note]
    else:
        assert not any(n.startswith("while processing") for n in notes(e))
    # Refused before anything was read or written.
    assert ds.current_manifest() == before
    assert ds.append_hot([]) == 0


def test_subclasses_of_the_argument_types_are_taken(ds):
    class L(list):
        pass

    class B(bytes):
        pass

    class D(dict):
        pass

    assert ds.append_hot(L()) == 0
    e = raised(lambda: ds.append_hot(L(), spec_id=B(b"\x1e")), ValueError)
    assert str(e) == "spec_id: " + WRONG_LENGTH.format(1)
    e = raised(lambda: ds.append_hot(L(), embedding_specs=D(vec=b"")), ValueError)
    assert str(e) == 'embedding_specs["vec"]: ' + WRONG_LENGTH.format(0)


def test_identifier_forms_are_chosen_before_the_core_runs(ds):
    # With no identity bound to the field, a given one reaches the core and is
    # refused there: each form below got past the Python checks.
    vec = [0.5, 0.25, 0.0, 1.0]
    for kwargs in ({"spec_id": SPEC}, {"spec_id": SPEC, "embedding_specs": {}},
                   {"embedding_specs": {"vec": list(SPEC)}}, {"embedding_specs": {"vec": bytearray(SPEC)}}):
        e = raised(lambda: ds.append_hot([sample(1, vec=vec)], **kwargs), RuntimeError)
        assert "vec" in str(e), kwargs
    # An empty dict alone is no identity at all.
    assert ds.append_hot([sample(1, vec=vec)], embedding_specs={}) == 1
    assert ds.append_hot([sample(2, vec=vec)], None, None) == 1


def test_legacy_spec_id_needs_exactly_one_embedding_field(Dataset, native, backend):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    none = Dataset.create("main", s, backend)
    e = raised(lambda: none.append_hot([sample(1, n=1)], spec_id=SPEC), RuntimeError)
    assert str(e) == "schema mismatch: hot append requires an embedding field"
    # Without an identity the scalar-only dataset takes hot appends.
    assert none.append_hot([sample(1, n=1)]) == 1

    s.add_embedding("a", 2, required=False)
    s.add_embedding("b", 2, required=False)
    two = Dataset.create("two", s, backend)
    e = raised(lambda: two.append_hot([sample(1, n=1)], spec_id=SPEC, embedding_specs={}), RuntimeError)
    assert str(e) == ("config: the legacy single HotShard identity is ambiguous for multiple embedding fields; "
                      "use append_hot_with_embedding_specs")


# --- append_hot: what the core takes and refuses -----------------------------------------


def test_hot_appends_are_counted_and_flushed_by_threshold(ds):
    ds.configure_hot_shard(3, 3600)
    cold = ds.field_track_hash("vec")
    assert ds.append_hot([sample(10, vec=[1.0, 0.0, 0.0, 0.0], n=1), sample(11, n=2)]) == 2
    # Buffered, not folded: the embedding's cold Track is unchanged.
    assert ds.field_track_hash("vec") == cold
    assert ds.append_hot([sample(12, vec=[0.0, 1.0, 0.0, 0.0])]) == 1
    assert ds.append_hot([sample(13, vec=[0.0, 0.0, 1.0, 0.0])]) == 1
    assert ds.field_track_hash("vec") != cold  # three buffered vectors reached the threshold
    assert ds.count() == 4


def test_flush_hot_folds_whatever_the_policy(ds, Dataset, backend):
    ds.configure_hot_shard(1000, 3600)
    cold = ds.field_track_hash("vec")
    assert ds.append_hot([sample(5, vec=[1.0, 2.0, 3.0, 4.0])]) == 1
    assert ds.field_track_hash("vec") == cold
    assert ds.flush_hot() is None
    folded = ds.field_track_hash("vec")
    assert folded != cold
    assert ds.count() == 1
    # A flush with nothing buffered changes nothing; a reopened handle sees the fold.
    manifest = ds.current_manifest()
    assert ds.flush_hot() is None
    assert ds.field_track_hash("vec") == folded
    assert ds.current_manifest() == manifest
    if backend.startswith("file://"):
        assert Dataset.open("main", backend=backend).field_track_hash("vec") == folded


X, Y, Z = [1.0, 0.5, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0], [1.0, 0.25, 0.0, 0.0]

# Appends that leave anchor 7 twice or more in the embedding buffer; Y is the latest vector there.
REPEATS = [
    ("in one append", [[sample(7, vec=X, n=7), sample(3, vec=Z, n=3), sample(7, vec=Y)]]),
    ("in a later append", [[sample(7, vec=X, n=7), sample(3, vec=Z, n=3)], [sample(7, vec=Y)]]),
    ("three times", [[sample(7, vec=X), sample(7, vec=Z, n=7)], [sample(3, vec=Z, n=3), sample(7, vec=Y)]]),
    ("by a flush at the threshold", [[sample(7, vec=X, n=7), sample(3, vec=Z, n=3)], [sample(7, vec=Y)], None]),
]


@pytest.mark.parametrize("appends", [c[1] for c in REPEATS], ids=[c[0] for c in REPEATS])
def test_a_repeated_buffered_anchor_folds_to_its_latest_vector(native, Dataset, backend, appends):
    s = native.Schema()
    s.add_embedding("vec", 4, required=False, rerank=True)
    s.add_scalar_int("n", required=False)
    ds = Dataset.create("main", s, backend)
    threshold = 1000 if appends[-1] is not None else 3
    ds.configure_hot_shard(threshold, 3600)
    for samples in appends:
        if samples is not None:
            assert ds.append_hot(samples) == len(samples)
    ds.flush_hot()
    readers = [ds] + ([Dataset.open("main", backend=backend)] if backend.startswith("file://") else [])
    for r in readers:
        assert r.count() == 2
        assert r.list_anchors() == r.distinct_anchors() == [3, 7]
        expected = [{"vec": [Z, Y], "n": [3, 7], "_time_anchors": [3, 7]}]
        assert list(r.iter_all_batches()) == expected
        assert list(r.iter_scalar(predicates=[("n", ">=", 0)])) == expected
        assert sorted((a, v) for b in r.iter_stream() for a, v in zip(b["_time_anchors"], b["vec"])) == \
            [(3, Z), (7, Y)]
        root = r.build_anchor_index("vec")
        assert (r.get_by_anchor("vec", root, 3), r.get_by_anchor("vec", root, 7)) == (Z, Y)
        hits = [(a, v) for b in r.iter_vector("vec", Y, 5) for a, v in zip(b["_time_anchors"], b["vec"])]
        assert sorted(hits) == [(3, Z), (7, Y)]


HELD = "schema mismatch: append_many: sample {} time_anchor {} already holds a value of field `{}`; a field holds " \
    "one value per anchor, so append at a new anchor"
E1, E2, E5, SENT = [1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 1.0, 0.0]
# anchor state -> (anchor, the vector held there before)
STATES = {"new": (9, None), "cold": (1, E1), "buffered": (5, E5)}
WRITES = {"append_many": lambda ds, samples: ds.append_many(samples),
          "append_hot": lambda ds, samples: ds.append_hot(samples)}
# (write, anchor state): refused; a hot append over a buffered anchor replaces the buffered value
REFUSED = {("append_many", "cold"), ("append_many", "buffered"), ("append_hot", "cold")}


@pytest.mark.parametrize("state", sorted(STATES))
@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_field_holds_one_value_per_anchor_on_every_write_path(native, Dataset, backend, write, state):
    s = native.Schema()
    s.add_embedding("vec", 4, required=False, rerank=True)
    ds = Dataset.create("main", s, backend)
    ds.configure_hot_shard(1000, 3600)
    assert ds.append_many([sample(1, vec=E1), sample(2, vec=E2)]) == 2
    assert ds.append_hot([sample(5, vec=E5)]) == 1
    anchor, held = STATES[state]
    before = ds.current_manifest()
    if (write, state) in REFUSED:
        e = raised(lambda: WRITES[write](ds, [sample(anchor, vec=SENT)]), RuntimeError)
        assert str(e) == HELD.format(0, anchor, "vec")
        assert ds.current_manifest() == before
    else:
        assert WRITES[write](ds, [sample(anchor, vec=SENT)]) == 1
        held = SENT
    ds.flush_hot()
    rows = {1: E1, 2: E2, 5: E5, anchor: held}
    readers = [ds] + ([Dataset.open("main", backend=backend)] if backend.startswith("file://") else [])
    for r in readers:
        assert r.count() == len(rows)
        assert list(r.iter_all_batches()) == [{"vec": [rows[a] for a in sorted(rows)], "_time_anchors": sorted(rows)}]
        # Each query answers every anchor it finds with the one value the anchor holds.
        for query in (E1, SENT, E5):
            hits = [(a, v) for b in r.iter_vector("vec", query, 10) for a, v in zip(b["_time_anchors"], b["vec"])]
            assert len({a for a, _ in hits}) == len(hits), query
            assert all(v == rows[a] for a, v in hits), query
            assert {a for a, v in rows.items() if v == query} <= {a for a, _ in hits}, query


def test_flush_hot_takes_no_arguments(ds):
    e = raised(lambda: ds.flush_hot(1), TypeError)
    assert str(e) == "Dataset.flush_hot() takes no arguments (1 given)"
    e = raised(lambda: ds.flush_hot(force=True), TypeError)
    assert "flush_hot() takes no keyword arguments" in str(e)


# (description, samples, text the RuntimeError starts with)
CORE_REFUSALS = [
    ("no anchor", [{"n": 1}], "config: hot append requires an explicit time_anchor per sample (v1)"),
    ("media value", [sample(1, img=b"\x89PNG")],
     "not yet implemented (planned for 0016 HotShard v1): hot payloads support embeddings and typed scalars/text; "
     "media, arrays and legacy Text are not hot field kinds"),
    ("non-finite vector", [sample(1, vec=[1.0, float("nan"), 0.0, 0.0])], None),
    ("vector narrowed to infinity", [sample(1, vec=[1e39, 0.0, 0.0, 0.0])], None),
    ("anchor 2^64-1", [sample(2**64 - 1, vec=[1.0, 0.0, 0.0, 0.0])], None),
    ("anchor 2^63-1", [sample(1, n=1), sample(2**63 - 1, n=2)],
     "schema mismatch: sample 1 time_anchor 9223372036854775807 is above 9223372036854775806, the largest anchor "
     "reads serve (they end at 2^63 - 1)"),
]


@pytest.mark.parametrize("case", CORE_REFUSALS, ids=[c[0] for c in CORE_REFUSALS])
def test_core_refusals_are_runtime_errors_and_write_nothing(ds, case):
    _, samples, text = case
    before = ds.current_manifest()
    e = raised(lambda: ds.append_hot(samples), RuntimeError)
    if text is not None:
        assert str(e) == text
    assert ds.current_manifest() == before


def test_typed_hot_values_stay_beyond_the_cold_extent(ds):
    ds.configure_hot_shard(1, 3600)
    assert ds.append_hot([sample(100, n=1)]) == 1  # folded at once
    e = raised(lambda: ds.append_hot([sample(50, n=2)]), RuntimeError)
    assert str(e) == ("schema mismatch: typed hot append is append-only beyond the cold Track extent; it is not a "
                      "scalar upsert")


def test_a_stale_handle_is_refused(Dataset, schema, tmp_path):
    backend = f"file://{tmp_path}/store"
    ds = Dataset.create("main", schema, backend)
    other = Dataset.open("main", backend=backend)
    assert other.append_hot([sample(1, n=1)]) == 1
    moved = other.current_manifest()
    for call in (lambda: ds.append_hot([sample(2, n=2)]), ds.flush_hot):
        e = raised(call, RuntimeError)
        assert str(e) == "publish conflict on ref `main`: it advanced concurrently; re-open and retry"
    assert Dataset.open("main", backend=backend).current_manifest() == moved


# --- configure_hot_shard -----------------------------------------------------------------


def policy_of(ds):
    """The threshold seen through behaviour: appends until the embedding Track folds."""
    cold = ds.field_track_hash("vec")
    anchor = policy_of.anchor
    for i in range(1, 6):
        anchor += 1
        ds.append_hot([sample(anchor, vec=[1.0, 0.0, 0.0, 0.0])])
        if ds.field_track_hash("vec") != cold:
            policy_of.anchor = anchor
            return i
    policy_of.anchor = anchor
    return None


policy_of.anchor = 1000


# (arguments, threshold observed by appends or None for more than 5)
POLICY_CASES = [
    ((0, 3600), 1),
    ((1, 3600), 1),
    ((3, 3600), 3),
    ((4294967295, 4294967295), None),
    ((True, 3600), 1),
    ((10000, 0), 1),  # a TTL of 0 flushes every non-empty buffer
]


@pytest.mark.parametrize("args,threshold", POLICY_CASES)
def test_configure_hot_shard_sets_the_policy(ds, args, threshold):
    assert ds.configure_hot_shard(*args) is None
    assert policy_of(ds) == threshold


def test_configure_hot_shard_by_keyword_and_defaults(ds, Dataset, backend):
    assert ds.configure_hot_shard(ttl_seconds=3600, flush_threshold=2) is None
    assert policy_of(ds) == 2
    # Not stored: another object on the dataset starts from the defaults
    # (10000 samples, 30 s).
    if backend.startswith("file://"):
        fresh = Dataset.open("main", backend=backend)
        assert policy_of(fresh) is None


# (arguments, exception type, text, parameter named by the note)
POLICY_REFUSALS = [
    ((4294967296, 30), OverflowError, RANGE, "flush_threshold"),
    ((30, 4294967296), OverflowError, RANGE, "ttl_seconds"),
    ((-1, 30), OverflowError, RANGE, "flush_threshold"),
    ((30, -1), OverflowError, RANGE, "ttl_seconds"),
    ((10.0, 30), TypeError, "'float' object cannot be interpreted as an integer", "flush_threshold"),
    ((30, "5"), TypeError, "'str' object cannot be interpreted as an integer", "ttl_seconds"),
    ((None, 30), TypeError, "'None' is not an instance of 'int'", "flush_threshold"),
    ((2**64, 30), OverflowError, None, "flush_threshold"),
]


@pytest.mark.parametrize("args,kind,text,param", POLICY_REFUSALS)
def test_configure_hot_shard_refusals_change_nothing(ds, args, kind, text, param):
    ds.configure_hot_shard(2, 3600)
    e = raised(lambda: ds.configure_hot_shard(*args), kind)
    if text is not None:
        assert str(e) == text
    assert notes(e) == [f"while processing '{param}'"]
    assert policy_of(ds) == 2


def test_configure_hot_shard_binding(ds):
    e = raised(lambda: ds.configure_hot_shard(1), TypeError)
    assert str(e) == "Dataset.configure_hot_shard() missing 1 required positional argument: 'ttl_seconds'"
    assert ds.configure_hot_shard.__text_signature__ == "($self, flush_threshold, ttl_seconds)"


# --- borrows -----------------------------------------------------------------------------


def test_calls_from_another_thread_are_refused_while_append_hot_runs(ds):
    """While append_hot waits with the interpreter lock released, the object is
    held: every other call on it is refused."""
    ds.configure_hot_shard(1, 3600)
    anchor = CallsWhileConverted(7, {"configure": lambda: ds.configure_hot_shard(1, 1), "flush": ds.flush_hot,
                                     "append": lambda: ds.append_hot([]), "count": ds.count})
    assert ds.append_hot([{"_anchor": anchor, "vec": [1.0, 0.0, 0.0, 0.0]}]) == 1
    assert anchor.results == {"configure": "Already borrowed", "flush": "Already borrowed",
                              "append": "Already borrowed", "count": "Already mutably borrowed"}
