#!/usr/bin/env bash
# Builds and runs the tracker micro-benchmark; extra arguments go to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${KV_BENCH_BUILD:-$here/../../build/bench-memtrack}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tracker_bench >/dev/null
"$build/tracker_bench" "$@"
