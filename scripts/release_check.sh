#!/usr/bin/env bash
# The optimised build as users, packagers and the README's benchmark commands make
# it, checked by CI: Release (-O3, and -Os for the code that runs rarely: see
# cmake/corvind.cmake) with warnings as errors (GCC warns differently with
# optimisation on), two benchmarks built and each run briefly, and a staged
# install (DESTDIR) whose corvind runs and holds no test-only setting. The other
# benchmarks are compiled in scripts/test.sh's ThreadSanitizer build, at a
# third less processor time than here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
dir=build/release-check
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIND_BENCH=ON -DCORVIND_TESTS=OFF \
  -DCORVIND_WERROR=ON >/dev/null
benches=(json_bench wire_bench)
cmake --build "$dir" -j "$jobs" --target corvind "${benches[@]}"
for bench in "${benches[@]}"; do
  "$dir/bench/$bench" --benchmark_min_time=0.01 >/dev/null
  echo "release-check: $bench ran"
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$dir" >/dev/null
"$stage/usr/local/bin/corvind" --version
# The installed executable never carries a test-only setting (the test build does).
if grep -aoE 'CORVIND_TEST_[A-Z_]+' "$stage/usr/local/bin/corvind"; then
  echo "release-check: the installed corvind names test-only settings" >&2
  exit 1
fi
echo "release-check: Release build, benchmarks and staged install passed"
