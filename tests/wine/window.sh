#!/usr/bin/env bash
# pelmo.exe's window under Wine beside the Linux program's, each on an X display of its own and
# driven by the same keys through xdotool: screenshots at the same moments (the start-up picture,
# the drive menu, a rescue's map at its end and the screen after the next key) must be the same
# pixel for pixel in the 672 x 416 client area, but for the characters of the folder's name in the
# lines that name the files written (each system writes its own: Z:\tmp\... and /tmp/...); the
# rescue (1, a file name typed into the save dialog, ENTER, ENTER at the prompt) writes the image
# byte for byte as the disk holds it; two Escape presses end the program with status 0.
# The frame around the screen is the system's dialog colour on Windows and the window colour of
# Qt's style on Linux: Wine's session is given the Linux window's colour (dialog_colour.exe, built
# beside the tests) before pelmo.exe starts.
# Usage: window.sh PELMO_EXE PELMO_BINARY [SHOTS_DIR] (WINEPREFIX and WINEDEBUG come from the
# caller, and DISPLAY is the display Wine uses); with SHOTS_DIR, Wine's screenshots are copied
# there as windows-NAME.png.
set -uo pipefail

exe=$1
native=$2
shots=${3:-}
fonts=$(dirname "$native")/generated/resources/fonts.bin
colour_tool=$(dirname "$exe")/tests/dialog_colour.exe
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=display.sh
source "$here/display.sh"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
for file in "$fonts" "$colour_tool"; do
  [ -f "$file" ] || { echo "FAIL: $file is missing" >&2; exit 1; }
done
for tool in Xvfb xdotool xdpyinfo import compare convert python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no display for Wine (DISPLAY)" >&2; exit 1; }
wine_display=$DISPLAY

work=$(mktemp -d)
# The program's catalog in this run's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  display_stop
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

display_start "$work/xvfb.log" || { echo "FAIL: no display for the Linux program" >&2; exit 1; }
linux_display=$display_last

# The disk: every sector says which it is; sector 6 fails once and reads on the retry, so that
# the map shows more than one state while the image is still the disk's.
python3 - "$work/source.atr" <<'PY'
import struct, sys
body = b"".join(bytes((n * 7 + i * 13) & 0xFF for i in range(128)) for n in range(1, 721))
paragraphs = len(body) // 16
header = struct.pack("<HHHBB8x", 0x0296, paragraphs & 0xFFFF, 128, paragraphs >> 16, 0)
open(sys.argv[1], "wb").write(header + body)
PY
virtual="virtual:image=$work/source.atr,pace=fast,flaky=6"

