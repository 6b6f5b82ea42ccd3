#!/usr/bin/env bash
# Idempotent set-up: installs the Debian packages the build needs (only the missing ones)
# and the Python build and test requirements. Safe to run on every build.
set -euo pipefail

DEB_PACKAGES=(
  g++ cmake ninja-build pkg-config binutils
  libzstd-dev libsodium-dev libarchive-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libhighwayhash-dev libabsl-dev libtsl-ordered-map-dev libpcg-cpp-dev
  libasio-dev uuid-dev libgtest-dev
)

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! "$PYTHON" -c 'import importlib.metadata as m, sys
reqs = {"scikit-build-core": "0.10", "pybind11": "2.11", "pytest": "7", "numpy": "1.24"}
for name in reqs:
    m.version(name)
' 2>/dev/null; then
  echo "setup: installing Python requirements"
  "$PYTHON" -m pip install -q -r "$here/requirements-dev.txt"
fi
