#!/usr/bin/env bash
# A rescue in the real window on a virtual X display: the key 1, the file name typed into the
# save dialog, ENTER at the prompt; during the reading the overlay, the map and the progress line
# are on the screen; at the end the image is written with its report and picture, and the map
# stays with its legend until a key is pressed, the result's lines above it and a line under it
# naming F3; then it is hidden, and F3 shows it again.
# Usage: rescue_window.sh PELMO_BINARY BUILD_DIR [SCREENSHOT]
# With SCREENSHOT, the picture taken during the reading is also copied there.
set -uo pipefail

binary=$1
keep=${3:-}
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/xvfb.sh
# shellcheck source=../support/xvfb.sh
source "$support"
for tool in Xvfb xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
# The program's catalog in the test's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'xvfb_stop; rm -rf "$work"' EXIT
cp "$binary" "$work/pelmo"
lsan_suppress "$work/lsan.supp" libdbus-1.so

cat >"$work/inside.sh" <<'EOF'
#!/usr/bin/env bash
# Runs on the virtual display; prints "key value" lines for the outer script to check.
set -u
source "$2"
cd "$1"
# The demo disk at full speed, with a few silent sectors in the middle so that the reading lasts
# long enough to be looked at (and the demo's flaky and bad sector kept).
./pelmo --verbose --interface "virtual:pace=fast,flaky=6,bad=400,silent=300-305" >pelmo.out 2>pelmo.err &
pid=$!
window=$(pelmo_window)
echo "window ${window:-none}"
[ -n "$window" ] || { kill "$pid"; exit 0; }

# The start-up pictures, then the drive menu.
sleep 9
press "$window" key 1
dialog=$(save_dialog "$window")
echo "dialog ${dialog:-none}"
[ -n "$dialog" ] || { kill "$pid"; exit 0; }
echo "dialog-title $(xdotool getwindowname "$dialog")"
sleep 0.5
# The dialog opens in the current folder with the file name field focused.
press "$dialog" type --delay 20 "shown"
sleep 0.3
press "$dialog" key Return
sleep 1
press "$window" key Return

# During the reading: the map appears when the reading starts (the map's line on stdout).
for _ in $(seq 100); do
  grep -q "Sector map init finished." pelmo.out && break
  sleep 0.1
done
sleep 1.5
import -window "$window" reading.png 2>/dev/null
[ -s shown.atr ] && echo "early-size $(stat -c %s shown.atr)" || echo "early-size 0"

# The end: the image is written whole.
for _ in $(seq 600); do
  [ -s shown.atr ] && break
  sleep 0.1
done
sleep 1
echo "size $(stat -c %s shown.atr 2>/dev/null || echo 0)"
import -window "$window" done.png 2>/dev/null
# The result stays, with the map and its legend, until a key is pressed.
press "$window" key space
sleep 0.5
import -window "$window" closed.png 2>/dev/null
for side in txt png; do
  [ -s "shown.$side" ] && echo "beside-$side yes" || echo "beside-$side no"
done
press "$window" key F3
sleep 0.5
import -window "$window" again.png 2>/dev/null
press "$window" key Escape
sleep 0.3
press "$window" key Escape
report_exit "$pid"
EOF

xvfb_start "$work/xvfb.txt" || { echo "FAIL: no display for Xvfb" >&2; exit 1; }
bash "$work/inside.sh" "$work" "$support" >"$work/report" 2>"$work/xvfb.err"
xvfb_stop
value() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$work/report"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
[ "$(value window)" != none ] || { cat "$work/report" >&2; echo "FAIL: no window" >&2; exit 1; }
[ "$(value dialog)" != none ] || { cat "$work/report" >&2; echo "FAIL: no save dialog" >&2; exit 1; }

# The most common colour of a rectangle of the window (x, y, width, height in window pixels).
dominant() {
  convert "$1" -crop "$4x$5+$2+$3" +repage -format %c histogram:info:- 2>/dev/null |
    sort -rn | head -1 | sed -E 's/.*(#[0-9A-Fa-f]{6}).*/\1/'
}
# How many pixels of a rectangle differ from a colour.
differing() {
  convert "$1" -crop "$4x$5+$2+$3" +repage -format %c histogram:info:- 2>/dev/null |
    grep -v -i "$6" | awk -F: '{s += $1} END {print s + 0}'
}
# Character cells are 16 x 16 window pixels from (16, 16): cell (c, r) starts at 16 + 16c, 16 + 16r.
cell() { echo $((16 + 16 * $1)); }

