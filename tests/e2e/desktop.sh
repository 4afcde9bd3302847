#!/usr/bin/env bash
# What the install brings along, from the build: the manual page renders without a warning and
# names every option of every command's --help, the shell completion offers them all, the menu
# entry is valid, the icons are square PNGs of their sizes.
# Usage: desktop.sh PELMO_BINARY BUILD_DIR
set -uo pipefail

binary=$1
build=$2
packaging=$build/packaging
work=$(mktemp -d)
# The program's catalog in the test's own folder, never the user's.
export XDG_DATA_HOME="$work/share"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The long options of one --help text, one per line (the window's from its list, as its usage
# lines name the commands' options too).
options_of() {
  "$binary" "$@" --help </dev/null | sed -n "${list_from:-1},\$p" | grep -o -E -- '--[a-z][a-z-]+' |
    sort -u
}
list_from=/^Options:/ options_of >"$work/window.opts"
commands="rescue write ls extract identify merge catalog"
for command in $commands; do
  options_of "$command" >"$work/$command.opts"
  [ -s "$work/$command.opts" ] || fail "pelmo $command --help lists no options"
done
[ -s "$work/window.opts" ] || fail "--help lists no options"

# The manual page: groff's warnings, then its text with troff's escaped hyphens made plain.
man_page=$packaging/man/pelmo.1
[ -f "$man_page" ] || fail "no manual page at $man_page"
groff -ww -mandoc -z "$man_page" 2>"$work/groff.err" || fail "groff fails on the manual page"
[ ! -s "$work/groff.err" ] || fail "groff warns: $(cat "$work/groff.err")"
MANWIDTH=80 man --warnings -l "$packaging/man/pelmo.1.gz" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man cannot show the compressed page"
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
sed 's/\\-/-/g' "$man_page" >"$work/man.src"
grep -q -F "$("$binary" --version | head -1 | cut -d' ' -f2)" "$man_page" ||
  fail "the manual page does not carry the program's version"
for option in $(for kind in window $commands; do cat "$work/$kind.opts"; done | sort -u); do
  grep -q -F -e "$option" "$work/man.src" || fail "the manual page lacks $option"
done
for heading in SYNOPSIS KEYS OPTIONS 'EXIT STATUS' FILES SETTINGS; do
  grep -q -e "^$heading" "$work/man.txt" || fail "the manual page lacks its $heading section"
done
# Every key of the settings file that the program writes.
"$binary" --config "$work/settings.ini" --version >/dev/null </dev/null
"$binary" rescue --out "$work/demo.atr" --interface virtual:pace=fast --config "$work/settings.ini" \
  >/dev/null 2>&1 </dev/null
[ -s "$work/settings.ini" ] || fail "the rescue wrote no settings file"
for key in $(grep -o -E '^[A-Za-z]+=' "$work/settings.ini" | tr -d = | sort -u); do
  grep -q -E "\\b$key=" "$work/man.src" || fail "the manual page lacks the setting $key"
done

# The completion, as the build writes it from the program's table of options and bash runs it
# for a user who types TAB.
completion=$packaging/pelmo.bash-completion
[ -f "$completion" ] || fail "no shell completion at $completion"
bash -n "$completion" || fail "the completion does not parse"
# complete_line WORD...: what bash offers for the last word, the words split as bash splits
# them (a run of ":" or "=" is a word of its own) and each offer as bash puts it in: what
# follows the last ":" or "=".
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    COMP_WORDS=()
    for arg in "$@"; do
      rest=$arg
      [[ -z $rest ]] && COMP_WORDS+=("")
      while [[ -n $rest ]]; do
        [[ $rest =~ ^([:=]+|[^:=]+)(.*)$ ]]
        COMP_WORDS+=("${BASH_REMATCH[1]}")
        rest=${BASH_REMATCH[2]}
      done
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _pelmo pelmo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete "$completion" "$@"
}
complete_line pelmo -- >"$work/window.comp"
for command in $commands; do
  complete_line pelmo "$command" -- >"$work/$command.comp"
done
for kind in window $commands; do
  missing=$(comm -23 "$work/$kind.opts" <(sort -u "$work/$kind.comp"))
  [ -z "$missing" ] || fail "the completion of the $kind's options lacks: $missing"
