#!/usr/bin/env bash
# The real program in a real X window (Xvfb) on the virtual drive: the window's size and caption,
# the start-up pictures as they build up, the menu with the drive's status line, a rescan on
# ENTER, the help page on F1 and the end on two Escape presses. Pixels are read from screenshots
# of the window.
# Usage: window.sh PELMO_BINARY BUILD_DIR
set -euo pipefail

pelmo=${1:?usage: window.sh PELMO_BINARY BUILD_DIR}
build=${2:?usage: window.sh PELMO_BINARY BUILD_DIR}
resources=$build/generated/resources
# shellcheck source=../support/xvfb.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/xvfb.sh"

for tool in Xvfb xdotool xwininfo xdpyinfo import convert python3; do
  command -v "$tool" >/dev/null || { echo "window.sh: $tool is not installed" >&2; exit 1; }
done
for blob in fonts.bin splash1.bin splash2.bin; do
  [[ -f $resources/$blob ]] || { echo "window.sh: $resources/$blob is missing" >&2; exit 1; }
done

work=$(mktemp -d)
# The program's catalog in the test's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
pelmo_pid=
cleanup() {
  if [[ -n $pelmo_pid ]]; then kill "$pelmo_pid" 2>/dev/null || true; fi
  xvfb_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in out.txt err.txt; do
    if [[ -f $work/$f ]]; then echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; fi
  done
  exit 1
}

xvfb_start "$work/xvfb.txt" || fail "no display for Xvfb"
display=$DISPLAY

# The INI file lives beside the executable: run a copy in the work folder.
cp "$pelmo" "$work/pelmo"
lsan_suppress "$work/lsan.supp" libdbus-1.so libxcb libX11
trace=$work/trace.txt
(
  cd "$work"
  exec env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb ./pelmo --verbose \
    --interface "virtual:pace=fast,trace=$trace" >"$work/out.txt" 2>"$work/err.txt"
) &
pelmo_pid=$!

wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Pelmo v\.' | head -n 1) ||
  fail "the window did not appear"
[[ -n $wid ]] || fail "the window did not appear"
shown=$(date +%s.%N)
sleep_until() {  # sleep_until SECONDS: that long after the window appeared
  local left
  left=$(python3 -c "import sys; print(max(0.0, float(sys.argv[1]) + float(sys.argv[2]) - float(sys.argv[3])))" \
    "$shown" "$1" "$(date +%s.%N)")
  sleep "$left"
}

caption=$(xdotool getwindowname "$wid")
[[ $caption == "Pelmo v."* ]] || fail "caption is '$caption'"
geometry=$(xwininfo -id "$wid")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
[[ $width == 672 && $height == 416 ]] || fail "window is ${width}x$height, not 672x416"

shot() {  # shot NAME: the window's pixels as raw RGB, 672 x 416
  import -display "$display" -window "$wid" "$work/$1.png"
  convert "$work/$1.png" -depth 8 "rgb:$work/$1.rgb"
}

