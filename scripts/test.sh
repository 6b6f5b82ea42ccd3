#!/usr/bin/env bash
# Builds everything and runs every test: the C++ units (ctest, also under ASan/UBSan for the
# interpreter-free code, and the threaded ones under TSan) and the Python tests (pytest). Fails when
# any of them fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
PYTHON="${PYTHON:-python3}"

bash scripts/setup.sh

jobs="$(nproc)"
status=0

echo "== building and installing the package (with the C++ tests)"
"$PYTHON" -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.KESTRIVAN_BUILD_TESTS=ON --config-settings=cmake.define.KESTRIVAN_ONLY_UNITS= .

echo "== C++ unit tests"
ctest --test-dir build/wheel --output-on-failure -j "$jobs" || status=1

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DKESTRIVAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/sanitize -j "$jobs"
LSAN_OPTIONS="suppressions=$here/tests/native/lsan.supp:print_suppressions=0" \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" || status=1

echo "== threaded units under ThreadSanitizer (channels, fail points, IPC, sampler)"
# Only the units these tests need; the allocator and thread units cannot run under TSan's runtime.
cmake -S . -B build/tsan -G Ninja -DKESTRIVAN_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DKESTRIVAN_ONLY_UNITS=core;memtrack;flamegraph;performance;ipc" >/dev/null
cmake --build build/tsan -j "$jobs" --target test_core test_ipc test_performance
# Without address randomisation where the machine allows it: kernels with many random mmap bits
# break TSan's memory layout (containers may forbid turning it off).
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then fixed_layout=(setarch "$(uname -m)" -R); fi
for unit in core ipc performance; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "${fixed_layout[@]}" "build/tsan/tests/native/test_$unit" --gtest_brief=1 || status=1
done

echo "== Python tests"
# Run from the tests folder so the installed package is imported, not the source tree.
"$PYTHON" -m pytest -q -p no:cacheprovider "$here/tests/python" || status=1

exit "$status"
