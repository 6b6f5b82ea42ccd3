#!/usr/bin/env bash
# Builds and installs Kestrivan, then profiles the example batch job and says where the report is.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
PYTHON="${PYTHON:-python3}"

bash scripts/setup.sh
"$PYTHON" -m pip install -q --no-build-isolation --config-settings=cmake.define.KESTRIVAN_ONLY_UNITS= .

out="${KESTRIVAN_OUTPUT_PATH:-$here/reports/example}"
mkdir -p "$out"
"$PYTHON" -m kestrivan run --job-id example --output-path "$out" examples/batch_job.py "$@"
echo "Report directory: $out"