done
[ "$(complete_line pelmo res)" = rescue ] || fail "the completion does not offer the command rescue"
[ "$(complete_line pelmo wr)" = write ] || fail "the completion does not offer the command write"
[ "$(complete_line pelmo ex)" = extract ] || fail "the completion does not offer the command extract"
[ "$(complete_line pelmo id)" = identify ] || fail "the completion does not offer the command identify"
[ "$(complete_line pelmo me)" = merge ] || fail "the completion does not offer the command merge"
[ "$(complete_line pelmo ca)" = catalog ] || fail "the completion does not offer the command catalog"
[ "$(complete_line pelmo catalog du)" = dupes ] || fail "the completion does not offer catalog dupes"
[ "$(complete_line pelmo rescue --speed st)" = standard ] || fail "the completion lacks --speed standard"
[ "$(complete_line pelmo rescue --drive 3)" = 3 ] || fail "the completion lacks --drive 3"
# Inside an --interface value: after ":" and ",", the kind's keys and their values.
check_completes() {
  local expected=$1
  shift
  local got
  got=$(complete_line "$@" | sort | tr '\n' ' ')
  [ "$got" = "$expected " ] || fail "completing '$*' offers '$got', not '$expected'"
}
check_completes "serial=" pelmo rescue --interface libftdi:s
check_completes "serial=" pelmo --interface=libftdi:s
check_completes "acktimeout= command= serial=" pelmo write --interface d2xx:
check_completes "dtr" pelmo rescue --interface libftdi:serial=A1,command=d
check_completes "virtual virtual:" pelmo --interface virt
# bash replaces what follows the last "=" here: the offer carries the value before the ",".
check_completes "a.atr,pace=" pelmo rescue --interface virtual:image=a.atr,pa
check_completes "fast wire" pelmo rescue --interface virtual:pace=
check_completes "xf551" pelmo --interface virtual:d2.drive=x
check_completes "/dev/null" pelmo rescue --interface tty:/dev/nul
check_completes "/dev/ttyUSB0,acktimeout= /dev/ttyUSB0,command=" pelmo rescue --interface tty:/dev/ttyUSB0,
check_completes "modem none" pelmo rescue --interface tty:/dev/ttyUSB0,command=
mkdir -p "$work/images"
: >"$work/images/disk.atr"
check_completes "$work/images/disk.atr" pelmo rescue --interface "virtual:image=$work/images/di"
# Every option of every command, after whatever came before; after "--" an argument.
check_completes "--out" pelmo --interface virtual rescue --ou
check_completes "--quiet" pelmo rescue -o x.atr --overwrite --qu
check_completes "--verbose --verify --version" pelmo write a.atr -V --ver
check_completes "$work/images/disk.atr" pelmo rescue -o "$work/images/d"
check_completes "$work/images/disk.atr" pelmo write -- "$work/images/d"
# Only the window has --headless; the command's options are its own.
for command in $commands; do
  grep -q -x -e --headless "$work/$command.comp" && fail "the completion offers --headless to $command"
done
grep -q -x -e --retries "$work/write.comp" && fail "the completion offers --retries to write"

# The udev rule: the FTDI devices to the user at the seat and to the group plugdev, whose
# members use them without a seat; every key one udev knows, every value quoted.
rule=$(cd "$(dirname "$0")/../.." && pwd)/packaging/70-pelmo-ftdi.rules
rules=$(grep -v -e '^#' -e '^$' "$rule")
[ "$(printf '%s\n' "$rules" | wc -l)" = 1 ] || fail "the udev rule is not one line: $rules"
IFS=',' read -r -a pairs <<<"$rules"
declare -A seen=()
for pair in "${pairs[@]}"; do
  pair=${pair# }
  [[ $pair =~ ^(SUBSYSTEM|ATTRS\{idVendor\}|TAG|GROUP|MODE)(==|\+=|=)\"[^\"]*\"$ ]] ||
    fail "the udev rule has an unknown or unquoted pair: $pair"
  seen[$pair]=1
done
for expected in 'SUBSYSTEM=="usb"' 'ATTRS{idVendor}=="0403"' 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
  [ -n "${seen[$expected]:-}" ] || fail "the udev rule lacks $expected"
done

# The menu entry and its icons.
desktop-file-validate "$(cd "$(dirname "$0")/../.." && pwd)/packaging/pelmo.desktop" >"$work/desktop.err" 2>&1 ||
  fail "desktop-file-validate: $(cat "$work/desktop.err")"
for size in 48 256; do
  icon=$packaging/icons/$size/pelmo.png
  [ "$(identify -format '%wx%h %[channels]' "$icon" 2>/dev/null)" = "${size}x$size srgba" ] ||
    fail "$icon is not a ${size}x$size RGBA picture: $(identify "$icon" 2>&1)"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "desktop files: all checks passed"
