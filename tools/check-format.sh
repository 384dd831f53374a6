#!/usr/bin/env bash
# Fails, naming each file and line, where our C++ is not laid out as .clang-format says.
# To lay a file out: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z 'src/*.cpp' 'src/*.h' 'stt/*.cpp' 'stt/*.h' 'pdftext/*.cpp' 'pdftext/*.h' \
  'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h' | xargs -0 clang-format --dry-run --Werror
