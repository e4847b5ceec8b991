#!/usr/bin/env bash
# Integration test against a real Slurm: starts munged, slurmctld and slurmd for
# one node on the loopback interface (a minimal slurm.conf in a temporary
# folder), submits a 4-shard job array with its merge job through
# `velmarik slurm` for a program with 200 BY groups (OUTPUT, SCORE and an HTML
# report), waits for the merge, and compares every output byte for byte with a
# single run of the program in the same folder (the report without the date
# and time of its run). Stops the daemons it started.
#
# Usage: scripts/slurm_test.sh [BUILD_DIR]   (default: build)
# Needs root (the daemons run as root) and the Debian packages slurm-wlm and
# munge (scripts/setup.sh --slurm installs them). Where Slurm cannot start,
# prints "SKIPPED: ..." with the reason and exits 0; a failed comparison or a
# job that does not finish in time exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
velmarik="$build/velmarik"
timeout_s=${SLURM_TEST_TIMEOUT:-180}

skip() {
  echo "SKIPPED: Slurm integration test: $*"
  exit 0
}
fail() {
  echo "FAILED: Slurm integration test: $*" >&2
  exit 1
}

[ -x "$velmarik" ] || fail "no command at $velmarik (build first)"
[ "$(id -u)" = 0 ] || skip "not root (slurmctld and slurmd run as root here)"
for c in munged slurmctld slurmd sbatch scontrol; do
  command -v "$c" >/dev/null || skip "$c is not installed (scripts/setup.sh --slurm)"
done

work=$(mktemp -d)
started_pids=()
cleanup() {
  for p in "${started_pids[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 1 20); do
    alive=0
    for p in "${started_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.5
  done
  for p in "${started_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ -n "${SLURM_TEST_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- daemons ----------------------------------------------------------------
mkdir -p /run/munge /var/log/munge /var/lib/munge /etc/munge
if ! pgrep -x munged >/dev/null; then
  if [ ! -s /etc/munge/munge.key ]; then
    if command -v mungekey >/dev/null; then
      mungekey --create --keyfile=/etc/munge/munge.key >/dev/null 2>&1
    else
      dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 2>/dev/null
    fi
    chmod 0400 /etc/munge/munge.key
  fi
  munged --force --pid-file="$work/munged.pid" >"$work/munged.out" 2>&1 ||
    skip "munged did not start: $(tail -n 3 "$work/munged.out")"
  sleep 0.5
  [ -s "$work/munged.pid" ] && started_pids+=("$(cat "$work/munged.pid")")
fi

host=$(hostname -s)
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/state" "$work/spool"
export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=vmtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=vmtest Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF

slurmctld -i >"$work/slurmctld.out" 2>&1 || skip "slurmctld did not start: $(tail -n 3 "$work/slurmctld.log" 2>/dev/null)"
sleep 1
[ -s "$work/slurmctld.pid" ] && started_pids+=("$(cat "$work/slurmctld.pid")")
slurmd >"$work/slurmd.out" 2>&1 || skip "slurmd did not start: $(tail -n 3 "$work/slurmd.log" 2>/dev/null)"
sleep 1
[ -s "$work/slurmd.pid" ] && started_pids+=("$(cat "$work/slurmd.pid")")

ready=0
for _ in $(seq 1 30); do
  if sinfo -h -o '%t' 2>/dev/null | grep -qE '^(idle|mix|alloc)'; then
    ready=1
    break
  fi
  sleep 1
done
[ "$ready" = 1 ] || skip "the node did not come up: $(sinfo 2>&1 | tail -n 2); $(tail -n 3 "$work/slurmd.log" 2>/dev/null)"
echo "Slurm is up (controller port $port, node $host)"

# ---- the program: 200 BY groups, OUTPUT, SCORE and a report ---------------
make_case() {
  mkdir -p "$1"
  awk 'BEGIN {
    print "site,x,y"; s = 7
    for (g = 1; g <= 200; g++) {
      n = 8 + (g * 5) % 9
      for (i = 0; i < n; i++) {
        s = (s * 1103515245 + 12345) % 2147483648
        x = i / n
        printf "%d,%.4f,%.6f\n", g, x, sin(3 * x + g / 7) + (s / 2147483648 - 0.5) * 0.3
      }
    }
  }' >"$1/sites.csv"
  awk 'BEGIN { print "site,x"; for (g = 1; g <= 200; g += 3) for (i = 0; i < 4; i++) printf "%d,%.2f\n", g, i / 4 }' >"$1/grid.csv"
  cat >"$1/sites.vmk" <<'EOF'
velmarik data=sites;
  by site;
  model y = (x);
  output out=fit pred std lclm uclm;
  score data=grid out=grid_pred pred std;
run;
EOF
}

# The single run and the shards run in one folder, so that the reports name
# the same files; the single run's outputs are moved aside.
outputs=(fit.csv fit.schema.json grid_pred.csv grid_pred.schema.json report.html)
make_case "$work/shards"
mkdir -p "$work/single"
(cd "$work/shards" && "$velmarik" run sites.vmk --html report.html >listing.txt 2>log.txt) ||
  fail "the single run failed: $(tail -n 5 "$work/shards/log.txt")"
for f in "${outputs[@]}"; do mv "$work/shards/$f" "$work/single/$f" || fail "the single run wrote no $f"; done

submitted=$(cd "$work/shards" && "$velmarik" slurm sites.vmk --shards 4 --time 10 --html report.html 2>&1) ||
  fail "velmarik slurm failed: $submitted"
echo "$submitted"
merge_id=$(sed -n 's/^merge: job \([0-9]*\).*/\1/p' <<<"$submitted")
[ -n "$merge_id" ] || fail "no merge job id in: $submitted"

state=""
for _ in $(seq 1 "$timeout_s"); do
  state=$(scontrol show job "$merge_id" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
  case "$state" in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) break ;;
  esac
  sleep 1
done
[ "$state" = COMPLETED ] || {
  squeue 2>&1 | head -n 10
  tail -n 20 "$work"/shards/*.out 2>/dev/null
  fail "the merge job $merge_id ended as '${state:-unknown}' (waited up to ${timeout_s}s)"
}

# The report's date and time of the run is the one thing that may differ.
for f in "$work"/single/report.html "$work"/shards/report.html; do
  [ -f "$f" ] && sed -i 's|<dt>Run</dt><dd>[^<]*</dd>|<dt>Run</dt><dd></dd>|' "$f"
done
status=0
for f in "${outputs[@]}"; do
  if cmp -s "$work/single/$f" "$work/shards/$f"; then
    echo "same: $f"
  else
    echo "DIFFERENT: $f" >&2
    cmp "$work/single/$f" "$work/shards/$f" >&2
    status=1
  fi
done
[ "$status" = 0 ] || fail "the merged outputs differ from the single run"
# The merge removed the parts, output documents and manifests it joined; the
# shards' logs and Slurm's output files stay.
leftover=$(cd "$work/shards" && ls | grep '\.part-' | grep -Ev '\.(log|out)$' || true)
[ -z "$leftover" ] || fail "the merge left what it joined: $leftover"
echo "PASSED: Slurm integration test (4 shards and a merge job, byte for byte as one run)"
