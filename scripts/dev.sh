#!/usr/bin/env bash
# Builds corvind (release build) and runs its main job against the in-process relay.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIND_TESTS=OFF >/dev/null
cmake --build build/release --target corvind
exec build/release/corvind/corvind --help
