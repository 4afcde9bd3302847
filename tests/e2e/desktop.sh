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
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _pelmo pelmo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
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
[ "$(complete_line pelmo rescue --interface libftdi:)" = libftdi:serial= ] ||
  fail "the completion lacks --interface libftdi:serial="
# Only the window has --headless; the command's options are its own.
for command in $commands; do
  grep -q -x -e --headless "$work/$command.comp" && fail "the completion offers --headless to $command"
done
grep -q -x -e --retries "$work/write.comp" && fail "the completion offers --retries to write"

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
