"""SqlSession over memory:// and file:// stores and an S3 peer (moto): opening at a Ref, the
pinned snapshot, query and explain with their JSON texts, and the errors of each step."""

import json
import re
import shutil
import threading

import pytest

from helpers import attempt, manifest_of, notes, raised

BASE32 = re.compile(r"^[a-z2-7]{53}$")
BAD_REF = ("config: ref name `{}` is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], "
           "each 1-64 chars (spec/0002 §10)")
NOT_A_NAME = "SQL binding: expected a Dataset Ref name, not a path"
PARAMS = "SQL binding: SQL parameters: "
OPTIONS = "SQL binding: SQL options: "
BY_N = "SELECT n, label FROM dataset WHERE n = $1"


def make_schema(native):
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    s.add_scalar_string("label", required=False)
    return s


def rows(text):
    """The result JSON's rows as tuples, in order."""
    result = json.loads(text)
    out = []
    for batch in result["batches"]:
        out += list(zip(*batch["columns"]))
    return out


@pytest.fixture
def store(native, tmp_path):
    """(backend, Dataset) of a file:// store whose `main` holds n = 0..9 labelled "x{n}"."""
    backend = f"file://{tmp_path}/store"
    ds = native.Dataset.create("main", make_schema(native), backend)
    ds.append_many([{"_anchor": 100 + i, "n": i, "label": f"x{i}"} for i in range(10)])
    return backend, ds


@pytest.fixture
def session(native, store):
    return native.SqlSession.open("main", store[0])


# --- open ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ref_name, text",
    [
        ("Main", BAD_REF.format("Main")),
        ("..", BAD_REF.format("..")),
        ("main ", BAD_REF.format("main ")),
        ("", NOT_A_NAME),
        ("a/b", NOT_A_NAME),
        ("a\\b", NOT_A_NAME),
    ],
)
def test_open_refuses_ref_names_before_reading(native, backend, ref_name, text):
    # The memory store is empty, so any read would fail with "not found" instead.
    assert attempt(lambda: native.SqlSession.open(ref_name, backend)) == (ValueError, text, [])


@pytest.mark.parametrize(
    "args, kind, text, note",
    [
        (("main", "memory://"), ValueError, "SQL read: not found: refs/main", None),
        (("other", "{file}"), ValueError, "SQL read: not found: refs/other", None),
        (("main", "nope://x"), ValueError,
         "unknown backend `nope://x` — supported: file://, memory://, http(s)://", None),
        (("main", "nope://user:secret@x"), ValueError,
         "unknown backend `nope://***@x` — supported: file://, memory://, http(s)://", None),
        ((b"main", "memory://"), TypeError, "'bytes' object is not an instance of 'str'", "ref_name"),
        (("main", None), TypeError, "'None' is not an instance of 'str'", "backend"),
        (("main",), TypeError, "SqlSession.open() missing 1 required positional argument: 'backend'", None),
    ],
)
def test_open_failures(native, store, args, kind, text, note):
    args = tuple(a.format(file=store[0]) if isinstance(a, str) else a for a in args)
    assert attempt(lambda: native.SqlSession.open(*args)) == (kind, text, [f"while processing '{note}'"] if note else [])


def test_open_pins_the_manifest_a_later_commit_does_not_move(native, store):
    backend, ds = store
    pinned = manifest_of(ds)
    s = native.SqlSession.open("main", backend)
    assert s.manifest == pinned and BASE32.match(s.manifest)
    every = "SELECT _anchor, n, label FROM dataset WHERE n >= $1"
    before = rows(s.query(every, "[0]", "{}"))
    assert len(before) == 10

    ds.append_many([{"_anchor": 200, "n": 5, "label": "late"}])
    assert manifest_of(ds) != pinned
    assert s.manifest == pinned
    assert rows(s.query(every, "[0]", "{}")) == before
    assert rows(s.query(BY_N, "[5]", "{}")) == [(5, "x5")]
    assert json.loads(s.explain(BY_N, "[5]", "{}"))["manifest"] == pinned

    # A new session sees the new state.
    fresh = native.SqlSession.open("main", backend)
    assert fresh.manifest == manifest_of(ds)
    assert sorted(rows(fresh.query(BY_N, "[5]", "{}"))) == [(5, "late"), (5, "x5")]


