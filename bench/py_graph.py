"""Graph fields from Python against hnswlib, both in this process and pinned to one CPU.

    python3 bench/py_graph.py --build DIR [--n N] [--queries Q] [--repetitions R] [--store-dir DIR] [--rows]

Imports kelvora from the build tree DIR and pins the process to one CPU before either library starts a
thread, so each side builds and searches on one thread. Makes N unit vectors of dim 128 (default 100,000)
and Q queries (default 1,000), each one of 4,096 random topics plus --noise (default 0.1) times a normal draw
per component: spread enough that neither side reaches recall 1 at once.

Build: Dataset.build_graph_index("g", "e", 128, samples, r=32) with the defaults l_build 100, alpha 1.2, two
passes, on a file:// store (pages and GraphIndex written, Manifest published), the samples a list of
(anchor, float32 row) tuples made before timing; against hnswlib.Index(space="ip") init_index(N, M=16,
ef_construction=100) and add_items of the same rows, timed alone.

Query: Dataset.iter_vector("g", query, 10, fields=[]) one query at a time (the graph's beam is the
GraphIndex's L_search 100), warm; hnswlib knn_query of one row at the smallest ef whose recall@10 reaches
ours (equal recall; the largest ef tried when none does). Recall is against an exact inner-product top 10.
R repetitions alternate the order of the sides; the latency figure is the per-query p50 over all of them.

Prints "peer time / our time" for both: the build seconds and the query p50. --rows prints "row build OURS_S
PEER_S" and "row query OURS_P50 PEER_P50" lines plus "info ..." lines (read by kelvora_bench_py_graph).
"""

import argparse
import gc
import os
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_bench import import_kelvora, load_average  # noqa: E402
from py_vector_query import DIM, TOP_K, TOPICS, default_store_dir, quantile, recall, unit  # noqa: E402

R = 32
HNSW_M = 16
HNSW_EF_CONSTRUCTION = 100
EFS = [10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120, 150, 200, 300, 400]


def clustered(rng, topics, n, noise):
    """n unit rows, each a topic picked at random plus `noise` times a normal draw per component."""
    picked = topics[rng.integers(0, len(topics), size=n)]
    return unit(picked + noise * rng.standard_normal((n, DIM), dtype=np.float32)).astype(np.float32)


def pin_one_cpu():
    """Pins the process to the first CPU it may use; returns that CPU."""
    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    return cpu


def build_ours(kelvora, backend, x):
    schema = kelvora.Schema()
    schema.add_embedding("e", DIM)
    ds = kelvora.Dataset.create("bench", schema, backend)
    samples = [(i, x[i]) for i in range(len(x))]
    gc.collect()
    start = time.perf_counter()
    ds.build_graph_index("g", "e", DIM, samples, r=R)
    return ds, time.perf_counter() - start


def build_peer(hnswlib, x):
    index = hnswlib.Index(space="ip", dim=DIM)
    index.set_num_threads(1)
    index.init_index(max_elements=len(x), M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION, random_seed=100)
    ids = np.arange(len(x))
    gc.collect()
    start = time.perf_counter()
    index.add_items(x, ids, num_threads=1)
    return index, time.perf_counter() - start


def our_pass(ds, queries):
    times, found = [], []
    for q in queries:
        start = time.perf_counter()
        batches = ds.iter_vector("g", q, TOP_K, fields=[])
        times.append(time.perf_counter() - start)
        found.append([a for b in batches for a in b["_time_anchors"]])
    return times, found


def peer_pass(index, rows):
    times, found = [], []
    for q in rows:
        start = time.perf_counter()
        ids, _ = index.knn_query(q, k=TOP_K, num_threads=1)
        times.append(time.perf_counter() - start)
        found.append(ids[0].tolist())
    return times, found


