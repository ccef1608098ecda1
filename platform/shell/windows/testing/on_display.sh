#!/bin/sh
# Runs a command of the Windows build under Wine with a display, for the programs that show
# windows, menus and the notification-area icon: on the X server the caller has (DISPLAY), or on a
# private virtual one (xvfb-run) when there is none. cmake/wine-run keeps the display only when
# NYRA_WINE_DISPLAY is set. Listing the tests (--gtest_list_tests) needs no display.
#
# Usage: on_display.sh <command> [arguments...]
set -u

for argument in "$@"; do
  case $argument in --gtest_list_tests) exec "$@" ;; esac
done

export NYRA_WINE_DISPLAY=1
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a "$@"
