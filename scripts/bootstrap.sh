#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing corvind need.
# Idempotent: only missing packages are installed, so a second run is quick.
# With --fuzz it also installs AFL++ for fuzzing runs (see README.md).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libtoml11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest python3-cryptography
  openssl ca-certificates iproute2 util-linux procps
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  crun nftables busybox-static
  clang-tidy-16 mold
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(afl++)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: all packages present"
fi
