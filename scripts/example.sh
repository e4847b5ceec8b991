#!/usr/bin/env bash
# Builds the command and runs the bundled example program in build/example:
# the log goes to stderr, the listing to stdout, the output data sets into
# build/example and the HTML report to build/example/report.html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target velmarik velmarik_module catalog
mkdir -p build/example
cd build/example
../velmarik run ../../examples/surface/surface.vmk --html report.html
