#!/usr/bin/env bash
# Exec to a loaded page and a second start's whole life, as processes.
#   bench/startup_exec.sh [build]
# Runs the desktop program in a private Xvfb session (platform/shell/gtk/testing/in_session.sh) and
# reports, over 5 runs, how long from exec until the window is mapped (the window manager lists it),
# and how long a second start takes to signal the first and end.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/$build/src/lib/nyra_nc"
[ -x "$program" ] || { echo "build nyra_nc first" >&2; exit 1; }
if [ -z "${NYRA_IN_BENCH_SESSION:-}" ]; then
  export NYRA_IN_BENCH_SESSION=1
  exec "$root/platform/shell/gtk/testing/in_session.sh" "$0" "$@"
fi
now() { date +%s%N; }
for run in 1 2 3 4 5; do
  log=$(mktemp)
  start=$(now)
  "$program" >"$log" 2>&1 &
  pid=$!
  until xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '0x'; do sleep 0.005; done
  mapped=$(now)
  second_start=$(now)
  "$program" >/dev/null 2>&1
  second_end=$(now)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  while xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q "0x"; do sleep 0.01; done
  rm -f "$log"
  echo "run $run: exec to window mapped $(( (mapped - start) / 1000000 )) ms;" \
       "second start to exit $(( (second_end - second_start) / 1000000 )) ms"
done
