#!/bin/sh
# The data path's benchmarks in one go, each printing its figures beside its
# peers measured in the same run: the multiplexer next to Go's yamux, the
# tunnel over TLS next to bare TLS and a Go stack, the supervisor's data
# streams next to bare TCP and TLS, a serving `corvind run` next to a Go host
# and bare TCP (through two kinds of relay end, both ways), and the idle
# footprint of `run --dev` next to the Go host. About eight minutes.
#   scripts/bench_datapath.sh [build dir, default build/bench]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIND_BENCH=ON -DCORVIND_TESTS=OFF >/dev/null
cmake --build "$build"
echo "== multiplexer: ours next to hashicorp yamux"
"$src/bench/mux_compare.sh" "$build"
echo "== tunnel over TLS: ours next to bare TLS and Go (TLS, gorilla websocket, hashicorp yamux)"
"$build/bench/relay_bench" 2>/dev/null
echo "== supervisor data streams at library level"
"$build/bench/data_streams_bench" 2>/dev/null
echo "== a serving corvind run"
"$build/bench/daemon_path" 2>/dev/null
echo "== idle footprint of run --dev"
sh "$src/bench/idle_footprint.sh" "$build"
