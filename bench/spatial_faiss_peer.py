#!/usr/bin/python3
"""FAISS side of the spatial assignment benchmark (spatial_assign_bench.cpp).

  spatial_faiss_peer.py ivf VECTORS CENTROIDS N DIM K THREADS OUT
      IndexFlatIP loaded with the K centroids; search(x, 1) over the N
      vectors; the argmax ids are written to OUT as little-endian int64.
  spatial_faiss_peer.py lsh VECTORS N DIM BITS THREADS
      IndexLSH(DIM, BITS); add() of the N vectors (encoding them).

Inputs are raw little-endian float32 files written by the C++ benchmark.
Prints the seconds the FAISS call took (data loading excluded).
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
    mode = argv[1]
    if mode == "ivf":
        vectors, centroids, n, dim, k, threads, out = argv[2:9]
        n, dim, k, threads = int(n), int(dim), int(k), int(threads)
        faiss.omp_set_num_threads(threads)
        x = load(vectors, n, dim)
        index = faiss.IndexFlatIP(dim)
        index.add(load(centroids, k, dim))
        start = time.perf_counter()
        _, ids = index.search(x, 1)
        elapsed = time.perf_counter() - start
        ids.astype("<i8").ravel().tofile(out)
    elif mode == "lsh":
        vectors, n, dim, bits, threads = argv[2:7]
        n, dim, bits, threads = int(n), int(dim), int(bits), int(threads)
        faiss.omp_set_num_threads(threads)
        x = load(vectors, n, dim)
        index = faiss.IndexLSH(dim, bits)
        start = time.perf_counter()
        index.add(x)
        elapsed = time.perf_counter() - start
    else:
        raise SystemExit("unknown mode " + mode)
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main(sys.argv)
