#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/CMakeLists.txt) with clang's libFuzzer, the
# libraries they link instrumented too, and runs each for a short while
# (seconds per target as the first argument, 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMARIK_BENCH=OFF -DVELMARIK_TESTS=none -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
for target in parse_fuzz csv_fuzz; do
  cmake --build "$out" -j"$(nproc)" --target "$target"
  corpus="$out/corpus/${target%_fuzz}"
  mkdir -p "$corpus"
  cp fuzz/corpus/"${target%_fuzz}"/* "$corpus/"
  echo "== fuzz $target"
  "$out/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=1024 "$corpus"
done
