#!/usr/bin/env bash
# clang-tidy over the program's sources (and the headers they include), with the compile
# commands of a build folder; fails on any warning. Usage: scripts/tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
jobs=${2:-$(nproc)}
# platform/win32/ is compiled by the Windows build alone.
mapfile -t sources < <(ls app/*.cpp transfer/*.cpp dos/*.cpp archive/*.cpp sio/*.cpp ui/*.cpp sim/*.cpp \
  catalog/*.cpp catalog/*/*.cpp platform/*.cpp \
  platform/*/*.cpp | grep -v '^platform/win32/')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>&1 \
  || status=1
# With the Windows build there (build/mingw), its own sources and the code it compiles
# differently, with its compile commands and the cross compiler's C++ headers, which clang does
# not find by itself.
windows=()
if [ -f build/mingw/compile_commands.json ]; then
  mapfile -t windows < <({ ls platform/win32/*.cpp; grep -l -E '_WIN32' "${sources[@]}"; } | sort -u)
  includes=()
  while read -r folder; do
    includes+=("--extra-arg-before=-isystem$folder")
  done < <(x86_64-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
    sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ //p' |
    grep '/include/c++')
  printf '%s\n' "${windows[@]}" | xargs -P "$jobs" -n 2 clang-tidy -p build/mingw --quiet \
    "${includes[@]}" --extra-arg=-Wno-unknown-warning-option >>"$log" 2>&1 || status=1
fi
if [ $status -ne 0 ] || grep -q -E '(warning|error):' "$log"; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' "$log" || true
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files (and ${#windows[@]} of the Windows build), no findings"
