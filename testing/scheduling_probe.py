"""Whether the machine runs real-time threads in time, seen from outside the program under test.

A test that counts every gap of a real-time audio path as a fault must tell a gap the machine made
from one of the program's own. This probe keeps one sleeper on each processor the test may use, in
the first-in first-out real-time class at the audio worker's priority where that is permitted: it
sleeps 5 ms at a time and notes every wake-up that comes late by `threshold_ms` or more. A thread of
that class is held off only by the system itself (a virtual machine's processor that its host does
not run, a kernel that does not pre-empt); a late wake-up of the probe's is a stall any real-time
thread of the program would have met on that processor.

Usage as a module: `SchedulingProbe(folder)`, `ready()`, `stalls(since, until)` (time.monotonic
seconds), `end()`. Run as a program it is one sleeper: `scheduling_probe.py CPU THRESHOLD_MS`.
"""

import os
import subprocess
import sys
import time

PERIOD = 0.005  # seconds between wake-ups
PRIORITY = 11  # the audio worker's real-time priority (base/core/realtime.h)


class SchedulingProbe:
    def __init__(self, folder, threshold_ms=40):
        self.paths = []
        self.processes = []
        for cpu in sorted(os.sched_getaffinity(0)):
            path = os.path.join(folder, f"scheduling-{cpu}.txt")
            with open(path, "wb") as out:
                process = subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), str(cpu), str(threshold_ms)],
                    stdout=out, stderr=subprocess.PIPE, text=True,
                )
            self.paths.append(path)
            self.processes.append(process)

    def stalls(self, since, until):
        """(processor, when it began, milliseconds) of every stall that overlaps since..until."""
        found = []
        for path in self.paths:
            with open(path) as lines:
                for line in lines:
                    parts = line.split()
                    if len(parts) != 3:
                        continue  # a sleeper's notes: "ready", its class
                    cpu, began, ms = int(parts[0]), float(parts[1]), float(parts[2])
                    if began < until and began + ms / 1000 + PERIOD > since:
                        found.append((cpu, began, ms))
        return sorted(found, key=lambda stall: stall[1])

    def ready(self):
        """Whether every sleeper has begun to sleep."""
        for path in self.paths:
            with open(path) as lines:
                if not any(line.startswith("ready") for line in lines):
                    return False
        return True

    def end(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()


def _sleep_on(cpu, threshold_ms):
    os.sched_setaffinity(0, {cpu})
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(PRIORITY))
    except PermissionError:
        print("class normal", flush=True)  # a stall then says less: any busy machine makes one
    print("ready", flush=True)
    while True:
        before = time.monotonic()
        time.sleep(PERIOD)
        late_ms = (time.monotonic() - before - PERIOD) * 1000
        if late_ms >= threshold_ms:
            print(f"{cpu} {before:.6f} {late_ms:.1f}", flush=True)


if __name__ == "__main__":
    _sleep_on(int(sys.argv[1]), float(sys.argv[2]))
