#!/usr/bin/python3
"""The private sound server of ./run as real processes.

Usage: with_private_server_test.py

Each case runs scripts/demo-sound/with-private-server with a stand-in program: the program reaches
the server through the environment, the default microphone plays the committed recording, and the
server, its feed and its runtime folder are gone however the program ends (its own exit, a signal to
the terminal's process group, SIGKILL of the script alone, a server that cannot start); a second
start while one runs uses the running server instead of one of its own.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy

sys.dont_write_bytecode = True  # nothing of the test run lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from polling import wait_until  # noqa: E402

SCRIPT = os.path.join(HERE, "with-private-server")
RECORDING = os.path.join(HERE, "speech-in-noise.flac")
RATE = 48000
LIMIT = 20  # seconds for the script to start or end, on a loaded machine


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A finished child of another process may stay a zombie until its parent reaps it.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def read_text(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


def decoded_recording():
    raw = subprocess.run(
        ["sox", RECORDING, "-t", "raw", "-e", "floating-point", "-b", "32", "-"],
        check=True,
        capture_output=True,
    ).stdout
    return numpy.frombuffer(raw, dtype="<f4").astype(numpy.float64)


def best_match(piece, loop):
    """The highest normalised correlation of `piece` with any stretch of `loop` played twice."""
    track = numpy.concatenate([loop, loop])
    n = len(track) + len(piece)
    size = 1 << (n - 1).bit_length()
    products = numpy.fft.irfft(
        numpy.fft.rfft(track, size) * numpy.conj(numpy.fft.rfft(piece, size)), size
    )[: len(track) - len(piece) + 1]
    running = numpy.concatenate([[0.0], numpy.cumsum(track * track)])
    energy = running[len(piece) :] - running[: -len(piece)]
    scores = products / numpy.sqrt(numpy.maximum(energy, 1e-12) * numpy.dot(piece, piece))
    return float(scores.max())


class PrivateServer(unittest.TestCase):
    def setUp(self):
        # mktemp puts the runtime folder here, so the test sees whether it was removed.
        self.scratch = tempfile.mkdtemp(prefix="nyra-private-server-test-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.env = dict(os.environ, TMPDIR=self.scratch)
        for name in ("XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH"):
            self.env.pop(name, None)

    def start(self, program, env=None):
        process = subprocess.Popen(
            [SCRIPT, *program],
            env=env or self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,  # its own process group, as a terminal's foreground job
        )

        def end():
            # The whole group: a program the script left behind would hold its output open.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.communicate()

        self.addCleanup(end)
        return process

    def runtime_folders(self):
        return [name for name in os.listdir(self.scratch) if name.startswith("nyra-demo-sound.")]

    def test_the_program_records_the_demo_recording_and_everything_ends_with_it(self):
        out = os.path.join(self.scratch, "out")
        os.mkdir(out)
        # The stand-in program records the default microphone's eighth second, after the recording
        # (under 6 s) has played once, notes the server's processes (its parent's other children)
        # and ends with a status of its own.
        program = f"""
            set -e
            echo "$PULSE_SERVER" > {out}/server
            echo "$PULSE_CONFIG_PATH" > {out}/config
            pactl get-default-source > {out}/default
            pactl list sources > {out}/sources
            timeout {LIMIT} parec --raw --format=float32le --rate={RATE} --channels=1 \\
              | head -c {RATE * 4 * 8} | tail -c {RATE * 4} > {out}/recorded
            ps -o pid= --ppid "$PPID" > {out}/pids
            exit 7
        """
        process = self.start(["sh", "-c", program])
        stdout, stderr = process.communicate(timeout=LIMIT * 2)
        self.assertEqual(process.returncode, 7, stderr)

        server = read_text(os.path.join(out, "server")).strip()
        self.assertTrue(server.startswith("unix:" + self.scratch + "/nyra-demo-sound."), server)
        recorder = "parec -d nyra_nc_cable_output --rate=48000 --file-format=wav cleaned.wav"
        self.assertIn(f"PULSE_SERVER={server} {recorder}", stdout)
        # What the program writes into the server's start-up configuration (the virtual
        # microphone) goes with the private server, not into the desktop's.
        runtime = os.path.dirname(server[len("unix:") :])
        config = read_text(os.path.join(out, "config")).strip()
        self.assertEqual(os.path.commonpath([config, runtime]), runtime, config)
        self.assertEqual(read_text(os.path.join(out, "default")).strip(), "nyra_demo_microphone")
        self.assertIn(
            'device.description = "Demo microphone (speech in noise)"',
            read_text(os.path.join(out, "sources")),
        )

        recorded = numpy.fromfile(os.path.join(out, "recorded"), dtype="<f4").astype(numpy.float64)
        self.assertEqual(len(recorded), RATE)
        self.assertGreater(numpy.sqrt(numpy.mean(recorded**2)), 1e-3, "a silent microphone")
        self.assertGreater(best_match(recorded, decoded_recording()), 0.95)

        self.assertEqual(self.runtime_folders(), [])
        pids = [int(line) for line in read_text(os.path.join(out, "pids")).split()]
        self.assertGreaterEqual(len(pids), 3)  # at least the server, its feed and the program
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in pids), LIMIT), pids)

    def test_a_signal_ends_program_server_and_folder(self):
        # Ctrl-C in a terminal, a closed terminal, a supervisor ending the job; or a signal to the
        # script alone, which must not leave the program running without its server, also one the
        # script cannot catch.
        cases = [(sig, True) for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)]
        cases += [(signal.SIGTERM, False), (signal.SIGKILL, False)]
        for sig, to_group in cases:
            with self.subTest(signal=sig.name, to_group=to_group):
                # The program says when it runs, so the signal finds it started.
                process = self.start(["sh", "-c", "echo program-runs; exec sleep 600"])
                for line in process.stdout:
                    if line.strip() == "program-runs":
                        break
                self.assertEqual(len(self.runtime_folders()), 1)
                if to_group:
                    os.killpg(process.pid, sig)
                else:
                    process.send_signal(sig)
                process.communicate(timeout=LIMIT)
                self.assertNotEqual(process.returncode, 0)
                self.assertEqual(self.runtime_folders(), [])
                self.assertTrue(wait_until(lambda: not group_alive(process.pid), LIMIT))

    def test_a_second_start_uses_the_running_server_and_prints_it(self):
        first = self.start(["sh", "-c", "echo program-runs; exec sleep 600"])
        printed = []
        for line in first.stdout:
            if line.strip() == "program-runs":
                break
            printed.append(line)
        server = next(w for w in "".join(printed).split() if w.startswith("PULSE_SERVER="))
        # A second start hands over to the running instance at once; it ends, the first runs on.
        second = self.start(["sh", "-c", 'echo "handed over on $PULSE_SERVER"'])
        stdout, stderr = second.communicate(timeout=LIMIT)
        self.assertEqual(second.returncode, 0, stderr)
        self.assertIn(f"handed over on {server[len('PULSE_SERVER=') :]}", stdout)
        recorder = "parec -d nyra_nc_cable_output --rate=48000 --file-format=wav cleaned.wav"
        self.assertIn(f"{server} {recorder}", stdout)
        self.assertEqual(len(self.runtime_folders()), 1)
        # The server the printed command names still answers.
        env = dict(self.env, PULSE_SERVER=server[len("PULSE_SERVER=") :])
        answer = subprocess.run(["pactl", "info"], env=env, capture_output=True)
        self.assertEqual(answer.returncode, 0)

    def test_a_server_that_cannot_start_is_reported_and_the_program_not_started(self):
        bin_folder = os.path.join(self.scratch, "bin")
        os.mkdir(bin_folder)
        stand_in = os.path.join(bin_folder, "pulseaudio")
        with open(stand_in, "w") as script:
            script.write("#!/bin/sh\necho 'E: no audio here' >&2\nexit 1\n")
        os.chmod(stand_in, 0o755)
        env = dict(self.env, PATH=bin_folder + os.pathsep + self.env["PATH"])
        marker = os.path.join(self.scratch, "program-ran")

        process = self.start(["touch", marker], env=env)
        _, stderr = process.communicate(timeout=LIMIT)
        self.assertNotEqual(process.returncode, 0)
        self.assertIn("did not start", stderr)
        self.assertIn("E: no audio here", stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.runtime_folders(), [])


if __name__ == "__main__":
    unittest.main()
