"""One dataset per form a field can take, built in one place for the tests that must hold for every
form: raw scalars, media and embeddings; LSH, IVF and IMI buckets, compressed and paged buckets;
graphs (batch, compressed, Fresh-updated, several pages); hot shards; text, SPLADE and multi-vector
indexes; layers; typed arrays and constants; video fragments and VideoItems; geometry.

`build(native, form, root)` makes the dataset of one form on a file:// store under `root` and
returns a `Built`: the handle, how to reopen it, and what whole-dataset reads must give. Every form
keeps a scalar int field `n`, set on the rows appended for it, so that scalar-filtered reads have a
predicate. A new field form belongs in FORMS."""

import math
import os
import pathlib
import random
import struct

from helpers import base32, cbor, cbor_decode, cmaf_clip, multihash, pq_compressor

DIM = 4
SECOND = 1_000_000_000
ANCHORS = [10 * (i + 1) for i in range(6)]


def vector(i):
    """A direction unique to i, not of unit length."""
    return [2.0 * math.cos(0.3 * i), 2.0 * math.sin(0.3 * i), 0.5, 0.0]


def unit(v):
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def rows(**extra):
    """The base rows: anchor 10 (i + 1) with n = i, plus `extra` (name -> f(i)) per row."""
    return [dict({"_anchor": a, "n": i}, **{k: f(i) for k, f in extra.items()}) for i, a in enumerate(ANCHORS)]


class Built:
    """A dataset of one form and what reads of every field must give.

    anchors: what list_anchors gives (ascending, live); scanned: the anchors of the rows
    iter_all_batches gives; scalar: the anchors iter_scalar(n >= 0) gives; columns: per field,
    anchor -> the value a scanned row carries (floats compared approximately)."""

    def __init__(self, native, backend, ds, anchors, scanned=None, scalar=None, columns=None):
        self.native, self.backend, self.ds = native, backend, ds
        self.root = pathlib.Path(backend[len("file://"):])
        self.anchors = sorted(anchors)
        self.scanned = sorted(anchors if scanned is None else scanned)
        self.scalar = sorted(ANCHORS if scalar is None else scalar)
        self.columns = columns or {}

    def reopened(self):
        return self.native.Dataset.open("main", backend=self.backend)

    def track(self, field):
        """The decoded Track the handle binds `field` to, None when it binds none."""
        address = self.ds.field_track_hash(field)
        if address is None:
            return None
        (path,) = self.root.rglob(address)
        return cbor_decode(path.read_bytes())

    def add_rows(self, anchors):
        """Rows of `n` = anchor written elsewhere join every expectation."""
        self.anchors = sorted(self.anchors + anchors)
        self.scanned = sorted(self.scanned + anchors)
        self.scalar = sorted(self.scalar + anchors)
        if "n" in self.columns:
            self.columns["n"].update((a, a) for a in anchors)

    def delete(self, anchor):
        """Tombstones `anchor`; it leaves every expectation."""
        self.ds.delete([anchor])
        self.anchors = [a for a in self.anchors if a != anchor]
        self.scanned = [a for a in self.scanned if a != anchor]
        self.scalar = [a for a in self.scalar if a != anchor]
        self.columns = {f: {a: v for a, v in c.items() if a != anchor} for f, c in self.columns.items()}


def schema(native, *declare):
    """A Schema with `n` and the fields each `declare(schema)` adds."""
    s = native.Schema()
    s.add_scalar_int("n", required=False)
    for d in declare:
        d(s)
    return s


def created(native, backend, *declare):
    return native.Dataset.create("main", schema(native, *declare), backend)


def publish(root, prefix, data):
    """Stores an object under prefix/ of a file:// store and returns its address."""
    address = multihash(data)
    os.makedirs(root / prefix, exist_ok=True)
    (root / prefix / base32(address)).write_bytes(data)
    return address


def raw_compressor(dim=DIM):
    return cbor({"dim": dim, "metric": "cosine", "params": {"version": 1}, "algorithm": "kelvora.raw-f32",
                 "code_bytes": 4 * dim, "supports_decode": True})


def training_sample(n=40, seed=0):
    rng = random.Random(seed)
    return [unit([rng.gauss(0.0, 1.0) for _ in range(DIM)]) for _ in range(n)]


