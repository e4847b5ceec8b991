#!/usr/bin/env bash
# Builds the command and runs the bundled example program: the log goes to
# stderr, the listing to stdout, and the HTML report to build/example.html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target velmarik velmarik_module catalog
./build/velmarik run examples/surface/surface.vmk --html build/example.html
