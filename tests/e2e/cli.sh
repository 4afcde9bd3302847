#!/usr/bin/env bash
# The program's command line from the outside: help, version, refused options, and a headless
# run on the virtual drive that ends at the end of its input. The INI file lives beside the
# executable, so every run uses a copy of the binary in a folder of its own.
# Usage: cli.sh PELMO_BINARY BUILD_DIR
set -uo pipefail

binary=$1
work=$(mktemp -d)
# The program's catalog in the test's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh folder holding a copy of the program; prints the copy's path.
fresh_copy() {
  local dir="$work/$1"
  mkdir -p "$dir"
  cp "$binary" "$dir/pelmo"
  echo "$dir/pelmo"
}

# run NAME ARGS...: runs the program, keeping stdout, stderr and the exit status.
run() {
  local name=$1
  shift
  timeout 30 "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  echo $? >"$work/$name.status"
}
status() { cat "$work/$1.status"; }

pelmo=$(fresh_copy cli)

# --help lists every option and ends well.
run help "$pelmo" --help
[ "$(status help)" = 0 ] || fail "--help exits $(status help)"
for option in --interface --headless --save-as --overwrite --help --version \
  libftdi d2xx virtual tty:; do
  grep -q -e "$option" "$work/help.out" || fail "--help does not mention $option"
done

run version "$pelmo" --version
[ "$(status version)" = 0 ] || fail "--version exits $(status version)"
[ "$(head -1 "$work/version.out")" = "Pelmo 1.0.0.0" ] || fail "--version prints '$(cat "$work/version.out")'"
# The settings file it would use: beside the copy, whose folder is writable.
[ "$(sed -n 2p "$work/version.out")" = "settings: $(dirname "$pelmo")/pelmo.ini" ] ||
  fail "--version names the settings '$(sed -n 2p "$work/version.out")'"
run version_config "$pelmo" --config "$work/elsewhere.ini" --version
[ "$(sed -n 2p "$work/version_config.out")" = "settings: $work/elsewhere.ini" ] ||
  fail "--config is not the settings file --version names"


# Command lines that cannot be used: exit status 2 and one line naming what is wrong.
check_refused() {
  local name=$1 expected=$2
  shift 2
  run "$name" "$pelmo" "$@"
  [ "$(status "$name")" = 2 ] || fail "$* exits $(status "$name"), not 2"
  [ "$(wc -l <"$work/$name.err")" = 1 ] || fail "$* prints $(wc -l <"$work/$name.err") lines"
  grep -q -F -e "$expected" "$work/$name.err" || fail "$*: '$(cat "$work/$name.err")' lacks $expected"
  [ ! -e "$(dirname "$pelmo")/pelmo.ini" ] || fail "$* created the INI file"
}
check_refused unknown --frobnicate --frobnicate
check_refused unknown_value --frobnicate --frobnicate=3
check_refused interface '"usb"' --interface usb
check_refused no_value --interface --interface
check_refused overwrite '"maybe"' --headless --overwrite=maybe
check_refused overwrite_stray 'maybe' --headless --overwrite maybe
check_refused unknown_hint 'see pelmo --help' --frobnicate
check_refused tty_empty '"tty:"' --interface tty:
check_refused virtual_bad bogus --headless --interface virtual:bogus=1
check_refused windowed_save --save-as --save-as x.atr
check_refused argument stray stray
check_refused command_line 'command= is rts or dtr' --headless --interface libftdi:command=cts
# An option of another command says whose it is; a mistyped one, the option meant.
check_refused belongs '--out belongs to pelmo rescue' --out x.atr
check_refused nearest 'unknown option --retry: did you mean --retries?' rescue --retry 2 -o x.atr
check_refused window_option '--headless belongs to pelmo itself' rescue --headless -o x.atr

# The short names are in the help, and every command knows --version.
for option in '-h, --help' '-V, --version'; do
  grep -q -F -e "$option" "$work/help.out" || fail "--help does not show $option"
done
for command in rescue write ls extract; do
  run "version_$command" "$pelmo" "$command" --version
  [ "$(status "version_$command")" = 0 ] && [ "$(head -1 "$work/version_$command.out")" = "Pelmo 1.0.0.0" ] ||
    fail "$command --version: $(status "version_$command") '$(cat "$work/version_$command.out" "$work/version_$command.err")'"
done
run version_short "$pelmo" -V
[ "$(head -1 "$work/version_short.out")" = "Pelmo 1.0.0.0" ] || fail "-V prints '$(cat "$work/version_short.out")'"

# A library that is not on this machine is no usable interface: status 3, one line.
run d2xx "$pelmo" --headless --interface d2xx
[ "$(status d2xx)" = 3 ] || fail "--interface d2xx without the library exits $(status d2xx), not 3"
grep -q -F "D2XX library" "$work/d2xx.err" || fail "--interface d2xx: '$(cat "$work/d2xx.err")'"

# A blank single-density disk for the virtual drive: the 16-byte ATR header, 720 x 128 bytes.
disk="$work/blank.atr"
{
  printf '\x96\x02\x80\x16\x80\x00'
  head -c 10 /dev/zero
  head -c 92160 /dev/zero
} >"$disk"
virtual="virtual:image=$disk,pace=fast"