def test_manifest_is_read_only(session):
    with pytest.raises(AttributeError):
        session.manifest = "x"


# --- query -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, params, options, expected",
    [
        (BY_N, "[3]", "{}", [(3, "x3")]),
        (BY_N, '[{"type": "int", "value": "7"}]', "{}", [(7, "x7")]),
        ("SELECT _anchor, n FROM dataset WHERE n >= $1 AND n < $2", "[7, 9]", "{}", [(107, 7), (108, 8)]),
        ("SELECT n FROM dataset WHERE label = $1", '["x4"]', "{}", [(4,)]),
        ("SELECT n FROM dataset WHERE n = 1 OR n = 2", "[]", '{"batch_size": 1}', [(1,), (2,)]),
        ("SELECT n FROM dataset WHERE n >= 0 LIMIT 2", "[]", "{}", [(0,), (1,)]),
        ("SELECT n FROM dataset WHERE n = $1", "[42]", "{}", []),
        ("SELECT n FROM dataset WHERE label = 'x9'", " [ ] ", '{"max_rows": null, "allow_scan": false}', [(9,)]),
    ],
)
def test_query_rows(session, sql, params, options, expected):
    assert rows(session.query(sql, params, options)) == expected


def test_rows_are_the_same_after_every_maintenance_verb(native, file_backend):
    """Compaction stores merged ScalarBuckets without an outboard; every verb leaves SQL over int,
    categorical and string fields answering what the dataset's own reads answer. (A session over
    memory:// has a store of its own, so only a directory store is shared with the writer.)"""
    backend = file_backend
    s = make_schema(native)
    s.add_scalar_categorical("c", required=False)
    ds = native.Dataset.create("main", s, backend)
    live = {}

    def append(handle, anchors):
        new = [{"_anchor": a, "n": a % 3, "label": f"x{a}", "c": "ab"[a % 2]} for a in anchors]
        handle.append_many(new)
        live.update((r["_anchor"], r) for r in new)

    def merge():
        append(ds.branch("dev"), [7])
        append(ds, [8])
        ds.merge("dev", "union")

    append(ds, [1, 2])
    append(ds, [3])
    steps = [
        ("as written", lambda: None),
        ("compact", ds.compact),
        ("delete + compact", lambda: (ds.delete([2]), live.pop(2), ds.compact())),
        ("union merge", merge),
        ("compact after the merge", ds.compact),
        ("destructive gc", lambda: native.gc(backend, keep_manifests=1, dry_run=False, writers_paused=True)),
    ]
    # (WHERE clause, the field it tests, the value)
    filters = [("n = 2", "n", 2), ("c = 'b'", "c", "b"), ("label = 'x3'", "label", "x3"), ("n >= 0", None, None)]
    for step, run in steps:
        run()
        session = native.SqlSession.open("main", backend)
        for where, field, value in filters:
            got = rows(session.query(f"SELECT _anchor, n, c, label FROM dataset WHERE {where}", "[]", "{}"))
            want = [(a, r["n"], r["c"], r["label"]) for a, r in sorted(live.items()) if field is None or r[field] == value]
            assert got == want, (step, where)
            if field is not None:
                assert [a for a, *_ in got] == ds.query_scalar(field, "==", value), (step, where)


def test_query_result_names_its_columns_and_snapshot(session):
    result = json.loads(session.query("SELECT _anchor, label FROM dataset WHERE n = 2", "[]", "{}"))
    assert result["columns"] == [
        {"name": "_anchor", "data_type": "uint", "nullable": False},
        {"name": "label", "data_type": "string", "nullable": True},
    ]
    assert result["explain"]["manifest"] == session.manifest
    assert result["reads"]["requests"] > 0


