# shellcheck shell=bash
# Sourced by the Wine tests: an X display of their own (Xvfb). Xvfb picks a free number itself
# and writes it to a file once it takes connections: a number chosen here could be taken by
# another server between the look and Xvfb's start, or be held by a server this machine's files
# do not show (one in another container on the same network), which the look would then reach.
# Trap: display_start leaves Xvfb running after the script's own end; call display_stop from the
# script's EXIT trap.

display_pids=()

# display_start LOG: starts Xvfb and sets display_last to its display (":N"), exporting nothing;
# false when none would start. Not in a $(...): the server is stopped through this shell's list.
display_last=
display_start() {
  local log=$1 n
  : >"$log.display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$log.display" >>"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    # The server must still be ours: a display answered by another one is not.
    if read -r n <"$log.display" && kill -0 "$pid" 2>/dev/null &&
      xdpyinfo -display ":$n" >/dev/null 2>&1; then
      display_pids+=("$pid")
      display_last=":$n"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "Xvfb did not start: $(tail -3 "$log")" >&2
  return 1
}

display_stop() {
  local pid
  for pid in "${display_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  display_pids=()
}
