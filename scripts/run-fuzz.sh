#!/bin/sh
# Runs every fuzz target of a libFuzzer build for FUZZ_SECONDS seconds
# (default 60), one after the other. Each starts from the checked-in corpus
# and keeps what it finds in a scratch corpus under the build folder, so the
# checked-in one stays small. A failing input is left in
# <build>/fuzz-artifacts/<target>/; fix it, then keep it in
# fuzz/crashers/<target>/ so the replay under ctest holds it.
#   scripts/run-fuzz.sh <build dir> [target ...]
set -eu
cd "$(dirname "$0")/.."

BUILD=${1:?usage: run-fuzz.sh <build dir> [target ...]}
shift
SECONDS_EACH=${FUZZ_SECONDS:-60}
if [ "$#" -eq 0 ]; then
  set -- $(cat "$BUILD/fuzz/targets.txt")
fi

failed=""
for name in "$@"; do
  work="$BUILD/fuzz-corpus/$name"
  artifacts="$BUILD/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  # A target without a checked-in corpus starts from its scratch one alone.
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== fuzz_$name (${SECONDS_EACH}s)"
  if ! "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" ${seeds:+"$seeds"} 2>"$BUILD/fuzz-artifacts/$name.log"; then
    tail -n 40 "$BUILD/fuzz-artifacts/$name.log"
    failed="$failed $name"
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$BUILD/fuzz-artifacts/$name.log" || true
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed"
  exit 1
fi
echo "every fuzz target ran ${SECONDS_EACH}s clean"
