"""A tour of kelvora from Python: build a small multimodal dataset on a file:// store, index its
captions for text search, then read it back with a vector query, scalar queries, a text query and
the streaming batch reader.

    python3 examples/demo.py [--store DIR] [--samples N]

Without --store the store lives in a temporary directory that is removed at the end. Up to
DEFAULT_INDEX_LIMIT samples the embedding field keeps the default index; above it the demo
first trains an IVF index on the embeddings (see schema()).
"""

import argparse
import os
import pathlib
import random
import shutil
import struct
import sys
import tempfile
import zlib

try:
    import kelvora
except ImportError:
    # Run from a checkout: the package sources and the extension module of the build tree.
    root = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(os.environ.get("KELVORA_BUILD_DIR", root / "build"))
    sys.path[:0] = [str(root / "python"), str(build / "python")]
    import kelvora

DIM = 32
LABELS = ["bird", "cat", "dog", "fish"]
# The default index of an embedding field hashes each vector into one of 2^20 cells, so up to about
# a million vectors nearly every vector gets a bucket object (and a Bao outboard) of its own: every
# append writes two small synced files per vector and a top-k query probes cells that are mostly
# empty, finding few of the true neighbours. Past a few thousand vectors, train an IVF index on a
# sample (k about sqrt(N) centroids) and declare the field with it: buckets then hold about
# N / k vectors each and queries probe the cells nearest the query.
DEFAULT_INDEX_LIMIT = 2000


def png(width, height, rgb):
    """A width x height PNG of one RGB colour with a diagonal stripe, made with zlib."""

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(
        b"\x00" + b"".join(bytes(rgb) if x != y else b"\xff\xff\xff" for x in range(width)) for y in range(height)
    )
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def schema(backend, data):
    s = kelvora.Schema()
    s.add_image("image", mime="png")
    s.add_scalar_categorical("label")
    s.add_scalar_float("score")
    s.add_scalar_string("caption")
    if len(data) <= DEFAULT_INDEX_LIMIT:
        s.add_embedding("embedding", DIM)  # the default index
    else:
        # A trained index for more than a few thousand vectors (see DEFAULT_INDEX_LIMIT).
        sample = [d["embedding"] for d in data[:: max(1, len(data) // 20000)]]
        k = max(1, round(len(data) ** 0.5))
        index = kelvora.train_and_publish_ivf_centroids(backend, sample, DIM, k)
        s.add_embedding("embedding", DIM, algorithm="kelvora.ivf-cosine", spatial_index=index)
        print(f"embedding index: IVF with {k} centroids trained on {len(sample)} vectors")
    return s


def samples(n, rng):
    """n samples at anchors 1000, 2000, ...; each label's embeddings cluster around one direction."""
    centres = {label: [rng.gauss(0, 1) for _ in range(DIM)] for label in LABELS}
    out = []
    for i in range(n):
        label = LABELS[i % len(LABELS)]
        colour = [(37 * i) % 256, (91 * i) % 256, (53 * i) % 256]
        out.append(
            {
                "_anchor": 1000 * (i + 1),
                "image": png(8, 8, colour),
                "label": label,
                "score": round(rng.random(), 3),
                "caption": f"a {label} photographed in frame {i}",
                "embedding": [c + 0.1 * rng.gauss(0, 1) for c in centres[label]],
            }
        )
    return out


def rows(batches):
    return sum(len(b["_time_anchors"]) for b in batches)


# --- the reads: each returns the lines it prints ---------------------------------------------


def read_vector(ds, data):
    probe = data[len(data) // 2]
    batches = ds.iter_vector("embedding", probe["embedding"], 5, fields=["label", "score"])
    anchors = [a for b in batches for a in b["_time_anchors"]]
    labels = [v for b in batches for v in b["label"]]
    return [f"iter_vector top 5 for anchor {probe['_anchor']}: {anchors}", f"iter_vector labels: {labels}"]


def read_query_scalar(ds, data):
    anchors = ds.query_scalar("label", "==", "cat")
    return [f"query_scalar label == 'cat': {len(anchors)} anchors, first {anchors[:5]}"]


def read_iter_scalar(ds, data):
    batches = ds.iter_scalar(where_eq={"label": "dog"}, predicates=[("score", ">=", 0.5)], batch_size=32)
    scores = [s for b in batches for s in b["score"]]
    out = [f"iter_scalar label == 'dog' and score >= 0.5: {rows(batches)} rows in {len(batches)} batches"]
    if scores:
        out.append(f"iter_scalar lowest score: {min(scores)}")
    return out


def read_distinct_values(ds, data):
    return [f"distinct_values label: {ds.distinct_values('label')}"]


def read_query_text(ds, data):
    # The probe's label and frame number: the frame number is in its caption alone.
    i = len(data) // 2
    query = f"{data[i]['label']} {i}"
    hits = ds.query_text("caption", query, 3)
    return [f"query_text caption '{query}' top 3: {[(a, round(s, 3)) for a, s in hits]}"]


def read_stream(ds, data):
    sizes = [len(b["_time_anchors"]) for b in ds.iter_stream(batch_size=64)]
    return [f"iter_stream batch sizes: {sizes} ({sum(sizes)} rows)"]


READS = [
    ("iter_vector", read_vector),
    ("query_scalar", read_query_scalar),
    ("iter_scalar", read_iter_scalar),
    ("distinct_values", read_distinct_values),
    ("query_text", read_query_text),
    ("iter_stream", read_stream),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", help="keep the store in this directory (created if missing)")
    parser.add_argument("--samples", type=int, default=400, help="number of samples (default 400)")
    args = parser.parse_args()
    if args.samples < 1:
        parser.error("--samples must be at least 1")

    temp = None
    if args.store:
        directory = pathlib.Path(args.store).resolve()
        directory.mkdir(parents=True, exist_ok=True)
    else:
        temp = tempfile.mkdtemp(prefix="kelvora-demo-")
        directory = pathlib.Path(temp)
    try:
        run(f"file://{directory}", args.samples)
    finally:
        if temp is not None:
            shutil.rmtree(temp, ignore_errors=True)


def run(backend, n):
    rng = random.Random(7)
    data = samples(n, rng)
    print(f"store: {backend}")

    ds = kelvora.Dataset.create("demo", schema(backend, data), backend)
    appended = ds.append_many(data, commit=False)
    ds.commit()
    print(f"appended: {appended} samples, committed")
    print(f"count: {ds.count()}")
    # The index binds to the caption field itself: queries name `caption`.
    docs = [(d["_anchor"], d["caption"]) for d in data]
    ds.add_text_index("caption", docs, k1=1.2, b=0.75, delta=0.0, algorithm="kelvora.bm25", positions=True)
    print(f"text index: BM25 over {len(docs)} captions")

    for _, read in READS:
        for line in read(ds, data):
            print(line)
    print("demo: done")


if __name__ == "__main__":
    main()