# --- the forms ------------------------------------------------------------------------------------
# Each takes (native, backend, root) and returns a Built.


def scalars(native, backend, root):
    ds = created(native, backend, lambda s: s.add_scalar_string("s", required=False),
                 lambda s: s.add_scalar_float("x", required=False), lambda s: s.add_scalar_bool("flag", required=False),
                 lambda s: s.add_scalar_categorical("c", required=False),
                 lambda s: s.add_scalar_timestamp("t", required=False))
    ds.append_many(rows(s=lambda i: f"s{i}", x=lambda i: i / 4, flag=lambda i: i % 2 == 0, c=lambda i: "ab"[i % 2],
                        t=lambda i: 1000 + i))
    # A row without `n`: listed and scanned, not matched by a predicate on `n`.
    ds.append_many([{"_anchor": 65, "s": "late"}])
    strings = {a: f"s{i}" for i, a in enumerate(ANCHORS)}
    strings[65] = "late"
    return Built(native, backend, ds, ANCHORS + [65], columns={"s": strings, "x": {a: i / 4 for i, a in enumerate(ANCHORS)}})


def media(native, backend, root):
    ds = created(native, backend, lambda s: s.add_image("img", required=False),
                 lambda s: s.add_audio("snd", required=False))
    ds.append_many(rows(img=lambda i: bytes([i]) * 3))
    ds.append_many([{"_anchor": 65, "snd": b"RIFF"}])
    return Built(native, backend, ds, ANCHORS + [65], columns={"img": {a: bytes([i]) * 3 for i, a in enumerate(ANCHORS)}})


def embedding(**declared):
    def form(native, backend, root):
        ds = created(native, backend, lambda s: s.add_embedding("e", DIM, required=False, **declared))
        ds.append_many(rows(e=vector))
        return Built(native, backend, ds, ANCHORS)

    return form


def raw_embedding(native, backend, root):
    built = embedding()(native, backend, root)
    built.columns = {"e": {a: vector(i) for i, a in enumerate(ANCHORS)}}
    return built


def compressed_buckets(native, backend, root):
    compressor = publish(root, "vector-compressor", raw_compressor())
    return embedding(compressor=compressor, rerank=True)(native, backend, root)


def trained(trainer, algorithm, *args):
    def form(native, backend, root):
        address = getattr(native, trainer)(backend, training_sample(), DIM, *args)
        return embedding(algorithm=algorithm, spatial_index=address)(native, backend, root)

    return form


def paged_buckets(native, backend, root):
    """4,000 vectors under 240-bit keys, nearly each in a cell of its own: enough index entries to
    take the Track's index past its inline bound, so it is paged."""
    ds = created(native, backend, lambda s: s.add_embedding("e", DIM, required=False, lsh_bits=240))
    rng = random.Random(7)
    anchors = list(range(1, 4001))
    ds.append_many([{"_anchor": a, "n": a, "e": [rng.gauss(0.0, 1.0) for _ in range(DIM)]} for a in anchors])
    # A Track that lists its 4,000 entries inline takes over a megabyte; a paged one names a root.
    (track,) = root.rglob(ds.field_track_hash("e"))
    assert track.stat().st_size < 1024
    return Built(native, backend, ds, anchors, scalar=anchors)


def graph(native, backend, root):
    ds = created(native, backend, lambda s: s.add_embedding("e", DIM, required=False))
    ds.append_many(rows(e=vector))
    ds.build_graph_index("g", "e", DIM, [(a, vector(i)) for i, a in enumerate(ANCHORS)], r=4, l_build=8)
    # The graph's vectors are stored at unit length.
    return Built(native, backend, ds, ANCHORS, columns={"g": {a: unit(vector(i)) for i, a in enumerate(ANCHORS)}})


def graph_of_pages(native, backend, root):
    """A graph of 600 nodes, three pages of 256, over anchors the parent field does not hold."""
    ds = created(native, backend, lambda s: s.add_embedding("e", DIM, required=False))
    ds.append_many(rows(e=vector))
    nodes = [1000 + 3 * k for k in range(600)]
    ds.build_graph_index("g", "e", DIM, [(a, vector(k)) for k, a in enumerate(nodes)], r=4, l_build=8)
    columns = {"g": {a: unit(vector(k)) for k, a in enumerate(nodes)}}
    return Built(native, backend, ds, ANCHORS + nodes, columns=columns)


