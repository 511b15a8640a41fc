"""What the Python tests share: content addresses (BLAKE3 by the b3sum peer) and their
base32 text, a small canonical CBOR codec, an EmbeddingSpec the core accepts, CMAF fragments
cut by ffmpeg, and what tests read back from handles, exceptions and file:// stores."""

import base64
import pathlib
import re
import struct
import subprocess
import threading

# --- addresses ------------------------------------------------------------------------------


def multihash(data):
    """The 33-byte address of data: tag 0x1e, then its BLAKE3-256 digest (by the b3sum peer)."""
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout
    return b"\x1e" + bytes.fromhex(out.decode().strip())


def base32(address):
    """The lower-case, unpadded base32 text of an address (53 characters for 33 bytes)."""
    return base64.b32encode(address).decode().lower().rstrip("=")


def address_bytes(text):
    """The 33 bytes of a 53-character address text."""
    return base64.b32decode(text.upper() + "===")


def address_of(data):
    """The base32 text of data's address."""
    return base32(multihash(data))


# --- canonical CBOR -------------------------------------------------------------------------


def _head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | info]) + n.to_bytes(size, "big")
    raise ValueError(n)


def cbor(value):
    """Canonical CBOR of None, bools, ints, bytes, text, lists and text-keyed dicts."""
    if value is None:
        return b"\xf6"
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return _head(0, value) if value >= 0 else _head(1, -1 - value)
    if isinstance(value, (bytes, bytearray)):
        return _head(2, len(value)) + bytes(value)
    if isinstance(value, str):
        raw = value.encode()
        return _head(3, len(raw)) + raw
    if isinstance(value, list):
        return _head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        pairs = sorted((cbor(k), cbor(v)) for k, v in value.items())
        pairs.sort(key=lambda p: len(p[0]))
        return _head(5, len(pairs)) + b"".join(k + v for k, v in pairs)
    raise TypeError(type(value))


def _read_head(buf, i):
    major, info = buf[i] >> 5, buf[i] & 31
    if info < 24:
        return major, info, i + 1
    size = {24: 1, 25: 2, 26: 4, 27: 8}[info]
    return major, int.from_bytes(buf[i + 1:i + 1 + size], "big"), i + 1 + size


def cbor_read(buf, i=0):
    """(value, end) of the item at i; maps as dicts, tags as their content."""
    major, n, i = _read_head(buf, i)
    if major == 0:
        return n, i
    if major == 1:
        return -1 - n, i
    if major in (2, 3):
        raw = bytes(buf[i:i + n])
        return (raw if major == 2 else raw.decode()), i + n
    if major == 4:
        items = []
        for _ in range(n):
            v, i = cbor_read(buf, i)
            items.append(v)
        return items, i
    if major == 5:
        out = {}
        for _ in range(n):
            k, i = cbor_read(buf, i)
            out[k], i = cbor_read(buf, i)
        return out, i
    if major == 6:
        return cbor_read(buf, i)
    return {20: False, 21: True, 22: None}[n], i


def cbor_decode(buf):
    """The one item that fills buf."""
    value, end = cbor_read(buf)
    assert end == len(buf)
    return value


def cbor_value_span(buf, key):
    """(start, end) of the value under `key` in the top-level map of buf."""
    major, n, i = _read_head(buf, 0)
    assert major == 5
    for _ in range(n):
        k, i = cbor_read(buf, i)
        start = i
        _, i = cbor_read(buf, i)
        if k == key:
            return start, i
    raise KeyError(key)


# --- an EmbeddingSpec the core accepts -------------------------------------------------------


