#!/usr/bin/env bash
# Installs what is missing and builds. Used by tools/run.sh and tools/test.sh;
# a second run with nothing changed takes seconds.
#   BUILD_DIR (default: build)  the CMake build folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Debian packages: install only those that are missing.
mapfile -t wanted < <(grep -v '^\s*#' tools/packages.txt | grep -v '^\s*$')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then missing+=("$p"); fi
done
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
fi

# Pinned native sources (checked by SHA-256, cached outside the tree).
tools/fetch-deps.sh >/dev/null

build=${BUILD_DIR:-build}

# The MCP client library the compatibility test drives the server with,
# pinned by its lockfile (npm checks every package's integrity).
sdk_src=tests/mcp/sdk_client
sdk_dir="$build/mcp-sdk-client"
if ! cmp -s "$sdk_src/package-lock.json" "$sdk_dir/package-lock.json" || [[ ! -d "$sdk_dir/node_modules" ]]; then
  mkdir -p "$sdk_dir"
  cp "$sdk_src/package.json" "$sdk_src/package-lock.json" "$sdk_dir/"
  (cd "$sdk_dir" && npm ci --ignore-scripts --no-audit --no-fund --silent) >&2
fi
# The pages' packages, pinned by web/package-lock.json (npm checks every
# package's integrity); installed again only when the lockfile changes.
if ! cmp -s web/package-lock.json web/node_modules/.korvel-lock; then
  (cd web && npm ci --ignore-scripts --no-audit --no-fund --silent) >&2
  cp web/package-lock.json web/node_modules/.korvel-lock
fi
export CCACHE_BASEDIR="$root"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" "$@" >&2
