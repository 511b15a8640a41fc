#!/usr/bin/python3
"""Peers of the Vamana graph benchmark (graph_bench.cpp), one thread each.

  graph_peer.py hnsw VECTORS QUERIES TRUTH N NQ DIM M EF_CONSTRUCTION EFS
      hnswlib.Index(space="ip"), init_index(N, M, EF_CONSTRUCTION, seed 100),
      add_items(all N) timed as the build; then for each ef in EFS
      (comma-separated) set_ef(ef) and knn_query(queries, k=10) timed.
  graph_peer.py nsg VECTORS QUERIES TRUTH N NQ DIM R EFS
      faiss.IndexNSGFlat(DIM, R) (L2, the same order as inner product on
      unit vectors), add(all N) timed as the build; then for each search_L
      in EFS a timed search(queries, 10).

Inputs are raw little-endian float32 files written by the C++ benchmark;
TRUTH holds the exact top 10 of each query as little-endian int64. Prints
one line "build SECONDS", then per search setting "search EF SECONDS
RECALL" (recall@10 against TRUTH).
"""
import sys
import time

import numpy as np


def load(path, rows, dim):
    return np.ascontiguousarray(np.fromfile(path, dtype="<f4", count=rows * dim).reshape(rows, dim))


def recall(ids, truth):
    hits = 0
    for got, want in zip(ids, truth):
        hits += len(set(int(x) for x in got[:10]) & set(int(x) for x in want[:10]))
    return hits / truth.size


def main(argv):
    kind = argv[1]
    vectors_path, queries_path, truth_path = argv[2:5]
    n, nq, dim = (int(x) for x in argv[5:8])
    x = load(vectors_path, n, dim)
    q = load(queries_path, nq, dim)
    truth = np.fromfile(truth_path, dtype="<i8", count=nq * 10).reshape(nq, 10)

    if kind == "hnsw":
        try:
            import hnswlib
        except ImportError:
            print("python3-hnswlib is not installed", file=sys.stderr)
            return 3
        m, ef_construction = int(argv[8]), int(argv[9])
        efs = [int(v) for v in argv[10].split(",")]
        index = hnswlib.Index(space="ip", dim=dim)
        index.set_num_threads(1)
        index.init_index(max_elements=n, M=m, ef_construction=ef_construction, random_seed=100)
        start = time.perf_counter()
        index.add_items(x, np.arange(n), num_threads=1)
        print("build %.6f" % (time.perf_counter() - start), flush=True)
        for ef in efs:
            index.set_ef(max(ef, 10))
            start = time.perf_counter()
            ids, _ = index.knn_query(q, k=10, num_threads=1)
            seconds = time.perf_counter() - start
            print("search %d %.6f %.6f" % (ef, seconds, recall(ids, truth)), flush=True)
    elif kind == "nsg":
        try:
            import faiss
        except ImportError:
            print("python3-faiss is not installed", file=sys.stderr)
            return 3
        faiss.omp_set_num_threads(1)
        r = int(argv[8])
        efs = [int(v) for v in argv[9].split(",")]
        index = faiss.IndexNSGFlat(dim, r)
        start = time.perf_counter()
        index.add(x)
        print("build %.6f" % (time.perf_counter() - start), flush=True)
        for ef in efs:
            index.nsg.search_L = max(ef, 10)
            start = time.perf_counter()
            _, ids = index.search(q, 10)
            seconds = time.perf_counter() - start
            print("search %d %.6f %.6f" % (ef, seconds, recall(ids, truth)), flush=True)
    else:
        print("unknown peer " + kind, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
