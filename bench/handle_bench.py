"""Dataset handle benchmark from Python: append and commit, a top-10 vector query, a full scan and an open.

    python3 bench/handle_bench.py run --build DIR [--iterations N] [--quick]
    python3 bench/handle_bench.py compare --before DIR --after DIR [--iterations N] [--quick]

`run` imports kelvora from the build tree DIR (its python/ directory, with the package sources of the
checkout DIR was configured from) and times each operation N times, each time on a fresh file:// store in a
temporary directory, printing one line per operation: median, min, max and spread ((max - min) / median).

`compare` runs one iteration at a time in a child process, alternating the two build trees (before, after,
then after, before, ...) so machine load falls on both alike, and prints each operation's medians and the
ratio after/before, with the load average at the start and end.

Default sizes: 100,000 samples of a 128-d embedding, two scalars and a 1 KiB blob; the open is of a
dataset with 50 fields. --quick uses 5,000 samples. The embeddings cluster around 256 centres (so a top-10
query finds its neighbours in its own index cell) and the blobs are packed 64 to an object.
"""

import argparse
import gc
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIM = 128
BLOB_BYTES = 1024
TOP_K = 10
OPEN_FIELDS = 50
OPEN_SAMPLES = 100
QUERIES = 50  # vector queries per iteration; the iteration's figure is their median
OPENS = 100  # opens per iteration, likewise
CLUSTERS = 256
NOISE = 0.05
PACK_ITEMS = 64  # blobs per stored object

OPERATIONS = [
    ("append_commit", "append {n} samples + commit"),
    ("vector_top10", "top-10 vector query"),
    ("full_scan", "full scan of {n} samples"),
    ("open_50_fields", "open of a 50-field dataset"),
]


def sample_count(quick):
    return 5_000 if quick else 100_000


# --- importing kelvora from a build tree ---------------------------------------------------------


def source_dir(build):
    """The checkout a build tree was configured from (CMakeCache.txt), or None."""
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return pathlib.Path(line.split("=", 1)[1])
    return None


def import_kelvora(build):
    build = pathlib.Path(build).resolve()
    native = build / "python"
    if not native.is_dir():
        sys.exit(f"handle_bench: {native} does not exist (is {build} a built tree?)")
    source = source_dir(build) or pathlib.Path(__file__).resolve().parents[1]
    sys.path[:0] = [str(source / "python"), str(native)]
    import kelvora

    origin = pathlib.Path(kelvora._native.__file__).resolve()
    if native not in origin.parents:
        sys.exit(f"handle_bench: imported {origin}, not from {native}")
    return kelvora


# --- the data -----------------------------------------------------------------------------------


def embeddings(n, seed):
    """n vectors around CLUSTERS centres, as a real embedding space is: close vectors share an index cell."""
    try:
        import numpy
    except ImportError:
        rng = random.Random(seed)
        centres = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(CLUSTERS)]
        return [[c + NOISE * rng.gauss(0, 1) for c in centres[i % CLUSTERS]] for i in range(n)]
    rng = numpy.random.default_rng(seed)
    centres = rng.standard_normal((CLUSTERS, DIM), dtype=numpy.float32)
    noise = NOISE * rng.standard_normal((n, DIM), dtype=numpy.float32)
    return (centres[numpy.arange(n) % CLUSTERS] + noise).tolist()


def samples(n, seed=7):
    rng = random.Random(seed)
    blob = rng.randbytes(BLOB_BYTES)
    vectors = embeddings(n, seed)
    return [
        {
            "_anchor": 1000 * (i + 1),
            "embedding": vectors[i],
            "count": i % 1000,
            "score": rng.random(),
            # One KiB that differs per sample, so the store cannot fold the blobs into one object.
            "blob": i.to_bytes(8, "little") + blob[8:],
        }
        for i in range(n)
    ]


def main_schema(kelvora):
    s = kelvora.Schema()
    s.add_embedding("embedding", DIM)
    s.add_scalar_int("count")
    s.add_scalar_float("score")
    s.add_image("blob", mime="png", pack_items=PACK_ITEMS)
    return s


