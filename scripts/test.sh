#!/usr/bin/env bash
# The whole test run, as CI makes it:
#  1. the optimised Release build of corvind and of the two benchmarks it runs,
#     and a staged install (scripts/release_check.sh);
#  2. everything built with AddressSanitizer and UndefinedBehaviorSanitizer
#     (build/test), every test run, stack use after return detected too;
#  3. the support, tunnel and supervisor tests and the end-to-end tests that
#     move data, built with ThreadSanitizer (build/tsan) and run (the other
#     benchmarks are compiled there too);
#  4. the check that no coroutine takes a parameter by reference
#     (scripts/check_coroutine_params.sh);
#  5. a check that nothing the run started is still running (scripts/reaped.py).
# The coroutine check and the ThreadSanitizer build run at low priority beside
# the sanitizer build and its tests, taking the processor time those leave
# (the end-to-end tests mostly wait). Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${CORVIND_TEST_REAPED:-}" ]; then
  export CORVIND_TEST_REAPED=1
  exec /usr/bin/python3 scripts/reaped.py "$0" "$@"
fi
root=$(pwd)
scripts/bootstrap.sh
jobs=$(nproc)
part() { echo "test.sh: $* ($(date -u +%T))"; }

# Work started in the background, each in a process group of its own, so that
# a failure of the run ends all of it.
background=()
logs=()
trap 'for g in "${background[@]}"; do kill -- -"$g" 2>/dev/null || true; done; rm -f "${logs[@]}"' EXIT
in_background() {  # LOG COMMAND...
  local log=$1
  shift
  logs+=("$log")
  setsid nice -n 10 "$@" >"$log" 2>&1 &
  background+=($!)
  last_background=$!
}
finish_background() {  # PID LOG [LINES]; prints the job's log (its last LINES), returns its status
  local status=0
  wait "$1" || status=$?
  if [ -n "${3:-}" ] && ((status == 0)); then tail -n "$3" "$2"; else cat "$2"; fi
  local keep=()
  for g in "${background[@]}"; do [ "$g" = "$1" ] || keep+=("$g"); done
  background=("${keep[@]}")
  return "$status"
}

part "Release check"
JOBS=$jobs scripts/release_check.sh

part "sanitizer build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVIND_SANITIZE=ON -DCORVIND_WERROR=ON >/dev/null
in_background "$(mktemp)" env JOBS="$jobs" scripts/check_coroutine_params.sh build/test
tidy_pid=$last_background
tidy_log=${logs[-1]}
cmake --build build/test -j "$jobs"

# It also compiles the benchmarks that the Release check does not run, to see
# that they build.
in_background "$(mktemp)" sh -c "cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVIND_SANITIZE=thread \
  -DCORVIND_WERROR=ON -DCORVIND_BENCH=ON >/dev/null && cmake --build build/tsan -j $jobs \
  --target support_tests tunnel_tests corvind_supervisor_tests corvind_test benchmarks"
tsan_pid=$last_background
tsan_log=${logs[-1]}

# A failed test still lets the later parts run; the run fails at the end.
failed=()
summary=$(mktemp)
logs+=("$summary")
part "sanitizer tests"
(
  cd build/test
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 600
) 2>&1 | tee "$summary" || failed+=("sanitizer tests")

part "ThreadSanitizer build"
finish_background "$tsan_pid" "$tsan_log" 3
part "ThreadSanitizer tests"
tsan_reports=build/tsan/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
# Reports go to files, so that a daemon's are seen as well as a test binary's.
(
  cd build/tsan
  TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:log_path=$root/$tsan_reports/report:second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" --timeout 600 -L '^(unit\.(support|tunnel|corvind\.supervisor)|e2e\.data)$'
) || failed+=("ThreadSanitizer tests")
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "test.sh: ThreadSanitizer reported the above (in $(ls "$tsan_reports" | wc -l) process(es))" >&2
  failed+=("ThreadSanitizer reports")
fi

part "coroutine parameter check"
finish_background "$tidy_pid" "$tidy_log" || failed+=("coroutine parameter check")
# The run ends with the summary line of the sanitizer build's tests.
if ((${#failed[@]})); then
  part "FAILED: $(IFS=,; echo "${failed[*]}")"
  grep -E 'tests passed' "$summary" | tail -n 1
  exit 1
fi
part "passed"
grep -E 'tests passed' "$summary" | tail -n 1
