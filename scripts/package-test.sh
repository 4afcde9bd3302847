#!/usr/bin/env bash
# Builds the Debian package (preset "package"), checks it with lintian, unpacks it into a scratch
# root and runs the installed program there as an unprivileged user with a fresh home: it must
# start, keep its settings in ~/.config/pelmo/ and rescue the demo disk.
# Usage: scripts/package-test.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

[ -f build/package/build.ninja ] || cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -f build/package/pelmo_*.deb
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls build/package/pelmo_*.deb)
echo "package: $deb"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# lintian's errors fail the package; its warnings are shown.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v 'root privileges' "$work/lintian.out" || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors"

dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/pelmo usr/share/man/man1/pelmo.1.gz usr/share/applications/pelmo.desktop \
  usr/share/icons/hicolor/48x48/apps/pelmo.png usr/share/icons/hicolor/256x256/apps/pelmo.png \
  usr/share/bash-completion/completions/pelmo usr/lib/udev/rules.d/70-pelmo-ftdi.rules \
  usr/share/doc/pelmo/copyright usr/share/doc/pelmo/changelog.gz; do
  [ -f "$work/root/$file" ] || fail "the package lacks /$file"
done
desktop-file-validate "$work/root/usr/share/applications/pelmo.desktop" || fail "the menu entry is not valid"
bash -n "$work/root/usr/share/bash-completion/completions/pelmo" || fail "the completion does not parse"
MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/pelmo.1.gz" >/dev/null 2>"$work/man.err" ||
  fail "man cannot show the installed page"
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"

# udev reads the rule without complaint: udevadm test (this udev has no "verify") lists every rules
# file it reads and names each line it cannot use. Only as root, and only for the one test run.
rule=$work/root/usr/lib/udev/rules.d/70-pelmo-ftdi.rules
if [ "$(id -u)" -eq 0 ] && command -v udevadm >/dev/null && [ -e /sys/class/mem/null ]; then
  made_run_udev=
  [ -d /run/udev/rules.d ] || { mkdir -p /run/udev/rules.d && made_run_udev=yes; }
  cp "$rule" /run/udev/rules.d/70-pelmo-ftdi-test.rules
  udevadm test --action=add /sys/class/mem/null >"$work/udev.out" 2>&1 || true
  rm -f /run/udev/rules.d/70-pelmo-ftdi-test.rules
  [ -z "$made_run_udev" ] || rm -rf /run/udev
  grep -q 'Reading rules file: /run/udev/rules.d/70-pelmo-ftdi-test.rules' "$work/udev.out" ||
    fail "udevadm test did not read the rule: $(tail -3 "$work/udev.out")"
  ! grep 'pelmo-ftdi-test.rules:' "$work/udev.out" || fail "udev cannot use the rule"
else
  echo "package: the udev rule is checked only as root, with udevadm and sysfs"
fi

# cmake --install into a scratch prefix puts the same files in the same places.
cmake --install build/package --prefix "$work/prefix" >/dev/null
(cd "$work/root/usr" && find . -type f | sort) >"$work/deb.files"
(cd "$work/prefix" && find . -type f | sort) >"$work/install.files"
diff "$work/deb.files" "$work/install.files" >"$work/files.diff" ||
  fail "cmake --install and the package differ: $(cat "$work/files.diff")"

# The installed program as a user who owns nothing but a new home; its folder is not writable.
home=$work/home
mkdir -p "$home/disks"
as_user=(env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8)
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups "${as_user[@]}")
fi
pelmo=$work/root/usr/bin/pelmo
version=$("${as_user[@]}" "$pelmo" --version </dev/null) || fail "the installed pelmo --version fails"
[ "$(sed -n 2p <<<"$version")" = "settings: $home/.config/pelmo/pelmo.ini" ] ||
  fail "the installed program's settings are not in the user's home: $version"
status=0
"${as_user[@]}" "$pelmo" rescue --out "$home/disks/demo.atr" --interface virtual:pace=fast \
  </dev/null >"$work/rescue.out" 2>"$work/rescue.err" || status=$?
# The demo disk has one bad sector: the image is written, with status 1.
[ "$status" = 1 ] || fail "the installed rescue of the demo disk exits $status: $(tail -3 "$work/rescue.err")"
[ "$(stat -c %s "$home/disks/demo.atr" 2>/dev/null)" = 92176 ] || fail "no image of the demo disk"
[ -f "$home/disks/demo.txt" ] && [ -f "$home/disks/demo.png" ] || fail "no report or picture beside the image"
grep -q '^\[Rescue\]' "$home/.config/pelmo/pelmo.ini" 2>/dev/null ||
  fail "the settings were not saved in ~/.config/pelmo/pelmo.ini"
[ ! -e "$work/root/usr/bin/pelmo.ini" ] || fail "the installed program wrote beside itself"
[ ! -s "$work/rescue.out" ] || fail "the rescue printed diagnostics without --verbose: $(head -3 "$work/rescue.out")"

if [ "$failures" -ne 0 ]; then
  echo "package: $failures failure(s)" >&2
  exit 1
fi
echo "package: all checks passed"
