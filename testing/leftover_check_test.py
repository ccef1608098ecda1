#!/usr/bin/env python3
"""leftover_check.py: a process left behind fails the run and is ended; a clean run keeps its status."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leftover_check.py")


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


class LeftoverCheckTest(unittest.TestCase):
    def run_check(self, script):
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")
            done = subprocess.run([CHECK, "/bin/sh", "-c", script, "sh", pid_file],
                                  capture_output=True, text=True, timeout=60)
            pid = None
            if os.path.exists(pid_file):
                with open(pid_file) as text:
                    pid = int(text.read())
            return done, pid

    def test_a_process_left_running_fails_the_run_and_is_ended(self):
        cases = {
            "a child in the background": 'sleep 300 & echo $! > "$1"',
            # As an opener hands a browser over: the parent ends at once and init inherits it.
            "a grandchild handed to init": '(sleep 300 & echo $! > "$1") ; exit 0',
        }
        for name, script in cases.items():
            with self.subTest(name):
                done, pid = self.run_check(script)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"left process {pid} running: sleep 300", done.stderr)
                deadline = time.monotonic() + 10
                while running(pid) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertFalse(running(pid), "the leftover still runs")

    def test_a_run_that_ends_its_processes_keeps_its_status(self):
        cases = {
            "nothing started": ("exit 3", 3),
            "a child waited for": ('sleep 0.01 & wait $!', 0),
            "a process ending just after": ('(sleep 0.2 &) ; exit 0', 0),
        }
        for name, (script, status) in cases.items():
            with self.subTest(name):
                done, _ = self.run_check(script)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("left process", done.stderr)


if __name__ == "__main__":
    unittest.main()
