#!/usr/bin/env bash
# Folder-level include check: every project include ("folder/file.h") makes an
# edge from the including file's folder to the included file's folder. Each
# folder may reach only the folders listed below, so that layers point one way
# (host and numeric at the bottom, the run state above them, the stages above
# that, the driver on top; the host runtime sees only the host interface).
# Prints the folder graph; fails on an edge not allowed or on a cycle.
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

edges=$(for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  grep -rHo --include='*.h' --include='*.cpp' '^#include "[a-z_]*/' "$dir" |
    sed -E 's|^([a-z_]+)/[^:]*:#include "([a-z_]+)/$|\1 \2|'
done | awk '$1 != $2' | sort -u)

status=0
echo "Folder dependencies:"
for dir in $(printf '%s\n' "${!allowed[@]}" | sort); do
  targets=$(awk -v d="$dir" '$1 == d { print $2 }' <<<"$edges" | tr "\n" " " | sed "s/ $//")
  echo "  $dir -> ${targets:-(none)}"
  for t in $targets; do
    if [[ " ${allowed[$dir]} " != *" $t "* ]]; then
      echo "not allowed: $dir includes $t/" >&2
      grep -rn --include='*.h' --include='*.cpp' "^#include \"$t/" "$dir" >&2 || true
      status=1
    fi
  done
done
if [ -n "$edges" ] && ! tsort <<<"$edges" >/dev/null 2>&1; then
  echo "the folder graph has a cycle:" >&2
  tsort <<<"$edges" 2>&1 >/dev/null | sed 's/^/  /' >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "include check passed"
exit "$status"
