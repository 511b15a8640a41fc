"""examples/demo.py run as `make demo` runs it: a child interpreter, its exit code and the lines it
prints, checked against the samples it makes."""

import ast
import importlib.util
import os
import random
import re
import subprocess
import sys

import pytest

from conftest import REPO

SCRIPT = REPO / "examples" / "demo.py"
N = 400


@pytest.fixture(scope="module")
def demo():
    found = importlib.util.spec_from_file_location("kelvora_demo", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def data(demo):
    return demo.samples(N, random.Random(7))


def run_demo(tmp_path, *args):
    temp = tmp_path / "tmp"
    temp.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(temp))
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), *args], capture_output=True, text=True, env=env, timeout=300
    )
    return proc, temp


def lines_by_key(stdout):
    out = {}
    for line in stdout.splitlines():
        key, _, rest = line.partition(": ")
        out[key] = rest
    return out


def check_vector(out, data):
    probe = data[len(data) // 2]
    key = f"iter_vector top 5 for anchor {probe['_anchor']}"
    anchors = ast.literal_eval(out[key])
    assert len(anchors) == 5 and len(set(anchors)) == 5
    assert anchors[0] == probe["_anchor"]
    # The embeddings cluster by label, so the nearest five share the probe's label.
    assert ast.literal_eval(out["iter_vector labels"]) == [probe["label"]] * 5


def check_query_scalar(out, data):
    cats = [s["_anchor"] for s in data if s["label"] == "cat"]
    assert out["query_scalar label == 'cat'"] == f"{len(cats)} anchors, first {cats[:5]}"


def check_iter_scalar(out, data):
    hits = [s for s in data if s["label"] == "dog" and s["score"] >= 0.5]
    m = re.fullmatch(r"(\d+) rows in (\d+) batches", out["iter_scalar label == 'dog' and score >= 0.5"])
    assert m and int(m[1]) == len(hits)
    assert int(m[2]) == -(-len(hits) // 32)
    assert float(out["iter_scalar lowest score"]) == min(s["score"] for s in hits)


def check_distinct(out, data):
    values = ast.literal_eval(out["distinct_values label"])
    expected = {}
    for s in data:
        expected[s["label"]] = expected.get(s["label"], 0) + 1
    assert sorted(values) == sorted(expected.items())


def check_query_text(out, data):
    i = len(data) // 2
    probe = data[i]
    hits = ast.literal_eval(out[f"query_text caption '{probe['label']} {i}' top 3"])
    # The probe's caption alone holds both words; then the captions of its label, equally long
    # and so equally scored, by ascending anchor.
    same_label = [s["_anchor"] for s in data if s["label"] == probe["label"] and s is not probe]
    assert [a for a, _ in hits] == [probe["_anchor"]] + same_label[:2]
    assert hits[0][1] > hits[1][1] == hits[2][1] > 0


def check_stream(out, data):
    m = re.fullmatch(r"(\[[\d, ]*\]) \((\d+) rows\)", out["iter_stream batch sizes"])
    sizes = ast.literal_eval(m[1])
    assert sum(sizes) == int(m[2]) == len(data)
    assert all(1 <= s <= 64 for s in sizes)


CHECKS = {
    "iter_vector": check_vector,
    "query_scalar": check_query_scalar,
    "iter_scalar": check_iter_scalar,
    "distinct_values": check_distinct,
    "query_text": check_query_text,
    "iter_stream": check_stream,
}


def test_demo_builds_a_store_and_reads_it_back(native, demo, data, tmp_path):
    store = tmp_path / "kept"
    proc, temp = run_demo(tmp_path, "--store", str(store))
    assert proc.returncode == 0, proc.stderr
    out = lines_by_key(proc.stdout)
    assert out["store"] == f"file://{store}"
    assert out["appended"] == f"{N} samples, committed"
    assert out["count"] == str(N)
    assert out["text index"] == f"BM25 over {N} captions"
    assert proc.stdout.splitlines()[-1] == "demo: done"

    assert [name for name, _ in demo.READS] == list(CHECKS)
    for check in CHECKS.values():
        check(out, data)

    # --store keeps the store: it opens again with every sample.
    assert any(store.iterdir())
    assert native.Dataset.open("demo", backend=f"file://{store}").count() == N
    assert not any(temp.iterdir())


def test_demo_trains_an_index_past_the_default_index_limit(native, demo, tmp_path):
    n = demo.DEFAULT_INDEX_LIMIT + 100
    data = demo.samples(n, random.Random(7))
    store = tmp_path / "kept"
    proc, _ = run_demo(tmp_path, "--store", str(store), "--samples", str(n))
    assert proc.returncode == 0, proc.stderr
    out = lines_by_key(proc.stdout)
    k = round(n**0.5)
    assert out["embedding index"] == f"IVF with {k} centroids trained on {n} vectors"
    assert out["count"] == str(n)
    check_vector(out, data)
    # Up to the limit the field keeps the default index.
    assert "embedding index" not in lines_by_key(run_demo(tmp_path, "--samples", "12")[0].stdout)


def test_demo_without_store_leaves_nothing_behind(tmp_path):
    proc, temp = run_demo(tmp_path, "--samples", "12")
    assert proc.returncode == 0, proc.stderr
    out = lines_by_key(proc.stdout)
    assert out["store"].startswith(f"file://{temp}/kelvora-demo-")
    assert out["count"] == "12"
    assert not any(temp.iterdir())


@pytest.mark.parametrize("args", [["--samples", "0"], ["--samples", "x"], ["--unknown"]])
def test_demo_refuses_bad_arguments(tmp_path, args):
    proc, temp = run_demo(tmp_path, *args)
    assert proc.returncode == 2
    assert "usage:" in proc.stderr
    assert not any(temp.iterdir())
