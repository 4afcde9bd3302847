#!/usr/bin/env bash
# The Windows build's batch commands under Wine against the POSIX build's: the same disks on the
# virtual drive (single, enhanced and double density) must give the same image byte for byte, the
# same report but for its times, and the same map picture pixel for pixel; pelmo write puts one
# of them back on a blank disk; a run into a folder whose name no code page holds; and a run
# stopped by Ctrl-C (SIGINT, which Wine hands to the program as a console Ctrl-C event) that
# keeps what was read in the partial image. With PTY_DRIVE, also the COM-port backend: a drive on
# a pseudo-terminal that the prefix names as a COM port (a pseudo-terminal has no modem lines:
# command=none). Then pelmo ls and pelmo extract on a DOS disk, against the POSIX build's.
# Usage: rescue.sh PELMO_EXE PELMO_BINARY [PTY_DRIVE] (WINEPREFIX and WINEDEBUG come from the
# caller)
set -uo pipefail

exe=$1
native=$(realpath "$2")  # the identify and merge checks run it from other folders
pty_drive=${3:-}
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
work=$(mktemp -d)
# The program's catalog in this run's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A disk image whose every sector says which it is: NAME, sector size, sector count.
make_disk() {
  python3 - "$@" <<'PY'
import struct, sys
path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# A double-density disk keeps its three boot sectors at 128 bytes.
sizes = [128 if size == 256 and n <= 3 else size for n in range(1, count + 1)]
body = b"".join(bytes((n * 7 + i * 13 + size) & 0xFF for i in range(s)) for n, s in
                enumerate(sizes, 1))
paragraphs = len(body) // 16
header = struct.pack("<HHHBB8x", 0x0296, paragraphs & 0xFFFF, size, paragraphs >> 16, 0)
open(path, "wb").write(header + body)
PY
}

# run_both NAME EXTRA_OPTIONS OUT_FOLDER: the same rescue by both programs, each a copy of its own
# (the INI lives beside the program); the Windows one writes into OUT_FOLDER.
run_both() {
  local name=$1 options=$2 folder=$3
  local disk="$work/$name.source.atr"
  mkdir -p "$work/native-$name" "$work/wine-$name" "$folder"
  cp "$native" "$work/native-$name/pelmo"
  cp "$exe" "$work/wine-$name/pelmo.exe"
  local virtual="virtual:image=$disk,pace=fast$options"
  timeout 120 "$work/native-$name/pelmo" rescue --out "$work/native-$name/$name.atr" \
    --interface "$virtual" </dev/null >/dev/null 2>"$work/native-$name.err"
  echo $? >"$work/native-$name.status"
  timeout 300 "$wine" "$work/wine-$name/pelmo.exe" rescue --out "$folder/$name.atr" \
    --interface "$virtual" </dev/null >/dev/null 2>"$work/wine-$name.err"
  echo $? >"$work/wine-$name.status"
}

# compare_runs NAME NATIVE_FOLDER WINE_FOLDER: what the two left behind.
compare_runs() {
  local name=$1 ours=$2 theirs=$3
  local status_native status_wine
  status_native=$(cat "$work/native-$name.status")
  status_wine=$(cat "$work/wine-$name.status")
  [ "$status_native" = "$status_wine" ] ||
    fail "$name: exit $status_wine under Wine, $status_native natively: $(tail -1 "$work/wine-$name.err")"
  cmp -s "$ours/$name.atr" "$theirs/$name.atr" || fail "$name: the images differ"
  # The report's times differ between two runs; nothing else may.
  diff <(grep -v -E '^(Started|Duration):' "$ours/$name.txt") \
    <(grep -v -E '^(Started|Duration):' "$theirs/$name.txt") >"$work/$name.diff" ||
    fail "$name: the reports differ: $(head -5 "$work/$name.diff")"
  # libpng and WIC compress differently: the pixels are what must agree.
  local differing
  differing=$(compare -metric AE "$ours/$name.png" "$theirs/$name.png" null: 2>&1)
  [ "$differing" = 0 ] || fail "$name: the pictures differ in $differing pixels"
}

make_disk "$work/sd.source.atr" 128 720
make_disk "$work/ed.source.atr" 128 1040
make_disk "$work/dd.source.atr" 256 720

run_both sd "" "$work/wine-sd"
compare_runs sd "$work/native-sd" "$work/wine-sd"
# Two bad sectors and a retry pass: the same states, the same exit status 1.
run_both ed ",bad=400/1000" "$work/wine-ed"
compare_runs ed "$work/native-ed" "$work/wine-ed"
[ "$(cat "$work/wine-ed.status")" = 1 ] || fail "ed: bad sectors did not give exit status 1"
run_both dd ",drive=percom" "$work/wine-dd"
compare_runs dd "$work/native-dd" "$work/wine-dd"

