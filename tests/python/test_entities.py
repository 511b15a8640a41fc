"""Entity keys from Python: enable_entity_keys, the four writes with their revision
tokens, and get_entity, over memory:// and file:// stores."""

import pytest

CONFLICT = "entity revision conflict: key existence, live state or expected token differs"
SPEC = bytes([0x1E]) + bytes(range(1, 33))


@pytest.fixture
def schema(native):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_string("label", required=False)
    s.add_scalar_bool("b", required=False)
    s.add_embedding("vec", 4, required=False)
    return s


@pytest.fixture
def ds(native, schema, backend):
    return native.Dataset.create("main", schema, backend)


@pytest.fixture
def keyed(ds):
    ds.enable_entity_keys("string")
    return ds


def raised(call, kind):
    with pytest.raises(kind) as e:
        call()
    return e.value


def test_records_have_the_documented_shape(keyed):
    made = keyed.create_entity("a", {"n": 1})
    assert list(made) == ["key", "entity_id", "revision", "anchor", "deleted"]
    assert made["key"] == "a" and made["deleted"] is False
    assert type(made["entity_id"]) is bytes and len(made["entity_id"]) == 16
    assert type(made["revision"]) is bytes and len(made["revision"]) == 16
    assert type(made["anchor"]) is int
    gone = keyed.delete_entity("a", made["revision"])
    got = keyed.get_entity("a")
    assert list(got) == ["key", "entity_id", "revision", "anchor", "deleted", "sample"]
    assert {k: got[k] for k in gone} == gone and got["sample"] is None


def test_token_reuse_delete_and_restore(keyed):
    first = keyed.create_entity("a", {"n": 1})
    second = keyed.supersede_entity("a", {"n": 2}, first["revision"])
    assert second["entity_id"] == first["entity_id"]
    assert second["revision"] != first["revision"] and second["anchor"] > first["anchor"]
    # The replaced anchor is tombstoned: only the new one is live.
    assert keyed.list_anchors() == [second["anchor"]]

    gone = keyed.delete_entity("a", second["revision"])
    assert gone["deleted"] is True and gone["anchor"] == second["anchor"]
    assert keyed.list_anchors() == []
    got = keyed.get_entity("a")
    assert got["deleted"] is True and got["sample"] is None

    for call in [lambda: keyed.delete_entity("a", second["revision"]),
                 lambda: keyed.delete_entity("a", gone["revision"]),
                 lambda: keyed.create_entity("a", {"n": 3}),
                 lambda: keyed.supersede_entity("a", {"n": 3}, gone["revision"])]:
        assert CONFLICT in str(raised(call, RuntimeError))

    restored = keyed.upsert_entity("a", {"n": 4}, expected=gone["revision"])
    assert restored["entity_id"] == first["entity_id"] and restored["deleted"] is False
    assert restored["anchor"] > gone["anchor"]
    assert keyed.list_anchors() == [restored["anchor"]]


