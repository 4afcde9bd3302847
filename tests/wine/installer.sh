#!/usr/bin/env bash
# The Windows installer under Wine: run silently (/S), it puts the program, the README and the
# licences into Program Files\Pelmo with a Start menu entry and an uninstaller that the list of
# programs knows; the installed program keeps its settings in %APPDATA%\Pelmo, not in its folder
# (which Wine lets it write), and its batch rescue reads a virtual disk into an image equal to the
# disk; the uninstaller, run silently, leaves nothing of it in Program Files, the Start menu or
# the registry.
# Usage: installer.sh INSTALLER_EXE ICON (the program's icon file; WINEPREFIX and WINEDEBUG come
# from the caller)
set -uo pipefail

installer=$1
icon=$2
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
prefix=${WINEPREFIX:-$HOME/.wine}
work=$(mktemp -d)
# The program's catalog in this run's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

folder="$prefix/drive_c/Program Files/Pelmo"
menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Pelmo"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pelmo'
[ ! -e "$folder" ] || { echo "FAIL: $folder is there before the install" >&2; exit 1; }

timeout 300 "$wine" "$installer" /S </dev/null >/dev/null 2>"$work/install.err"
code=$?
[ "$code" = 0 ] || fail "the installer exited $code: $(tail -2 "$work/install.err")"
for file in pelmo.exe README.md licenses/gcc-runtime.txt licenses/mingw-w64-runtime.txt \
  Uninstall.exe; do
  [ -f "$folder/$file" ] || fail "the install lacks Program Files\\Pelmo\\$file"
done
[ -f "$menu/Pelmo.lnk" ] || fail "no Start menu entry: $(ls "$menu" 2>&1)"
# The program holds the icon's images (the entry, the Explorer and the window show them).
python3 - "$icon" "$folder/pelmo.exe" <<'PY' || fail "the installed program lacks its icon"
import struct, sys
icon, program = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
count = struct.unpack_from("<H", icon, 4)[0]
for n in range(count):
    size, offset = struct.unpack_from("<II", icon, 6 + 16 * n + 8)
    assert icon[offset:offset + size] in program, f"image {n} of the icon is not in the program"
PY
registered=$("$wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r')
grep -q 'UninstallString.*Uninstall.exe' <<<"$registered" || fail "no uninstaller registered"
grep -q 'DisplayIcon.*pelmo.exe' <<<"$registered" || fail "the list of programs has not the icon"

# The installed program: its settings in the user's folder, and a rescue.
settings=$("$wine" "C:\\Program Files\\Pelmo\\pelmo.exe" --version 2>/dev/null | tr -d '\r' |
  sed -n 's/^settings: //p')
[[ $settings == *'\AppData\Roaming\Pelmo\pelmo.ini' ]] ||
  fail "the installed program's settings are '$settings', not in %APPDATA%\\Pelmo"
python3 - "$work/source.atr" <<'PY'
import struct, sys
body = b"".join(bytes((n * 5 + i * 11) & 0xFF for i in range(128)) for n in range(1, 721))
paragraphs = len(body) // 16
header = struct.pack("<HHHBB8x", 0x0296, paragraphs & 0xFFFF, 128, paragraphs >> 16, 0)
open(sys.argv[1], "wb").write(header + body)
PY
timeout 300 "$wine" "C:\\Program Files\\Pelmo\\pelmo.exe" rescue --out "$work/disk.atr" \
  --interface "virtual:image=$work/source.atr,pace=fast" </dev/null >/dev/null 2>"$work/rescue.err"
code=$?
[ "$code" = 0 ] || fail "the installed program's rescue exited $code: $(tail -1 "$work/rescue.err")"
cmp -s "$work/source.atr" "$work/disk.atr" || fail "the installed program's image differs from the disk"
[ ! -e "$folder/pelmo.ini" ] || fail "the installed program wrote its settings into Program Files"
user_settings=$(find "$prefix/drive_c/users" -path '*/AppData/Roaming/Pelmo/pelmo.ini' | head -1)
[ -n "$user_settings" ] || fail "no settings in %APPDATA%\\Pelmo after the rescue"

# The uninstaller copies itself elsewhere and runs from there, so that it can remove its own
# file: the command returns at once, and the copy removes the folder, then the Start menu entry,
# then its registry entry, each a moment later on a busy machine. Each is awaited in that order.
timeout 300 "$wine" "C:\\Program Files\\Pelmo\\Uninstall.exe" /S </dev/null >/dev/null \
  2>"$work/uninstall.err"
code=$?
[ "$code" = 0 ] || fail "the uninstaller exited $code: $(tail -2 "$work/uninstall.err")"
for _ in $(seq 300); do
  [ -e "$folder" ] || [ -e "$menu" ] || break
  sleep 0.1
done
[ ! -e "$folder" ] || fail "the uninstall left $(find "$folder" | sed "s|$prefix/drive_c/||" | tr '\n' ' ')"
[ ! -e "$menu" ] || fail "the uninstall left the Start menu entry"
for _ in $(seq 20); do
  "$wine" reg query "$uninstall_key" >/dev/null 2>&1 || break
  sleep 0.5
done
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall left its registry entry"
"$wine" reg query 'HKLM\Software\Pelmo' >/dev/null 2>&1 && fail "the uninstall left HKLM\\Software\\Pelmo"
# The user's settings are the user's: they stay.
[ -z "$user_settings" ] || [ -f "$user_settings" ] || fail "the uninstall removed the user's settings"
rm -f "$user_settings"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "wine installer: all checks passed"
