#!/usr/bin/env bash
# The certified route beside the exact route and mgcv's bam(k = 400) on two
# cores: time, peak memory and distance between the fitted values.
#   bench/certified/run.sh VELMARIK_BINARY N [exact]
set -euo pipefail
bin=$1 n=$2 with_exact=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cd "$work"
python3 "$here/make_data.py" "$n" "d$n.csv"
for route in CERTIFIED ${with_exact:+EXACT}; do
  cat > "p_$route.vmk" <<VMK
library ex '.';
velmarik data=ex.d$n;
  model y = (x1 x2) / $route;
  output out=o_$route pred;
run;
VMK
  OPENBLAS_NUM_THREADS=2 /usr/bin/time -f "$route: %e s, %M KB" taskset -c 0,1 \
    "$bin" run "p_$route.vmk" 2>&1 | grep -E "638-186|Model DF|$route:"
done
/usr/bin/time -f "mgcv: %e s, %M KB" taskset -c 0,1 Rscript "$here/peer_mgcv.R" "d$n.csv" mgcv.csv
python3 "$here/compare.py" "d$n.csv" o_CERTIFIED.csv mgcv.csv | sed 's/^/certified vs mgcv: /'
if [ -n "$with_exact" ]; then
  python3 "$here/compare.py" "d$n.csv" o_CERTIFIED.csv o_EXACT.csv | sed 's/^/certified vs exact: /'
  python3 "$here/compare.py" "d$n.csv" o_EXACT.csv mgcv.csv | sed 's/^/exact vs mgcv: /'
fi
echo "files in $work"
