#!/usr/bin/env bash
# Builds the release preset and prints every performance figure of the program:
#   1. rescue speed on the virtual drive at the wire's pace (single, enhanced and double density)
#      beside the ideal bus time of the same run, a disk read at high speed (divisor 8) against
#      the standard speed, and an XF551 at its speed (divisor 16) against the standard one;
#   2. host processor time per sector of a rescue at full speed, and the share of it spent
#      composing the screen;
#   3. the screen benchmarks (composition beside a plain fill, one menu tick);
#   4. processor time of the program waiting in the drive menu, windowed and headless;
#   5. peak resident memory of the windowed program through a whole rescue;
#   6. a copy-protected SD disk rescued to ATX against the same disk rescued to ATR.
# Takes about twenty-two minutes, most of it the rescues at the wire's pace (1 to 6 minutes each).
# Usage: bench/run.sh   (PELMO_BENCH_BUILD=DIR measures an existing release build tree instead)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/deps.sh
pelmo_install_deps

if [ -n "${PELMO_BENCH_BUILD:-}" ]; then
  bin=$(cd "$PELMO_BENCH_BUILD" && pwd)
  echo "=== $bin: build"
  cmake --build "$bin" -j "$(nproc)" --target pelmo pelmo_measure pelmo_bench_image compose_bench
else
  echo "=== release: configure and build"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
  bin=$root/build/release
fi
pelmo=$bin/pelmo
measure=$bin/bench/pelmo_measure
mkimage=$bin/bench/pelmo_bench_image
compose_bench=$bin/bench/compose_bench

work=$(mktemp -d)
# The program's catalog in this run's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'rm -rf "$work"' EXIT
# The program keeps its INI file beside the executable: a copy of its own keeps the build's clean.
cp "$pelmo" "$work/pelmo"
pelmo=$work/pelmo

