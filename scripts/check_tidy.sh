#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the module's sources, the
# host's (runtime/) and the command's (cli/); every finding is an error. Uses
# its own build folder for the compile commands; nothing is compiled.
#
#   scripts/check_tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tidy}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIK_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
git ls-files 'host/*.cpp' 'driver/*.cpp' 'statements/*.cpp' 'data/*.cpp' 'fit/*.cpp' \
  'numeric/*.cpp' 'output/*.cpp' 'runtime/*.cpp' 'cli/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null || {
  echo "clang-tidy found problems (above)"
  exit 1
}
echo "clang-tidy check passed"
