#!/usr/bin/env bash
# The core (ui, transfer, dos, archive, sio, sim, app and the Qt-free platform code) must include
# no Qt header, so that it builds and runs its tests without a display.
set -euo pipefail
cd "$(dirname "$0")/../.."
hits=$(grep -rnE '^\s*#\s*include\s*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|platform/qt/)' \
  ui transfer dos archive sio sim app platform --include='*.h' --include='*.cpp' \
  | grep -v '^platform/qt/' | grep -v '^app/main.cpp:' || true)
if [ -n "$hits" ]; then
  echo "Qt headers included in the core:"
  echo "$hits"
  exit 1
fi
echo "core is Qt-free"
