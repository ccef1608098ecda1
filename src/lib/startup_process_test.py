#!/usr/bin/env python3
"""Start-up as real processes of the browser shell's test program.

Usage: startup_process_test.py PROGRAM

Each case runs the program with its own runtime, home and data folders and drives it through the
control route: one instance per user, a second start activating the first and printing its address
(also while the first is still starting), one port per user across starts, a killed first
instance, quitting (also while the bridge runs or a start is held inside it, and from the page,
whose answer arrives), and the start-up failures that must end with a sentence instead of a hang.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # nothing of the test run lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from polling import wait_until  # noqa: E402

PROGRAM = None
# The built-in simulated microphone, cleaned by nothing, so that no model is needed.
START_ARGS = {
    "inputDeviceId": "{0.0.1.00000000}.{sim-microphone-1}",
    "virtualMicrophoneBackend": "vbCable",
    "noiseMode": "passthrough",
    "speechControl": False,
}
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

    def post(self, route, request, timeout=10):
        req = urllib.request.Request(
            self.base + route,
            data=json.dumps(request).encode(),
            headers={"Content-Type": "application/json", "X-Nyra-Token": self.token},
        )
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return json.loads(answer.read())

    def control(self, request):
        reply = self.post("/control", request)
        if not reply.get("ok"):
            raise AssertionError(f"control {request} failed: {reply}")
        return reply.get("result")

    def call(self, cmd, args, timeout=10):
        """One command through the page's route; its reply object."""
        return self.post("/ipc", {"id": 1, "cmd": cmd, "args": args}, timeout)

    def window(self):
        return self.control({"op": "window-state", "label": "main"})

    def quit_from_the_tray(self):
        try:
            self.control({"op": "tray-menu", "id": "quit"})
        except (http.client.HTTPException, OSError):
            pass  # the process may end before its answer is out

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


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

    def start(self, env=None):
        instance = Instance(env or self.env)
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
        # No window of its own: it prints where the running one is.
        self.assertEqual(second.stdout, first.address + "\n")
        self.assertEqual(second.stderr, "")
        self.assertTrue(wait_until(lambda: first.window()["visible"]))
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
        first.quit_from_the_tray()
        self.assertEqual(first.process.wait(timeout=10), 0)
        # The listener is stopped by a signal, not by its one-second wait running out.
        self.assertLess(time.monotonic() - started, 0.9)
        self.start()  # the next start is the first again

    def test_quit_from_the_tray_does_not_wait_for_the_bridge(self):
        def bridge_running(instance):
            reply = instance.call("start_bridge", START_ARGS)
            self.assertTrue(reply["ok"], reply)
            self.assertTrue(reply["result"]["running"])

        def start_held_inside_the_bridge(instance):
            # The bridge thread's first enumeration never returns, so the start never answers.
            instance.control({"op": "audio-hold", "call": "create_enumerator"})
            threading.Thread(target=answer_ignored, args=(instance,), daemon=True).start()
            self.assertTrue(wait_until(lambda: instance.control({"op": "audio-held"}) == 1))
            status = instance.call("get_bridge_status", {})["result"]
            self.assertTrue(status["enabled"])
            self.assertFalse(status["running"])

        def answer_ignored(instance):
            try:
                instance.call("start_bridge", START_ARGS, timeout=60)
            except (http.client.HTTPException, OSError):
                pass  # the process ends with the call unanswered

        for what, prepare in (
            ("the bridge runs", bridge_running),
            ("a start is held inside the bridge", start_held_inside_the_bridge),
        ):
            with self.subTest(what):
                first = self.start()
                prepare(first)
                started = time.monotonic()
                first.quit_from_the_tray()
                self.assertEqual(first.process.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - started, 0.9)
                self.assertEqual(first.process.stderr.read(), "")

    def test_a_start_during_the_first_ones_start_up_is_answered_once_it_is_ready(self):
        # A first instance that was never activated has had no window operation.
        plain = self.start()
        self.assertEqual(plain.control({"op": "window-calls"}), [])
        plain.quit_from_the_tray()
        self.assertEqual(plain.process.wait(timeout=10), 0)

        # This one holds the lease and listens, but waits before its event loop (no window yet).
        hold = os.path.join(self.root.name, "start-up-hold")
        os.mkfifo(hold)
        first = self.start(dict(self.env, NYRA_TEST_HOLD_START=hold))
        second = self.run_second()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, first.address + "\n")
        self.assertIsNone(first.process.poll())

        with open(hold, "w"):
            pass  # lets the first go on
        self.assertTrue(wait_until(lambda: "set_focus" in first.control({"op": "window-calls"})))
        calls = first.control({"op": "window-calls"})
        self.assertEqual(calls.count("show"), 1, calls)
        self.assertLess(calls.index("show"), calls.index("set_focus"), calls)
        state = first.window()
        self.assertTrue(state["visible"])
        self.assertTrue(state["focused"])
        self.assertFalse(state["skipTaskbar"])

    def test_quit_from_the_page_is_answered_before_the_process_ends(self):
        # The answer raced the end of the process; a few rounds made a lost one likely.
        for round in range(6):
            with self.subTest(round=round):
                instance = self.start()
                reply = instance.call("quit_app", {})
                self.assertEqual(reply, {"id": 1, "ok": True, "result": None})
                self.assertEqual(instance.process.wait(timeout=10), 0)

    def test_each_start_listens_on_the_users_port_unless_it_is_taken(self):
        def port(instance):
            return int(instance.base.rsplit(":", 1)[1])

        def quit(instance):
            instance.quit_from_the_tray()
            self.assertEqual(instance.process.wait(timeout=10), 0)

        first = self.start()
        kept = port(first)
        quit(first)
        again = self.start()
        self.assertEqual(port(again), kept)
        quit(again)

        # Another program took it meanwhile: another port, which the next start keeps.
        with socket.socket() as squatter:
            # The last start's closed connections may still linger on the port.
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("127.0.0.1", kept))
            squatter.listen()
            moved = self.start()
            self.assertNotEqual(port(moved), kept)
            quit(moved)
        self.assertEqual(port(self.start()), port(moved))

        # Another user's data folder is another user's port.
        other = dict(self.env, XDG_DATA_HOME=os.path.join(self.root.name, "other-data"),
                     XDG_RUNTIME_DIR=self.private_folder("other-runtime"))
        self.assertNotEqual(port(self.start(other)), port(moved))

    def private_folder(self, name):
        folder = os.path.join(self.root.name, name)
        os.mkdir(folder, 0o700)
        return folder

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
