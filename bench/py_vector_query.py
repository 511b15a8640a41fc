"""Top-10 vector queries from Python against FAISS IndexIVFFlat with the same centroids.

    python3 bench/py_vector_query.py --build DIR [--n N] [--queries Q] [--repetitions R] [--nprobe 1,2,4,8,64]
                                     [--store-dir DIR] [--rows]

Imports kelvora from the build tree DIR, makes N clustered unit vectors of dim 128 (default 100,000) and Q
queries (default 1,000) from the same clusters, trains 1,024 IVF centroids with
train_and_publish_ivf_centroids on a file:// store, appends the vectors to an embedding field bound to that
index and commits. FAISS gets the same vectors in an IndexIVFFlat (inner product) whose quantizer holds the
centroids read back from the published index object, so both sides probe the same cells.

Per nprobe, both sides first answer every query once (warm page cache and object cache), then R repetitions
alternate the order of the two sides; a repetition runs the Q queries one at a time on each side:
Dataset.iter_vector(field, query, 10, nprobe=p, fields=[]) (rows carry their anchors only, as FAISS returns
ids) against index.search(query, 10) with one OpenMP thread. The queries are Python lists for us (what
iter_vector takes) and one-row float32 arrays for FAISS, both made before timing. Each line gives the qps
ratio ours/FAISS (= FAISS time / our time) as median and range over the repetitions, recall@10 of each side
against an exact inner-product search, and the per-query p50 and p99 of each side over all repetitions.

--sql-nprobe P,... also runs, per nprobe, the same queries through SQL: SqlSession.query of
"SELECT _anchor, _score FROM vector_search('e', $1, 10, P)" with the query as its JSON parameter (text made
before timing) against Dataset.iter_vector of the same query, alternating sides each repetition; both must
return the same anchors. Its ratio is iter_vector's time over SQL's (at least 0.83: SQL within 1.2x).

--rows prints, instead of the table, one line per repetition and nprobe: "row NPROBE OURS_S FAISS_S", then
"info NPROBE ..." lines with the recalls and latencies, and "sqlrow NPROBE SQL_S ITER_VECTOR_S" lines (read by
kelvora_bench_py_vector_query).
"""

import argparse
import gc
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_bench import import_kelvora, load_average  # noqa: E402

DIM = 128
CELLS = 1024
TOP_K = 10
TOPICS = 4096
NOISE = 0.06
TRAIN_ITERATIONS = 10
FIELD = "e"


