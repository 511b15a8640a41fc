#!/bin/sh
# Installs everything the build, tests and benchmarks need (Debian 12).
# Idempotent: packages already present are not touched.
set -eu

PACKAGES="
  build-essential
  cmake
  ninja-build
  ccache
  lld
  pkg-config
  git
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  librust-blake3-dev
  b3sum
  nlohmann-json3-dev
  libssl-dev
  libicu-dev
  libtbb-dev
  libcurl4-openssl-dev
  libpugixml-dev
  libroaring-dev
  libsqlite3-dev
  libpg-query-dev
  libprotobuf-c-dev
  libzstd-dev
  liblz4-dev
  libpng-dev
  ffmpeg
  python3-dev
  python3-pytest
  python3-numpy
  python3-h5py
  python3-faiss
  python3-hnswlib
  libhnswlib-dev
  libfaiss-dev
"

# Node packages that write the MCAP test logs (scripts/mcap-fixtures/).
install_fixture_tools() {
  dir="$(dirname "$0")/mcap-fixtures"
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund >/dev/null) && touch "$dir/node_modules"
  fi
}

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  install_fixture_tools
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
fi
install_fixture_tools