# (description, call on a string-keyed dataset holding live key "live", error type, text)
WRITE_CASES = [
    ("supersede never written", lambda d, t: d.supersede_entity("new", {"n": 1}, t), RuntimeError, CONFLICT),
    ("delete never written", lambda d, t: d.delete_entity("new", t), RuntimeError, CONFLICT),
    ("upsert with expected, never written", lambda d, t: d.upsert_entity("new", {"n": 1}, t), RuntimeError, CONFLICT),
    ("create of a live key", lambda d, t: d.create_entity("live", {"n": 1}), RuntimeError, CONFLICT),
    ("token off in one byte", lambda d, t: d.supersede_entity("live", {"n": 1}, t[:15] + bytes([t[15] ^ 1])),
     RuntimeError, CONFLICT),
    ("upsert without expected on a live key", lambda d, t: d.upsert_entity("live", {"n": 1}), RuntimeError, CONFLICT),
    ("empty expected", lambda d, t: d.supersede_entity("live", {"n": 1}, b""), ValueError,
     "expected revision must be exactly 16 bytes"),
    ("bytearray expected", lambda d, t: d.supersede_entity("live", {"n": 1}, bytearray(t)), TypeError, "bytes"),
    ("None expected for supersede", lambda d, t: d.supersede_entity("live", {"n": 1}, None), TypeError, "bytes"),
    ("None expected for delete", lambda d, t: d.delete_entity("live", None), TypeError, "bytes"),
    ("bool key", lambda d, t: d.create_entity(True, {"n": 1}), ValueError,
     "entity key must be str, bytes or signed i64 (not bool)"),
    ("bytearray key", lambda d, t: d.create_entity(bytearray(b"k"), {"n": 1}), ValueError,
     "entity key must be str, bytes or signed i64 (not bool)"),
    ("int key 2**63", lambda d, t: d.create_entity(2**63, {"n": 1}), OverflowError, None),
    ("int key on a string namespace", lambda d, t: d.create_entity(7, {"n": 1}), RuntimeError,
     "entity key kind mismatch"),
    ("4097-byte key", lambda d, t: d.create_entity("k" * 4097, {"n": 1}), RuntimeError,
     "invalid entity-key index: key exceeds 4096 bytes"),
    # A string for a B-tree-keyed field past the key limit is refused on its length, unconverted.
    ("64 MiB label on upsert", lambda d, t: d.upsert_entity("new", {"label": "x" * (64 << 20)}), ValueError,
     "field `label`: a string of 67108864 characters is above the 8192-byte limit of its index"),
    ("8193-character label on create", lambda d, t: d.create_entity("new", {"label": "x" * 8193}), ValueError,
     "field `label`: a string of 8193 characters is above the 8192-byte limit of its index"),
    ("sample with _anchor", lambda d, t: d.create_entity("new", {"_anchor": 5, "n": 1}), RuntimeError,
     "entity operations allocate physical anchors; omit time_anchor"),
    # Precedence: key before expected's length, sample before expected's length,
    # expected's type before the key.
    ("bad key and 3-byte expected", lambda d, t: d.supersede_entity(1.5, {"n": 1}, b"abc"), ValueError,
     "entity key must be str, bytes or signed i64 (not bool)"),
    ("bad sample and 3-byte expected", lambda d, t: d.supersede_entity("live", {"nope": 1}, b"abc"), ValueError,
     "field `nope` not in schema"),
    ("non-bytes expected and bad key", lambda d, t: d.supersede_entity(1.5, {"n": 1}, "x"), TypeError, "bytes"),
    # embedding_specs: the dict's type, then its values before their keys, length before tag.
    ("specs not a dict", lambda d, t: d.create_entity("new", {"n": 1}, [("vec", SPEC)]), TypeError, "dict"),
    ("spec of 32 bytes", lambda d, t: d.create_entity("new", {"n": 1}, {"vec": SPEC[:32]}), ValueError,
     "wrong multihash length: expected 33, got 32"),
    ("spec tag 0x1f", lambda d, t: d.create_entity("new", {"n": 1}, {"vec": b"\x1f" + SPEC[1:]}), ValueError,
     "unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"),
    ("spec given as str", lambda d, t: d.create_entity("new", {"n": 1}, {"vec": "x" * 33}), TypeError,
     "Can't extract `str` to `Vec`"),
    ("value before key", lambda d, t: d.create_entity("new", {"n": 1}, {1: "x"}), TypeError,
     "Can't extract `str` to `Vec`"),
    ("key before length", lambda d, t: d.create_entity("new", {"n": 1}, {1: b"\x1e"}), TypeError, "str"),
    ("key not a str", lambda d, t: d.create_entity("new", {"n": 1}, {1: SPEC}), TypeError, None),
    ("unknown argument", lambda d, t: d.create_entity("new", {"n": 1}, expected=t), TypeError, "expected"),
]


