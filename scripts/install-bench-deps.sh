#!/bin/sh
# Installs the comparison peers of the benchmarks (Debian 12), on top of
# install-deps.sh. Idempotent: packages already present are not touched.
set -eu

PACKAGES="
  python3-numpy
  python3-faiss
  python3-hnswlib
  libopenblas0-pthread
  libsqlite3-dev
  b3sum
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "install-bench-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
fi
