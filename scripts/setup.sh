#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when some are missing. Safe to run again. With --slurm, also the workload
# manager and its authentication service that the Slurm integration test
# (scripts/slurm_test.sh) starts.
set -euo pipefail
packages=(cmake g++ make libopenblas-dev libblas-dev liblapack-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcsv-dev zlib1g-dev nlohmann-json3-dev libexpat1-dev libpng-dev
  clang-format clang-tidy clang libclang-rt-14-dev chromium)
if [ "${1:-}" = --slurm ]; then packages+=(slurm-wlm munge); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
