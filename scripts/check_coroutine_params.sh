#!/usr/bin/env bash
# Fails when a coroutine takes a parameter by reference (const T&, T&, T&&,
# lambdas included). A coroutine's body starts at its first resumption, often
# at a `co_await` one statement after the call, by which time a temporary bound
# to such a parameter is gone; g++ does not warn about it.
#
#   scripts/check_coroutine_params.sh [BUILD_DIR]     (default build/test)
#
# Runs clang-tidy-16's cppcoreguidelines-avoid-reference-coroutine-parameters
# over the compile database of BUILD_DIR (configured here if it has none): every
# source file with a coroutine body (co_await, co_return, co_yield), and through
# the header filter the project's own headers that they include (a header's
# inline coroutines are used by such a file). JOBS sets the
# number of clang-tidy processes (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/test}
jobs=${JOBS:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy-16}
check=cppcoreguidelines-avoid-reference-coroutine-parameters

if ! command -v "$tidy" >/dev/null; then
  echo "check_coroutine_params: $tidy not found (scripts/bootstrap.sh installs clang-tidy-16)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVIND_SANITIZE=ON -DCORVIND_WERROR=ON >/dev/null
fi

# The files of the database (each once) that can hold a coroutine. A batch of a
# unity build (a generated file that includes several sources) counts when one
# of its sources can; its sources' findings are reported through the header
# filter, as a header's are.
mapfile -t files < <(
  /usr/bin/python3 -c 'import json, re, sys
root = sys.argv[2]
coroutine = re.compile(r"co_await|co_return|co_yield")
def holds_coroutine(path):
    try:
        return bool(coroutine.search(open(path, errors="replace").read()))
    except OSError:
        return False
for f in sorted({e["file"] for e in json.load(open(sys.argv[1]))}):
    if "/Unity/unity_" in f:
        sources = re.findall(r"^#include \"(.*)\"$", open(f).read(), re.M)
        if any(s.startswith(root + "/") and holds_coroutine(s) for s in sources):
            print(f)
    elif f.startswith(root + "/") and holds_coroutine(f):
        print(f)' "$build/compile_commands.json" "$root")
if ((${#files[@]} == 0)); then
  echo "check_coroutine_params: no source files found in $build/compile_commands.json" >&2
  exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# clang 16 knows C++23 as c++2b, and libstdc++ 12's <expected> wants the
# concepts level that g++ 12 announces. The compile flags are g++'s: clang does
# not know some warnings, and -Werror must not turn its own into failures.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$build" --quiet \
    --checks="-*,$check" --warnings-as-errors="$check" \
    --header-filter="^$root/(support|wsproto|enroll|tunnel|sandbox|corvind|tests|bench)/" \
    --extra-arg=-std=c++2b --extra-arg=-Wno-macro-redefined --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-error \
    >"$out" 2>&1 || true

# A header's findings come once per file that includes it.
findings=$(grep -E "(warning|error): .*\[$check" "$out" | sed "s|^$root/||" | sort -u || true)
# Anything else clang-tidy failed on (a file it could not parse) is a failure
# of the check itself, not a pass.
problems=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: error: ' "$out" | grep -v "\[$check" | sed "s|^$root/||" | sort -u || true)
if [ -n "$problems" ]; then
  echo "$problems" >&2
  echo "check_coroutine_params: clang-tidy could not check every file (errors above)" >&2
  exit 2
fi
if [ -n "$findings" ]; then
  echo "$findings"
  echo "check_coroutine_params: $(echo "$findings" | wc -l) coroutine parameter(s) taken by reference" >&2
  exit 1
fi
echo "check_coroutine_params: ${#files[@]} files checked, no coroutine takes a parameter by reference"