@pytest.mark.parametrize(
    "sql, params, options, text",
    [
        # params, then options, then their values: the first refusal wins
        (BY_N, "[", '{"bogus": 1}', PARAMS + "syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 1"),
        (BY_N, '{"a": 1}', "{}", PARAMS + "invalid type: map, expected a sequence at line 1 column 1"),
        (BY_N, "[1]", '{"bogus": 1, "batch_size": 0}', OPTIONS + "unknown field `bogus`, expected one of "
         "`allow_scan`, `max_candidates`, `max_rows`, `batch_size`, `max_requests`, `max_bytes`, "
         "`max_sql_bytes`, `timeout_ms`, `rerank_mode`, `rerank_pool_size`, `query_spec_id` at line 1 column 8"),
        (BY_N, "[1]", '{"batch_size": 1, "batch_size": 2}', OPTIONS + "duplicate field `batch_size` at line 1 column 30"),
        (BY_N, "[1]", "[]", OPTIONS + "invalid type: sequence, expected an options object at line 1 column 1"),
        (BY_N, "[1]", '{"batch_size": 0}', "SQL binding: batch_size must be positive"),
        (BY_N, "[1]", '{"query_spec_id": "zz"}', "SQL binding: invalid query_spec_id"),
    ],
)
def test_params_and_options_refused_before_any_read(session, store, tmp_path, sql, params, options, text):
    # With the store gone every read fails, so these refusals come before any.
    shutil.rmtree(tmp_path / "store")
    assert attempt(lambda: session.query(sql, params, options)) == (ValueError, text, [])
    assert attempt(lambda: session.explain(sql, params, options)) == (ValueError, text, [])
    read = attempt(lambda: session.query("SELECT label FROM dataset WHERE n = 8", "[]", "{}"))
    assert read[0] is ValueError and read[1].startswith("SQL read: ")


@pytest.mark.parametrize(
    "sql, params, options, text",
    [
        ("SELEC n", "[]", "{}", 'SQL parse: sql parser error: syntax error at or near "SELEC"'),
        ("DELETE FROM dataset", "[]", "{}", "SQL v1 unsupported: only SELECT and EXPLAIN SELECT"),
        ("SELECT * FROM dataset WHERE n = 1", "[]", "{}",
         "SQL v1 unsupported: explicit scalar/pseudo-column projection required (no *)"),
        ("SELECT nope FROM dataset WHERE n = 1", "[]", "{}", "SQL binding: unknown field `nope`"),
        (BY_N, "[]", "{}", "SQL binding: missing parameter $1"),
        ("SELECT n FROM dataset", "[]", "{}", "SQL resource limit: scalar anchor scan requires allow_scan=true"),
        (BY_N, "[1]", '{"max_sql_bytes": 10}', "SQL resource limit: SQL text too large"),
        ("SELECT n FROM dataset WHERE n >= 0", "[]", '{"max_rows": 3}',
         "SQL resource limit: output row count exceeded; supply LIMIT"),
        ("SELECT n FROM dataset WHERE n >= 0", "[]", '{"max_candidates": 3}',
         "SQL resource limit: candidate count exceeded"),
        (BY_N, "[1]", '{"max_requests": 1}', "SQL resource limit: SQL request budget exceeded"),
        (BY_N, "[1]", '{"max_bytes": 10}', "SQL resource limit: SQL returned-byte budget exceeded"),
        (BY_N, "[1]", '{"timeout_ms": 0}', "SQL resource limit: deadline exceeded"),
    ],
)
def test_failed_query_leaves_the_session_usable(session, sql, params, options, text):
    assert attempt(lambda: session.query(sql, params, options)) == (ValueError, text, [])
    assert rows(session.query(BY_N, "[6]", "{}")) == [(6, "x6")]


@pytest.mark.parametrize(
    "args, kwargs, kind, text, note",
    [
        ((BY_N, [1], "{}"), {}, TypeError, "'list' object is not an instance of 'str'", "params"),
        ((BY_N, "[1]", {}), {}, TypeError, "'dict' object is not an instance of 'str'", "options"),
        ((None, "[1]", "{}"), {}, TypeError, "'None' is not an instance of 'str'", "sql"),
        ((BY_N, "["), {}, TypeError, "SqlSession.query() missing 1 required positional argument: 'options'", None),
        ((BY_N,), {"params": "[1]", "options": "{}", "limit": 1}, TypeError,
         "SqlSession.query() got an unexpected keyword argument 'limit'", None),
    ],
)
def test_query_argument_errors(session, args, kwargs, kind, text, note):
    assert attempt(lambda: session.query(*args, **kwargs)) == (kind, text, [f"while processing '{note}'"] if note else [])