check() {  # check WHAT SHOT [ARGS]: the pixel checks below
  python3 - "$resources" "$work" "$@" <<'PY'
import sys

resources, work, what, shot = sys.argv[1:5]
args = sys.argv[5:]
W, H = 672, 416
img = open(f"{work}/{shot}.rgb", "rb").read()
if len(img) != W * H * 3:
    sys.exit(f"{shot}: {len(img)} bytes, not a 672x416 RGB image")
BG = (0x1C, 0x71, 0xC6)
FG = (0xC3, 0xE9, 0xFF)

def px(x, y):  # a pixel of the screen's 640 x 384 image, which sits at 16, 16
    i = ((y + 16) * W + x + 16) * 3
    return tuple(img[i:i + 3])

def wpx(x, y):  # a pixel of the window
    i = (y * W + x) * 3
    return tuple(img[i:i + 3])

def same_picture(picture, columns):
    # The picture's colour numbers and the window's colours must map one to one.
    number_to_rgb, rgb_to_number = {}, {}
    for x in columns:
        for y in range(144):
            c, rgb = picture[x * 144 + y], px(x, 126 + y)
            if number_to_rgb.setdefault(c, rgb) != rgb or rgb_to_number.setdefault(rgb, c) != c:
                sys.exit(f"{shot}: pixel {x},{126 + y} does not follow the picture")
    if len(number_to_rgb) < 2:
        sys.exit(f"{shot}: the picture is one colour")

def follows(picture, columns):
    # Like same_picture, as an answer instead of a failure.
    number_to_rgb, rgb_to_number = {}, {}
    for x in columns:
        for y in range(144):
            c, rgb = picture[x * 144 + y], px(x, 126 + y)
            if number_to_rgb.setdefault(c, rgb) != rgb or rgb_to_number.setdefault(rgb, c) != c:
                return False
    return True

def blank_rows(rows, columns=range(640)):
    for y in rows:
        for x in columns:
            if px(x, y) != BG:
                sys.exit(f"{shot}: pixel {x},{y} is {px(x, y)}, not the background")

def frame():
    # The screen draws only its image: the 16-pixel frame keeps the window's own colour.
    ring = [(x, y) for y in range(H) for x in range(W)
            if x < 16 or x >= W - 16 or y < 16 or y >= H - 16]
    colours = {wpx(x, y) for x, y in ring}
    if len(colours) != 1 or BG in colours or FG in colours:
        sys.exit(f"{shot}: the frame holds {sorted(colours)[:4]}")

font = open(f"{resources}/fonts.bin", "rb").read()

def glyph_code(ch):
    c = ord(ch)
    return c + 64 if c < 32 else c - 32 if c < 96 else c

def text_at(text, column, row):
    for i, ch in enumerate(text):
        code = glyph_code(ch)
        for py in range(16):
            bits = font[8 * code + py // 2]
            for pxl in range(16):
                want = FG if bits & (0x80 >> (pxl // 2)) else BG
                if px(16 * (column + i) + pxl, 16 * row + py) != want:
                    return False
    return True

def find_text(text):
    for row in range(24):
        for column in range(41 - len(text)):
            if text_at(text, column, row):
                return row, column
    return None

if what == "first-picture":
    # Part of the first picture, built up from the left in steps of 16 columns.
    picture = open(f"{resources}/splash1.bin", "rb").read()
    second = open(f"{resources}/splash2.bin", "rb").read()
    if px(0, 0) != BG:
        print(f"{shot}: the cleared screen is not drawn yet")
        sys.exit(3)
    drawn = [x for x in range(640) if any(px(x, 126 + y) != BG for y in range(144))]
    if not drawn:
        print(f"{shot}: no picture yet")
        sys.exit(3)
    edge = min((max(drawn) // 16 + 1) * 16, 640)
    if follows(picture, range(edge)):
        blank_rows(range(126, 270), range(edge, 640))
        print(f"first picture drawn up to column {edge}")
    else:
        # On a loaded machine the window may be found late: the first picture is then whole
        # and the second is being drawn over it from the left.
        over = 0
        while over < 640 and follows(second, range(over, over + 16)):
            over += 16
        if over == 0 or not follows(picture, range(over, 640)):
            sys.exit(f"{shot}: rows 126..269 follow neither picture")
        print(f"first picture whole, the second drawn over it up to column {over}")
    blank_rows(list(range(126)) + list(range(270, 384)))
    frame()
elif what == "second-picture":
    picture = open(f"{resources}/splash2.bin", "rb").read()
    same_picture(picture, range(640))
    blank_rows(list(range(126)) + list(range(270, 384)))
    frame()
elif what == "menu":
    for text in ["Press drive number to read data", "or press ENTER to rescan",
                 "1-4 read, W write, F1 help, ESC ESC end"]:
        if find_text(text) is None:
            sys.exit(f"{shot}: '{text}' is not on the screen")
    if not text_at(args[0], 2, 23):
        sys.exit(f"{shot}: row 23 does not read '{args[0]}' from column 2")
    frame()
elif what == "help":
    for text in ["F1: Show this help.", "EN: rescan etc.. allround key.",
                 "1-4: read the disk in that drive.", "W: write an image to the disk in D1."]:
        if find_text(text) is None:
            sys.exit(f"{shot}: '{text}' is not on the screen")
    if find_text("Press drive number to read data") is not None:
        sys.exit(f"{shot}: the menu is still on the screen under the help")
    frame()
else:
    sys.exit(f"unknown check {what}")
PY
}

discoveries() { grep -c '^disks checked$' "$work/out.txt" || true; }

# The first picture is drawn for about 2 s, the second follows 0.67 s later and stays until
# the run loop starts, about 6.1 s after the first tick.
# A slow start (sanitizers, a loaded machine) may show the window before its first tick: look
# again until the picture has begun.
sleep_until 0.6
for _ in $(seq 20); do
  shot first
  status=0
  check first-picture first || status=$?
  [[ $status -eq 3 ]] || break
  sleep 0.1
done
[[ $status -eq 0 ]] || fail "the first picture"
sleep_until 4.2
shot second
check second-picture second || fail "the second picture"

# The menu, with the drive's status on the bottom row.
for _ in $(seq 100); do
  [[ $(discoveries) -ge 1 ]] && break
  sleep 0.1
done
[[ $(discoveries) -eq 1 ]] || fail "no discovery after the pictures"
sleep 0.5
shot menu
check menu menu "D1:SD u" || fail "the menu"

# ENTER ends the pass; the next one opens the interface again and asks the drive again.
opens_before=$(grep -c ' open device' "$trace" || true)
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
xdotool key Return
for _ in $(seq 100); do
  [[ $(discoveries) -ge 2 ]] && break
  sleep 0.1
done
[[ $(discoveries) -eq 2 ]] || fail "ENTER did not rescan once"
opens_after=$(grep -c ' open device' "$trace" || true)
((opens_after == opens_before + 1)) || fail "the rescan did not open the interface again"
sleep 0.5
shot rescanned
check menu rescanned "D1:SD u" || fail "the menu after the rescan"

# F1: the help page, its old text and the keys that came since.
xdotool key F1
sleep 0.5
shot help
check help help || fail "the help page"

# Two Escape presses end the program.
xdotool key Escape
sleep 0.2
xdotool key Escape
for _ in $(seq 100); do
  kill -0 "$pelmo_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pelmo_pid" 2>/dev/null; then fail "two Escape presses did not end the program"; fi
status=0
wait "$pelmo_pid" || status=$?
pelmo_pid=
[[ $status -eq 0 ]] || fail "the program ended with status $status"
echo "window.sh: all checks passed"
