# shellcheck shell=bash
# Sourced by the Wine tests: an X display of their own (Xvfb), numbered from the calling shell's
# process id so that tests started side by side never reach for the same number.
# Trap: display_start leaves Xvfb running after the script's own end; call display_stop from the
# script's EXIT trap.

display_pids=()

# display_start LOG: starts Xvfb and sets display_last to its display (":N"), exporting nothing;
# false when none would start. A number that is taken (its lock file is there, or Xvfb refuses
# it) is skipped. Not in a $(...): the server is stopped through this shell's list.
display_last=
display_start() {
  local log=$1 n base
  base=$((3000 + ($$ % 1000) * 20))
  for n in $(seq "$base" $((base + 19))); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >>"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 50); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        display_pids+=("$pid")
        display_last=":$n"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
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
