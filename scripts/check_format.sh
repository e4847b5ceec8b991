#!/usr/bin/env bash
# Fails when a C++ source or header differs from what clang-format makes of it
# (the rules are in .clang-format); `clang-format -i FILE` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "format check passed"
