#!/usr/bin/env bash
# Makes each allocation of a step fail in turn (FAILALLOC=1, 2, ...) for a
# program with BY groups, two dependents, a SCORE statement with standard
# errors at enough points for their triangular factor, and graphics on,
# and checks every failing run: no crash, exit status 1, message 638-45 with
# code 1016, the previous OUT= and SCORE OUT= data sets byte for byte as
# they were, and a log that says so: no line claiming that the failed groups'
# observations are in the output data sets (129-67). Stops at the first N whose run no longer fails, or after
# MAX_SECONDS (then it says so and still fails on what it found).
#
#   scripts/failalloc_sweep.sh [BUILD_DIR] [MAX_SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
max_seconds=${2:-120}
exe=$(realpath "$build/velmarik") || exit 2
[[ -x $exe ]] || { echo "no velmarik in $build"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/bygroups/sites.csv "$work/"
{
  echo t
  for i in $(seq 0 299); do echo "$((i / 12)).$((i % 12 * 8))"; done
} >"$work/dense.csv"
cat >"$work/sweep.vmk" <<'PROGRAM'
velmarik data=sites plots=(all);
  by site;
  model ozone no2 = (t);
  output out=fit pred std resid;
  score data=dense out=scored pred std;
run;
PROGRAM
printf 'old,contents\n1,2\n' >"$work/fit.csv"
printf 'old,scored\n3,4\n' >"$work/scored.csv"
cp "$work/fit.csv" "$work/fit.before"
cp "$work/scored.csv" "$work/scored.before"

start=$SECONDS
bad=0
n=1
finished=0
while ((SECONDS - start < max_seconds)); do
  rm -rf "$work/graphs"
  (cd "$work" && "$exe" run sweep.vmk --no-listing --graphics on --graphs graphs \
    --set FAILALLOC=$n) 2>"$work/log" >/dev/null
  status=$?
  if ! grep -q "129-12" "$work/log"; then
    echo "FAILALLOC sweep: $((n - 1)) failing allocations checked"
    finished=1
    break
  fi
  problem=""
  ((status >= 128)) && problem="ended by signal $((status - 128))"
  ((status != 1)) && [[ -z $problem ]] && problem="exit status $status"
  grep -q "638-45" "$work/log" || problem="${problem:+$problem; }no message 638-45"
  grep -q "failed with code 1016" "$work/log" || problem="${problem:+$problem; }code is not 1016"
  grep -q "129-67" "$work/log" && problem="${problem:+$problem; }129-67 claims the outputs were written"
  cmp -s "$work/fit.csv" "$work/fit.before" || problem="${problem:+$problem; }OUT= changed"
  cmp -s "$work/scored.csv" "$work/scored.before" || problem="${problem:+$problem; }SCORE OUT= changed"
  if [[ -n $problem ]]; then
    echo "FAILALLOC=$n: $problem"
    grep -E "ERROR" "$work/log" | head -3 | sed 's/^/    /'
    bad=$((bad + 1))
  fi
  n=$((n + 1))
done
((finished)) || echo "FAILALLOC sweep: stopped after $max_seconds s at N=$n"
((bad == 0)) || { echo "FAILALLOC sweep: $bad failing runs misbehaved"; exit 1; }