# A folder and a file named in three scripts, the program itself in such a folder (its INI goes
# beside it): the names reach the disk as their letters.
unicode="$work/Déjà vu Ελλάδα диск"
mkdir -p "$unicode/program"
cp "$exe" "$unicode/program/pelmo.exe"
make_disk "$work/unicode.source.atr" 128 720
timeout 120 "$native" rescue --out "$work/native-unicode.atr" --no-picture \
  --interface "virtual:image=$work/unicode.source.atr,pace=fast" </dev/null >/dev/null 2>&1
timeout 300 "$wine" "$unicode/program/pelmo.exe" rescue --out "$unicode/образ.atr" --no-picture \
  --interface "virtual:image=$work/unicode.source.atr,pace=fast" </dev/null >/dev/null \
  2>"$work/unicode.err"
code=$?
[ "$code" = 0 ] || fail "non-ASCII folder: exit $code: $(tail -1 "$work/unicode.err")"
cmp -s "$work/native-unicode.atr" "$unicode/образ.atr" || fail "non-ASCII folder: the image differs"
[ -f "$unicode/образ.txt" ] || fail "non-ASCII folder: no report beside the image"
[ -f "$unicode/program/pelmo.ini" ] || fail "non-ASCII folder: no INI beside the program"
grep -q -F "$unicode/образ.atr" <(sed 's|\\|/|g; s|^.*written to Z:||' "$work/unicode.err") ||
  fail "non-ASCII folder: the last line does not name the image: $(tail -1 "$work/unicode.err")"

# Ctrl-C in the middle of a disk read at the wire's pace: exit status 5, the image chosen never
# made, and the sectors read so far in the partial image, each as the disk has it.
mkdir -p "$work/interrupt"
cp "$exe" "$work/interrupt/pelmo.exe"
"$wine" "$work/interrupt/pelmo.exe" rescue --out "$work/interrupt/disk.atr" \
  --interface "virtual:image=$work/sd.source.atr,pace=wire" </dev/null >/dev/null \
  2>"$work/interrupt.err" &
pid=$!
# Wine's loader becomes the program in the same process: the signal reaches it.
for _ in $(seq 1 100); do
  grep -q "Speed:" "$work/interrupt.err" 2>/dev/null && break
  sleep 0.1
done
sleep 2
kill -INT "$pid"
wait "$pid"
code=$?
[ "$code" = 5 ] || fail "Ctrl-C: exit $code, not 5: $(tail -1 "$work/interrupt.err")"
[ ! -e "$work/interrupt/disk.atr" ] || fail "Ctrl-C: the image chosen was written"
read_sectors=$(sed -n 's/.*interrupted after sector \([0-9]*\);.*/\1/p' "$work/interrupt.err")
if [ -z "$read_sectors" ] || [ "$read_sectors" -lt 1 ] || [ "$read_sectors" -ge 720 ]; then
  fail "Ctrl-C: no sector count in '$(tail -1 "$work/interrupt.err")'"
else
  python3 - "$work/sd.source.atr" "$work/interrupt/disk.partial.atr" "$read_sectors" <<'PY' ||
import sys
source, partial, n = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), int(sys.argv[3])
# Header and the sectors read as on the disk; the rest never read, so zero.
assert len(partial) == len(source), "the partial image has the wrong size"
cut = 16 + 128 * n
assert partial[:cut] == source[:cut], "the sectors read differ from the disk's"
assert partial[cut:] == bytes(len(source) - cut), "sectors not read hold data"
PY
    fail "Ctrl-C: the partial image is not the disk's first $read_sectors sectors"
  [ -f "$work/interrupt/disk.partial.txt" ] || fail "Ctrl-C: the partial image has no report"
fi

# The write command: the SD disk written back to a blank disk (formatted first) and read back,
# the disk the drive keeps at the end the image byte for byte.
mkdir -p "$work/write"
cp "$exe" "$work/write/pelmo.exe"
timeout 300 "$wine" "$work/write/pelmo.exe" write "$work/sd.source.atr" --format --verify \
  --interface "virtual:pace=fast,blank=SD,save=$work/write/disk.atr" </dev/null >/dev/null \
  2>"$work/write.err"
code=$?
[ "$code" = 0 ] || fail "write: exit $code: $(tail -1 "$work/write.err")"
cmp -s "$work/sd.source.atr" "$work/write/disk.atr" || fail "write: the disk differs from the image"

