#!/usr/bin/env bash
# Runs a command with an X display: the current one when there is one,
# otherwise a private Xvfb (with a small window manager) that ends with it.
#
# PAVIX_DISPLAYS=N starts N private displays (always, even under a desktop),
# each with its own window manager and so its own keyboard focus, and exports
# DISPLAY as the first of them. With PAVIX_RESOURCE_FILE naming a file, it
# writes there the ctest resources file that offers each display as one "display"
# resource, for `ctest --resource-spec-file`: the end-to-end tests then run
# two at once, each alone on its display.
set -euo pipefail
count="${PAVIX_DISPLAYS:-1}"
if [ "$count" -le 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Starts Xvfb on the first free number from $1 on; sets `started` to the
# number taken.
# The lock file names the server that owns a display, so two scripts that
# pick the same number at once find out which of them got it.
start_xvfb() {
  local n pid
  for n in $(seq "$1" 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      if [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ] &&
        DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        pids+=("$pid")
        started="$n"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  return 1
}

displays=()
next=90
for _ in $(seq 1 "$count"); do
  start_xvfb "$next" || {
    echo "with-display.sh: no usable display, and no free display number (:90 to :140) for Xvfb" >&2
    exit 1
  }
  displays+=("$started")
  next=$((started + 1))
  if command -v openbox >/dev/null 2>&1; then
    DISPLAY=":$started" openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
  fi
done
export DISPLAY=":${displays[0]}"

if [ -n "${PAVIX_RESOURCE_FILE:-}" ]; then
  entries=""
  for n in "${displays[@]}"; do entries+="${entries:+, }{\"id\": \"$n\", \"slots\": 1}"; done
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"display": [%s]}]}\n' \
    "$entries" >"$PAVIX_RESOURCE_FILE"
fi
"$@"
