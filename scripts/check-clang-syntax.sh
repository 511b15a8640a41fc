#!/bin/sh
# Compiles, syntax only, with clang 19 every source file of src/, which the
# clang fuzz build compiles; files unchanged since they passed are skipped.
# See check-clang-syntax.py.
exec /usr/bin/python3 "$(dirname "$0")/check-clang-syntax.py" "$@"
