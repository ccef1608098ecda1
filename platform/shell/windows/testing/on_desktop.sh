#!/usr/bin/env bash
# Runs a command (a whole test run of the Windows build) while one Windows program holds Wine's
# desktop on a display: on the caller's X server (DISPLAY), or on a private virtual one (xvfb-run)
# when there is none. Wine starts its desktop, which hosts the notification area, with the first
# program that needs a window, on that program's display or on none, and ends it once no program
# uses it; the holder (nyra_hold_desktop, started through cmake/wine-run with the display) makes
# it the first and the last. When the holder's start makes the Wine prefix, the desktop that the
# prefix's set-up starts is on the display too.
#
# The command keeps DISPLAY: the programs that show windows and the icon take it
# (on_display.sh); cmake/wine-run drops it for the rest, which then cannot make windows, as on a
# machine without a desktop. The holder ends with the command, and the command's status is the
# script's.
#
# Usage: on_desktop.sh <emulator> <nyra_hold_desktop.exe> <command> [arguments...]
set -euo pipefail

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$@"
fi
emulator=$1
holder=$2
shift 2

talk=$(mktemp -d)
holder_pid=
finish() {
  exec 8<&- 9>&-
  [ -z "$holder_pid" ] || wait "$holder_pid" 2>/dev/null || true
  rm -rf "$talk"
}
trap finish EXIT
mkfifo "$talk/input" "$talk/output"
# Started in the background, a program ignores SIGINT and SIGQUIT; the test programs that ctest
# starts do not. Wine's services started from the one and used by the other fail to start
# ("Failed to start RpcSs service"), and then each opening of an address waits for that, so the
# holder (and what it starts) gets the defaults back.
NYRA_WINE_DISPLAY=1 env --default-signal=INT,QUIT "$emulator" "$holder" \
  <"$talk/input" >"$talk/output" &
holder_pid=$!
# Its input stays open until the command has ended; the end of it ends the holder.
exec 9>"$talk/input" 8<"$talk/output"
# The prefix's set-up, when the start makes it, takes about 15 s on a busy machine. The desktop
# process may hold the holder's output open after a failed start, so its end is watched too.
said=
for ((waited = 0; waited < 120; waited++)); do
  read -r -t 1 said <&8 && break
  kill -0 "$holder_pid" 2>/dev/null || break
done
# A Windows program's text output ends its lines with CR LF.
if [ "${said%$'\r'}" != ready ]; then
  echo "on_desktop.sh: the desktop holder did not start (it said: ${said:-nothing})" >&2
  exit 1
fi
status=0
"$@" 8<&- 9>&- || status=$?
exit "$status"
