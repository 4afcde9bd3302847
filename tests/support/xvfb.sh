# shellcheck shell=bash
# Sourced by the window tests: a private X display, the program's window found on it, the
# program's end awaited, and the sanitizer's suppressions for the X libraries.
# Trap: xvfb_start leaves Xvfb running after the script's own end; call xvfb_stop from the
# script's EXIT trap.

xvfb_pid=

# xvfb_start LOG: Xvfb on a display of its own, its output in LOG and DISPLAY exported; false
# when no display would start. Xvfb picks a free display itself and writes its number to the
# file beside LOG once it takes connections: a number chosen here could be taken by a test that
# starts beside this one between the look and Xvfb's start.
xvfb_start() {
  local log=$1 n
  : >"$log.display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$log.display" >"$log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if read -r n <"$log.display" && xdpyinfo -display ":$n" >/dev/null 2>&1; then
      export DISPLAY=":$n"
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  return 1
}

xvfb_stop() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}

# pelmo_window: prints the id of the program's window once there is one (10 s at the most), or
# nothing.
pelmo_window() {
  local window=""
  for _ in $(seq 50); do
    window=$(xdotool search --name '^Pelmo v' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.2
  done
  echo "$window"
}

# press WINDOW XDOTOOL-ARGS...: focuses WINDOW, then runs xdotool with the arguments. Keys go
# through the X test extension to the focused window, as a keyboard's would (keys sent to a
# window directly also reach the window under a dialog).
press() {
  xdotool windowfocus --sync "$1" 2>/dev/null
  shift
  xdotool "$@"
}

# save_dialog WINDOW: prints the id of the first other visible window with a title (the save
# dialog) once there is one (10 s at the most), or nothing.
save_dialog() {
  local window=$1 dialog="" id
  for _ in $(seq 50); do
    for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [ "$id" != "$window" ] && [ -n "$(xdotool getwindowname "$id" 2>/dev/null)" ] && dialog=$id
    done
    [ -n "$dialog" ] && break
    sleep 0.2
  done
  echo "$dialog"
}

# report_exit PID: prints "exit STATUS" once the program has ended (5 s at the most), or "exit
# still-running" and stops it.
report_exit() {
  local pid=$1
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "exit still-running"
    kill "$pid"
  else
    wait "$pid"
    echo "exit $?"
  fi
}

# lsan_suppress FILE PATTERN...: in a sanitizer build, what the X session's libraries keep is not
# the program's leak; writes the patterns to FILE and adds it to LSAN_OPTIONS.
lsan_suppress() {
  local file=$1
  shift
  printf 'leak:%s\n' "$@" >"$file"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$file"
}
