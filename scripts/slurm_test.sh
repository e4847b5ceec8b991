#!/usr/bin/env bash
# Integration test against a real Slurm: starts munged, slurmctld and three
# slurmd daemons (nodes n1-n3 on the loopback interface, each with its own
# port; a minimal slurm.conf in a temporary folder), then drives
# `velmarik slurm` as a cluster user would, in a folder whose name holds a
# blank, for a program with 201 BY groups (one of them large and slow),
# OUTPUT, SCORE and an HTML report:
#   1. the array is submitted held (--parsable prints its id and the merge's);
#      one task is cancelled before it starts, one is killed while it runs,
#      the others run at once on several nodes; the merge (afterany) refuses,
#      naming both shards;
#   2. --resubmit submits only those two shards and a new merge, whose outputs
#      are byte for byte those of a single run in the same folder (the report
#      without the date and time of its run);
#   3. an input renamed over while the array runs: with the split file that
#      `velmarik slurm` writes first, the tasks that start afterwards refuse
#      it, naming the file, and the merge refuses them; without a split file
#      (--no-split) the merge refuses, naming the file.
# Every task reads only its share of the input: their shares add up to the
# file.
# Stops the daemons it started.
#
# Usage: scripts/slurm_test.sh [BUILD_DIR]   (default: build)
# Needs root (the daemons run as root) and the Debian packages slurm-wlm and
# munge (scripts/setup.sh --slurm installs them). Where Slurm cannot start,
# prints "SKIPPED: ..." with the reason and exits 0; a failed check or a job
# that does not finish in time exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
velmarik="$build/velmarik"
timeout_s=${SLURM_TEST_TIMEOUT:-240}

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
for c in munged slurmctld slurmd sbatch scontrol scancel; do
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
nodes=(n1 n2 n3)
mkdir -p "$work/state"
for n in "${nodes[@]}"; do mkdir -p "$work/spool/$n"; done
export SLURM_CONF="$work/slurm.conf"
{
  cat <<EOF
ClusterName=vmtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.%n.log
SlurmdParameters=config_overrides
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
MinJobAge=600
EOF
  i=1
  for n in "${nodes[@]}"; do
    echo "NodeName=$n NodeHostname=$host NodeAddr=127.0.0.1 Port=$((port + i)) CPUs=1 State=UNKNOWN"
    i=$((i + 1))
  done
  echo "PartitionName=vmtest Nodes=n1,n2,n3 Default=YES MaxTime=INFINITE State=UP"
} >"$SLURM_CONF"

slurmctld -i >"$work/slurmctld.out" 2>&1 || skip "slurmctld did not start: $(tail -n 3 "$work/slurmctld.log" 2>/dev/null)"
sleep 1
[ -s "$work/slurmctld.pid" ] && started_pids+=("$(cat "$work/slurmctld.pid")")
for n in "${nodes[@]}"; do
  slurmd -N "$n" >"$work/slurmd.$n.out" 2>&1 ||
    skip "slurmd -N $n did not start: $(tail -n 3 "$work/slurmd.$n.log" 2>/dev/null)"
done
sleep 1
for n in "${nodes[@]}"; do
  [ -s "$work/slurmd.$n.pid" ] && started_pids+=("$(cat "$work/slurmd.$n.pid")")
done

ready=0
for _ in $(seq 1 30); do
  up=$(sinfo -h -N -o '%N %t' 2>/dev/null | grep -cE ' (idle|mix|alloc)$')
  if [ "$up" = 3 ]; then
    ready=1
    break
  fi
  sleep 1
done
[ "$ready" = 1 ] || skip "the nodes did not come up: $(sinfo -N 2>&1 | tail -n 4); $(tail -n 3 "$work"/slurmd.*.log 2>/dev/null)"
echo "Slurm is up (controller port $port, nodes ${nodes[*]} on $host)"

