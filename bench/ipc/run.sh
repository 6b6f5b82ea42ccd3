#!/usr/bin/env bash
# Builds the child-sweep micro-benchmark and runs it; arguments go to it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${KV_BENCH_BUILD:-$here/../../build/bench-ipc}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sweep_bench >/dev/null
"$build/sweep_bench" "$@"
