#!/usr/bin/env bash
# Sets up, builds and starts Pelmo.
# Without arguments it shows the main job on the built-in demo disk in the virtual drive, at the
# true wire speed: the window when there is a display, otherwise the batch rescue into demo.atr
# in the current folder. With arguments it runs the program with them.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")"
source scripts/deps.sh
pelmo_install_deps
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pelmo
pelmo=$PWD/build/release/pelmo
cd "$here"

if [ $# -gt 0 ]; then
  exec "$pelmo" "$@"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Pelmo on the demo disk: press 1 to read it, ENTER at the prompt, Escape twice to quit."
  exec "$pelmo" --interface virtual
fi

# No display: the same disk without a window. The demo disk has one flaky and one bad sector,
# so the rescue ends with status 1 (image written, a sector bad): that is the demo, not a failure.
status=0
"$pelmo" rescue --out demo.atr --overwrite --interface virtual >/dev/null || status=$?
if [ "$status" -le 1 ]; then
  echo "The image is in $here/demo.atr"
  exit 0
fi
exit "$status"