shot=$work/reading.png
[ -s "$shot" ] || fail "no screenshot during the reading"
if [ -s "$shot" ]; then
  # Row 0 is never written after the screen is cleared: the screen's background.
  back=$(dominant "$shot" "$(cell 0)" "$(cell 0)" 640 16)
  overlay=$(dominant "$shot" "$(cell 4)" "$(cell 1)" 512 64)
  map=$(dominant "$shot" "$(cell 5)" "$(cell 10)" 480 160)
  [ -n "$back" ] && [ "$overlay" != "$back" ] || fail "no overlay in rows 1-4 ($overlay on $back)"
  [ -n "$back" ] && [ "$map" != "$back" ] && [ "$map" != "$overlay" ] ||
    fail "no map in rows 10-19 ($map on $back)"
  progress=$(differing "$shot" "$(cell 1)" "$(cell 21)" 608 16 "$back")
  [ "$progress" -gt 200 ] || fail "no progress line in row 21 ($progress text pixels)"
fi
[ "$(value early-size)" = 0 ] || fail "the image was written before the end ($(value early-size) bytes)"
[ "$(value size)" = 92176 ] || fail "image size $(value size), expected 92176"

if [ -s "$work/done.png" ] && [ -s "$work/closed.png" ] && [ -s "$work/again.png" ]; then
  back=$(dominant "$work/done.png" "$(cell 0)" "$(cell 0)" 640 16)
  finished=$(dominant "$work/done.png" "$(cell 5)" "$(cell 10)" 480 160)
  [ "$finished" != "$back" ] || fail "the result does not keep the map on the screen"
  legend=$(differing "$work/done.png" "$(cell 5)" "$(cell 20)" 480 32 "$back")
  [ "$legend" -gt 500 ] || fail "no legend under the map ($legend pixels)"
  [ "$(dominant "$work/done.png" "$(cell 4)" "$(cell 1)" 512 64)" = "$back" ] ||
    fail "the overlay is still shown at the end"
  # The result's lines above the map, nothing of the log beside the map and its legend, and
  # under the legend the line that names F3.
  for row in 0 2 4 5; do
    text=$(differing "$work/done.png" "$(cell 0)" "$(cell "$row")" 640 16 "$back")
    [ "$text" -gt 300 ] || fail "no result line in row $row above the map ($text text pixels)"
  done
  for side in 0 35; do
    beside=$(differing "$work/done.png" "$(cell "$side")" "$(cell 10)" 80 192 "$back")
    [ "$beside" = 0 ] || fail "the log shows beside the map from column $side ($beside pixels)"
  done
  f3=$(differing "$work/done.png" "$(cell 0)" "$(cell 22)" 640 16 "$back")
  [ "$f3" -gt 300 ] || fail "no line under the legend in row 22 ($f3 text pixels)"
  [ "$(dominant "$work/closed.png" "$(cell 5)" "$(cell 10)" 480 160)" = "$back" ] ||
    fail "the map is still shown after the key"
  [ "$(value beside-txt)" = yes ] || fail "no report beside the image"
  [ "$(value beside-png)" = yes ] || fail "no picture beside the image"
  shown=$(dominant "$work/again.png" "$(cell 5)" "$(cell 10)" 480 160)
  [ "$shown" != "$back" ] && [ "$shown" != "${map:-?}" ] ||
    fail "F3 does not show the finished map ($shown; while reading $map, background $back)"
else
  fail "no screenshots after the reading"
fi
[ "$(value exit)" = 0 ] || fail "exit $(value exit)"

if [ -n "$keep" ] && [ -s "$shot" ]; then cp "$shot" "$keep"; fi
if [ "$failures" -gt 0 ]; then
  cat "$work/report" >&2
  tail -20 "$work/pelmo.err" >&2
  exit 1
fi
echo "rescue_window: all checks passed (dialog \"$(value dialog-title)\")"
