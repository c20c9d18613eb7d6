#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
jobs=$(nproc)
# The optimised build of the executable, as scripts/dev.sh makes it: GCC warns
# differently with optimisation on, and warnings are errors.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIND_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target corvind
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVIND_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/test
ctest --output-on-failure -j "$jobs" --timeout 600
