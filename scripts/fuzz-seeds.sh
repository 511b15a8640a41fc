#!/bin/sh
# Rewrites the checked-in seed corpus (fuzz/corpus/<target>/) from the
# targets' own seeds: valid objects built with the system's writers.
#   scripts/fuzz-seeds.sh <normal build dir>
set -eu
cd "$(dirname "$0")/.."

BUILD=${1:?usage: fuzz-seeds.sh <build dir>}
mkdir -p fuzz/corpus
for name in $(cat "$BUILD/fuzz/targets.txt"); do
  rm -rf "fuzz/corpus/$name"
  "$BUILD/fuzz/fuzz_$name" --write-seeds "fuzz/corpus/$name"
done