@pytest.mark.parametrize("name,call,kind,text", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_refused_writes_publish_nothing(keyed, name, call, kind, text):
    token = keyed.create_entity("live", {"n": 0})["revision"]
    before = keyed.current_manifest()
    err = raised(lambda: call(keyed, token), kind)
    if text is not None:
        assert text in str(err)
    if kind is RuntimeError and text == CONFLICT:
        assert str(err) == "config: " + CONFLICT
    assert keyed.current_manifest() == before


def test_key_kinds_and_lengths(ds):
    ds.enable_entity_keys("int")
    lowest = ds.create_entity(-2**63, {"n": 1})
    assert lowest["key"] == -2**63
    gone = ds.delete_entity(-2**63, lowest["revision"])
    assert ds.get_entity(-2**63)["revision"] == gone["revision"]
    assert "entity key kind mismatch" in str(raised(lambda: ds.get_entity("7"), RuntimeError))


def test_string_and_bytes_keys_up_to_4096(native, schema, backend):
    for kind, key in [("string", "k" * 4096), ("bytes", b"\xff" * 4096)]:
        d = native.Dataset.create(f"ds_{kind}", schema, backend)
        d.enable_entity_keys(kind)
        made = d.create_entity(key, {"n": 1})
        assert made["key"] == key
        d.delete_entity(key, made["revision"])
        assert d.get_entity(key)["key"] == key


def test_enabling(ds):
    assert "entity keys are not enabled" in str(raised(lambda: ds.create_entity("a", {"n": 1}), RuntimeError))
    assert "entity keys are not enabled" in str(raised(lambda: ds.get_entity("a"), RuntimeError))
    assert str(raised(lambda: ds.enable_entity_keys("STRING"), ValueError)) == "invalid entity-key index: key_kind"
    raised(lambda: ds.enable_entity_keys(3), TypeError)
    assert ds.enable_entity_keys("int") is None
    enabled_at = ds.current_manifest()
    assert ds.enable_entity_keys("int") is None
    assert ds.current_manifest() == enabled_at
    err = raised(lambda: ds.enable_entity_keys("bytes"), RuntimeError)
    assert str(err) == "config: entity key kind is immutable"


def test_staged_writes_block_entity_operations(ds):
    ds.append_many([{"_anchor": 10, "n": 1}], commit=False)
    err = raised(lambda: ds.enable_entity_keys("string"), RuntimeError)
    assert "commit staged writes before entity operations" in str(err)
    ds.commit()
    ds.enable_entity_keys("string")
    assert "keyed Dataset: use entity operations instead of append" in str(
        raised(lambda: ds.append_many([{"_anchor": 11, "n": 1}]), RuntimeError))


def test_pending_hot_shard_blocks_until_flushed(ds):
    ds.configure_hot_shard(1000, 3600)
    ds.append_hot([{"_anchor": 3, "n": 1}])
    err = raised(lambda: ds.enable_entity_keys("string"), RuntimeError)
    assert "flush HotShards before enabling or writing entity keys" in str(err)
    ds.flush_hot()
    ds.enable_entity_keys("string")


def test_anchors_follow_stored_coverage(ds):
    ds.append_many([{"_anchor": 999, "n": 9}])
    ds.enable_entity_keys("bytes")
    assert ds.create_entity(b"x", {"n": 1})["anchor"] == 1000
    assert ds.create_entity(b"y", {"n": 2})["anchor"] == 1001


def test_accepted_embedding_spec_reaches_the_append(keyed):
    # The identity passes conversion; the append then refuses it for a field
    # that no spec binds, and nothing is published.
    before = keyed.current_manifest()
    err = raised(lambda: keyed.create_entity("v", {"vec": [1.0, 2.0, 3.0, 4.0]}, {"vec": SPEC}), RuntimeError)
    assert "spec" in str(err) or "identity" in str(err)
    assert keyed.current_manifest() == before


def test_get_entity_live_sample(keyed):
    made = keyed.create_entity("k", {"n": 5, "label": "x", "b": True})
    keyed.create_entity("other", {"n": 6})
    sample = keyed.get_entity("k")["sample"]
    assert list(sample) == ["b", "label", "n"]
    assert sample == {"b": True, "label": "x", "n": 5}
    keyed.supersede_entity("k", {"n": 7}, made["revision"])
    assert keyed.get_entity("k")["sample"] == {"n": 7}


def test_get_entity_arguments(keyed):
    assert keyed.get_entity("never") is None
    for bad in [True, 1.5, bytearray(b"k")]:
        err = raised(lambda: keyed.get_entity(bad), ValueError)
        assert str(err) == "entity key must be str, bytes or signed i64 (not bool)"
    raised(lambda: keyed.get_entity(2**64), OverflowError)
    assert "entity key kind mismatch" in str(raised(lambda: keyed.get_entity(7), RuntimeError))


def test_second_handle_write_gives_publish_conflict(native, keyed, schema, backend):
    if backend.startswith("memory"):
        pytest.skip("every memory:// handle has a store of its own")
    made = keyed.create_entity("a", {"n": 1})
    other = native.Dataset.open("main", schema, backend)
    other.supersede_entity("a", {"n": 2}, made["revision"])
    moved_to = other.current_manifest()
    err = raised(lambda: keyed.supersede_entity("a", {"n": 3}, made["revision"]), RuntimeError)
    assert "conflict" in str(err).lower()
    assert native.Dataset.open("main", schema, backend).current_manifest() == moved_to
