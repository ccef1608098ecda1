#!/bin/sh
# The browser of the Windows program's process tests under Wine: appends the address it is given
# to windows\temp\nyra-opened.txt in the Wine prefix (windows_program.h, RecordedBrowser).
printf '%s\n' "$1" >>"$WINEPREFIX/drive_c/windows/temp/nyra-opened.txt"
