#!/usr/bin/env bash
# SELECT=REML and SELECT=ML beside mgcv and fields on the same data.
#   bench/likelihood/run.sh VELMARIK_BINARY
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cd "$work"
Rscript "$here/make_data.R"
for f in d1 d2; do
  model="y = (x1)"
  [ "$f" = d2 ] && model="y = (x1 x2)"
  for c in REML ML; do
    printf "library ex '.';\nvelmarik data=ex.%s;\n  model %s / select=%s;\nrun;\n" "$f" "$model" "$c" > p.vmk
    "$bin" run p.vmk 2>/dev/null | awk -v f="$f" -v c="$c" \
      '/Model DF/ {df = $3} /Std Deviation/ && $1 == c {s = $4} END {printf "%s.csv velmarik %-4s: df %s sigma %s\n", f, c, df, s}'
  done
done
Rscript "$here/peer.R" d1.csv d2.csv
echo "files in $work"
