#!/bin/sh
# Runs every benchmark program of a build directory. Benchmarks print ratios
# against their peers; they never gate anything.
set -eu
dir="${1:-build-bench}"
status=0
for b in "$dir"/bench/kelvora_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
