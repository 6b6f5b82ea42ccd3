#!/usr/bin/env bash
# Idempotent set-up: installs the Debian packages the build needs (only the missing ones)
# and the Python build and test requirements. Safe to run on every build.
set -euo pipefail

DEB_PACKAGES=(
  g++ cmake ninja-build pkg-config binutils
  libzstd-dev libsodium-dev libarchive-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libhighwayhash-dev libabsl-dev libtsl-ordered-map-dev libpcg-cpp-dev
  libasio-dev uuid-dev libgtest-dev chromium
  openssl zstd
  postgresql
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
# Install the Python requirements only when one of them is missing (keeps repeated runs fast).
if ! "$PYTHON" - "$here/requirements-dev.txt" <<'PY' 2>/dev/null
import importlib.metadata as metadata, re, sys
for line in open(sys.argv[1]):
    name = re.split(r"[<>=!~ ;\[]", line.strip(), maxsplit=1)[0]
    if name and not name.startswith("#"):
        metadata.version(name)
PY
then
  echo "setup: installing Python requirements"
  "$PYTHON" -m pip install -q -r "$here/requirements-dev.txt"
fi
