#!/bin/sh
# Runs the benchmark programs of a build directory, then prints one table of
# every comparison (benchmark, peer, median ratio, spread, target, met or
# MISSED) and leaves the same rows as JSON lines in <dir>/bench-results.jsonl.
# BENCH_FILTER (an extended regex) picks programs by name, without the
# kelvora_bench_ prefix; BENCH_QUICK=1 runs fewer repetitions on smaller
# inputs. Benchmarks never gate anything: a MISSED target or a failing
# program is reported, and only a failing program sets the exit status.
set -eu
dir="${1:-build-bench}"
results="$dir/bench-results.jsonl"
: > "$results"
KELVORA_BENCH_JSON="$(cd "$dir" && pwd)/bench-results.jsonl"
export KELVORA_BENCH_JSON
# Quick mode: the programs' own size knobs, unless already set, and scratch
# data in memory (/dev/shm), where syncs cost nothing: a smoke check of the
# whole suite, not figures.
if [ -n "${BENCH_QUICK:-}" ] && [ "${BENCH_QUICK}" != 0 ]; then
  if [ -z "${KELVORA_BENCH_DIR:-}" ] && [ -d /dev/shm ]; then
    export KELVORA_BENCH_DIR=/dev/shm
  fi
  for kv in KELVORA_BENCH_COMPRESSOR_N=100000 KELVORA_BENCH_COMPRESSOR_NQ=20 KELVORA_BENCH_KMEANS_N=20000 \
            KELVORA_BENCH_LAYER_N=20000 KELVORA_BENCH_GRAPH_N=20000 KELVORA_BENCH_GRAPH_NQ=200 \
            KELVORA_BENCH_TRAIN_N=20000 KELVORA_COLD_APPEND_ITEMS=5000 KELVORA_BENCH_EMBED_N=20000 \
            KELVORA_HOT_CALLS=2000 KELVORA_BENCH_ITER_N=100000 KELVORA_PY_STREAM_BENCH_N=100000 \
            KELVORA_BENCH_ROTATION_DIM=1024 KELVORA_BENCH_SPATIAL_N=50000 KELVORA_STREAM_BENCH_N=100000; do
    name="${kv%%=*}"
    eval "[ -n \"\${$name:-}\" ] || export $kv"
  done
fi
status=0
for b in "$dir"/bench/kelvora_bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  name="${name#kelvora_bench_}"
  if [ -n "${BENCH_FILTER:-}" ] && ! printf '%s\n' "$name" | grep -Eq -- "$BENCH_FILTER"; then
    continue
  fi
  echo "== $name"
  start=$(date +%s)
  if ! "$b"; then
    status=1
    printf '{"program":"%s","benchmark":"(program failed)","peer":"","error":"exit status","target":"","status":"ERROR"}\n' \
      "$name" >> "$results"
  fi
  echo "== $name: $(( $(date +%s) - start )) s"
done
/usr/bin/python3 "$(dirname "$0")/bench-table.py" "$results"
exit $status