def compressed_graph(rerank):
    def form(native, backend, root):
        built = graph(native, backend, root)
        built.ds.compress_graph_index("g", pq_compressor(), rerank=rerank)
        # Scans read the stored codes back through the compressor: only the anchors are fixed.
        built.columns = {}
        return built

    return form


def fresh_graph(native, backend, root):
    """A graph adopted by a Fresh append of a node at an anchor no other field holds, then
    consolidated around a tombstoned anchor, whose node the graph keeps."""
    built = graph(native, backend, root)
    built.ds.append_graph_nodes("g", [(65, [0.0, 0.0, 3.0, 4.0])])
    built.anchors = built.scanned = ANCHORS + [65]
    built.columns["g"][65] = [0.0, 0.0, 0.6, 0.8]
    built.delete(30)
    assert built.ds.consolidate_graph("g")[0] == len(ANCHORS) + 1
    return built


def hot_shard(flushed):
    def form(native, backend, root):
        ds = created(native, backend, lambda s: s.add_embedding("e", DIM, required=False))
        ds.configure_hot_shard(1000, 3600)
        ds.append_many(rows(e=vector)[:3])
        assert ds.append_hot(rows(e=vector)[3:]) == 3
        if flushed:
            ds.flush_hot()
        return Built(native, backend, ds, ANCHORS, columns={"n": {a: i for i, a in enumerate(ANCHORS)}})

    return form


CAPTIONS = ["red fox", "blue fox sleeps", "red dog", "green cat", "red red", "quick brown fox"]


def captioned(native, backend):
    ds = created(native, backend, lambda s: s.add_scalar_string("caption", required=False))
    ds.append_many(rows(caption=lambda i: CAPTIONS[i]))
    return ds


def text_index(native, backend, root):
    ds = captioned(native, backend)
    ds.add_text_index("caption", list(zip(ANCHORS, CAPTIONS)), 1.2, 0.75, 0.0, "kelvora.bm25", True)
    return Built(native, backend, ds, ANCHORS, columns={"caption": dict(zip(ANCHORS, CAPTIONS))})


def splade_index(native, backend, root):
    ds = captioned(native, backend)
    ds.add_splade_index("caption", [(a, {i + 1: 0.5, 7: 1.0}) for i, a in enumerate(ANCHORS)])
    return Built(native, backend, ds, ANCHORS, columns={"caption": dict(zip(ANCHORS, CAPTIONS))})


def multi_vector_index(native, backend, root):
    """Token vectors of three documents (anchors 1, 2, 3; two tokens at most): each token is
    stored at an anchor of its own."""
    spatial = native.train_and_publish_ivf_centroids(backend, training_sample(64, 3), DIM, 4)
    compressor = native.publish_rabitq_compressor(backend, DIM)
    ds = created(native, backend, lambda s: s.add_image("img", required=False))
    ds.append_many(rows(img=lambda i: b"i"))
    tokens = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]]
    docs = [(1, tokens), (2, [[0.0, 0.0, 1.0, 0.0]]), (3, [[0.0, 1.0, 0.1, 0.0]])]
    ds.add_multi_vector_index("m", "img", DIM, 2, docs, spatial, compressor)
    return Built(native, backend, ds, ANCHORS + [2, 3, 4, 6])


def layers(native, backend, root):
    """An embedding, an image and a scalar layer of an image field, each with an anchor of its own."""
    index = publish(root, "spatial-index", cbor({
        "dim": DIM, "bits": DIM, "metric": "cosine", "algorithm": "kelvora.lsh-cosine",
        "params": {"seed": b"\x07" * 32, "version": 1,
                   "explicit_hyperplanes": struct.pack(f"<{DIM * DIM}f", *[float(i == j) for i in range(DIM)
                                                                           for j in range(DIM)])}}))
    compressor = publish(root, "vector-compressor", raw_compressor())
    ds = created(native, backend, lambda s: s.add_image("img", required=False))
    ds.append_many(rows(img=lambda i: b"i"))
    ds.add_embedding_layer("lay", "img", DIM, "kelvora.lsh-cosine", index, compressor, False, [(61, vector(1))])
    ds.add_image_layer("thumb", "img", [(62, b"t")])
    ds.add_scalar_layer("label", "img", "int", [(63, 7)])
    columns = {"thumb": {62: b"t"}, "label": {63: 7}, "lay": {61: vector(1)}}
    return Built(native, backend, ds, ANCHORS + [61, 62, 63], columns=columns)


