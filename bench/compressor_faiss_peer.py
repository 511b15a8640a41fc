#!/usr/bin/python3
"""FAISS side of the compressor benchmarks (compressor_bench.cpp).

  compressor_faiss_peer.py gt VECTORS QUERIES N NQ DIM TOPK OUT
      exact inner-product top-TOPK of each query (not timed); ids to OUT.
  compressor_faiss_peer.py pq VECTORS QUERIES N NQ DIM M TRAIN THREADS TOPK OUT
      IndexPQ(DIM, M, 8, inner product) trained on the first TRAIN vectors,
      all N added; search(queries, TOPK) timed; ids to OUT.
  compressor_faiss_peer.py sq8 VECTORS QUERIES N NQ DIM THREADS TOPK OUT
      IndexScalarQuantizer(DIM, QT_8bit, inner product) trained and added
      with all N; search(queries, TOPK) timed; ids to OUT.
  compressor_faiss_peer.py kmeans VECTORS N DIM K ITERATIONS THREADS
      faiss.Kmeans(DIM, K, niter=ITERATIONS, spherical=True).train(x) timed.

Inputs are raw little-endian float32 files written by the C++ benchmark;
ids are written as little-endian int64, TOPK per query. Prints the seconds
the timed FAISS call took (data loading, training and adding excluded for
the searches).
"""
import sys
import time

import numpy as np

try:
    import faiss
except ImportError:
    print("python3-faiss is not installed", file=sys.stderr)
    sys.exit(3)


def load(path, rows, dim):
    return np.memmap(path, dtype="<f4", mode="r", shape=(rows, dim))


def timed_search(index, q, topk):
    start = time.perf_counter()
    _, ids = index.search(q, topk)
    return time.perf_counter() - start, ids


def main(argv):
    mode = argv[1]
    elapsed = 0.0
    if mode == "gt":
        vectors, queries, n, nq, dim, topk, out = argv[2:9]
        n, nq, dim, topk = int(n), int(nq), int(dim), int(topk)
        x = load(vectors, n, dim)
        q = np.ascontiguousarray(load(queries, nq, dim))
        best_s = np.full((nq, topk), -np.inf, dtype=np.float32)
        best_i = np.zeros((nq, topk), dtype=np.int64)
        chunk = 100000
        for start in range(0, n, chunk):
            s = q @ np.asarray(x[start:start + chunk]).T
            cand_s = np.concatenate([best_s, s], axis=1)
            cand_i = np.concatenate([best_i, np.arange(start, start + s.shape[1])[None, :].repeat(nq, 0)], axis=1)
            order = np.argsort(-cand_s, axis=1, kind="stable")[:, :topk]
            best_s = np.take_along_axis(cand_s, order, 1)
            best_i = np.take_along_axis(cand_i, order, 1)
        best_i.astype("<i8").tofile(out)
    elif mode == "pq":
        vectors, queries, n, nq, dim, m, train, threads, topk, out = argv[2:12]
        n, nq, dim, m, train, threads, topk = map(int, (n, nq, dim, m, train, threads, topk))
        faiss.omp_set_num_threads(threads)
        x = load(vectors, n, dim)
        q = np.ascontiguousarray(load(queries, nq, dim))
        index = faiss.IndexPQ(dim, m, 8, faiss.METRIC_INNER_PRODUCT)
        index.pq.cp.niter = 25
        index.train(np.ascontiguousarray(x[:train]))
        for start in range(0, n, 100000):
            index.add(np.ascontiguousarray(x[start:start + 100000]))
        elapsed, ids = timed_search(index, q, topk)
        ids.astype("<i8").tofile(out)
    elif mode == "sq8":
        vectors, queries, n, nq, dim, threads, topk, out = argv[2:10]
        n, nq, dim, threads, topk = map(int, (n, nq, dim, threads, topk))
        faiss.omp_set_num_threads(threads)
        x = load(vectors, n, dim)
        q = np.ascontiguousarray(load(queries, nq, dim))
        index = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
        index.train(np.ascontiguousarray(x[: min(n, 200000)]))
        for start in range(0, n, 100000):
            index.add(np.ascontiguousarray(x[start:start + 100000]))
        elapsed, ids = timed_search(index, q, topk)
        ids.astype("<i8").tofile(out)
    elif mode == "kmeans":
        vectors, n, dim, k, iterations, threads = argv[2:8]
        n, dim, k, iterations, threads = map(int, (n, dim, k, iterations, threads))
        faiss.omp_set_num_threads(threads)
        x = np.ascontiguousarray(load(vectors, n, dim))
        km = faiss.Kmeans(dim, k, niter=iterations, spherical=True, seed=1234)
        start = time.perf_counter()
        km.train(x)
        elapsed = time.perf_counter() - start
    else:
        raise SystemExit("unknown mode " + mode)
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main(sys.argv)
