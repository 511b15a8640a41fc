"""The h5py peer of stream_bench.

  stream_h5py_peer.py write RAW N H5   -- stores the (N, 128) float32 array of
                                          the raw little-endian file RAW as
                                          dataset "vectors" of H5
  stream_h5py_peer.py read H5          -- reads it back in 256-row chunks and
                                          prints the row count
"""
import sys

import h5py
import numpy as np


def main():
    if sys.argv[1] == "write":
        raw, n, path = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        array = np.fromfile(raw, dtype="<f4").reshape(n, 128)
        with h5py.File(path, "w") as f:
            f.create_dataset("vectors", data=array)
        return
    rows = 0
    checksum = 0.0
    with h5py.File(sys.argv[2], "r") as f:
        vectors = f["vectors"]
        n = vectors.shape[0]
        for start in range(0, n, 256):
            chunk = vectors[start:start + 256]
            rows += chunk.shape[0]
            checksum += float(chunk[0, 0])
    print(rows, checksum)


if __name__ == "__main__":
    main()