def typed_arrays(native, backend, root):
    ds = created(native, backend, lambda s: s.add_array("arr", "f32", [2], required=False),
                 lambda s: s.add_array("pts", "u8", [3], track_kind="continuous", object_kind="time-batch",
                                       required=False))
    ds.append_many(rows(arr=lambda i: struct.pack("<2f", i, -i)))
    ds.append_many([{"_anchor": 65, "pts": b"\1\2\3"}])
    ds.add_constant_bytes("title", "title.vendor", b"t")
    ds.add_array_constant_bytes("calib", "f32", [2], "little", "c", "raw", "none", "none", "none", "none",
                                struct.pack("<2f", 1, 2), "dense-array")
    return Built(native, backend, ds, ANCHORS + [65])


def video(native, backend, root):
    """A video field of CMAF fragments and a VideoItem field with one item at 7 s."""
    init, fragments = cmaf_clip(root.parent / "clip")
    ds = created(native, backend, lambda s: s.add_video("movie", "h264", required=False),
                 lambda s: s.add_video_item("clips", "h264"))
    ds.append_many(rows())
    ds._ingest_cmaf("movie", init, [(p, 100 * SECOND + i * SECOND, 100 * SECOND + (i + 1) * SECOND)
                                    for i, p in enumerate(fragments)])
    prepared = [(pathlib.Path(p).read_bytes(), i * SECOND, (i + 1) * SECOND) for i, p in enumerate(fragments)]
    ds.publish_prepared_video_item("clips", b"a", 7 * SECOND, 3 * SECOND, pathlib.Path(init).read_bytes(), prepared)
    movie = [100 * SECOND + i * SECOND for i in range(3)]
    # VideoItems are listed, not scanned: their media is read by item.
    columns = {"movie": {a: pathlib.Path(p).read_bytes() for a, p in zip(movie, fragments)}}
    return Built(native, backend, ds, ANCHORS + movie + [7 * SECOND], scanned=ANCHORS + movie, columns=columns)


def geometry(native, backend, root):
    """Point and mesh Items, which the listing passes over when no field is named."""
    ds = created(native, backend, lambda s: s.add_geometry("pts", "point"), lambda s: s.add_geometry("mesh", "mesh"))
    ds.append_many(rows())
    ds.publish_geometry_cells("pts", 100, (1.0, 2.0, 3.0), (0.5, 0.5, 0.25), "m", 2,
                              struct.pack("<HHHI", 1, 2, 3, 4))
    level = b"".join(struct.pack("<HHH", i, i, i) for i in range(3)) + struct.pack("<III", 0, 1, 2)
    ds.publish_geometry_mesh("mesh", 200, (1.0, 2.0, 3.0), (0.5, 0.5, 0.25), "m", [(8, 3, 1, level)])
    return Built(native, backend, ds, ANCHORS)


FORMS = {
    "scalars": scalars,
    "media": media,
    "raw embedding": raw_embedding,
    "lsh l2": embedding(algorithm="kelvora.lsh-l2"),
    "compressed buckets": compressed_buckets,
    "ivf buckets": trained("train_and_publish_ivf_centroids", "kelvora.ivf-cosine", 4),
    "imi buckets": trained("train_and_publish_imi_centroids", "kelvora.imi-cosine", 3),
    "paged buckets": paged_buckets,
    "graph": graph,
    "graph of three pages": graph_of_pages,
    "compressed graph": compressed_graph(rerank=True),
    "compressed graph without rerank": compressed_graph(rerank=False),
    "fresh graph": fresh_graph,
    "hot shard buffered": hot_shard(flushed=False),
    "hot shard flushed": hot_shard(flushed=True),
    "text index": text_index,
    "splade index": splade_index,
    "multi-vector index": multi_vector_index,
    "layers": layers,
    "typed arrays and constants": typed_arrays,
    "video": video,
    "geometry": geometry,
}


def build(native, form, root):
    """The dataset of `form` on a new file:// store under the directory `root`."""
    root = pathlib.Path(root) / "store"
    return FORMS[form](native, f"file://{root}", root)
