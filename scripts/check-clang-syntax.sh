#!/bin/sh
# Compiles, syntax only, with clang 19 over the system's libstdc++, the
# sources of the recursive value types (types holding containers of
# themselves): clang instantiates some of their members where GCC does not,
# so a GCC build can pass while the clang fuzz build fails. About 4 CPU
# seconds, 2 s on two cores. Skipped, with a note, when clang++-19 is not installed
# (scripts/install-fuzz-deps.sh installs it); check-incomplete-types.py
# covers the usual mistake without clang.
set -eu
cd "$(dirname "$0")/.."
CXX=${CLANG_CXX:-clang++-19}
JOBS=${JOBS:-2}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "check-clang-syntax: $CXX not installed, skipped"
  exit 0
fi
BLAKE3=$(ls -d /usr/share/cargo/registry/blake3-*/c 2>/dev/null | head -n 1)
FILES="
  src/core/cbor.cpp
  src/mcap/ros1.cpp
  src/dataset/query_filter.cpp
"
printf '%s\n' $FILES | xargs -P "$JOBS" -I{} \
  "$CXX" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-deprecated-declarations -Isrc ${BLAKE3:+-isystem "$BLAKE3"} {}
echo "check-clang-syntax: recursive value types compile under $CXX"
