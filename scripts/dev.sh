#!/usr/bin/env bash
# Builds corvind (release build) and runs its main job, `corvind run --dev`,
# against the in-process development relay with corvind/dev/config.toml (state,
# pid file and audit log under build/dev). Ctrl-C stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIND_TESTS=OFF >/dev/null
cmake --build build/release --target corvind
exec build/release/corvind/corvind --config corvind/dev/config.toml run --dev
