#!/usr/bin/env bash
# Sets up, builds and runs every test: the debug build, then the ASan + UBSan build.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
pelmo_install_deps

jobs=$(nproc)
for preset in debug asan; do
  echo "=== $preset: configure and build"
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in debug asan; do
  echo "=== $preset: tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