def equal_recall_ef(index, rows, truth, target):
    """The smallest ef whose recall@10 reaches `target`, with that recall; the largest ef tried otherwise."""
    for ef in EFS:
        index.set_ef(ef)
        got = recall(peer_pass(index, rows)[1], truth)
        if got >= target:
            return ef, got
    return EFS[-1], got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to import kelvora from")
    parser.add_argument("--n", type=int, default=100_000, help="stored vectors (default 100,000)")
    parser.add_argument("--queries", type=int, default=1_000, help="queries (default 1,000)")
    parser.add_argument("--repetitions", type=int, default=3, help="timed query passes per side (default 3)")
    parser.add_argument("--noise", type=float, default=0.1,
                        help="spread of a vector around its topic, per component (default 0.1)")
    parser.add_argument("--store-dir", default=default_store_dir(), help="where the temporary store goes")
    parser.add_argument("--rows", action="store_true", help="machine-readable lines for the benchmark table")
    args = parser.parse_args()

    cpu = pin_one_cpu()
    kelvora = import_kelvora(args.build)
    try:
        import hnswlib
    except ImportError:
        sys.exit("py_graph: python3-hnswlib is not installed (scripts/install-deps.sh installs it)")

    rng = np.random.default_rng(23)
    topics = unit(rng.standard_normal((TOPICS, DIM), dtype=np.float32))
    x = clustered(rng, topics, args.n, args.noise)
    q = clustered(rng, topics, args.queries, args.noise)
    truth = np.argsort(-(q @ x.T), axis=1)[:, :TOP_K]
    lists = q.tolist()
    rows = [q[i : i + 1].copy() for i in range(len(q))]

    temp = pathlib.Path(tempfile.mkdtemp(prefix="kelvora-py-graph-", dir=args.store_dir))
    try:
        store = temp / "store"
        store.mkdir()
        index, peer_build = build_peer(hnswlib, x)
        ds, our_build = build_ours(kelvora, f"file://{store}", x)

        ours_found = our_pass(ds, lists)[1]
        ours_recall = recall(ours_found, truth)
        ef, peer_recall = equal_recall_ef(index, rows, truth, ours_recall)
        ours_times, peer_times = [], []
        gc.collect()
        gc.disable()
        try:
            for r in range(args.repetitions):
                for side in ("ours", "peer") if r % 2 == 0 else ("peer", "ours"):
                    if side == "ours":
                        times, found = our_pass(ds, lists)
                        if found != ours_found:
                            sys.exit("py_graph: our hits changed between passes")
                        ours_times += times
                    else:
                        peer_times += peer_pass(index, rows)[0]
        finally:
            gc.enable()
        ours_p50, peer_p50 = quantile(ours_times, 0.5), quantile(peer_times, 0.5)
        setting = (f"{args.n:,} x {DIM} unit vectors around {TOPICS} topics, noise {args.noise}, CPU {cpu} only; "
                   f"{load_average()}")
        if args.rows:
            print(f"row build {our_build:.6f} {peer_build:.6f}")
            print(f"row query {ours_p50:.9f} {peer_p50:.9f}")
            print(f"info {setting}")
            print(f"info build s ours {our_build:.2f} hnswlib {peer_build:.2f}")
            print(f"info query recall@10 ours {ours_recall:.4f} hnswlib {peer_recall:.4f} at ef {ef}; "
                  f"p50/p99 ms ours {ours_p50 * 1e3:.3f}/{quantile(ours_times, 0.99) * 1e3:.3f} "
                  f"hnswlib {peer_p50 * 1e3:.3f}/{quantile(peer_times, 0.99) * 1e3:.3f}")
        else:
            print(f"py_graph: {setting}")
            print(f"build_graph_index r {R} vs hnswlib add_items M {HNSW_M} ef_construction {HNSW_EF_CONSTRUCTION}: "
                  f"{peer_build / our_build:.3f}x (ours {our_build:.2f} s, hnswlib {peer_build:.2f} s; "
                  f"target >= 0.5x)")
            print(f"iter_vector top {TOP_K} vs hnswlib knn_query at equal recall: {peer_p50 / ours_p50:.3f}x p50 "
                  f"(ours {ours_p50 * 1e3:.3f} ms at recall {ours_recall:.4f}, hnswlib {peer_p50 * 1e3:.3f} ms "
                  f"at ef {ef}, recall {peer_recall:.4f}; target >= 1x)")
            print(f"py_graph: done; {load_average()}")
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
