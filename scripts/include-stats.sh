#!/usr/bin/env bash
# For each header given (default: dataset/dataset.h and dataset/view.h), the
# number of project headers it pulls transitively and the number of files in
# src, tests and bench that include it directly.
# Usage: scripts/include-stats.sh [BUILD_DIR] [HEADER...]   (headers relative to src/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
headers=("$@")
[ ${#headers[@]} -gt 0 ] || headers=(dataset/dataset.h dataset/view.h)
cd "$root"
for h in "${headers[@]}"; do
  pulled=$(c++ -std=gnu++23 -Isrc -I"$build/src/dataset/generated" -MM -x c++ "src/$h" |
    tr ' \\' '\n\n' | grep -E '\.(h|hpp|inc)$' | grep -v -x "src/$h" | grep -E '^(src|'"$build"')/' | sort -u | wc -l)
  direct=$(grep -rlE "^#include \"$h\"" src tests bench | wc -l)
  printf '%-24s pulls %3d project headers, included directly by %3d files\n' "$h" "$pulled" "$direct"
done
