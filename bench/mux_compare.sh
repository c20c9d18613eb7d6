#!/bin/sh
# Runs the multiplexer benchmark next to the same measurements of Go's
# hashicorp yamux (Debian's package, built offline) and prints the ratios.
#   bench/mux_compare.sh [build dir with -DCORVIND_BENCH=ON, default build/bench]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/bench}" && pwd)
gobench="$build/bench/yamux_bench_go"
(cd "$src/bench/go/yamux_bench" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$build/gocache" go build -o "$gobench" .)
ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
"$build/bench/mux_bench" --benchmark_format=json >"$ours" 2>/dev/null
"$gobench" >"$theirs"
/usr/bin/python3 - "$ours" "$theirs" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    label = b.get("label", "")
    if b["name"].startswith("BM_Throughput"):
        ours["throughput/" + label] = b["best_MiB/s"]
        ours["cpu/" + label] = b["cpu_ms/GiB"]
    elif b["name"].startswith("BM_Rtt64"):
        ours["rtt64/%s/p50" % label] = b["p50_us"]
        ours["rtt64/%s/p99" % label] = b["p99_us"]
    elif b["name"].startswith("BM_IdleStreams512"):
        ours["idle512/heap_KiB"] = b["heap_KiB"]
go = {}
for line in open(sys.argv[2]):
    name, value, unit = line.split()
    go[name] = float(value)
print("%-22s %12s %12s %8s" % ("measure", "ours", "go yamux", "ratio"))
for name, v in ours.items():
    if name in go:
        # Throughput: ours/go (higher is better).
        # CPU per GiB and latency: go/ours (higher is better for us too).
        ratio = v / go[name] if name.startswith("throughput") else go[name] / v
        print("%-22s %12.1f %12.1f %7.2fx" % (name, v, go[name], ratio))
    else:
        print("%-22s %12.1f" % (name, v))
PY
