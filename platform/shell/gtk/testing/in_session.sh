#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a private session bus, an Xvfb display with the
# openbox window manager, and fresh data, config, cache and runtime folders.
set -euo pipefail
# Listing a test program's cases runs none of them: no session for that.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ -z "${NYRA_IN_SESSION:-}" ]; then
  export NYRA_IN_SESSION=1
  # The bus, and every service it starts, writes nowhere: one that outlives the session (an
  # accessibility registry started at its end) would otherwise hold the caller's output open, and
  # a test runner waits for that. The command gets the caller's output back on 3 and 4.
  exec 3>&1 4>&2
  exec dbus-run-session -- "$0" "$@" >/dev/null 2>&1
fi
exec 1>&3 2>&4 3>&- 4>&-

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 1 200); do [ -s "$scratch/display" ] && break; sleep 0.05; done
[ -s "$scratch/display" ] || { echo "in_session: Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

mkdir -p "$scratch"/{data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
# Keep accessibility and GVFS daemons out of the private session.
export NO_AT_BRIDGE=1 GTK_A11Y=none GIO_USE_VFS=local WEBKIT_DISABLE_COMPOSITING_MODE=1

# The window manager is up once it names itself on the root window. On a loaded machine that can
# take many seconds; a test that starts before it sees windows no manager lists. A manager that has
# not named itself after 30 s is started again, once, and a session that never gets one says what
# the manager printed and what it was doing.
start_wm() {
  openbox --sm-disable >>"$scratch/openbox.log" 2>&1 &
  wm=$!
  pids+=("$wm")
}
wm_named() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
start_wm
restarted=false
SECONDS=0
until wm_named || [ "$SECONDS" -ge 90 ]; do
  if ! $restarted && { ! kill -0 "$wm" 2>/dev/null || [ "$SECONDS" -ge 30 ]; }; then
    echo "in_session: the window manager had not named itself after $SECONDS s" \
      "($(ps -o stat=,wchan= -p "$wm" 2>/dev/null || echo ended)); starting it again" >&2
    kill "$wm" 2>/dev/null || true
    restarted=true
    start_wm
  fi
  sleep 0.05
done
if ! wm_named; then
  {
    echo "in_session: the window manager did not start within $SECONDS s"
    echo "  its state: $(ps -o stat=,wchan=,etime= -p "$wm" 2>/dev/null || echo ended)"
    echo "  the X server: $(kill -0 "$xvfb" 2>/dev/null && echo running || echo ended)"
    echo "  load: $(cat /proc/loadavg)"
    sed "s/^/  Xvfb: /" "$scratch/xvfb.log"
    sed 's/^/  openbox: /' "$scratch/openbox.log"
  } >&2
  exit 1
fi

"$@"