def wide_schema(kelvora):
    """OPEN_FIELDS fields over the kinds a handle binds: scalars, embeddings, images and arrays."""
    s = kelvora.Schema()
    for i in range(OPEN_FIELDS):
        kind = i % 5
        if kind == 0:
            s.add_scalar_int(f"int_{i}", required=False)
        elif kind == 1:
            s.add_scalar_float(f"float_{i}", required=False)
        elif kind == 2:
            s.add_embedding(f"embedding_{i}", 8, required=False)
        elif kind == 3:
            s.add_image(f"image_{i}", mime="png", required=False)
        else:
            s.add_array(f"array_{i}", "f32", [4], required=False)
    return s


def wide_samples(n):
    out = []
    for a in range(n):
        sample = {"_anchor": 1000 * (a + 1)}
        for i in range(OPEN_FIELDS):
            kind = i % 5
            if kind == 0:
                sample[f"int_{i}"] = a + i
            elif kind == 1:
                sample[f"float_{i}"] = a * 0.5 + i
            elif kind == 2:
                sample[f"embedding_{i}"] = [float((a + i + d) % 7) - 3.0 for d in range(8)]
            elif kind == 3:
                sample[f"image_{i}"] = bytes([a % 256, i]) * 16
            else:
                sample[f"array_{i}"] = bytes(16)
        out.append(sample)
    return out


# --- one iteration --------------------------------------------------------------------------------


def timed(fn):
    """Seconds fn takes and its result; the cyclic collector stays out of the timing."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def rows(batches):
    return sum(len(b["_time_anchors"]) for b in batches)


def default_store_dir():
    """/dev/shm where there is one: on disk every object put waits for its own fdatasync, one at a time,
    which on a shared machine costs milliseconds each and varies far more than the handle's own work."""
    shm = pathlib.Path("/dev/shm")
    return str(shm) if shm.is_dir() and os.access(shm, os.W_OK) else tempfile.gettempdir()


def time_main(kelvora, data, backend):
    """Append and commit, the top-10 queries and the full scan on one dataset."""
    out = {}
    ds = kelvora.Dataset.create("bench", main_schema(kelvora), backend)

    def append_commit():
        appended = ds.append_many(data, commit=False)
        ds.commit()
        return appended

    out["append_commit"], appended = timed(append_commit)
    if appended != len(data):
        sys.exit(f"handle_bench: appended {appended} of {len(data)} samples")

    step = max(1, len(data) // QUERIES)
    queries = []
    for q in range(QUERIES):
        probe = data[(q * step) % len(data)]["embedding"]
        seconds, batches = timed(lambda: ds.iter_vector("embedding", probe, TOP_K))
        if rows(batches) != TOP_K:
            sys.exit(f"handle_bench: top-{TOP_K} query returned {rows(batches)} rows")
        queries.append(seconds)
    out["vector_top10"] = statistics.median(queries)

    out["full_scan"], batches = timed(ds.iter_all_batches)
    if rows(batches) != len(data):
        sys.exit(f"handle_bench: full scan returned {rows(batches)} of {len(data)} rows")
    return out


def time_open(kelvora, wide, backend):
    kelvora.Dataset.create("wide", wide_schema(kelvora), backend).append_many(wide, commit=True)
    opens = []
    for _ in range(OPENS):
        seconds, handle = timed(lambda: kelvora.Dataset.open("wide", backend=backend))
        if handle.ref_name() != "wide":
            sys.exit(f"handle_bench: opened {handle.ref_name()!r}, not 'wide'")
        opens.append(seconds)
    return {"open_50_fields": statistics.median(opens)}


def iteration(kelvora, data, wide, store_dir):
    """Seconds for each operation, on fresh stores in a temporary directory."""
    temp = pathlib.Path(tempfile.mkdtemp(prefix="kelvora-handle-bench-", dir=store_dir))
    try:
        (temp / "main").mkdir()
        (temp / "wide").mkdir()
        return time_main(kelvora, data, f"file://{temp}/main") | time_open(kelvora, wide, f"file://{temp}/wide")
    finally:
        shutil.rmtree(temp, ignore_errors=True)


# --- reporting ------------------------------------------------------------------------------------


def load_average():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def summary(values):
    median = statistics.median(values)
    low, high = min(values), max(values)
    return median, low, high, (high - low) / median if median > 0 else 0.0


def label(op, n):
    return dict(OPERATIONS)[op].format(n=f"{n:,}")


def ms(seconds):
    return f"{seconds * 1e3:10.2f} ms"


def run(args):
    kelvora = import_kelvora(args.build)
    n = sample_count(args.quick)
    data = samples(n)
    wide = wide_samples(OPEN_SAMPLES)
    results = {op: [] for op, _ in OPERATIONS}
    if not args.json:
        print(f"handle_bench: {pathlib.Path(args.build).resolve()}, {args.iterations} iterations, stores in "
              f"{args.store_dir}; {load_average()}")
    for _ in range(args.iterations):
        for op, seconds in iteration(kelvora, data, wide, args.store_dir).items():
            results[op].append(seconds)
    if args.json:
        json.dump(results, sys.stdout)
        return
    for op, _ in OPERATIONS:
        median, low, high, spread = summary(results[op])
        print(f"{label(op, n):34} median {ms(median)}  min {ms(low)}  max {ms(high)}  spread {spread:6.1%}")
    print(f"handle_bench: done; {load_average()}")


def child(build, quick, store_dir):
    command = [sys.executable, __file__, "run", "--build", str(build), "--iterations", "1", "--json",
               "--store-dir", store_dir]
    if quick:
        command.append("--quick")
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout)


