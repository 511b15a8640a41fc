#!/bin/sh
# Installs what `make fuzz` needs on top of install-deps.sh (Debian 12):
# clang 19 with libFuzzer and the sanitizer runtimes. The normal build and
# CI do not need it. Idempotent.
set -eu

PACKAGES="
  clang-19
  libfuzzer-19-dev
  libclang-rt-19-dev
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-fuzz-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
fi
