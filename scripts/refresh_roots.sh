#!/usr/bin/env bash
# Rewrites support/roots/roots.pem, the root certificates built into corvind's TLS
# clients, from Debian's ca-certificates package (the Mozilla set). Run it when
# that package is updated, review the diff, and commit the bundle: every build of
# a commit trusts exactly the roots that commit holds, whatever its build host has.
set -euo pipefail
cd "$(dirname "$0")/.."
src=/usr/share/ca-certificates/mozilla
version=$(dpkg-query -W -f='${Version}' ca-certificates)
out=support/roots/roots.pem
shopt -s nullglob
crts=("$src"/*.crt)
if ((${#crts[@]} == 0)); then
  echo "refresh_roots: no certificates in $src: install ca-certificates" >&2
  exit 1
fi
tmp=$(mktemp "$out.XXXXXX")
{
  echo "# Root certificates built into corvind's TLS clients."
  echo "# Source: Debian package ca-certificates $version (Mozilla set, $src)."
  echo "# Refreshed: $(date -u +%Y-%m-%d) by scripts/refresh_roots.sh; ${#crts[@]} certificates."
  printf '%s\n' "${crts[@]}" | LC_ALL=C sort | while IFS= read -r crt; do
    echo "# $(basename "$crt" .crt)"
    cat "$crt"
    [ -z "$(tail -c1 "$crt")" ] || echo
  done
} >"$tmp"
mv "$tmp" "$out"
echo "refresh_roots: wrote $out (${#crts[@]} certificates from ca-certificates $version)"
