#!/usr/bin/env bash
# Builds corvind (release build) and runs its main job, `corvind run --dev`,
# against the in-process development relay with corvind/dev/config.toml (state,
# pid file and audit log under build/dev). Ctrl-C stops it cleanly.
#
# The workloads run as the user running this script, and they start only in a
# directory whose every parent, from /, is owned by that user or root and not
# writable by others unless sticky. Run as root in a checkout that another user
# owns (or can write), build/dev fails that rule: the state then goes to a
# directory of root's, /var/lib/corvind-dev/<hash of the checkout's path>, and
# the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd -P)

# Prints the first directory from / down to $1 that another user owns or that
# group or others may write without the sticky bit, with its owner and mode.
untrusted_dir() {
  local me path="" part uid mode
  me=$(id -u)
  local -a parts
  IFS=/ read -ra parts <<<"${1#/}"
  for part in "" "${parts[@]}"; do
    [ -n "$part" ] || [ -z "$path" ] || continue
    path="${path%/}/$part"
    read -r uid mode < <(stat -c '%u %a' "$path")
    if { [ "$uid" -ne 0 ] && [ "$uid" -ne "$me" ]; } ||
      { (((8#$mode & 8#022) != 0)) && (((8#$mode & 8#1000) == 0)); }; then
      echo "$path (owner uid $uid, mode $mode)"
      return
    fi
  done
}

scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIND_TESTS=OFF >/dev/null
cmake --build build/release --target corvind

config=corvind/dev/config.toml
if bad=$(untrusted_dir "$checkout/build") && [ -n "$bad" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    state=/var/lib/corvind-dev/$(printf %s "$checkout" | sha256sum | cut -c1-16)
    (umask 022 && mkdir -p "$state")
    sed "s|\"build/dev/|\"$state/|; s|\"build/dev\"|\"$state\"|" corvind/dev/config.toml >"$state/config.toml"
    config=$state/config.toml
    echo "dev.sh: $bad is not root's alone, so workloads could not start under build/dev; state in $state" >&2
  else
    echo "dev.sh: $bad is not yours alone: workspaces will be refused; chmod go-w it or move the checkout" >&2
  fi
fi
exec build/release/corvind/corvind --config "$config" run --dev