# find_window DISPLAY: the program's window once it is there (20 s at the most), or nothing.
find_window() {
  local id
  for _ in $(seq 100); do
    id=$(DISPLAY=$1 xdotool search --onlyvisible --name '^Pelmo v\.' 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.2
  done
}

# other_window DISPLAY WINDOW: another visible window with a title (the save dialog) once there
# is one (20 s at the most), or nothing.
other_window() {
  local id
  for _ in $(seq 100); do
    for id in $(DISPLAY=$1 xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [ "$id" != "$2" ] && [ -n "$(DISPLAY=$1 xdotool getwindowname "$id" 2>/dev/null)" ] &&
        { echo "$id"; return; }
    done
    sleep 0.2
  done
}

# drive SIDE DISPLAY: the keys and the screenshots of one program, which runs in $work/SIDE;
# "key value" lines go to $work/SIDE/report.
drive() {
  local side=$1 display=$2 dir="$work/$1" window dialog shown
  local -x DISPLAY=$display
  press() {
    xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
    shift
    xdotool "$@"
  }
  shot() {
    import -window "$window" "$dir/$1.png" 2>/dev/null
    convert "$dir/$1.png" -crop 672x416+0+0 +repage "$dir/$1.png"
  }
  window=$(find_window "$display")
  echo "window ${window:-none}"
  [ -n "$window" ] || return
  shown=$(date +%s.%N)
  echo "size $(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
  echo "caption $(xdotool getwindowname "$window")"
  # The second start-up picture stands from about 2.7 s to 6 s after the first tick.
  sleep "$(python3 -c "import sys, time; print(max(0.0, float(sys.argv[1]) + 4.2 - time.time()))" "$shown")"
  shot startup
  for _ in $(seq 200); do
    grep -q '^disks checked$' "$dir/out.txt" && break
    sleep 0.1
  done
  sleep 0.5
  shot menu
  press "$window" key 1
  dialog=$(other_window "$display" "$window")
  echo "dialog ${dialog:-none}"
  [ -n "$dialog" ] || return
  sleep 0.5
  press "$dialog" type --delay 20 disk
  sleep 0.3
  press "$dialog" key Return
  sleep 1
  press "$window" key Return
  for _ in $(seq 600); do
    [ -s "$dir/disk.atr" ] && break
    sleep 0.1
  done
  sleep 1
  shot map
  press "$window" key space
  sleep 0.5
  shot result
  press "$window" key Escape
  sleep 0.3
  press "$window" key Escape
}

# start SIDE COMMAND...: the program in $work/SIDE, its stdout and stderr kept there.
start() {
  local side=$1
  shift
  (cd "$work/$side" && exec "$@" --verbose --interface "$virtual" >out.txt 2>err.txt) &
  pids+=($!)
}

mkdir -p "$work/native" "$work/wine"
cp "$native" "$work/native/pelmo"
cp "$exe" "$work/wine/pelmo.exe"
DISPLAY=$linux_display QT_QPA_PLATFORM=xcb start native ./pelmo
linux_pid=${pids[-1]}
drive native "$linux_display" >"$work/native/report" 2>&1 &
linux_driver=$!

# The Linux window's frame colour becomes the Wine prefix's dialog colour.
linux_window=$(find_window "$linux_display")
frame="239 239 239"
for _ in $(seq 50); do
  [ -n "$linux_window" ] || break
  DISPLAY=$linux_display import -window "$linux_window" "$work/frame.png" 2>/dev/null
  colour=$(convert "$work/frame.png" -format '%[fx:round(255*p{0,0}.r)] %[fx:round(255*p{0,0}.g)] %[fx:round(255*p{0,0}.b)]' info: 2>/dev/null)
  # Black until Qt has painted the window for the first time.
  if [ -n "$colour" ] && [ "$colour" != "0 0 0" ]; then
    frame=$colour
    break
  fi
  sleep 0.1
done
# shellcheck disable=SC2086
"$wine" "$colour_tool" $frame </dev/null >/dev/null 2>"$work/colour.err" ||
  fail "the dialog colour could not be set: $(tail -1 "$work/colour.err")"
DISPLAY=$wine_display start wine "$wine" ./pelmo.exe
wine_pid=${pids[-1]}
drive wine "$wine_display" >"$work/wine/report" 2>&1
wait "$linux_driver"

# ended PID: sets status to the program's exit status once it has ended (20 s at the most), or
# to "running".
ended() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  status=running
  if ! kill -0 "$1" 2>/dev/null; then
    wait "$1"
    status=$?
  fi
}
ended "$linux_pid"
status_linux=$status
ended "$wine_pid"
status_wine=$status
pids=()

value() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$work/$1/report"; }
for side in native wine; do
  [ "$(value "$side" window)" != none ] || fail "$side: no window"
  [ "$(value "$side" dialog)" != none ] || fail "$side: no save dialog"
done
[ "$(value wine size)" = 672x416 ] || fail "wine: the client area is $(value wine size), not 672x416"
[ "$(value wine caption)" = "$(value native caption)" ] ||
  fail "wine: the caption is '$(value wine caption)', not '$(value native caption)'"
# The folders' names as each program writes them before a file's name, of the same length:
# /tmp/tmp.X/native/ and Z:\tmp\tmp.X\wine\.
folders=("$work/native/" "Z:${work//\//\\}\\wine\\")
for name in startup menu map result; do
  if [ ! -s "$work/wine/$name.png" ] || [ ! -s "$work/native/$name.png" ]; then
    fail "$name: no screenshot"
    continue
  fi
  for side in native wine; do convert "$work/$side/$name.png" -depth 8 "rgb:$work/$side/$name.rgb"; done
  names=()
  [ "$name" = map ] || [ "$name" = result ] && names=("${folders[@]}")
  verdict=$(python3 "$here/screens.py" "$fonts" "$work/native/$name.rgb" "$work/wine/$name.rgb" \
    "${names[@]}" 2>&1) || fail "$name: $verdict"
  [ -z "$shots" ] || cp "$work/wine/$name.png" "$shots/windows-$name.png"
done
# The two screenshots that must differ, or the comparison above would prove nothing.
[ "$(compare -metric AE "$work/wine/menu.png" "$work/wine/map.png" null: 2>&1)" != 0 ] ||
  fail "the menu and the map look the same"
cmp -s "$work/source.atr" "$work/wine/disk.atr" || fail "wine: the image differs from the disk"
cmp -s "$work/source.atr" "$work/native/disk.atr" || fail "native: the image differs from the disk"
[ -s "$work/wine/disk.txt" ] || fail "wine: no report beside the image"
[ "$status_wine" = 0 ] || fail "wine: two Escape presses gave '$status_wine', not exit status 0"
[ "$status_linux" = 0 ] || fail "native: two Escape presses gave '$status_linux', not exit status 0"

if [ "$failures" -gt 0 ]; then
  for side in native wine; do
    echo "--- $side" >&2
    cat "$work/$side/report" >&2
    tail -5 "$work/$side/err.txt" >&2
  done
  echo "--- the Linux program's display ($linux_display)" >&2
  tail -5 "$work/xvfb.log" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "wine window: all checks passed"
