#!/usr/bin/env bash
# The window on a virtual X display: its title, place and fixed size, its picture, the processor
# time it takes while a key wait polls (an interface without devices, so that no status line is
# redrawn on every tick), and two Escapes ending the program.
# Usage: window_idle.sh PELMO_BINARY BUILD_DIR
set -uo pipefail

binary=$1
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/xvfb.sh
# shellcheck source=../support/xvfb.sh
source "$support"
for tool in Xvfb xdpyinfo xdotool xwininfo import; do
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
./pelmo --interface "virtual:devices=0" >pelmo.out 2>pelmo.err &
pid=$!
window=$(pelmo_window)
echo "window ${window:-none}"
[ -n "$window" ] || { kill "$pid"; exit 0; }
echo "title $(xdotool getwindowname "$window")"
xwininfo -id "$window" | awk '/Absolute upper-left X/ {print "left", $NF}
  /Absolute upper-left Y/ {print "top", $NF} /Width:/ {print "width", $NF}
  /Height:/ {print "height", $NF}'
# Past the start-up pictures: "Press any key to try again." waits for a key.
sleep 9
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 5
echo "ticks $(($(ticks) - before)) $(getconf CLK_TCK)"
import -window "$window" shot.png 2>/dev/null
echo "shot $(convert shot.png -format '%w %h %[pixel:p{0,0}] %[pixel:p{336,208}]' info: 2>/dev/null)"
xdotool key --window "$window" Escape
sleep 0.3
xdotool key --window "$window" Escape
report_exit "$pid"
# Without --verbose the program's own lines stay off the terminal.
echo "stdout-lines $(wc -l <pelmo.out)"
EOF

xvfb_start "$work/xvfb.txt" || { echo "FAIL: no display for Xvfb" >&2; exit 1; }
bash "$work/inside.sh" "$work" "$support" >"$work/report" 2>"$work/xvfb.err"
xvfb_stop
value() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$work/report"; }

failures=0
check() {
  [ "$2" = "$3" ] || { echo "FAIL: $1 is '$2', expected '$3'" >&2; failures=$((failures + 1)); }
}
[ "$(value window)" != none ] || { cat "$work/report" "$work/pelmo.err" >&2; echo "FAIL: no window" >&2; exit 1; }
check title "$(value title)" "Pelmo v.1.0.0.0"
check stdout-lines "$(value stdout-lines)" 0
check left "$(value left)" 102
check top "$(value top)" 134
check width "$(value width)" 672
check height "$(value height)" 416
check exit "$(value exit)" 0
[ -f "$work/pelmo.ini" ] || { echo "FAIL: no pelmo.ini beside the executable" >&2; failures=$((failures + 1)); }

# Well under 2% of one core while a key wait polls every 20 ms: 5 s at 1/100 s per tick.
read -r used hz <<<"$(value ticks)"
if [ -z "${used:-}" ] || [ "$used" -ge $((5 * hz / 50)) ]; then
  echo "FAIL: ${used:-?} ticks of processor time in 5 s while waiting for a key" >&2
  failures=$((failures + 1))
fi

# The screen's image inside the window's own background frame.
read -r w h corner middle <<<"$(value shot)"
check "shot size" "${w:-?}x${h:-?}" 672x416
[ -n "${corner:-}" ] && [ "$corner" != "$middle" ] ||
  { echo "FAIL: frame '$corner' and screen '$middle' are not told apart" >&2; failures=$((failures + 1)); }

if [ "$failures" -gt 0 ]; then
  cat "$work/report" >&2
  tail -20 "$work/pelmo.err" >&2
  exit 1
fi
echo "window_idle: all checks passed ($used ticks in 5 s)"