# The COM-port backend: Wine's COM9 is the pseudo-terminal's slave, the drive on its master.
if [ -n "$pty_drive" ]; then
  devices="${WINEPREFIX:-$HOME/.wine}/dosdevices"
  for density in SD DD; do
    mkdir -p "$work/com-$density"
    cp "$exe" "$work/com-$density/pelmo.exe"
    # The drive serves until its standard input, this pipe, is closed (held by this shell alone:
    # Wine's own processes must not keep it open).
    mkfifo "$work/com-$density/control"
    "$pty_drive" "$density" "$work/com-$density/source.atr" <"$work/com-$density/control" \
      >"$work/com-$density/slave" 2>"$work/com-$density/drive.err" &
    drive=$!
    exec 9>"$work/com-$density/control"
    for _ in $(seq 1 50); do
      [ -s "$work/com-$density/slave" ] && break
      sleep 0.1
    done
    ln -sfn "$(cat "$work/com-$density/slave")" "$devices/com9"
    timeout 300 "$wine" "$work/com-$density/pelmo.exe" rescue --out "$work/com-$density/disk.atr" \
      --interface com:COM9,command=none </dev/null >/dev/null 2>"$work/com-$density.err" 9>&-
    code=$?
    exec 9>&-
    wait "$drive"
    rm -f "$devices/com9"
    [ "$code" = 0 ] || fail "com:COM9 $density: exit $code: $(tail -1 "$work/com-$density.err")"
    cmp -s "$work/com-$density/source.atr" "$work/com-$density/disk.atr" ||
      fail "com:COM9 $density: the image differs from the drive's disk"
  done
fi

# pelmo ls and pelmo extract on the demo disk (a DOS 2 disk): the same listing and the same
# files byte for byte as the POSIX build's.
mkdir -p "$work/files/native" "$work/files/wine"
cp "$exe" "$work/files/pelmo.exe"
timeout 120 "$native" rescue --out "$work/files/demo.atr" --interface virtual:pace=fast \
  </dev/null >/dev/null 2>"$work/files/rescue.err"
"$native" ls "$work/files/demo.atr" --long >"$work/files/native.ls" 2>&1
(cd "$work/files" && timeout 120 "$wine" ./pelmo.exe ls demo.atr --long) </dev/null \
  2>/dev/null | tr -d '\r' >"$work/files/wine.ls"
cmp -s "$work/files/native.ls" "$work/files/wine.ls" ||
  fail "ls: the listings differ: $(diff "$work/files/native.ls" "$work/files/wine.ls" | head -3)"
"$native" extract "$work/files/demo.atr" --to "$work/files/native" >/dev/null 2>&1
(cd "$work/files" && timeout 120 "$wine" ./pelmo.exe extract demo.atr --to wine) </dev/null \
  >/dev/null 2>&1 || fail "extract: exit $? under Wine"
diff -r "$work/files/native" "$work/files/wine" >/dev/null || fail "extract: the files differ"
[ -s "$work/files/wine/README.TXT" ] || fail "extract: no README.TXT under Wine"

# pelmo identify (its DAT read through XmlLite) and pelmo merge: the same lines, the same merged
# image and report but for its time, as the POSIX build's.
mkdir -p "$work/files/dats" "$work/files/native-merge" "$work/files/wine-merge"
timeout 120 "$native" rescue --out "$work/files/second.atr" \
  --interface virtual:pace=fast,bad=10/400 </dev/null >/dev/null 2>&1
cat >"$work/files/dats/list.dat" <<DAT
<?xml version="1.0"?>
<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" "http://www.logiqx.com/Dats/datafile.dtd">
<datafile>
  <header><name>Demo &amp; more</name></header>
  <game name="Demo"><rom name="demo.atr" size="$(stat -c %s "$work/files/demo.atr")" crc="$(crc32 "$work/files/demo.atr")" md5="$(md5sum "$work/files/demo.atr" | cut -d' ' -f1)"/></game>
</datafile>
DAT
(cd "$work/files" && "$native" identify demo.atr second.atr --dat dats) >"$work/files/native.id" 2>&1
echo "status $?" >>"$work/files/native.id"
(cd "$work/files" && timeout 120 "$wine" ./pelmo.exe identify demo.atr second.atr --dat dats) \
  </dev/null 2>&1 | tr -d '\r' >"$work/files/wine.id"
echo "status ${PIPESTATUS[0]}" >>"$work/files/wine.id"
grep -q -x "demo.atr: known dump: Demo in Demo & more (demo.atr, by the file)" \
  "$work/files/native.id" || fail "identify: $(head -1 "$work/files/native.id")"
grep -q -x "second.atr: not in the lists: a new find" "$work/files/native.id" ||
  fail "identify: $(sed -n 2p "$work/files/native.id")"
cmp -s "$work/files/native.id" "$work/files/wine.id" ||
  fail "identify: the lines differ: $(diff "$work/files/native.id" "$work/files/wine.id" | head -3)"
(cd "$work/files" && "$native" merge demo.atr second.atr --out native-merge/m.atr) >/dev/null 2>&1
(cd "$work/files" && timeout 120 "$wine" ./pelmo.exe merge demo.atr second.atr --out wine-merge/m.atr) \
  </dev/null >/dev/null 2>&1
cmp -s "$work/files/native-merge/m.atr" "$work/files/wine-merge/m.atr" ||
  fail "merge: the merged images differ"
diff <(grep -v '^Started:' "$work/files/native-merge/m.txt") \
  <(grep -v '^Started:' "$work/files/wine-merge/m.txt") >/dev/null ||
  fail "merge: the merged reports differ"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "wine rescue: all checks passed"