# Options before the command's word are the command's; -o is --out; --quiet leaves the last
# line alone on stderr.
pelmo=$(fresh_copy before)
run before "$pelmo" --interface "$virtual" rescue -o "$work/before.atr"
[ "$(status before)" = 0 ] || fail "options before rescue: exit $(status before): $(cat "$work/before.err")"
cmp -s "$work/before.atr" "$disk" || fail "options before rescue: the image is not the disk"
[ "$(wc -l <"$work/before.err")" -gt 1 ] || fail "a rescue shows no screen line: $(cat "$work/before.err")"
run quiet "$pelmo" rescue --quiet --overwrite -o "$work/before.atr" --interface "$virtual"
[ "$(status quiet)" = 0 ] || fail "--quiet: exit $(status quiet)"
[ "$(wc -l <"$work/quiet.err")" = 1 ] && grep -q "image written to" "$work/quiet.err" ||
  fail "--quiet leaves more than the last line: $(cat "$work/quiet.err")"
run quiet_missing "$pelmo" rescue --quiet -o "$work/none/x.atr" --interface "$virtual"
grep -q "does not exist" "$work/quiet_missing.err" || fail "--quiet hides an error: $(cat "$work/quiet_missing.err")"

# A settings file with a value the rescue refuses is left byte for byte as it is, the warning
# says so and what this run uses; one the rescue writes ends with a line end.
printf '[Rescue]\nSpeed=fast\nRetries=2' >"$work/refused.ini"
cp "$work/refused.ini" "$work/refused.before"
run refused "$pelmo" rescue --overwrite -o "$work/before.atr" --config "$work/refused.ini" --interface "$virtual"
[ "$(status refused)" = 0 ] || fail "refused INI value: exit $(status refused): $(cat "$work/refused.err")"
cmp -s "$work/refused.ini" "$work/refused.before" || fail "the INI whose value was refused was rewritten"
grep -q -F 'Speed=fast is not auto, standard or a divisor from 0 to 40; auto is used for this run, and the file is left as it is' \
  "$work/refused.err" || fail "refused INI value: $(cat "$work/refused.err")"
printf '[Rescue]\nRetries=2' >"$work/kept.ini"
run kept "$pelmo" rescue --overwrite -o "$work/before.atr" --config "$work/kept.ini" --interface "$virtual"
grep -q -x 'Retries=2' "$work/kept.ini" || fail "the INI lost its Retries=2: $(cat "$work/kept.ini")"
[ "$(tail -c 1 "$work/kept.ini" | od -An -c | tr -d ' ')" = '\n' ] || fail "the INI written has no final line end"

# On a terminal the bar redraws its line, but not where TERM is dumb or unset: there a control
# sequence would show as it is.
on_terminal() {
  local name=$1
  shift
  timeout 60 script -q -e -c "$(printf '%q ' "$@")" /dev/null >"$work/$name.tty" </dev/null
}
on_terminal tty_xterm env TERM=xterm "$pelmo" rescue --overwrite -o "$work/tty.atr" --interface "$virtual"
grep -q $'\e' "$work/tty_xterm.tty" || fail "no progress bar on a terminal"
on_terminal tty_dumb env TERM=dumb "$pelmo" rescue --overwrite -o "$work/tty.atr" --interface "$virtual"
grep -q "image written to" "$work/tty_dumb.tty" || fail "TERM=dumb: $(cat "$work/tty_dumb.tty")"
grep -q $'\e' "$work/tty_dumb.tty" && fail "control sequences sent to TERM=dumb"
on_terminal tty_unset env -u TERM "$pelmo" rescue --overwrite -o "$work/tty.atr" --interface "$virtual"
grep -q "image written to" "$work/tty_unset.tty" || fail "TERM unset: $(cat "$work/tty_unset.tty")"
grep -q $'\e' "$work/tty_unset.tty" && fail "control sequences sent without TERM"

# Headless on the virtual drive with no input: starts, writes its INI beside the executable,
# and the end of input closes it as the window's close button would.
pelmo=$(fresh_copy headless)
start=$(date +%s)
run headless "$pelmo" --headless --interface "$virtual"
elapsed=$(($(date +%s) - start))
[ "$(status headless)" = 0 ] || fail "headless run exits $(status headless): $(cat "$work/headless.err")"
[ "$elapsed" -le 10 ] || fail "headless run took ${elapsed}s"
[ -f "$(dirname "$pelmo")/pelmo.ini" ] || fail "headless run wrote no pelmo.ini beside the executable"
[ -s "$work/headless.err" ] || fail "headless run printed no screen line on stderr"

# A script of keys: two Escapes end the program.
pelmo=$(fresh_copy escape)
printf '\033\033' >"$work/escape.in"
timeout 30 "$pelmo" --headless --interface "$virtual" <"$work/escape.in" \
  >"$work/escape.out" 2>"$work/escape.err"
code=$?
[ "$code" = 0 ] || fail "two Escapes: exit $code: $(cat "$work/escape.err")"

# An INI file that cannot be read (a folder of its name): one warning, and the program runs on
# its defaults, leaving the folder as it is.
pelmo=$(fresh_copy readonly)
mkdir "$(dirname "$pelmo")/pelmo.ini"
run readonly "$pelmo" --headless --interface "$virtual"
code=$(status readonly)
[ "$code" = 0 ] || fail "unreadable INI: exit $code: $(cat "$work/readonly.err")"
[ "$(grep -c 'pelmo.ini' "$work/readonly.err")" = 1 ] || fail "unreadable INI: not one warning line"
grep -q 'Device opened succesfully' "$work/readonly.err" || fail "unreadable INI: the program did not run"
[ -d "$(dirname "$pelmo")/pelmo.ini" ] || fail "unreadable INI: the folder is gone"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "cli: all checks passed"