def test_query_by_keyword(session):
    assert rows(session.query(options="{}", params="[1]", sql=BY_N)) == [(1, "x1")]


def test_two_threads_query_one_session(session):
    results, errors = {}, []

    def run(n):
        try:
            for _ in range(20):
                got = rows(session.query(BY_N, json.dumps([n]), "{}"))
                assert got == [(n, f"x{n}")], got
            results[n] = True
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in (2, 7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == {2: True, 7: True}


# --- explain ---------------------------------------------------------------------------------


def test_explain_compiles_without_reading(session, tmp_path):
    shutil.rmtree(tmp_path / "store")
    plan = json.loads(session.explain("SELECT _anchor, n FROM dataset WHERE n = $1 LIMIT 5", "[3]",
                                      '{"max_rows": 7, "allow_scan": true}'))
    assert plan["manifest"] == session.manifest
    assert plan["source"] == "scalar-anchor-union"
    assert plan["indexed_fields"] == ["n"]
    assert plan["projected_fields"] == ["_anchor", "n"]
    assert plan["limit"] == 5 and plan["allow_scan"] is True
    assert plan["limits"] == "candidates=100000 rows=7 requests=10000 returned_bytes=268435456 batch=256"
    # The same plan comes from EXPLAIN SELECT.
    assert session.explain("EXPLAIN SELECT _anchor, n FROM dataset WHERE n = $1 LIMIT 5", "[3]",
                           '{"max_rows": 7, "allow_scan": true}') == json.dumps(plan, separators=(",", ":"))


def test_explain_select_through_query_reads_nothing(session):
    result = json.loads(session.query("EXPLAIN SELECT n FROM dataset WHERE n = 1", "[]", "{}"))
    assert result["batches"] == []
    assert result["explain"]["projected_fields"] == ["n"]


@pytest.mark.parametrize(
    "sql, text",
    [
        ("SELECT n FROM dataset", "SQL resource limit: scalar anchor scan requires allow_scan=true"),
        ("UPDATE dataset SET n = 1", "SQL v1 unsupported: only SELECT and EXPLAIN SELECT"),
    ],
)
def test_explain_failures(session, sql, text):
    assert attempt(lambda: session.explain(sql, "[]", "{}")) == (ValueError, text, [])
    assert json.loads(session.explain(BY_N, "[1]", "{}"))["manifest"] == session.manifest


# --- S3 peer ---------------------------------------------------------------------------------


def test_query_on_s3_peer(native, s3_url):
    url = s3_url + "sql/"
    ds = native.Dataset.create("main", make_schema(native), url)
    ds.append_many([{"_anchor": 10 + i, "n": i, "label": f"s{i}"} for i in range(4)])
    s = native.SqlSession.open("main", url)
    assert s.manifest == manifest_of(ds)
    assert rows(s.query("SELECT _anchor, label FROM dataset WHERE n >= $1", "[2]", "{}")) == [(12, "s2"), (13, "s3")]
    assert attempt(lambda: native.SqlSession.open("other", url))[:2] == (ValueError, "SQL read: not found: refs/other")


HUGE = "a" * (1 << 20)
ECHOED = f"of 1048576 bytes beginning `{'a' * 64}\u2026`"
ROOMY = json.dumps({"max_sql_bytes": 4 << 20})


@pytest.mark.parametrize(
    "sql, params, options, text",
    [
        (f"SELECT {HUGE} FROM dataset", "[]", ROOMY, f"SQL binding: unknown field {ECHOED}"),
        (f'SELECT "{HUGE}" FROM dataset', "[]", ROOMY, f"SQL binding: unknown field {ECHOED}"),
        (f"SELECT n FROM dataset WHERE {HUGE} = 1", "[]", ROOMY, f"SQL binding: unknown field {ECHOED}"),
        (f"SELECT n FROM dataset WHERE n = $1 {HUGE}", "[]", ROOMY,
         f'SQL parse: sql parser error: syntax error at or near "{"a" * 64}\u2026 (1048576 bytes)"'),
        # The scanner quotes an unterminated comment or string up to the end of the text.
        (f"SELECT n FROM dataset /* {HUGE}", "[]", ROOMY,
         f'SQL parse: unterminated /* comment at or near "/* {"a" * 61}\u2026 (1048579 bytes)" at line 1, column 23'),
        (f"SELECT n FROM dataset WHERE label = '{HUGE[:60000]}", "[]", "{}",
         f'SQL parse: unterminated quoted string at or near "\'{"a" * 63}\u2026 (60001 bytes)" at line 1, column 37'),
        # Options texts have a bound of 64 KiB.
        (BY_N, "[0]", json.dumps({HUGE[:60000]: 1}),
         f"SQL binding: SQL options: unknown field of 60000 bytes beginning `{'a' * 64}\u2026`, expected one of"),
        (BY_N, "[0]", json.dumps({"max_rows": HUGE[:60000]}),
         f'SQL binding: SQL options: invalid type: string "{"a" * 64}\u2026 (60000 bytes)", expected u64'),
        (BY_N, "[0]", '{"max_rows": 1' + "0" * 1000 + '}', "SQL binding: SQL options: invalid value: integer of 1001 "
         "bytes beginning `1" + "0" * 63 + "\u2026`, expected u64"),
    ],
    ids=["identifier", "quoted identifier", "where identifier", "parser token", "unterminated comment",
         "unterminated string", "option key", "option string", "option integer"],
)
def test_a_huge_echo_is_cut_to_its_beginning_and_length(session, sql, params, options, text):
    e = raised(lambda: session.query(sql, params, options), ValueError)
    assert str(e).startswith(text)
    assert len(str(e)) < 400


MiB = 1 << 20
PARAMS_TOO_LARGE = "SQL resource limit: SQL parameters too large: more than 1048576 bytes"
OPTIONS_TOO_LARGE = "SQL resource limit: SQL options too large: more than 65536 bytes"
TEXT_TOO_LARGE = "SQL resource limit: SQL text too large"


@pytest.mark.parametrize(
    "sql, params, options, text",
    [
        # Parameters have a bound of their own, on the JSON text, whatever max_sql_bytes says.
        (BY_N, "[5" + " " * (MiB - 3) + "]", "{}", None),
        (BY_N, "[5" + " " * (MiB - 2) + "]", "{}", PARAMS_TOO_LARGE),
        (BY_N, json.dumps(["a" * (64 * MiB)]), json.dumps({"max_sql_bytes": 1 << 40}), PARAMS_TOO_LARGE),
        (BY_N, json.dumps(["\u00e9" * (MiB // 2)], ensure_ascii=False), "{}", PARAMS_TOO_LARGE),
        # Refused on their size even when the options are wrong too.
        (BY_N, "[" + " " * MiB + "5]", '{"nope": 1}', PARAMS_TOO_LARGE),
        (BY_N, "[5]", '{"max_rows": 5' + " " * (64 << 10) + "}", OPTIONS_TOO_LARGE),
        (BY_N, "[5", '{"max_rows": 5' + " " * (64 << 10) + "}", "SQL binding: SQL parameters: "),
        (BY_N + " " * (64 << 10), "[5]", "{}", TEXT_TOO_LARGE),
        (BY_N + " " * (64 * MiB), "[5]", "{}", TEXT_TOO_LARGE),
        (BY_N + " " * 100, "[5]", json.dumps({"max_sql_bytes": len(BY_N) + 100}), None),
        (BY_N + " " * 101, "[5]", json.dumps({"max_sql_bytes": len(BY_N) + 100}), TEXT_TOO_LARGE),
    ],
    ids=["params at the bound", "params over it", "64 MiB string parameter", "two-byte characters",
         "params before options", "options over their bound", "malformed params first", "text over the default",
         "64 MiB text", "text at max_sql_bytes", "text over max_sql_bytes"],
)
def test_oversized_texts_are_refused_on_their_size(session, sql, params, options, text):
    if text is None:
        assert rows(session.query(sql, params, options)) == [(5, "x5")]
        return
    e = raised(lambda: session.query(sql, params, options), ValueError)
    assert str(e).startswith(text)