# KEY from a pelmo_measure report.
field() { awk -F= -v k="$1" '$1 == k { print $2; exit }' "$2"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

model=$(lscpu | awk -F: '/^Model name/ && !found { gsub(/^[ \t]+/, "", $2); print $2; found = 1 }')
cores=$(nproc)
echo
echo "Machine: $model, $cores cores; $(uname -sr)"

for density in sd ed dd; do "$mkimage" "$density" "$work/$density.atr"; done

summary=()
row() { summary+=("| $1 | $2 | $3 |"); }

# ---- 1. Rescue speed at the wire's pace ----
echo
echo "=== Rescue at pace=wire: wall time beside the ideal bus time"
echo "The ideal: every byte's time on the wire at the rate in use (host frames and drive answers),"
echo "and the drive's own latencies (2 ms to acknowledge, 1 ms to complete a status or PERCOM"
echo "command, one sector under the head at 288 rpm before a sector's data). Not in the ideal: the"
echo "1 ms COMMAND stays active after each frame (a fixed wait of the protocol), the program's own"
echo "time between exchanges, and starting and ending the process."
printf '%-7s %-7s %7s %9s %9s %7s %7s %12s %12s %s\n' density drive sectors "wall s" "ideal s" ratio \
  frames "ideal+waits" "other/frame" image
for spec in "sd 1050 720" "ed percom 1040" "dd percom 720"; do
  read -r density drive sectors <<<"$spec"
  trace=$work/trace.$density
  "$measure" --out "$work/wire.$density" -- "$pelmo" rescue --out "$work/out.$density.atr" \
    --overwrite --interface "virtual:image=$work/$density.atr,drive=$drive,pace=wire,trace=$trace" \
    >/dev/null 2>"$work/wire.$density.err"
  status=$(field exit "$work/wire.$density")
  [ "$status" = 0 ] || { echo "rescue of $density ended with status $status" >&2; cat "$work/wire.$density.err" >&2; exit 1; }
  wall=$(field wall_s "$work/wire.$density")
  ideal=$(awk '/^ideal bus time/ { print $4 }' "$trace")
  frames=$(grep -c ' frame-taken ' "$trace")
  same=different
  cmp -s "$work/out.$density.atr" "$work/$density.atr" && same=same
  [ "$density" = sd ] && sd_ideal=$ideal
  ratio=$(calc %.3f "$wall / $ideal")
  # The ideal with the protocol's fixed 1 ms per frame added, and what the wall time holds
  # beyond that, per frame: the program's own time, sleeps that end late, process start and end.
  ratio_waits=$(calc %.3f "$wall / ($ideal + $frames * 0.001)")
  rest=$(calc %.3f "($wall - $ideal - $frames * 0.001) / $frames * 1000")
  printf '%-7s %-7s %7d %9.2f %9.2f %7s %7d %12s %9s ms %s\n' "$density" "$drive" "$sectors" \
    "$wall" "$ideal" "$ratio" "$frames" "$ratio_waits" "$rest" "$same"
  row "Rescue, ${density^^} ($sectors sectors, drive=$drive), pace=wire" \
    "$(calc %.2f "$wall") s wall / $(calc %.2f "$ideal") s ideal = $ratio ($ratio_waits with the 1 ms waits)" \
    "the wire (18,868 bit/s) and the drive's latencies; then the 1 ms per frame, ${rest} ms per frame of host time"
done

# ---- 1b. High speed: the same disk in a drive that answers at divisor 8 ----
echo
echo "=== High speed at pace=wire: SD on an ultra-speed drive (divisor 8), standard speed against"
echo "the speed the program finds; the drive is taken for a drive emulator (2 ms to a sector)"
hs_wall=()
for choice in standard auto; do
  trace=$work/trace.hs.$choice
  "$measure" --out "$work/hs.$choice" -- "$pelmo" rescue --out "$work/out.hs.$choice.atr" \
    --overwrite --speed "$choice" \
    --interface "virtual:image=$work/sd.atr,speed=ultra:8,pace=wire,trace=$trace" \
    >/dev/null 2>"$work/hs.$choice.err"
  [ "$(field exit "$work/hs.$choice")" = 0 ] || { echo "high-speed rescue ($choice) failed" >&2; cat "$work/hs.$choice.err" >&2; exit 1; }
  cmp -s "$work/out.hs.$choice.atr" "$work/sd.atr" || { echo "high-speed rescue ($choice): image differs" >&2; exit 1; }
  hs_wall+=("$(field wall_s "$work/hs.$choice")")
done
hs_ideal=$(awk '/^ideal bus time/ { print $4 }' "$work/trace.hs.auto")
hs_ratio=$(calc %.3f "${hs_wall[1]} / ${hs_wall[0]}")
hs_over=$(calc %.3f "${hs_wall[1]} / $hs_ideal")
printf '  standard speed: %.2f s; divisor 8: %.2f s (ideal %.2f s)\n' "${hs_wall[0]}" "${hs_wall[1]}" "$hs_ideal"
echo "  divisor 8 over standard: $hs_ratio (must be at most 0.40); wall over ideal at divisor 8: $hs_over (at most 1.05)"
row "Rescue, SD at divisor 8 against standard speed, pace=wire (speed=ultra:8)" \
  "$(calc %.2f "${hs_wall[1]}") s / $(calc %.2f "${hs_wall[0]}") s = $hs_ratio" \
  "the wire at 59,659 against 18,868 bit/s; the drive's 2 ms acknowledge and 2 ms to a sector stay"
row "Rescue, SD at divisor 8, wall over ideal bus time" \
  "$(calc %.2f "${hs_wall[1]}") s / $(calc %.2f "$hs_ideal") s = $hs_over" \
  "COMMAND held two byte times after each frame; the host's time per frame"
awk -v r="$hs_ratio" -v o="$hs_over" 'BEGIN { exit !(r <= 0.40 && o <= 1.05) }' ||
  { echo "high speed misses its figures (ratio $hs_ratio, over ideal $hs_over)" >&2; exit 1; }

# ---- 1c. The XF551 as it speaks: command frames and acknowledges at 19,200, the rest at 38,400 ----
echo
echo "=== XF551 at pace=wire: DD on drive=xf551 (its own mechanism, 300 rpm), standard speed"
echo "against divisor 16, the speed the program finds; each run's wall time beside its ideal."
echo "DD, not SD: in SD the frames of a sector fit in the half turn to the next one at either speed"
xf_wall=()
xf_ideal=()
for choice in standard auto; do
  trace=$work/trace.xf.$choice
  "$measure" --out "$work/xf.$choice" -- "$pelmo" rescue --out "$work/out.xf.$choice.atr" \
    --overwrite --speed "$choice" \
    --interface "virtual:image=$work/dd.atr,drive=xf551,pace=wire,trace=$trace" \
    >/dev/null 2>"$work/xf.$choice.err"
  [ "$(field exit "$work/xf.$choice")" = 0 ] || { echo "XF551 rescue ($choice) failed" >&2; cat "$work/xf.$choice.err" >&2; exit 1; }
  cmp -s "$work/out.xf.$choice.atr" "$work/dd.atr" || { echo "XF551 rescue ($choice): image differs" >&2; exit 1; }
  grep -q 'Speed: divisor 16, 0 sectors at standard speed' "$work/xf.$choice.err" ||
    [ "$choice" = standard ] || { echo "XF551 rescue: not read at divisor 16" >&2; cat "$work/xf.$choice.err" >&2; exit 1; }
  xf_wall+=("$(field wall_s "$work/xf.$choice")")
  xf_ideal+=("$(awk '/^ideal bus time/ { print $4 }' "$trace")")
done
xf_ratio=$(calc %.3f "${xf_wall[1]} / ${xf_wall[0]}")
printf '  standard speed: %.2f s (ideal %.2f s); divisor 16: %.2f s (ideal %.2f s)\n' \
  "${xf_wall[0]}" "${xf_ideal[0]}" "${xf_wall[1]}" "${xf_ideal[1]}"
echo "  divisor 16 over standard: $xf_ratio"
row "Rescue, DD 720 x 256 on drive=xf551, pace=wire, standard speed" \
  "$(calc %.2f "${xf_wall[0]}") s wall / $(calc %.2f "${xf_ideal[0]}") s ideal = $(calc %.3f "${xf_wall[0]} / ${xf_ideal[0]}")" \
  "the wire at 18,868 bit/s: 'C' and a 257-byte frame (about 140 ms) outlast the half turn to the next sector, which then comes round a turn later"
row "Rescue, DD 720 x 256 on drive=xf551, pace=wire, divisor 16" \
  "$(calc %.2f "${xf_wall[1]}") s wall / $(calc %.2f "${xf_ideal[1]}") s ideal = $(calc %.3f "${xf_wall[1]} / ${xf_ideal[1]}"); $xf_ratio of the standard speed's time" \
  "the turning disk: at 38,908 bit/s the frames (about 70 ms) fit in the half turn to the next sector"
awk -v r="$xf_ratio" 'BEGIN { exit !(r < 1) }' ||
  { echo "the XF551's speed is no faster than the standard one ($xf_ratio)" >&2; exit 1; }

# ---- 2. Host cost per sector ----
echo
echo "=== Host processor time per sector: rescue of 720 sectors at pace=fast, 5 runs"
runs=()
for i in 1 2 3 4 5; do
  "$measure" --out "$work/fast.$i" -- "$pelmo" rescue --out "$work/fast.atr" --overwrite \
    --interface "virtual:image=$work/sd.atr,pace=fast" >/dev/null 2>&1
  [ "$(field exit "$work/fast.$i")" = 0 ] || { echo "fast rescue failed" >&2; exit 1; }
  printf '  run %d: wall %.3f s, user %.3f s, system %.3f s\n' "$i" "$(field wall_s "$work/fast.$i")" \
    "$(field user_s "$work/fast.$i")" "$(field sys_s "$work/fast.$i")"
  runs+=("$i")
done
cpu=$(for i in "${runs[@]}"; do field cpu_s "$work/fast.$i"; done | median)
fastwall=$(for i in "${runs[@]}"; do field wall_s "$work/fast.$i"; done | median)
per_sector=$(calc %.1f "$cpu / 720 * 1e6")
echo "median: $(calc %.3f "$cpu") s of processor time (user + system, the whole process from start to"
echo "exit), $per_sector us per sector; wall $(calc %.2f "$fastwall") s (the protocol's waits: each frame"
echo "stays on the line for its 2.65 ms on the wire and 1 ms more, whatever the pace)"

# ---- 3. Screen benchmarks ----
echo
echo "=== Screen benchmarks (Google Benchmark, 5 repetitions, medians)"
"$compose_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  >"$work/bench.txt" 2>/dev/null
grep -E '^(Benchmark|-+$|BM_.*_median)' "$work/bench.txt"
# The median's real time of a benchmark, in ns.
bench_ns() {
  awk -v n="$1_median" '$1 == n { f = ($3 == "us") ? 1000 : ($3 == "ms") ? 1e6 : 1; print $2 * f; exit }' \
    "$work/bench.txt"
}
compose_ns=$(bench_ns BM_ComposeFullScreen)
fill_ns=$(bench_ns BM_PlainFill)
tick_ns=$(bench_ns BM_MenuTick)

# The rescue composes twice per read attempt (after marking the sector in use, and after the
# read), and every timer tick composes too, since the progress line changes with every sector.
# The first composition after a read comes after the thread slept through the protocol's waits
# and costs what BM_ComposeAfterSleep measures; the others follow it closely and cost what
# BM_ComposeFullScreen measures.
cold_ns=$(bench_ns BM_ComposeAfterSleep/real_time)
ticks=$(calc %d "$fastwall / 0.020 + 1")
compositions=$((2 * 720 + ticks))
compose_s=$(calc %.4f "(720 * $cold_ns + ($compositions - 720) * $compose_ns) / 1e9")
share=$(calc %.0f "$compose_s / $cpu * 100")
row "Compose (640 x 384 x 4 bytes)" "$(calc %.1f "$compose_ns / 1000") us ($(calc %.2f "$compose_ns / $fill_ns") x a plain fill, $(calc %.1f "$fill_ns / 1000") us); $(calc %.0f "$cold_ns / 1000") us after a 3.65 ms sleep" \
  "the machine's memory bandwidth: all 960 KiB of the image written on every composition; after a sleep, cold caches and clock"
row "Menu tick (status line written again, repaint)" "$(calc %.2f "$tick_ns / 1000") us" \
  "nothing changed, so nothing is composed; the image is drawn again every 25th tick"
echo
echo "Composing during that rescue: 2 x 720 compositions by the rescue + at most $ticks by the"
echo "20 ms tick = $compositions; 720 of them after a wait at $(calc %.1f "$cold_ns / 1000") us, the others at"
echo "$(calc %.1f "$compose_ns / 1000") us: $(calc %.3f "$compose_s") s, about $share% of the processor time (an estimate from the"
echo "benchmarks above; the rest is process start-up, the virtual drive and the bus calls)"
perf_note=""
if command -v perf >/dev/null &&
  perf record -q -F 2000 --call-graph dwarf,16384 -o "$work/perf.data" -- "$pelmo" rescue \
    --out "$work/fast.atr" --overwrite --interface "virtual:image=$work/sd.atr,pace=fast" \
    >/dev/null 2>&1; then
  sampled=$(perf report -i "$work/perf.data" --children --sort symbol --stdio 2>/dev/null |
    awk '$1 ~ /%$/ && $2 ~ /%$/ && /ui::TAtariScreen::Compose/ && !found {
      sub(/%/, "", $1); print $1; found = 1 }')
  if [ -n "$sampled" ]; then
    echo "cross-check with perf: $sampled% of the samples of such a rescue are inside Compose"
    perf_note=" (perf samples: $sampled%)"
  fi
fi
row "Host processor time per sector (pace=fast, 720 sectors)" "$per_sector us, ~$share% of it composing$perf_note" \
  "the machine: two compositions per sector and one per 20 ms tick; $(calc %.2f "$per_sector / ($sd_ideal / 720 * 1e6) * 100")% of a sector's $(calc %.1f "$sd_ideal / 720 * 1000") ms on the wire"

# ---- 4. Idle in the drive menu ----
echo
echo "=== Waiting in the drive menu for 10 s (processor time of the whole process)"
mkdir -p "$work/idle"
cp "$pelmo" "$work/idle/pelmo"
# The window: past the start-up pictures (about 6 s) and discovery, the menu waits for a key.
(cd "$work/idle" && QT_QPA_PLATFORM=offscreen "$measure" --out "$work/idle.window" --stdin=null \
  --window 12:10 --stop=term -- ./pelmo --interface "virtual:image=$work/sd.atr" >/dev/null 2>&1)
# Headless: stdin a pipe held open without data, so that the menu's key wait goes on waiting.
(cd "$work/idle" && "$measure" --out "$work/idle.headless" --stdin=pipe --window 3:10 --stop=eof -- \
  ./pelmo --headless --interface "virtual:image=$work/sd.atr" >/dev/null 2>&1)
for kind in window headless; do
  used=$(field window_cpu_s "$work/idle.$kind")
  [ "$used" != none ] || { echo "the $kind program ended before the 10 s were over" >&2; exit 1; }
  pct=$(calc %.1f "$used / 10 * 100")
  printf '%-9s %.2f s in 10 s = %s%% of one core (resolution %s%%), peak RSS %d KiB\n' "$kind" \
    "$used" "$pct" "$(calc %.1f "100 / $(getconf CLK_TCK) / 10")" "$(field maxrss_kib "$work/idle.$kind")"
  label=$([ "$kind" = window ] && echo "windowed, QT_QPA_PLATFORM=offscreen" || echo headless)
  row "Idle in the drive menu, $label" "$pct% of one core" \
    "the 20 ms tick and the key wait's 20 ms poll; the status line is unchanged, nothing composed"
done

# ---- 5. Peak memory through a windowed rescue ----
echo
echo "=== Peak resident memory through a whole rescue"
headless_rss=$(for i in "${runs[@]}"; do field maxrss_kib "$work/fast.$i"; done | sort -n | tail -1)
if out=$(bash "$root/bench/rescue_window.sh" "$pelmo" "$measure" "$work/sd.atr" "$work/window" 2>"$work/window.err"); then
  rss=$(echo "$out" | awk -F= '$1 == "maxrss_kib" { print $2 }')
  image=$(echo "$out" | awk -F= '$1 == "image" { print $2 }')
  echo "windowed (on a virtual X display, the save dialog answered by typed keys): $rss KiB peak RSS;"
  echo "the image is $image as the disk"
  row "Peak RSS, windowed rescue of 720 sectors" "$(calc %.1f "$rss / 1024") MiB" \
    "the Qt libraries; the program's own buffers (screen image 960 KiB, map 300 KiB, disk image 90 KiB) are under 1.5 MiB"
else
  rss=$(field maxrss_kib "$work/idle.window")
  echo "the windowed rescue could not be driven ($(cat "$work/window.err")); instead:"
  echo "windowed program idle in the menu: $rss KiB peak RSS"
  row "Peak RSS, windowed program idle in the menu (rescue not driven)" "$(calc %.1f "$rss / 1024") MiB" \
    "the Qt libraries"
fi
echo "headless batch rescue: $headless_rss KiB peak RSS"
row "Peak RSS, batch rescue of 720 sectors" "$(calc %.1f "$headless_rss / 1024") MiB" \
  "the libraries the executable maps; the same buffers of under 1.5 MiB"

# ---- 6. A copy-protected SD disk: to ATX against to ATR ----
echo
echo "=== A copy-protected SD disk (a CRC error, a missing sector, duplicates of 2 and 3 copies,"
echo "a weak sector on three of its 40 tracks) at pace=wire: rescued to ATX (track by track, each"
echo "number asked for again just after its copy passed) against the ATR rescue of the same disk"
"$mkimage" protected "$work/protected.atx"
for kind in atx atr; do
  "$measure" --out "$work/prot.$kind" -- "$pelmo" rescue --out "$work/prot-$kind.$kind" --overwrite \
    --interface "virtual:image=$work/protected.atx,pace=wire" >/dev/null 2>"$work/prot.$kind.err"
  status=$(field exit "$work/prot.$kind")
  # The disk's protected sectors stay bad: status 1 is the expected end.
  [ "$status" = 1 ] || { echo "rescue to $kind ended with status $status" >&2; cat "$work/prot.$kind.err" >&2; exit 1; }
done
atx_wall=$(field wall_s "$work/prot.atx")
atr_wall=$(field wall_s "$work/prot.atr")
# Per track from the report: the mean time and turns, the worst fit of the places.
read -r track_s track_turns worst_fit < <(awk '/^track [0-9]+: / {
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) == "s," && $(i + 3) == "turns") { s += $i; t += $(i + 2); n++ }
      if ($i == "fit") { f = $(i + 1); sub(/%/, "", f); if (f + 0 > worst) worst = f + 0 }
    }
  } END { printf "%.2f %.1f %.2f\n", s / n, t / n, worst }' "$work/prot-atx.txt")
printf 'ATX: %.2f s wall (%s s and %s turns a track, worst fit %s%% of a turn); ATR: %.2f s wall\n' \
  "$atx_wall" "$track_s" "$track_turns" "$worst_fit" "$atr_wall"
row "Rescue of a protected SD disk to ATX against ATR, drive=1050, pace=wire" \
  "$(calc %.2f "$atx_wall") s / $(calc %.2f "$atr_wall") s = $(calc %.2f "$atx_wall / $atr_wall"); $track_s s ($track_turns turns) a track; fit within $worst_fit% of a turn" \
  "the turning disk: every number asked for again a turn later to find its copies, a weak sector read again; the ATR rescue gives up a missing sector after the drive's 15 turns of retries, twice"

echo
echo "=== Summary ($model, $cores cores)"
echo "| Measure | Figure | Limited by |"
echo "|---|---|---|"
printf '%s\n' "${summary[@]}"
