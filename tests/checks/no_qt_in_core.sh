#!/usr/bin/env bash
# The core (ui, transfer, dos, archive, sio, sim, app and the Qt-free platform code) must include
# no Qt header, so that it builds and runs its tests without a display; nor windows.h, which only
# the Windows pieces of the platform (platform/win32/, the D2XX backend's loader) may include.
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
hits=$(grep -rniE '^\s*#\s*include\s*[<"](windows|winuser|wingdi|mmsystem|commdlg)\.h' \
  ui transfer dos archive sio sim app platform --include='*.h' --include='*.cpp' \
  | grep -v -E '^platform/(win32|d2xx)/' || true)
if [ -n "$hits" ]; then
  echo "windows.h included outside the Windows platform code:"
  echo "$hits"
  exit 1
fi
echo "core is Qt-free and windows.h-free"
