#!/usr/bin/env bash
# Builds the sampler and rendering micro-benchmarks and runs both; extra arguments go to both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${KV_BENCH_BUILD:-$here/../../build/bench-native}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sampler_bench render_bench >/dev/null
"$build/sampler_bench" "$@"
"$build/render_bench" "$@"
