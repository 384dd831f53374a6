#!/usr/bin/env bash
# Sets up and builds Korvel (packages, pinned sources, the pages), then runs
# it: with no arguments the desktop application starts (a second run shows
# the running one's panel); arguments pass through (e.g. `tools/run.sh mcp`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" --target korvel korvel-stt
exec "$root/${BUILD_DIR:-build}/bin/korvel" "$@"
