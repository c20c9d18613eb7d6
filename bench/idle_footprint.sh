#!/bin/sh
# The idle footprint of `corvind run --dev` beside the Go reference host
# (bench/go_host, connected to bench/relay_end_go and idle), measured the same
# way in one run: resident size, proportional size, private dirty memory (the
# part no other process can share), threads and mapped shared libraries, after
# both have idled for a while.
# Then corvind's RSS and private dirty memory by mapping: the executable, each
# library, and the heap with the other anonymous memory (thread stacks, malloc
# arenas).
#   bench/idle_footprint.sh [build dir, default build/bench] [seconds, default 10]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
secs=${2:-10}
corvind=$build/corvind/corvind
go_host=$build/bench/go_host
relay_end=$build/bench/relay_end_go
work=$(mktemp -d /tmp/idle-footprint-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/config.toml" <<EOF
mode = "userspace"
relay_url = "mock://"
dev = true
heartbeat_interval_secs = 5
auto_update = false
data_dir = "$work/data"
identity_path = "$work/identity.pem"
audit_log_path = "$work/audit.jsonl"
max_workspaces = 2
per_ws_cpus = 1
per_ws_mem_bytes = 1073741824
EOF
# A freshly linked executable's pages are dirty in the page cache until they
# are written back, and would show as private dirty memory of the daemon.
sync
CORVIND_LOG=warn "$corvind" --config "$work/config.toml" run --dev >"$work/corvind.log" 2>&1 &
ours=$!
pids="$ours"

go=""
if [ -x "$go_host" ] && [ -x "$relay_end" ]; then
  mkfifo "$work/relay.in"
  "$relay_end" <"$work/relay.in" >"$work/relay.out" &
  pids="$pids $!"
  exec 3>"$work/relay.in"
  while ! grep -q listening "$work/relay.out" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/^listening //p' "$work/relay.out")
  "$go_host" -relay "ws://127.0.0.1:$port/" -port 9 >"$work/go_host.log" 2>&1 &
  go=$!
  pids="$pids $go"
fi
sleep "$secs"

row() {
  rollup=/proc/$2/smaps_rollup
  kib() { awk -v k="$1:" '$1 == k { print $2 }' "$rollup"; }
  libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$2/maps" | sort -u | wc -l)
  printf '| %-8s | %8.1f | %8.1f | %13.1f | %7s | %4s |\n' "$1" \
    "$(echo "$(kib Rss) / 1024" | bc -l)" "$(echo "$(kib Pss) / 1024" | bc -l)" \
    "$(echo "$(kib Private_Dirty) / 1024" | bc -l)" "$(ls "/proc/$2/task" | wc -l)" "$libs"
}
echo "idle for ${secs} s; MiB"
echo "| host     |      RSS |      PSS | private dirty | threads | libs |"
echo "|----------|----------|----------|---------------|---------|------|"
row corvind "$ours"
if [ -n "$go" ]; then row "Go host" "$go"; else echo "Go host skipped: go_host or relay_end_go not built"; fi

echo
echo "corvind by mapping; KiB"
echo "| mapping              |    RSS | private dirty |"
echo "|----------------------|--------|---------------|"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" || $6 ~ /^\[(heap|stack|anon)/) ? "heap and anonymous" : $6; sub(/.*\//, "", name); next }
  $1 == "Rss:" { rss[name] += $2; next }
  $1 == "Private_Dirty:" { pd[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "| %-20s | %6d | %13d |\n", n, rss[n], pd[n] }
' "/proc/$ours/smaps" | sort -t'|' -k3 -rn
