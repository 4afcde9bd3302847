#!/usr/bin/env bash
# The Windows build: cross-built with MinGW-w64, its suites and pelmo.exe rescue under Wine (the
# latter against the Linux debug build's files), its window beside the Linux one's, its sounds
# heard on a sound server of its own, its installer, and its ZIP with what it must hold.
# Usage: wine-test.sh JOBS (after the debug build, whose pelmo is the reference)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

# A scratch prefix of its own, an X display of its own (the window's suite and the window need
# one), no Wine diagnostics; one wineserver kept for every start, which spares each start most of
# Wine's slow start-up.
source tests/wine/display.sh
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null; display_stop; rm -rf "$WINEPREFIX"' EXIT

[ -f build/mingw/build.ninja ] || cmake --preset mingw >/dev/null || exit 1
cmake --build --preset mingw -j "$jobs" || exit 1

display_start "$WINEPREFIX/xvfb.log" || { echo "FAIL: no X display for Wine (Xvfb)" >&2; exit 1; }
export DISPLAY=$display_last
status=0
wineboot --init >/dev/null 2>&1
wineserver -p
echo "--- the suites under Wine"
ctest --preset mingw -j "$jobs" --no-tests=error || status=1

echo "--- pelmo.exe rescue under Wine against the Linux build, and through a COM port"
tests/wine/rescue.sh build/mingw/pelmo.exe build/debug/pelmo build/debug/tests/pty_drive ||
  status=1

echo "--- pelmo.exe's window under Wine beside the Linux one's"
tests/wine/window.sh build/mingw/pelmo.exe build/debug/pelmo || status=1

echo "--- the drive sounds under Wine, heard on a sound server of their own"
tests/wine/sound.sh build/mingw/tests/sound_player.exe build/mingw/generated/resources || status=1

echo "--- the ZIP and the installer"
cpack --preset mingw >/dev/null 2>build/mingw/cpack.err ||
  { echo "FAIL: cpack: $(cat build/mingw/cpack.err)" >&2; status=1; }
tests/wine/installer.sh build/mingw/Pelmo-*-windows-x86_64.exe \
  build/mingw/generated/windows/pelmo.ico || status=1
python3 - build/mingw/Pelmo-*-windows-x86_64.zip <<'PY' || status=1
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
top = names[0].split("/")[0]
missing = [n for n in ("pelmo.exe", "README.md", "licenses/gcc-runtime.txt",
                       "licenses/mingw-w64-runtime.txt") if f"{top}/{n}" not in names]
if missing:
    sys.exit(f"FAIL: the ZIP lacks {', '.join(missing)}: {names}")
print(f"ZIP: {sys.argv[1].rsplit('/', 1)[-1]} holds {len(names)} files")
PY
exit $status