def embedding_spec(dim):
    """(canonical EmbeddingSpec bytes, its spec_id) for an identity of `dim`."""
    identity = {
        "checkpoint": "org/model@v1",
        "dim": dim,
        "normalize": "l2",
        "output": "pooled",
        "text_template": "query: {}",
        "tokenizer": {"identity": "wordpiece", "max_length": 512, "padding": "right"},
    }
    manifest = {
        "basis_core": dict(identity),
        "probe_set": {"count": 1000, "digest": multihash(b"probes"), "encoding": "kelvora.probe-array.v1"},
        "reference": {"count": 1000, "digest": multihash(b"reference"), "dim": dim, "dtype": "f32le"},
    }
    commitment = multihash(cbor(manifest))
    identity["realization_commitment"] = commitment
    record = {
        "impl": {"artifacts": [{"digest": multihash(b"weights"), "role": "weights"}], "decoder": "hf",
                 "image_resize": "none", "precision": "fp32", "runtime": "onnx"},
        "parity": {"against": commitment, "count": 1000, "mean_f64le": struct.pack("<d", 0.9995),
                   "min_f64le": struct.pack("<d", 0.995)},
    }
    spec = {"identity_basis": identity, "realization_manifest": manifest, "implementation_records": [record]}
    return cbor(spec), multihash(cbor(identity))


# --- media ---------------------------------------------------------------------------------------


def cmaf_clip(out):
    """(init path, [fragment paths]) of three one-second h264 CMAF fragments that ffmpeg cuts
    into the directory `out`."""
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=size=64x48:rate=10", "-frames:v", "30", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "10",
         "-f", "dash", "-dash_segment_type", "mp4", "-movflags", "+cmaf", "-seg_duration", "1",
         "-init_seg_name", "init.m4s", "-media_seg_name", "frag-$Number$.m4s", "out.mpd"],
        cwd=out, check=True)
    fragments = [out / f"frag-{i}.m4s" for i in (1, 2, 3)]
    assert all(p.exists() for p in fragments)
    return str(out / "init.m4s"), [str(p) for p in fragments]


# --- handles, exceptions and stores -----------------------------------------------------------


def notes(exc):
    """The notes added to an exception (the argument a conversion failed on), [] when none."""
    return getattr(exc, "__notes__", [])


def raised(call, kind):
    """The exception of type `kind` that `call` raises (pytest fails the test otherwise)."""
    import pytest

    with pytest.raises(kind) as e:
        call()
    return e.value


def attempt(call):
    """(exception type, text, notes) of what `call` raised, None when it returned."""
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the exception is what is checked
        return type(e), str(e), notes(e)
    return None


class CallsWhileConverted:
    """An integer argument whose conversion, done while the called method holds its object,
    runs `calls` ({name: callable}) in another thread; `results` holds each call's value or
    the text of its RuntimeError, by name."""

    def __init__(self, value, calls):
        self.value, self.calls, self.results = value, calls, {}

    def __index__(self):
        def other():
            for name, call in self.calls.items():
                try:
                    self.results[name] = call()
                except RuntimeError as e:
                    self.results[name] = str(e)

        t = threading.Thread(target=other)
        t.start()
        t.join()
        return self.value


def manifest_of(ds):
    """The address text of the handle's current Manifest, read from its repr."""
    m = re.fullmatch(r'Dataset\(ref_name=.*, manifest=Some\("([a-z2-7]{53})"\)\)', repr(ds))
    assert m, repr(ds)
    return m.group(1)


def store_tree(root, locks=True):
    """Every file under a file:// store's root with its bytes, by path relative to the root;
    without the ".lock" files a writer leaves behind when `locks` is false."""
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and (locks or not p.name.endswith(".lock"))}


def store_files(backend):
    """store_tree of a file:// backend's root; None for other backends."""
    if not backend.startswith("file://"):
        return None
    return store_tree(backend[len("file://"):])


def pq_compressor():
    """A product quantizer of 4-d vectors: two subspaces of four centroids each, two code bytes."""
    codebooks = [0.7, 0.0, 0.0, 0.7, -0.7, 0.0, 0.0, -0.7, 0.5, 0.5, -0.5, 0.5, -0.5, -0.5, 0.5, -0.5]
    params = {"version": 1, "m": 2, "k": 4, "codebooks": struct.pack("<16f", *codebooks),
              "training_seed": b"\x00" * 32}
    return cbor({"dim": 4, "metric": "cosine", "params": params, "algorithm": "kelvora.pq-cosine",
                 "code_bytes": 2, "supports_decode": True})
