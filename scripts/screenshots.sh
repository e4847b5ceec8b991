#!/usr/bin/env bash
# Screenshots of the surface example's graphs for the README, each drawn by
# the headless browser the report tests use (same switches: no network
# services, no sandbox, fresh profile). The report's own screen is left out:
# it shows the folders of the machine that ran it.
#
#   scripts/screenshots.sh [BUILD_DIR]     -> docs/images/*.png
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exe=$(realpath "$build/velmarik")
browser=$(command -v chromium || command -v chromium-browser) || {
  echo "no chromium on the PATH" >&2
  exit 2
}
out=$(pwd)/docs/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
(cd "$work" && "$exe" run "$OLDPWD/examples/surface/surface.vmk" --no-listing \
  --graphs graphs 2>/dev/null)

shot() {  # FILE WIDTH HEIGHT PNG
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --hide-scrollbars \
    --user-data-dir="$work/profile-$4" --window-size="$2,$3" --screenshot="$out/$4" \
    "file://$1" 2>/dev/null
  echo "docs/images/$4"
}
size() {  # SVG -> "WIDTH HEIGHT" from its root element
  sed -n 's/.*<svg[^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1 \2/p' "$1" | head -1
}
for graph in Contour DiagnosticsPanel; do
  svg=$work/graphs/step1_height_$graph.svg
  read -r w h < <(size "$svg")
  shot "$svg" "$w" "$h" "surface_$graph.png"
done
