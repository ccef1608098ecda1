#!/usr/bin/env python3
"""The desktop program as real processes in a private session (run under in_session.sh).

Usage: startup_desktop_test.py PROGRAM

A second start ends with 0 without a window of its own while the first keeps its window; a first
instance killed with SIGKILL leaves the next start to be the first, with its own window.
"""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the test run lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from polling import wait_until  # noqa: E402

PROGRAM = None


def client_windows():
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], capture_output=True, text=True)
    return re.findall(r"0x[0-9a-f]+", out.stdout)


class DesktopStartupTest(unittest.TestCase):
    def start(self):
        process = subprocess.Popen([PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        return process

    def test_one_window_per_user(self):
        first = self.start()
        self.assertTrue(wait_until(lambda: len(client_windows()) == 1, 20), "no window appeared")
        window = client_windows()[0]

        second = subprocess.run([PROGRAM], capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(client_windows(), [window])
        self.assertIsNone(first.poll())

        first.send_signal(signal.SIGKILL)
        first.wait(timeout=10)
        self.assertTrue(wait_until(lambda: client_windows() == [], 20))
        self.start()
        self.assertTrue(wait_until(lambda: len(client_windows()) == 1, 20), "the next start is not first")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
