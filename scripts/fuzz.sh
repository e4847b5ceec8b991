#!/usr/bin/env bash
# Builds the statement parser's fuzz target with clang's libFuzzer and runs it
# for a short while (seconds as the first argument, 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  fuzz/parse_fuzz.cpp runtime/parse/{engine,scanner,literals,varlist}.cpp statements/grammar.cpp \
  -o "$out/parse_fuzz"
cp fuzz/corpus/parse/* "$out/corpus/"
"$out/parse_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 "$out/corpus"
