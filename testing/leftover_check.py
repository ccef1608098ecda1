#!/usr/bin/env python3
"""Runs a test program in a session of its own and fails when it leaves a process behind.

Usage: leftover_check.py PROGRAM [ARGS...]

Every process the program starts stays in its session unless it asks for another one, also when
its parent ends and it is handed to init, so a process of that session still running once the
program has ended was left behind. Such processes are named on standard error and ended, and the
status is 1; otherwise the program's own status is passed on. A process gets a short while to
finish ending (a test that has just released it), never longer.
"""

import os
import signal
import subprocess
import sys
import time

GRACE_SECONDS = 1.0


def session_members(session):
    """Processes of `session` that have not ended: (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            if fields[0] == b"Z" or int(fields[3]) != session:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError, ValueError):
            continue  # it ended while we looked
        found.append((int(entry), command))
    return found


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if "--gtest_list_tests" in argv[1:]:
        # Listing the cases runs none of them, so it starts nothing to wait for.
        os.execv(argv[0], argv)
    program = subprocess.Popen(argv, start_new_session=True)
    try:
        status = program.wait()
    except KeyboardInterrupt:
        os.killpg(program.pid, signal.SIGKILL)
        raise
    session = program.pid  # the session's id is its leader's pid
    until = time.monotonic() + GRACE_SECONDS
    left = session_members(session)
    while left and time.monotonic() < until:
        time.sleep(0.02)
        left = session_members(session)
    if not left:
        return status if status >= 0 else 128 - status
    for pid, command in left:
        print(f"leftover_check: {argv[0]} left process {pid} running: {command}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
