#!/usr/bin/env python3
"""scheduling_probe.py: a sleeper held off is reported with its processor and time, and only in the
window that holds it."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from polling import wait_until  # noqa: E402
from scheduling_probe import SchedulingProbe  # noqa: E402


class SchedulingProbeTest(unittest.TestCase):
    def test_a_stopped_sleeper_is_a_stall_of_its_processor_inside_its_window(self):
        folder = tempfile.mkdtemp(prefix="nyra-probe-")
        self.addCleanup(shutil.rmtree, folder, True)
        probe = SchedulingProbe(folder)
        self.addCleanup(probe.end)
        self.assertTrue(wait_until(probe.ready, 10))
        cpu = sorted(os.sched_getaffinity(0))[-1]
        sleeper = probe.processes[-1]
        before = time.monotonic()
        # The stall is made, not waited for: the sleeper is held still for 200 ms.
        os.kill(sleeper.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        time.sleep(0.2)
        os.kill(sleeper.pid, signal.SIGCONT)
        resumed = time.monotonic()

        def made():
            return [s for s in probe.stalls(stopped, resumed) if s[0] == cpu and s[2] >= 150]

        self.assertTrue(wait_until(made, 10), probe.stalls(0, time.monotonic()))
        _, began, ms = made()[0]
        self.assertLessEqual(began, stopped)
        self.assertLess(ms, (time.monotonic() - before) * 1000)
        # A window that ends a second before the stop does not hold it.
        self.assertFalse([s for s in probe.stalls(0, before - 1.0) if s[0] == cpu and s[2] >= 150])


if __name__ == "__main__":
    unittest.main()