# ---- jobs -------------------------------------------------------------------
# The state of job (or array task) $1, empty when Slurm no longer knows it.
job_state() { scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1; }
# Waits until job $1 has ended; prints its final state.
wait_ended() {
  local s=""
  for _ in $(seq 1 "$timeout_s"); do
    s=$(job_state "$1")
    case "$s" in
      COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | "") break ;;
    esac
    sleep 1
  done
  echo "$s"
}
wait_state() { # job, state
  for _ in $(seq 1 "$timeout_s"); do
    [ "$(job_state "$1")" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}

# ---- the program: 200 small BY groups and a large one, OUTPUT, SCORE, report
make_case() {
  mkdir -p "$1"
  awk 'BEGIN {
    print "site,x,z,y"; s = 7
    for (g = 0; g <= 200; g++) {
      n = g == 0 ? 4000 : 8 + (g * 5) % 9
      for (i = 0; i < n; i++) {
        s = (s * 1103515245 + 12345) % 2147483648; u = s / 2147483648
        s = (s * 1103515245 + 12345) % 2147483648; v = s / 2147483648
        x = g == 0 ? u : i / n
        z = v
        printf "%d,%.6f,%.6f,%.6f\n", g, x, z, sin(3 * x + g / 7) * (1 + z) + (v - 0.5) * 0.3
      }
    }
  }' >"$1/sites.csv"
  awk 'BEGIN { print "site,x,z"; for (g = 1; g <= 200; g += 3) for (i = 0; i < 4; i++) printf "%d,%.2f,0.5\n", g, i / 4 }' >"$1/grid.csv"
  cat >"$1/sites.vmk" <<'EOF'
velmarik data=sites;
  by site;
  model y = (x z);
  output out=fit pred std lclm uclm;
  score data=grid out=grid_pred pred std;
run;
EOF
}
outputs=(fit.csv fit.schema.json grid_pred.csv grid_pred.schema.json report.html)
submit() { # folder, options...; prints "ARRAY MERGE"
  local dir=$1
  shift
  (cd "$dir" && "$velmarik" slurm sites.vmk --shards 4 --time 10 --html report.html \
    --log-dir "slurm logs" --parsable "$@")
}

# 1. One task cancelled before it starts, one killed while it runs. Both jobs
# are submitted held (--sbatch-arg passes --hold to both) and released here.
case_dir="$work/shards here"
make_case "$case_dir"
mkdir -p "$work/single"
# The tasks fit with one linear-algebra thread (--cpus 1), and so does this run.
(cd "$case_dir" && "$velmarik" run sites.vmk --html report.html --linalg-threads 1 >listing.txt 2>log.txt) ||
  fail "the single run failed: $(tail -n 5 "$case_dir/log.txt")"
for f in "${outputs[@]}"; do mv "$case_dir/$f" "$work/single/$f" || fail "the single run wrote no $f"; done

ids=$(submit "$case_dir" --sbatch-arg=--hold) || fail "velmarik slurm failed: $ids"
read -r array merge <<<"$ids"
[[ "$array" =~ ^[0-9]+$ && "$merge" =~ ^[0-9]+$ ]] || fail "--parsable printed '$ids', not two job ids"
echo "submitted held: array $array, merge $merge"
scancel "${array}_1" || fail "could not cancel task 1"
scontrol release "${array}_0" || fail "could not release task 0"
wait_state "${array}_0" RUNNING || fail "task 0 (the large group) did not start"
sleep 1
scancel "${array}_0" || fail "could not kill task 0"
scontrol release "${array}_2" "${array}_3" "$merge" || fail "could not release tasks 2 and 3"
state=$(wait_ended "$merge")
[ "$state" = FAILED ] || fail "the merge of a cancelled and a killed shard ended as '$state', not FAILED"
merge_log="$case_dir/slurm logs/sites.merge.$merge.log"
for want in "Shard 0 of 4: its manifest" "Shard 1 of 4: its manifest" "ERROR 218-2:"; do
  grep -q "$want" "$merge_log" 2>/dev/null || fail "the merge's log does not say '$want': $(cat "$merge_log" 2>&1)"
done
[ ! -e "$case_dir/fit.csv" ] || fail "the refused merge wrote fit.csv"
echo "the merge refused the cancelled and the killed shard, naming both"

