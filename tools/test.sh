#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cd "$root/${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
