#!/usr/bin/env bash
# Builds the command and runs a bundled example by name (default: surface):
#   scripts/example.sh [surface|replicates|bygroups]
# Standard output is the listing alone; the build output and the log go to
# standard error; the output data sets and report.html go to build/example/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_folder.sh
name="${1:-surface}"
if [ ! -f "examples/$name/$name.vmk" ]; then
  echo "example.sh: there is no example '$name'; the examples are:" $(ls examples) >&2
  exit 2
fi
{
  bash scripts/setup.sh
  configure_build build RelWithDebInfo
  cmake --build build -j"$(nproc)" --target velmarik velmarik_module catalog
} >&2
mkdir -p "build/example/$name"
cd "build/example/$name"
exec ../../velmarik run "../../../examples/$name/$name.vmk" --html report.html
