#!/usr/bin/env python3
"""Start-up as real processes of the browser shell's test program.

Usage: startup_process_test.py PROGRAM

Each case runs the program with its own runtime, home and data folders and drives it through the
control route: one instance per user, a second start activating the first, a killed first instance,
quitting, and the start-up failures that must end with a sentence instead of a hang.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PROGRAM = None
START_LIMIT = 15  # seconds for a start to print its address or end


class Instance:
    def __init__(self, env):
        self.process = subprocess.Popen(
            [PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise AssertionError("no address; stderr: " + self.process.stderr.read())
        base, token = self.address.split("/#token=")
        self.base, self.token = base, token

    def control(self, request):
        body = json.dumps(request).encode()
        req = urllib.request.Request(
            self.base + "/control",
            data=body,
            headers={"Content-Type": "application/json", "X-Nyra-Token": self.token},
        )
        with urllib.request.urlopen(req, timeout=10) as answer:
            reply = json.loads(answer.read())
        if not reply.get("ok"):
            raise AssertionError(f"control {request} failed: {reply}")
        return reply.get("result")

    def window(self):
        return self.control({"op": "window-state", "label": "main"})

    def wait_until(self, predicate, limit=10):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)


class StartupProcessTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        runtime = os.path.join(self.root.name, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "XDG_RUNTIME_DIR": runtime,
            "HOME": os.path.join(self.root.name, "home"),
            "XDG_DATA_HOME": os.path.join(self.root.name, "data"),
            "NYRA_RESOURCES_DIR": os.path.join(self.root.name, "resources"),
        }
        self.runtime = runtime
        self.instances = []

    def tearDown(self):
        for instance in self.instances:
            instance.end()
        self.root.cleanup()

    def start(self):
        instance = Instance(self.env)
        self.instances.append(instance)
        return instance

    def run_second(self, env=None):
        return subprocess.run(
            [PROGRAM], env=env or self.env, capture_output=True, text=True, timeout=START_LIMIT
        )

    def test_second_start_brings_the_hidden_first_forward_and_ends_with_zero(self):
        first = self.start()
        self.assertTrue(first.window()["visible"])
        # Close to the tray: hidden and out of the taskbar.
        self.assertTrue(first.control({"op": "window-close", "label": "main"}))
        self.assertFalse(first.window()["visible"])
        self.assertTrue(first.window()["skipTaskbar"])

        second = self.run_second()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, "")  # no address: no window of its own
        self.assertEqual(second.stderr, "")
        self.assertTrue(first.wait_until(lambda: first.window()["visible"]))
        state = first.window()
        self.assertTrue(state["focused"])
        self.assertFalse(state["minimized"])
        self.assertFalse(state["skipTaskbar"])  # the preference is still true

        # Three quick starts: the window stays shown, nothing fails.
        for _ in range(3):
            self.assertEqual(self.run_second().returncode, 0)
        self.assertTrue(first.window()["visible"])

    def test_a_killed_first_instance_leaves_the_next_start_first(self):
        first = self.start()
        first.process.send_signal(signal.SIGKILL)
        first.process.wait(timeout=10)
        # Its socket is left behind; the next start replaces it.
        self.assertTrue(any(name.endswith("-activate.sock") for name in os.listdir(self.runtime)))
        next_first = self.start()
        self.assertTrue(next_first.window()["visible"])
        self.assertEqual(self.run_second().returncode, 0)

    def test_quit_from_the_tray_ends_with_zero_and_frees_the_instance(self):
        first = self.start()
        started = time.monotonic()
        try:
            first.control({"op": "tray-menu", "id": "quit"})
        except (http.client.HTTPException, OSError):
            pass  # the process may end before its answer is out
        self.assertEqual(first.process.wait(timeout=10), 0)
        # The listener is stopped by a signal, not by its one-second wait running out.
        self.assertLess(time.monotonic() - started, 0.9)
        self.start()  # the next start is the first again

    def test_start_up_failures_end_with_a_sentence(self):
        first = self.start()
        # The first's socket replaced by a plain file: the second start cannot activate it.
        sock = next(n for n in os.listdir(self.runtime) if n.endswith("-activate.sock"))
        path = os.path.join(self.runtime, sock)
        os.unlink(path)
        with open(path, "w") as f:
            f.write("x")
        second = self.run_second()
        self.assertNotEqual(second.returncode, 0)
        self.assertTrue(
            second.stderr.startswith(
                "failed to run Nyra NC: Cannot activate existing instance: "
            ),
            second.stderr,
        )
        self.assertEqual(second.stdout, "")
        first.end()

        cases = {
            "no runtime folder, no home": {k: v for k, v in self.env.items()
                                           if k not in ("XDG_RUNTIME_DIR", "HOME")},
            "runtime folder open to others": dict(self.env, XDG_RUNTIME_DIR=self.open_folder()),
        }
        for what, env in cases.items():
            with self.subTest(what):
                failed = self.run_second(env)
                self.assertNotEqual(failed.returncode, 0)
                self.assertTrue(
                    failed.stderr.startswith(
                        "failed to run Nyra NC: Cannot create instance activation event: "
                    ),
                    failed.stderr,
                )

    def open_folder(self):
        folder = os.path.join(self.root.name, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        return folder


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