# 2. Only those two shards again, and a merge that gives one run's bytes.
ids=$(submit "$case_dir" --resubmit) || fail "velmarik slurm --resubmit failed: $ids"
read -r array2 merge2 <<<"$ids"
state=$(wait_ended "$merge2")
[ "$state" = COMPLETED ] || {
  tail -n 20 "$case_dir/slurm logs"/* 2>/dev/null
  fail "the merge after --resubmit ended as '$state'"
}
grep -q "ArrayTaskId=0,1\|ArrayTaskId=0-1" < <(scontrol show job "$array2" 2>/dev/null) ||
  [ "$(scontrol show job "$array2" 2>/dev/null | grep -c 'ArrayTaskId=')" = 2 ] ||
  fail "--resubmit did not submit exactly shards 0 and 1: $(scontrol show job "$array2" | grep ArrayTaskId)"
# The report's date and time of the run is the one thing that may differ. A
# report of more than 200 groups is a folder of pages.
find "$work/single/report.html" "$case_dir/report.html" -name '*.html' -type f \
  -exec sed -i 's|<dt>Run</dt><dd>[^<]*</dd>|<dt>Run</dt><dd></dd>|' {} +
status=0
for f in "${outputs[@]}"; do
  if diff -r -q "$work/single/$f" "$case_dir/$f" >/dev/null; then
    echo "same: $f"
  else
    echo "DIFFERENT: $f" >&2
    diff -r -q "$work/single/$f" "$case_dir/$f" >&2
    status=1
  fi
done
[ "$status" = 0 ] || fail "the merged outputs differ from the single run"
# Each task read only its share of the input, by the split file; the shares
# are the file's records, each read once.
[ -s "$case_dir/sites.split.json" ] || fail "velmarik slurm wrote no split file"
shares=0
for i in 0 1 2 3; do
  b=$(sed -n 's/^NOTE 218-17: Shard '$i' of 4 reads \([0-9]*\) bytes of WORK.SITES.*/\1/p' "$case_dir/sites.part-$i-of-4.log")
  [ -n "$b" ] || fail "shard $i did not read its share by the split file: $(grep 218- "$case_dir/sites.part-$i-of-4.log")"
  shares=$((shares + b))
done
records=$(($(stat -c %s "$case_dir/sites.csv") - $(head -n 1 "$case_dir/sites.csv" | wc -c)))
[ "$shares" = "$records" ] || fail "the shares add up to $shares bytes, the records to $records"
echo "each task read its share of sites.csv: $shares bytes in all, the file's records"
leftover=$(cd "$case_dir" && ls | grep '\.part-' | grep -Ev '\.(log|out)$' || true)
[ -z "$leftover" ] || fail "the merge left what it joined: $leftover"
# The tasks ran on more than one node.
ran_on=$( (scontrol show job "$array"; scontrol show job "$array2") 2>/dev/null |
  sed -n 's/^ *NodeList=\(n[0-9]\).*/\1/p' | sort -u | wc -l)
[ "$ran_on" -ge 2 ] || fail "every task ran on one node ($ran_on)"
echo "--resubmit ran shards 0 and 1 again; merged outputs as one run (tasks on $ran_on nodes)"

# 3. An input renamed over while the array runs: task 1 reads its share
# first, the others after the rename. With the split file they refuse the
# changed input, naming it; without one (--no-split) they read the new
# version and the merge names the file that task 1 read in another version.
for mode in split no-split; do
  case3="$work/renamed $mode"
  make_case "$case3"
  extra=()
  [ "$mode" = no-split ] && extra=(--no-split)
  ids=$(submit "$case3" --sbatch-arg=--hold "${extra[@]}") || fail "velmarik slurm failed: $ids"
  read -r array3 merge3 <<<"$ids"
  scontrol release "${array3}_1" || fail "could not release task 1"
  state=$(wait_ended "${array3}_1")
  [ "$state" = COMPLETED ] || fail "task 1 ended as '$state' ($mode)"
  sed 's/,0\.0/,0.1/' "$case3/sites.csv" >"$case3/sites.csv.new" && mv "$case3/sites.csv.new" "$case3/sites.csv"
  scontrol release "$array3" 2>/dev/null
  scontrol release "$merge3" || fail "could not release the merge"
  state=$(wait_ended "$merge3")
  [ "$state" = FAILED ] || fail "the merge after an input was renamed over ended as '$state', not FAILED ($mode)"
  log3="$case3/slurm logs/sites.merge.$merge3.log"
  if [ "$mode" = split ]; then
    for i in 0 2 3; do
      grep -q "ERROR 218-15: Shard $i of 4 cannot use the split file .*sites.split.json: WORK.SITES (.*/sites.csv) has changed since the split read it" \
        "$case3/sites.part-$i-of-4.log" || fail "shard $i does not name the changed input: $(grep 218- "$case3/sites.part-$i-of-4.log")"
      grep -q "Shard $i of 4: it failed" "$log3" || fail "the merge's log does not name shard $i: $(cat "$log3")"
    done
  else
    grep -q "Shard 1 of 4: it read another version of WORK.SITES (.*/sites.csv)" "$log3" ||
      fail "the merge's log does not name the changed input: $(cat "$log3")"
  fi
  [ ! -e "$case3/fit.csv" ] || fail "the refused merge wrote fit.csv ($mode)"
  echo "an input renamed over while the array ran ($mode): refused, naming the file"
done
echo "PASSED: Slurm integration test (3 nodes; cancel, kill, --resubmit, shares by the split file, a renamed input)"
