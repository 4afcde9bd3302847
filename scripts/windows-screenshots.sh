#!/usr/bin/env bash
# The README's pictures of the Windows program: pelmo.exe under Wine on a virtual X display,
# driven through the start-up picture, the drive menu and a rescue of a virtual disk, its window
# compared with the Linux program's on the way (tests/wine/window.sh), and the screenshots of the
# first three moments written to docs/screenshots/.
# Usage: scripts/windows-screenshots.sh [JOBS] (builds the debug and the mingw preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
for preset in debug mingw; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

source tests/wine/display.sh
WINEPREFIX=$(mktemp -d)
shots=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null; display_stop; rm -rf "$WINEPREFIX" "$shots"' EXIT
display_start "$WINEPREFIX/xvfb.log" || { echo "no X display for Wine (Xvfb)" >&2; exit 1; }
export DISPLAY=$display_last
wineboot --init >/dev/null 2>&1
wineserver -p || true  # a server kept for every start; its status says nothing
tests/wine/window.sh build/mingw/pelmo.exe build/debug/pelmo "$shots"
mkdir -p docs/screenshots
for name in startup menu map; do
  cp "$shots/windows-$name.png" "docs/screenshots/windows-$name.png"
done
echo "docs/screenshots/windows-{startup,menu,map}.png written"
