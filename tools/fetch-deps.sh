#!/usr/bin/env bash
# Fetches the pinned npm tarballs of tools/deps.txt into a cache outside the
# source tree, checks each against its SHA-256 and unpacks it once.
# Prints the cache folder's path on standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${KORVEL_DEPS_CACHE:-$HOME/.cache/korvel-build}
mkdir -p "$cache/tgz" "$cache/src"

while read -r spec sum; do
  [[ -z "$spec" || "$spec" == \#* ]] && continue
  name=${spec%@*}
  dest="$cache/src/$spec"
  [[ -f "$dest/.ok" ]] && continue
  tgz="$cache/tgz/$spec.tgz"
  if [[ ! -f "$tgz" ]] || ! echo "$sum  $tgz" | sha256sum -c --quiet - >/dev/null 2>&1; then
    echo "deps: fetching $spec" >&2
    tmp=$(mktemp -d "$cache/tgz/.pack.XXXXXX")
    (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
    mv "$tmp"/*.tgz "$tgz.part"
    rm -rf "$tmp"
    if ! echo "$sum  $tgz.part" | sha256sum -c --quiet - >/dev/null 2>&1; then
      rm -f "$tgz.part"
      echo "deps: $spec does not match its pinned SHA-256; refusing to use it" >&2
      exit 1
    fi
    mv "$tgz.part" "$tgz"
  fi
  rm -rf "$dest" "$dest.part"
  mkdir -p "$dest.part"
  tar -xzf "$tgz" -C "$dest.part"
  touch "$dest.part/.ok"
  mv "$dest.part" "$dest"
  : "$name"
done < "$here/deps.txt"
echo "$cache"