def compare(args):
    n = sample_count(args.quick)
    builds = {"before": pathlib.Path(args.before).resolve(), "after": pathlib.Path(args.after).resolve()}
    results = {side: {op: [] for op, _ in OPERATIONS} for side in builds}
    print(f"handle_bench compare: before {builds['before']}, after {builds['after']}; {args.iterations} "
          f"iterations each, interleaved, stores in {args.store_dir}; {load_average()}")
    for i in range(args.iterations):
        order = ("before", "after") if i % 2 == 0 else ("after", "before")
        for side in order:
            for op, values in child(builds[side], args.quick, args.store_dir).items():
                results[side][op].extend(values)
        print(f"  iteration {i + 1}/{args.iterations} done; {load_average()}", flush=True)
    # The minimum is the figure load disturbs least; its ratio is printed beside the medians'.
    print(f"{'operation':34} {'before median':>13} {'after median':>13} {'after/before':>12} "
          f"{'min ratio':>9} {'spread before':>13} {'spread after':>13}")
    for op, _ in OPERATIONS:
        before = summary(results["before"][op])
        after = summary(results["after"][op])
        ratio = after[0] / before[0] if before[0] > 0 else float("nan")
        min_ratio = after[1] / before[1] if before[1] > 0 else float("nan")
        print(f"{label(op, n):34} {before[0] * 1e3:10.2f} ms {after[0] * 1e3:10.2f} ms {ratio:12.3f} "
              f"{min_ratio:9.3f} {before[3]:13.1%} {after[3]:13.1%}")
    print(f"handle_bench compare: done; {load_average()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    one = sub.add_parser("run", help="time the operations against one build tree")
    one.add_argument("--build", required=True, help="the build tree to import kelvora from")
    one.add_argument("--json", action="store_true", help="print the raw seconds as JSON (used by compare)")
    two = sub.add_parser("compare", help="interleave two build trees and print after/before ratios")
    two.add_argument("--before", required=True, help="the build tree before the change")
    two.add_argument("--after", required=True, help="the build tree after the change")
    for p in (one, two):
        p.add_argument("--iterations", type=int, default=5, help="iterations per build tree (default 5)")
        p.add_argument("--quick", action="store_true", help="5,000 samples instead of 100,000")
        p.add_argument("--store-dir", default=default_store_dir(),
                       help="where the temporary stores go (default /dev/shm when writable, else the temp dir)")
    args = parser.parse_args()
    if args.iterations < 1:
        parser.error("--iterations must be at least 1")
    if args.mode == "run":
        run(args)
    else:
        compare(args)


if __name__ == "__main__":
    main()
