#!/usr/bin/env bash
# Sets up, builds and runs every test: the debug build, the ASan + UBSan build, the suites that
# run threads under ThreadSanitizer, the catalog's suites on a PostgreSQL server, the Debian
# package and its installed program, the Windows cross build under Wine, and clang-tidy over the
# sources. Ends with the time of each stage.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
# Most suites wait on the virtual drive's wire timing or on timeouts rather than on the processor:
# ctest runs more of them at once than there are cores. Under ThreadSanitizer, one a core: it
# slows the virtual drive's threads so much that its timing fails beside more, and its few suites
# gain little.
test_jobs=$((jobs * 3 < 32 ? jobs * 3 : 32))
# The suites that run threads (labelled "threads" in tests/CMakeLists.txt) and what they start.
tsan_targets=(sounds_test sim_test tty_test runloop_test pelmo)

status=0
stage_times=()
declare -A beside_pid beside_log
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
finish() {
  local pid
  for pid in "${beside_pid[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  echo "=== time of each stage"
  printf '%s\n' "${stage_times[@]}"
  printf '%-16s %7s\n' total "$(minutes "$SECONDS")"
}
trap finish EXIT

# stage NAME COMMAND...: runs COMMAND as one timed stage; a failure fails the run at its end.
# build NAME COMMAND...: the same, but the run ends at once when it fails.
stage() {
  local name=$1 start=$SECONDS result=ok
  shift
  echo "=== $name"
  "$@" || { result=FAILED; status=1; }
  stage_times+=("$(printf '%-16s %7s  %s' "$name" "$(minutes $((SECONDS - start)))" "$result")")
  [ "$result" = ok ]
}
build() {
  stage "$@" || exit 1
}

# beside NAME COMMAND...: starts COMMAND in the background at the lowest priority, where it takes
# the processor time that the stages in the foreground leave; beside_now NAME COMMAND... at the
# usual priority, for a short one that should not wait for the others. await_beside NAME prints
# its output and counts its result. Each is a process group of its own, ended with the run.
beside_at() {
  local priority=$1 name=$2 log
  shift 2
  log=$(mktemp)
  beside_log[$name]=$log
  set -m
  (
    if [ "$priority" = idle ]; then
      chrt --idle -p 0 $BASHPID >/dev/null 2>&1 || renice -n 19 -p $BASHPID >/dev/null 2>&1 || true
    fi
    start=$SECONDS
    result=0
    "$@" || result=$?
    echo "$result $((SECONDS - start))" >"$log.done"
  ) </dev/null >"$log" 2>&1 &
  beside_pid[$name]=$!
  set +m
}
beside() { beside_at idle "$@"; }
beside_now() { beside_at normal "$@"; }
await_beside() {
  local name=$1 start=$SECONDS result=ok took code
  local log=${beside_log[$name]}
  echo "=== $name (beside the stages above)"
  wait "${beside_pid[$name]}" || true
  unset "beside_pid[$name]"
  cat "$log"
  read -r code took <"$log.done" || code=1 took=0
  [ "$code" = 0 ] || { result=FAILED; status=1; }
  rm -f "$log" "$log.done"
  stage_times+=("$(printf '%-16s %7s  %s, beside the others; %s waited for it' "$name" \
    "$(minutes "$took")" "$result" "$(minutes $((SECONDS - start)))")")
}

configure_and_build() {
  local preset=$1
  shift
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null || return 1
  fi
  cmake --build --preset "$preset" -j "$jobs" "$@"
}

# run_suites PRESET [CTEST-ARGS...]
run_suites() {
  local options=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) parallel=$test_jobs
  if [ "$1" = tsan ]; then
    options=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
    parallel=$jobs
  fi
  env "${options[@]}" ctest --preset "$1" -j "$parallel" "${@:2}"
}

source scripts/deps.sh
build "packages" pelmo_install_deps

build "debug build" configure_and_build debug
# clang-tidy needs the compile commands of the debug and the Windows builds, nothing built.
# Configured each run: a tree configured before a layer was added names none of its headers.
cmake --preset mingw >/dev/null || true
beside "clang-tidy" scripts/tidy.sh build/debug "$jobs"
build "asan build" configure_and_build asan
build "tsan build" configure_and_build tsan --target "${tsan_targets[@]}"

# The catalog's suites on a PostgreSQL server of their own, beside the debug suites.
beside_now "postgresql" scripts/pg-test.sh build/debug
stage "debug tests" run_suites debug || true
stage "asan tests" run_suites asan || true
stage "tsan tests" run_suites tsan -L threads --no-tests=error || true

# The package and the Windows build take their generators from the debug build.
stage "package" scripts/package-test.sh "$jobs" || true
stage "mingw" scripts/wine-test.sh "$jobs" || true
await_beside "postgresql"
await_beside "clang-tidy"
exit $status