def unit(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def clustered(rng, topics, n):
    """n unit rows, each a topic picked at random plus NOISE times a normal draw per component."""
    picked = topics[rng.integers(0, len(topics), size=n)]
    return unit(picked + NOISE * rng.standard_normal((n, DIM), dtype=np.float32)).astype(np.float32)


def ivf_centroids(store, address, k):
    """The centroids of the published IVF object at `address`: the byte string under "centroids"."""
    from base64 import b32encode

    name = b32encode(address).decode().rstrip("=").lower()
    matches = [p for p in store.rglob("*") if p.is_file() and p.name.lower().startswith(name)]
    if len(matches) != 1:
        sys.exit(f"py_vector_query: found {len(matches)} stored objects named {name}")
    raw = matches[0].read_bytes()
    key = b"\x69centroids"  # the CBOR text "centroids"
    at = raw.find(key)
    size = k * DIM * 4
    if at < 0 or raw[at + len(key)] != 0x5A or int.from_bytes(raw[at + len(key) + 1 : at + len(key) + 5]) != size:
        sys.exit("py_vector_query: the published index holds no centroid table of the expected size")
    start = at + len(key) + 5
    return np.frombuffer(raw[start : start + size], dtype="<f4").reshape(k, DIM).copy()


def build_ours(kelvora, backend, x):
    address = kelvora._native.train_and_publish_ivf_centroids(backend, x, DIM, CELLS, TRAIN_ITERATIONS)
    schema = kelvora.Schema()
    schema.add_embedding(FIELD, DIM, algorithm="kelvora.ivf-cosine", spatial_index=address)
    ds = kelvora.Dataset.create("bench", schema, backend)
    rows = x.tolist()
    appended = ds.append_many([{"_anchor": i, FIELD: rows[i]} for i in range(len(rows))], commit=True)
    if appended != len(rows):
        sys.exit(f"py_vector_query: appended {appended} of {len(rows)} vectors")
    return ds, address


def build_faiss(faiss, centroids, x):
    quantizer = faiss.IndexFlatIP(DIM)
    quantizer.add(centroids)
    index = faiss.IndexIVFFlat(quantizer, DIM, len(centroids), faiss.METRIC_INNER_PRODUCT)
    index.is_trained = True
    index.add(x)
    return index, quantizer


def our_pass(ds, queries, nprobe):
    times, found = [], []
    for q in queries:
        start = time.perf_counter()
        batches = ds.iter_vector(FIELD, q, TOP_K, nprobe=nprobe, fields=[])
        times.append(time.perf_counter() - start)
        found.append([a for b in batches for a in b["_time_anchors"]])
    return times, found


def faiss_pass(index, queries, nprobe):
    index.nprobe = nprobe
    times, found = [], []
    for q in queries:
        start = time.perf_counter()
        _, ids = index.search(q, TOP_K)
        times.append(time.perf_counter() - start)
        found.append(ids[0].tolist())
    return times, found


def sql_pass(session, params, nprobe):
    sql = f"SELECT _anchor, _score FROM vector_search('{FIELD}', $1, {TOP_K}, {nprobe})"
    times, found = [], []
    for p in params:
        start = time.perf_counter()
        text = session.query(sql, p, "{}")
        times.append(time.perf_counter() - start)
        found.append(text)
    return times, [json.loads(t)["batches"][0]["columns"][0] if json.loads(t)["batches"] else [] for t in found]


def measure_sql(ds, session, lists, params, nprobe, repetitions):
    """Per repetition (SQL seconds, iter_vector seconds) over all queries; both sides' hits must agree."""
    ours_found = our_pass(ds, lists, nprobe)[1]
    if [sorted(f) for f in sql_pass(session, params, nprobe)[1]] != [sorted(f) for f in ours_found]:
        sys.exit(f"py_vector_query: SQL and iter_vector disagree at nprobe {nprobe}")
    totals = []
    gc.collect()
    gc.disable()
    try:
        for r in range(repetitions):
            sides = {}
            for side in ("sql", "iter") if r % 2 == 0 else ("iter", "sql"):
                if side == "sql":
                    sides[side] = sum(sql_pass(session, params, nprobe)[0])
                else:
                    sides[side] = sum(our_pass(ds, lists, nprobe)[0])
            totals.append((sides["sql"], sides["iter"]))
    finally:
        gc.enable()
    return totals


def recall(found, truth):
    return sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth)) / (TOP_K * len(truth))


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def measure(ds, index, lists, arrays, truth, nprobe, repetitions):
    """Per repetition (our seconds, FAISS seconds) over all queries, plus recalls and per-query latencies."""
    ours_found = our_pass(ds, lists, nprobe)[1]
    peer_found = faiss_pass(index, arrays, nprobe)[1]
    totals, ours_times, peer_times = [], [], []
    gc.collect()
    gc.disable()
    try:
        for r in range(repetitions):
            sides = {}
            for side in ("ours", "peer") if r % 2 == 0 else ("peer", "ours"):
                if side == "ours":
                    sides[side], found = our_pass(ds, lists, nprobe)
                    if found != ours_found:
                        sys.exit(f"py_vector_query: our hits changed between passes at nprobe {nprobe}")
                else:
                    sides[side], _ = faiss_pass(index, arrays, nprobe)
            totals.append((sum(sides["ours"]), sum(sides["peer"])))
            ours_times += sides["ours"]
            peer_times += sides["peer"]
    finally:
        gc.enable()
    return {
        "totals": totals,
        "ours_recall": recall(ours_found, truth),
        "peer_recall": recall(peer_found, truth),
        "ours_p50": quantile(ours_times, 0.5),
        "ours_p99": quantile(ours_times, 0.99),
        "peer_p50": quantile(peer_times, 0.5),
        "peer_p99": quantile(peer_times, 0.99),
    }


