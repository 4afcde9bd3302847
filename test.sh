#!/usr/bin/env bash
# Sets up, builds and runs every test: the debug build, the ASan + UBSan build, the suites that
# run threads under ThreadSanitizer, the Debian package and its installed program, the Windows
# cross build under Wine, and clang-tidy over the sources.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
pelmo_install_deps

jobs=$(nproc)
# The suites that run threads (labelled "threads" in tests/CMakeLists.txt) and what they start.
tsan_targets=(sounds_test sim_test tty_test runloop_test pelmo)

configure() {
  [ -f "build/$1/build.ninja" ] || cmake --preset "$1" >/dev/null
}
for preset in debug asan; do
  echo "=== $preset: configure and build"
  configure "$preset"
  cmake --build --preset "$preset" -j "$jobs"
done
echo "=== tsan: configure and build"
configure tsan
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"

status=0
for preset in debug asan; do
  echo "=== $preset: tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset "$preset" -j "$jobs" || status=1
done
echo "=== tsan: tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --preset tsan -j "$jobs" -L threads --no-tests=error || status=1

echo "=== package: build, lintian, the installed program as a user"
scripts/package-test.sh "$jobs" || status=1

echo "=== mingw: the Windows build, its suites and the batch command under Wine, its ZIP"
scripts/wine-test.sh "$jobs" || status=1

echo "=== clang-tidy"
scripts/tidy.sh build/debug "$jobs" || status=1
exit $status
