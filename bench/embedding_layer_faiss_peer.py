#!/usr/bin/python3
"""FAISS side of the embedding layer benchmark (embedding_layer_bench.cpp).

  embedding_layer_faiss_peer.py VECTORS CENTROIDS CODEBOOKS N DIM NLIST M THREADS
      IndexIVFPQ(IndexFlatIP with the NLIST centroids, DIM, NLIST, M, 8,
      inner product) with the given PQ codebooks (M x 256 x DIM/M) and
      by_residual off, so it codes the vectors themselves; add() of the N
      vectors timed.

Inputs are raw little-endian float32 files written by the C++ benchmark.
Prints the seconds the add took (loading and index setup excluded).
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
    vectors, centroids, codebooks, n, dim, nlist, m, threads = argv[1:9]
    n, dim, nlist, m, threads = int(n), int(dim), int(nlist), int(m), int(threads)
    faiss.omp_set_num_threads(threads)
    x = load(vectors, n, dim)
    quantizer = faiss.IndexFlatIP(dim)
    quantizer.add(load(centroids, nlist, dim))
    index = faiss.IndexIVFPQ(quantizer, dim, nlist, m, 8, faiss.METRIC_INNER_PRODUCT)
    index.by_residual = False
    books = np.fromfile(codebooks, dtype="<f4", count=m * 256 * (dim // m))
    faiss.copy_array_to_vector(books, index.pq.centroids)
    index.is_trained = True
    start = time.perf_counter()
    index.add(x)
    elapsed = time.perf_counter() - start
    if index.ntotal != n:
        raise SystemExit("FAISS added %d of %d vectors" % (index.ntotal, n))
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main(sys.argv)