def default_store_dir():
    return os.environ.get("KELVORA_BENCH_DIR") or tempfile.gettempdir()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to import kelvora from")
    parser.add_argument("--n", type=int, default=100_000, help="stored vectors (default 100,000)")
    parser.add_argument("--queries", type=int, default=1_000, help="queries (default 1,000)")
    parser.add_argument("--repetitions", type=int, default=5, help="timed passes per nprobe (default 5)")
    parser.add_argument("--nprobe", default="1,2,4,8,64", help="comma-separated nprobe values")
    parser.add_argument("--store-dir", default=default_store_dir(), help="where the temporary store goes")
    parser.add_argument("--sql-nprobe", default="", help="comma-separated nprobe values for SQL vs iter_vector")
    parser.add_argument("--rows", action="store_true", help="machine-readable lines for the benchmark table")
    args = parser.parse_args()

    kelvora = import_kelvora(args.build)
    import faiss

    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(17)
    topics = unit(rng.standard_normal((TOPICS, DIM), dtype=np.float32))
    x = clustered(rng, topics, args.n)
    q = clustered(rng, topics, args.queries)

    temp = pathlib.Path(tempfile.mkdtemp(prefix="kelvora-py-vector-query-", dir=args.store_dir))
    try:
        store = temp / "store"
        store.mkdir()
        start = time.perf_counter()
        ds, address = build_ours(kelvora, f"file://{store}", x)
        built = time.perf_counter() - start
        index, _quantizer = build_faiss(faiss, ivf_centroids(store, address, CELLS), x)
        exact = faiss.IndexFlatIP(DIM)
        exact.add(x)
        _, truth = exact.search(q, TOP_K)
        del exact
        lists = q.tolist()
        arrays = [q[i : i + 1].copy() for i in range(len(q))]
        if not args.rows:
            print(f"py_vector_query: {args.n:,} vectors, {args.queries:,} queries, {CELLS} cells, top {TOP_K}, "
                  f"{args.repetitions} repetitions; store built in {built:.1f} s in {temp}; {load_average()}")
            print(f"{'nprobe':>6} {'qps ratio':>9} {'range':>13} {'recall ours':>11} {'recall faiss':>12} "
                  f"{'p50 ours':>9} {'p99 ours':>9} {'p50 faiss':>9} {'p99 faiss':>9}")
        for nprobe in (int(p) for p in args.nprobe.split(",")):
            m = measure(ds, index, lists, arrays, truth, nprobe, args.repetitions)
            ratios = sorted(peer / ours for ours, peer in m["totals"])
            if args.rows:
                for ours, peer in m["totals"]:
                    print(f"row {nprobe} {ours:.9f} {peer:.9f}")
                print(f"info {nprobe} recall ours {m['ours_recall']:.4f} faiss {m['peer_recall']:.4f}; "
                      f"p50/p99 ms ours {m['ours_p50'] * 1e3:.3f}/{m['ours_p99'] * 1e3:.3f} "
                      f"faiss {m['peer_p50'] * 1e3:.3f}/{m['peer_p99'] * 1e3:.3f}")
            else:
                print(f"{nprobe:>6} {statistics.median(ratios):8.3f}x {ratios[0]:6.3f}-{ratios[-1]:.3f} "
                      f"{m['ours_recall']:11.4f} {m['peer_recall']:12.4f} {m['ours_p50'] * 1e3:6.3f} ms "
                      f"{m['ours_p99'] * 1e3:6.3f} ms {m['peer_p50'] * 1e3:6.3f} ms {m['peer_p99'] * 1e3:6.3f} ms")
            sys.stdout.flush()
        if args.sql_nprobe:
            session = kelvora._native.SqlSession.open("bench", f"file://{store}")
            params = [json.dumps([row]) for row in lists]
            for nprobe in (int(p) for p in args.sql_nprobe.split(",")):
                totals = measure_sql(ds, session, lists, params, nprobe, args.repetitions)
                ratios = sorted(it / sql for sql, it in totals)
                if args.rows:
                    for sql, it in totals:
                        print(f"sqlrow {nprobe} {sql:.9f} {it:.9f}")
                else:
                    print(f"SQL vector_search nprobe {nprobe}: iter_vector time / SQL time {statistics.median(ratios):.3f}x "
                          f"({ratios[0]:.3f}-{ratios[-1]:.3f}); per query SQL {totals[-1][0] / len(lists) * 1e3:.3f} ms, "
                          f"iter_vector {totals[-1][1] / len(lists) * 1e3:.3f} ms")
                sys.stdout.flush()
        if not args.rows:
            print(f"py_vector_query: done; {load_average()}")
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
