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

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$scratch/display" ] && break; sleep 0.05; done
[ -s "$scratch/display" ] || { echo "in_session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

mkdir -p "$scratch"/{data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
# Keep accessibility and GVFS daemons out of the private session.
export NO_AT_BRIDGE=1 GTK_A11Y=none GIO_USE_VFS=local WEBKIT_DISABLE_COMPOSITING_MODE=1

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# The window manager is up once it names itself on the root window. On a loaded machine that can
# take many seconds; a test that starts before it sees windows no manager lists.
wm_up=false
for _ in $(seq 1 1200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && { wm_up=true; break; }
  sleep 0.05
done
$wm_up || { echo "in_session: the window manager did not start" >&2; exit 1; }

"$@"
