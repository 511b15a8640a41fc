#!/usr/bin/python3
"""FAISS side of the embedding append benchmark (embedding_append_bench.cpp).

  embedding_faiss_peer.py VECTORS CENTROIDS N DIM K THREADS
      IndexIVFFlat over an IndexFlatIP quantizer holding the K centroids
      (inner product); add() of the N vectors, which assigns each to its
      best centroid and files it in that list.

Inputs are raw little-endian float32 files written by the C++ benchmark.
Prints the seconds add() took (data loading excluded).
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
    return np.fromfile(path, dtype="<f4", count=rows * dim).reshape(rows, dim)


def main(argv):
    vectors, centroids, n, dim, k, threads = argv[1:7]
    n, dim, k, threads = int(n), int(dim), int(k), int(threads)
    faiss.omp_set_num_threads(threads)
    x = load(vectors, n, dim)
    quantizer = faiss.IndexFlatIP(dim)
    quantizer.add(load(centroids, k, dim))
    index = faiss.IndexIVFFlat(quantizer, dim, k, faiss.METRIC_INNER_PRODUCT)
    index.is_trained = True
    start = time.perf_counter()
    index.add(x)
    elapsed = time.perf_counter() - start
    if index.ntotal != n:
        raise SystemExit(f"added {index.ntotal} of {n}")
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main(sys.argv)
