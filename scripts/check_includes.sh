#!/usr/bin/env bash
# Include check: every project include ("folder/file.h") makes an edge from
# the including file's folder to the included file's folder. Each folder may
# reach only the folders listed below, so that layers point one way (host and
# numeric at the bottom, the run state above them, the stages above that, the
# driver on top; the host runtime sees only the host interface).
# Inside runtime/ the same holds for its units (runtime/core, runtime/dataset,
# ...): the core at the bottom, the data set service, parse engine and program
# runner above it, then the document, plotting, graphs and report of the output
# side, shards above them and the service table on top. Every runtime source
# lies in a unit.
# Prints both graphs; fails on an edge not allowed or on a cycle.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [host]=""
  [numeric]=""
  [state]="host"
  [statements]="host state"
  [data]="host state numeric"
  [fit]="host state numeric"
  [output]="host state numeric"
  [driver]="host state numeric statements data fit output"
  [runtime]="host"
  [cli]="host runtime"
  [fuzz]="host runtime statements"
)

declare -A runtime_allowed=(
  [core]=""
  [dataset]="core"
  [parse]="core dataset"
  [program]="core"
  [document]="core"
  [plot]="core"
  [graphs]="core document plot"
  [report]="core dataset document plot graphs"
  [shard]="core dataset document report"
  [services]="core dataset parse report"
)

status=0

# check_graph TITLE PREFIX ALLOWED: the edges between the folders PREFIX*
# named in the associative array ALLOWED, each allowed only its own list.
check_graph() {
  local title=$1 prefix=$2
  local -n rules=$3
  local edges dir targets t
  edges=$(for dir in "${!rules[@]}"; do
    [ -d "$prefix$dir" ] || continue
    grep -rHo --include='*.h' --include='*.cpp' "^#include \"$prefix[a-z_]*/" "$prefix$dir" |
      sed -E "s|^$prefix([a-z_]+)/[^:]*:#include \"$prefix([a-z_]+)/\$|\\1 \\2|"
  done | awk '$1 != $2' | sort -u)
  echo "$title:"
  for dir in $(printf '%s\n' "${!rules[@]}" | sort); do
    targets=$(awk -v d="$dir" '$1 == d { print $2 }' <<<"$edges" | tr "\n" " " | sed "s/ $//")
    echo "  $prefix$dir -> ${targets:-(none)}"
    for t in $targets; do
      if [[ " ${rules[$dir]} " != *" $t "* ]]; then
        echo "not allowed: $prefix$dir includes $prefix$t/" >&2
        grep -rn --include='*.h' --include='*.cpp' "^#include \"$prefix$t/" "$prefix$dir" >&2 || true
        status=1
      fi
    done
  done
  if [ -n "$edges" ] && ! tsort <<<"$edges" >/dev/null 2>&1; then
    echo "the graph of $title has a cycle:" >&2
    tsort <<<"$edges" 2>&1 >/dev/null | sed 's/^/  /' >&2
    status=1
  fi
}

check_graph "Folder dependencies" "" allowed

# A runtime source outside the units, or a unit without rules, escapes the
# check.
for f in $(find runtime -mindepth 1 -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \)) \
  $(find runtime -mindepth 1 -maxdepth 1 -type d); do
  u=${f#runtime/}
  if [ -f "$f" ] || [ -z "${runtime_allowed[$u]+set}" ]; then
    echo "not in a runtime unit with rules: $f" >&2
    status=1
  fi
done
check_graph "Runtime unit dependencies" "runtime/" runtime_allowed

[ "$status" -eq 0 ] && echo "include check passed"
exit "$status"
