#!/usr/bin/env bash
# Peak resident memory of the windowed program through a whole rescue: on a virtual X display,
# the key 1, the file name typed into the save dialog, ENTER at the prompt, Escape twice at the
# end; pelmo_measure reports the program's ru_maxrss when it has ended.
# Usage: rescue_window.sh PELMO MEASURE IMAGE.atr WORKDIR
# Prints "maxrss_kib=N" and "image=same|different|missing" on success; exit 1 when the window,
# the dialog or the end of the reading was not seen.
set -uo pipefail

pelmo=$1
measure=$2
image=$3
work=$4
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "rescue_window: $tool is not installed" >&2; exit 1; }
done
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/support" && pwd)/xvfb.sh
mkdir -p "$work"
cp "$pelmo" "$work/pelmo"

cat >"$work/inside.sh" <<'EOF'
#!/usr/bin/env bash
set -u
source "$4"
cd "$1"
"$2" --out measure.txt -- ./pelmo --interface "virtual:image=$3,pace=fast" >pelmo.out 2>pelmo.err &
pid=$!
window=$(pelmo_window)
[ -n "$window" ] || { echo "no window"; kill "$pid"; wait; exit 1; }
# The start-up pictures (about 6 s), then the drive menu.
for _ in $(seq 150); do
  grep -q "disks checked" pelmo.out 2>/dev/null && break
  sleep 0.1
done
sleep 1
press "$window" key 1
dialog=$(save_dialog "$window")
[ -n "$dialog" ] || { echo "no save dialog"; kill "$pid"; wait; exit 1; }
sleep 0.5
press "$dialog" type --delay 20 "window"
sleep 0.3
press "$dialog" key Return
sleep 1
press "$window" key Return
for _ in $(seq 600); do
  [ -s window.atr ] && break
  sleep 0.1
done
[ -s window.atr ] || { echo "the image was not written"; kill "$pid"; wait; exit 1; }
sleep 0.5
press "$window" key Escape
sleep 0.3
press "$window" key Escape
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && kill "$pid"
wait "$pid"
EOF

if ! xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/inside.sh" "$work" "$measure" "$image" "$support" \
  >"$work/report" 2>"$work/xvfb.err"; then
  echo "rescue_window: $(cat "$work/report")" >&2
  exit 1
fi
[ -s "$work/measure.txt" ] || { echo "rescue_window: no measurement" >&2; exit 1; }
grep '^maxrss_kib=' "$work/measure.txt"
if [ ! -s "$work/window.atr" ]; then
  echo "image=missing"
elif cmp -s "$work/window.atr" "$image"; then
  echo "image=same"
else
  echo "image=different"
fi
