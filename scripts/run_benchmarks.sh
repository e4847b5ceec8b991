#!/usr/bin/env bash
# Runs every benchmark once, so that each keeps building and running: the
# first (smallest) case of each benchmark family, with the shortest minimum
# time. Nothing is timed against a goal; a benchmark that fails or crashes
# fails the script.
#
#   scripts/run_benchmarks.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t benches < <(find "$build/bench" -type f -executable -name 'vm_*' | sort)
if [ "${#benches[@]}" -eq 0 ]; then
  echo "run_benchmarks.sh: no benchmarks in $build/bench (is Google Benchmark installed?)" >&2
  exit 1
fi
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for b in "${benches[@]}"; do
  # One case per family: the name up to its first '/', first as listed.
  filter=$("$b" --benchmark_list_tests | awk -F/ '!seen[$1]++' |
    sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd'|')
  start=$(date +%s)
  # The context lines go to standard error; shown only when the run fails.
  if ! "$b" --benchmark_filter="^($filter)\$" --benchmark_min_time=0 >/dev/null 2>"$err"; then
    cat "$err" >&2
    echo "run_benchmarks.sh: $b failed" >&2
    exit 1
  fi
  echo "$(basename "$b"): $(awk -F'|' '{print NF}' <<<"$filter") cases ran, $(($(date +%s) - start)) s"
done
