#!/usr/bin/env bash
# Builds Korvel and runs it; arguments pass through (e.g. `tools/run.sh mcp`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" --target korvel korvel-stt
exec "$root/${BUILD_DIR:-build}/bin/korvel" "$@"
