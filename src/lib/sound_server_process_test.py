#!/usr/bin/env python3
"""The product's browser-shell program on a real sound server of its own.

Usage: sound_server_process_test.py PROGRAM NC_MEASURE

Each case starts a private PulseAudio (one case PipeWire with WirePlumber and pipewire-pulse) with a
demo microphone that plays speech in noise from a WAV file made at test time, starts the program on
it and drives it through the page's route (/ipc): the virtual cable made from nothing and again over
an existing pair, the cleaned microphone recorded from "CABLE Output" and compared with the offline
output of the same mode, the end-to-end delay, auto-pause following a recorder, the faults (the
microphone removed, the server killed, the cable removed, no server at all) and start/stop cycles
that must not grow the process.
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import numpy as np

sys.dont_write_bytecode = True  # nothing of the test run lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "audio", "pulse", "testing"))
from polling import wait_until  # noqa: E402
from scheduling_probe import SchedulingProbe  # noqa: E402
import sound_server  # noqa: E402

PROGRAM = None
NC_MEASURE = None
MIC = "nyra_demo_mic"
CABLE_OUTPUT = "nyra_nc_cable_output"
HOP = 480
RATE = 48000
LOST_DEVICE = "Микрофон отключился"  # the bridge's sentence for a capture device that went away
MICROPHONE_CHANGED = "больше недоступно"
CABLE_MISSING = "не найден"


def start_args(mode="passthrough", auto_pause=False):
    return {
        "inputDeviceId": MIC,
        "virtualMicrophoneBackend": "vbCable",
        "noiseMode": mode,
        "speechControl": False,
        "autoPause": auto_pause,
    }


class Program:
    """The program on the server of `env`; ended by `end()`."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            [PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        address = self.process.stdout.readline().strip()
        if not address:
            raise AssertionError("no address; stderr: " + self.process.stderr.read())
        self.base, self.token = address.split("/#token=")

    def call(self, cmd, args=None, timeout=30):
        request = urllib.request.Request(
            self.base + "/ipc",
            data=json.dumps({"id": 1, "cmd": cmd, "args": args or {}}).encode(),
            headers={"Content-Type": "application/json", "X-Nyra-Token": self.token},
        )
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read())

    def result(self, cmd, args=None, timeout=30):
        reply = self.call(cmd, args, timeout)
        if not reply.get("ok"):
            raise AssertionError(f"{cmd} failed: {reply}")
        return reply.get("result")

    def status(self):
        return self.result("get_bridge_status")

    def threads_fds_rss(self):
        pid = self.process.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return threads, fds, rss

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class Recorder:
    """parec on a source into a file, mono float; `samples()` reads what it has so far."""

    def __init__(self, env, source, folder, name):
        self.path = os.path.join(folder, name + ".raw")
        self.out = open(self.path, "wb")
        # The virtual microphone is stereo, both channels alike: its left channel is taken as it
        # is, since servers differ in how they mix two channels into one.
        self.channels = 2 if source == CABLE_OUTPUT else 1
        self.process = subprocess.Popen(
            ["parec", "-d", source, "--format=float32le", "--rate=48000",
             f"--channels={self.channels}", "--raw", "--latency-msec=10"],
            env=env, stdout=self.out, stderr=subprocess.DEVNULL,
        )

    def frames(self):
        return os.path.getsize(self.path) // (4 * self.channels)

    def samples(self):
        if not self.out.closed:
            self.out.flush()
        data = np.fromfile(self.path, dtype="<f4")
        return data[: len(data) - len(data) % self.channels][:: self.channels]

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.out.close()


_SPEECH = {}


def demo_wav():
    """One speech-in-noise file for the whole run, made at test time."""
    if "path" not in _SPEECH:
        folder = tempfile.mkdtemp(prefix="nyra-speech-")
        _SPEECH["folder"] = folder
        _SPEECH["path"] = sound_server.speech_in_noise(folder)
        _SPEECH["x"] = np.array(sound_server.read_wav_float(_SPEECH["path"]), dtype=np.float32)
        clean = np.array(sound_server.read_wav_float(os.path.join(folder, "clean.wav")))
        clean = np.pad(clean, (0, max(0, len(_SPEECH["x"]) - len(clean))))[: len(_SPEECH["x"])]
        # Where the loop holds noise alone: no speech within 50 ms.
        loud = np.convolve(np.abs(clean) > 1e-3, np.ones(2 * RATE // 20), "same") > 0
        _SPEECH["noise_only"] = ~loud
        _SPEECH["speech_from"] = int(np.argmax(np.abs(clean) > 1e-3))
    return _SPEECH["path"]


def write_wav(path, samples):
    data = np.asarray(samples, dtype="<f4").tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt "
    header += (16).to_bytes(4, "little") + (3).to_bytes(2, "little") + (1).to_bytes(2, "little")
    header += RATE.to_bytes(4, "little") + (RATE * 4).to_bytes(4, "little")
    header += (4).to_bytes(2, "little") + (32).to_bytes(2, "little")
    header += b"data" + len(data).to_bytes(4, "little")
    with open(path, "wb") as out:
        out.write(header + data)


def offline(mode, samples, folder, name=None):
    """The mode's output for `samples`, from the measurement tool."""
    name = name or mode
    source = os.path.join(folder, f"offline-in-{name}.wav")
    target = os.path.join(folder, f"offline-out-{name}.wav")
    write_wav(source, samples)
    subprocess.run([NC_MEASURE, "--mode", mode, "--in", source, "--out", target,
                    "--speech-control", "off"], check=True,
                   capture_output=True)
    return np.array(sound_server.read_wav_float(target), dtype=np.float32)


def best_lag(reference, signal):
    """The lag at which `signal` (shorter) best matches inside `reference`: signal[n] ≈
    reference[n + lag]. The correlation is divided by the energy of the reference under the signal:
    unscaled, a loud stretch of the reference outweighs the place that matches, and a window of
    quiet (cleaned) sound lands on speech seconds away."""
    size = 1
    while size < len(reference) + len(signal):
        size *= 2
    correlation = np.fft.irfft(
        np.fft.rfft(reference, size) * np.conj(np.fft.rfft(signal, size)), size
    )
    places = len(reference) - len(signal) + 1
    energy = np.concatenate(([0.0], np.cumsum(np.square(reference, dtype=np.float64))))
    under = energy[len(signal) : len(signal) + places] - energy[:places]
    return int(np.argmax(correlation[:places] / np.sqrt(under + 1e-9)))


def first_sample(signal):
    """Where `signal` stops being exact zeros (the queue plays exact zeros until it has started)."""
    nonzero = np.flatnonzero(signal)
    return int(nonzero[0]) if len(nonzero) else len(signal)


def match_db(piece, reference):
    error = piece - reference
    return 10 * np.log10((float(np.dot(piece, piece)) + 1e-20) / (float(np.dot(error, error)) + 1e-20))


def output_starts(recorded, silence=RATE // 20, count=4):
    """The first `count` places where sound begins in `recorded` after at least `silence` exact
    zeros (the queue plays 80 ms or more of them before it starts), earliest first, with the
    recording's first sound before them: the places the bridge's output may begin. Not only the
    first: a recorder may begin with a moment of what the device carried before, and "proven"
    turns pauses into exact zeros of as long as the queue's start."""
    zero = np.concatenate(([False], recorded == 0, [False]))
    edges = np.flatnonzero(np.diff(zero.astype(np.int8)))
    starts = [first_sample(recorded)]
    for begin, end in zip(edges[::2], edges[1::2]):
        if end - begin >= silence and end < len(recorded) and end not in starts:
            starts.append(int(end))
    return starts[:count]


def bridge_start(mode, loop, recorded, folder):
    """Where the bridge's first hop sits in `recorded` and which loop sample it began with.

    The bridge's output from its first hop is the offline output of the same input from the same
    sample (the same hop boundaries, the same fresh engine) until the render queue's clock following
    has moved it by a fraction of a sample, which takes tens of milliseconds. The loop sample is found
    to within a few by correlation of the first 100 ms of sound (or of the next 100 ms, where the
    first mislead); each candidate near it is then run offline, and the one whose first blocks equal
    the recording is the start. Returns (index in `recorded`, loop sample, how
    closely the first blocks equal the offline output in dB: the median of blocks 1 to 5)."""
    n = len(loop)
    coarse = offline(mode, np.tile(loop, 3), folder, f"{mode}-coarse")
    looped = np.tile(loop, 2)
    earliest = None
    best = (-np.inf, first_sample(recorded), 0)
    for first in output_starts(recorded):
        if first + RATE // 10 > len(recorded):
            continue
        best = (-np.inf, first, 0)
        # The fresh engine's first 100 ms need not look like the settled output of the coarse run:
        # with "basic" they once matched a place 3 s away best, while 100 ms and 200 ms later the
        # recording placed the start within a sample (the queue's clock following moves it by less
        # than one by then). Each place found is tried, those of the first 100 ms first.
        estimates = []
        for offset in (0, RATE // 10, RATE // 5):
            piece = recorded[first + offset : first + offset + RATE // 10]
            if len(piece) < RATE // 10:
                break
            estimate = best_lag(coarse[n : 3 * n], piece) - offset
            if all(abs((estimate - e + n // 2) % n - n // 2) > 8 for e in estimates):
                estimates.append(estimate)
        for estimate in estimates:
            places = [candidate % n for candidate in range(estimate - 8, estimate + 9)]
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                shorts = pool.map(
                    lambda at: offline(mode, looped[at : at + 8 * HOP], folder,
                                       f"{mode}-start-{at}"),
                    places)
                for at, short in zip(places, shorts):
                    begin = first - first_sample(short)
                    if begin < 0:
                        continue
                    score = float(np.median([
                        match_db(recorded[begin + b * HOP : begin + (b + 1) * HOP],
                                 short[b * HOP : (b + 1) * HOP])
                        for b in range(1, 6)
                    ]))
                    if score > best[0]:
                        best = (score, begin, at)
            if best[0] > 25.0:
                break
        if best[0] > 25.0:
            break
        earliest = earliest or best
        best = earliest  # none found: the recording's first sound, as near as it comes
    return best[1], best[2], best[0]


def lowpass(signal, cutoff_hz=3000):
    """`signal` without what lies above `cutoff_hz`, where the queue's linear interpolation (it
    follows the clocks by playing up to 0.1 % faster or slower) changes the samples most."""
    spectrum = np.fft.rfft(signal)
    spectrum[int(len(signal) * cutoff_hz / RATE) :] = 0
    return np.fft.irfft(spectrum, len(signal)).astype(np.float32)


def compare_blocks(reference, recording, search=48, quiet=1e-6):
    """Per 10 ms block of `recording`, which starts where `reference` starts (both low-passed): how
    closely it equals `reference` at the best lag near the lag of its 100 ms segment, fractions of a
    sample included. The lag starts at 0 and moves as the queue follows the clocks; each segment is
    placed anew, so a glitch of a recorder or of the feed, which shifts what follows, costs only the
    blocks it touched. Returns per block (the reference index it equals best, dB, audible), None for
    blocks of exact silence (before the start or after the end). A block is audible when the
    recording or the reference holds more than `quiet` (mean square) there: what a cleaning mode
    leaves of the noise between words lies below, 60 dB under full scale, and the queue's
    interpolation changes such a residue by a larger fraction than it changes sound."""
    margin = RATE // 2
    reference = lowpass(reference)
    recording = lowpass(recording)
    results = []
    blocks = len(recording) // HOP
    positions = np.arange(HOP, dtype=np.float64)
    segment = 10 * HOP
    lag = 0
    for first in range(0, blocks * HOP, segment):
        part = recording[first : first + segment]
        low = max(0, first + lag - margin)
        window = reference[low : first + lag + len(part) + margin]
        if len(window) < len(part) or float(np.dot(part, part)) < 1e-12:
            results.extend([None] * (min(blocks, (first + len(part)) // HOP) - first // HOP))
            continue
        lag = low + best_lag(window, part) - first
        for b in range(first // HOP, min(blocks, (first + len(part)) // HOP)):
            piece = recording[b * HOP : (b + 1) * HOP]
            best, best_at = None, lag
            for shift in range(lag - search, lag + search + 1):
                start = b * HOP + shift
                if start < 1 or start + HOP + 1 > len(reference):
                    continue
                error = piece - reference[start : start + HOP]
                value = float(np.dot(error, error))
                if best is None or value < best:
                    best, best_at = value, shift
            if best is None:
                results.append(None)
                continue
            start = b * HOP + best_at
            where = np.arange(start - 1, start + HOP + 1)
            for fraction in np.linspace(-0.5, 0.5, 9):
                shifted = np.interp(positions + start + fraction, where, reference[where])
                error = piece - shifted
                best = min(best, float(np.dot(error, error)))
            energy = float(np.dot(piece, piece)) + 1e-12
            found = reference[start : start + HOP]
            audible = max(energy, float(np.dot(found, found))) >= quiet * HOP
            results.append((start, 10 * np.log10(energy / (best + 1e-12)), audible))
    return results


def quiet_level(signal, fraction, floor=1e-10):
    """The mean square of the quietest `fraction` of the 10 ms blocks of `signal` above `floor`
    (100 dB under full scale). Below it lie gaps and what "proven" makes of the loop's noise-only
    end: exact zeros, which the queue's interpolation turns into near-zeros at their edges."""
    blocks = signal[: len(signal) // HOP * HOP].reshape(-1, HOP)
    powers = np.sort(np.mean(blocks.astype(np.float64) ** 2, axis=1))
    powers = powers[powers > floor]
    if len(powers) == 0:
        return floor
    return float(np.mean(powers[: max(1, int(len(powers) * fraction))]))


def end_aligned_delay_ms(loop, heard, cleaned):
    """How far the virtual microphone's recording is behind the microphone's, both ended at the
    same moment: the median over half-second windows counted from the end, so that a glitch of
    either recorder in one window does not decide. Windows where the cleaned sound is near silence
    (noise removed between words) say nothing about where they are and are left out."""
    delays = []
    looped = np.tile(loop, 2)
    half = RATE // 2
    windows = [(heard[len(heard) - k * half : len(heard) - (k - 1) * half],
                cleaned[len(cleaned) - k * half : len(cleaned) - (k - 1) * half])
               for k in range(1, 7)]
    windows = [(a, b) for a, b in windows if len(a) == half and len(b) == half]
    loudest = max(float(np.mean(b**2)) for _, b in windows)
    for a, b in windows:
        if float(np.mean(b**2)) < loudest / 100:
            continue
        at_mic = best_lag(looped, a)
        at_cable = best_lag(looped, b)
        delays.append(((at_mic - at_cable) % len(loop)) * 1000 / RATE)
    return float(np.median(delays))


class SoundServerCase(unittest.TestCase):
    kind = "pulseaudio"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="nyra-sound-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.server = sound_server.SoundServer(self.kind).start()
        self.addCleanup(self.server.stop)
        # The defaults first: a stream without a device of its own follows a new default.
        self.server.null_sink("nyra_speakers", "Speakers")
        self.server.pactl("set-default-sink", "nyra_speakers")
        self.mic_modules = self.server.microphone(MIC, "Demo Microphone", demo_wav())
        self.server.pactl("set-default-source", MIC)
        self.program = None

    def tearDown(self):
        if self.program is not None:
            self.program.end()

    def start_program(self):
        self.program = Program(self.server.env)
        return self.program

    def install_cable(self):
        self.assertEqual(
            self.program.result("install_vb_cable", {"consent": True}), "alreadyReady"
        )

    def wait_for_status(self, predicate, limit=10):
        self.assertTrue(wait_until(lambda: predicate(self.program.status()), limit),
                        self.program.status())
        return self.program.status()

    def record(self, source, name):
        recorder = Recorder(self.server.env, source, self.folder, name)
        self.addCleanup(recorder.end)
        return recorder


class CableAndDevices(SoundServerCase):
    def test_the_cable_is_made_from_nothing_and_reused_and_passes_at_once(self):
        program = self.start_program()
        devices = program.result("list_audio_devices")
        names = {d["name"]: d for d in devices}
        self.assertTrue(names["Demo Microphone"]["isDefault"])
        self.assertEqual(names["Demo Microphone"]["direction"], "capture")
        self.assertFalse(any("Monitor of" in d["name"] for d in devices), devices)
        self.assertTrue(program.result("get_driver_install_status")["packaged"])

        self.install_cable()
        self.install_cable()  # over the existing pair
        modules = self.server.pactl("list", "short", "modules")
        self.assertEqual(modules.count("sink_name=nyra_nc_cable_input"), 1, modules)
        self.assertEqual(modules.count("source_name=nyra_nc_cable_output"), 1, modules)
        self.assertIs(program.result("verify_vb_cable"), True)
        self.assertEqual(program.result("get_driver_install_status")["phase"], "none")

        devices = program.result("list_audio_devices")
        cable = [d for d in devices if d["name"].startswith("CABLE")]
        self.assertEqual(
            sorted((d["name"], d["direction"], d["isVirtual"]) for d in cable),
            [("CABLE Input (Nyra NC Virtual Cable)", "render", True),
             ("CABLE Output (Nyra NC Virtual Cable)", "capture", True)],
        )
        script = os.path.join(self.server.env["XDG_CONFIG_HOME"], "pulse", "default.pa")
        with open(script) as text:
            lines = text.read()
        self.assertTrue(lines.startswith(".include /etc/pulse/default.pa"), lines)
        self.assertEqual(lines.count("load-module module-null-sink"), 1, lines)
        self.assertEqual(lines.count("load-module module-remap-source"), 1, lines)

    def test_a_server_with_a_configuration_folder_of_its_own_keeps_the_cable_there(self):
        # ./run's private server names its own folder, as PulseAudio's clients read it; the user's
        # desktop server would otherwise load the cable from the user's folder at its next start.
        private = os.path.join(self.folder, "private-config")
        self.program = Program(dict(self.server.env, PULSE_CONFIG_PATH=private))
        self.install_cable()
        with open(os.path.join(private, "default.pa")) as text:
            self.assertEqual(text.read().count("load-module module-null-sink"), 1)
        users = os.path.join(self.server.env["XDG_CONFIG_HOME"], "pulse", "default.pa")
        self.assertFalse(os.path.exists(users))

    def test_the_cable_removed_while_running_ends_the_bridge_with_its_sentence(self):
        program = self.start_program()
        self.install_cable()
        program.result("start_bridge", start_args())
        self.wait_for_status(lambda s: s["processedFrames"] > RATE // 2)
        modules = self.server.pactl("list", "short", "modules").splitlines()
        cable = [int(line.split("\t")[0]) for line in modules if "nyra_nc_cable" in line]
        for index in reversed(cable):  # the remapped source first: it goes with its sink
            self.server.unload(index)
        stopped = self.wait_for_status(lambda s: not s["running"] and s["lastError"])
        self.assertIn("CABLE Input", stopped["lastError"])
        reply = program.call("start_bridge", start_args())
        self.assertFalse(reply["ok"])
        self.assertIn(CABLE_MISSING, reply["error"])


class Faults(SoundServerCase):
    def test_the_microphone_removed_while_running_stops_cleanly_and_starts_again(self):
        program = self.start_program()
        self.install_cable()
        program.result("start_bridge", start_args())
        self.wait_for_status(lambda s: s["processedFrames"] > RATE // 2)
        for module in self.mic_modules:
            self.server.unload(module)
        stopped = self.wait_for_status(lambda s: not s["running"] and s["lastError"])
        self.assertTrue(
            LOST_DEVICE in stopped["lastError"] or "unplugged" in stopped["lastError"],
            stopped["lastError"],
        )
        program.result("stop_bridge")
        reply = program.call("start_bridge", start_args())
        self.assertFalse(reply["ok"])
        self.assertIn(MICROPHONE_CHANGED, reply["error"])
        self.mic_modules = self.server.microphone(MIC, "Demo Microphone", demo_wav())
        program.result("start_bridge", start_args())
        self.wait_for_status(lambda s: s["running"] and s["processedFrames"] > RATE // 2)
        program.result("stop_bridge")

    def test_the_server_killed_while_running_is_said_and_a_later_start_works(self):
        program = self.start_program()
        self.install_cable()
        program.result("start_bridge", start_args())
        self.wait_for_status(lambda s: s["processedFrames"] > RATE // 2)
        self.server.kill()
        stopped = self.wait_for_status(lambda s: not s["running"] and s["lastError"])
        self.assertTrue(stopped["lastError"])
        program.result("stop_bridge", timeout=10)
        for cmd, args in (("list_audio_devices", None), ("start_bridge", start_args()),
                          ("install_vb_cable", {"consent": True})):
            reply = program.call(cmd, args)
            self.assertFalse(reply["ok"], (cmd, reply))
            self.assertTrue(reply["error"], (cmd, reply))

        self.server.start()
        self.mic_modules = self.server.microphone(MIC, "Demo Microphone", demo_wav())
        self.install_cable()
        program.result("start_bridge", start_args())
        self.wait_for_status(lambda s: s["running"] and s["processedFrames"] > RATE // 2)
        program.result("stop_bridge")

    def test_without_a_server_the_list_and_the_start_answer_with_a_sentence(self):
        self.server.kill()
        program = self.start_program()
        for cmd, args in (("list_audio_devices", None), ("start_bridge", start_args())):
            reply = program.call(cmd, args)
            self.assertFalse(reply["ok"], (cmd, reply))
            self.assertTrue(reply["error"], (cmd, reply))
        reply = program.call("install_vb_cable", {"consent": True})
        self.assertFalse(reply["ok"], reply)
        self.assertIn("No sound server answers", reply["error"])

    def test_start_stop_cycles_grow_neither_threads_nor_files_nor_memory(self):
        program = self.start_program()
        self.install_cable()

        def cycle():
            program.result("start_bridge", start_args())
            program.result("stop_bridge")

        for _ in range(10):
            cycle()
        before = program.threads_fds_rss()
        for _ in range(100):
            cycle()
        self.assertTrue(
            wait_until(lambda: program.threads_fds_rss()[0] <= before[0], 5),
            (before, program.threads_fds_rss()),
        )
        # A leak grows with the cycles (a hundred here); a descriptor or two may still belong to
        # a connection that is closing.
        wait_until(lambda: program.threads_fds_rss()[1] <= before[1], 5)
        threads, fds, rss = program.threads_fds_rss()
        print(f"\n100 cycles: threads {before[0]}→{threads}, fds {before[1]}→{fds}, "
              f"RSS {before[2]}→{rss} KiB", file=sys.stderr)
        self.assertLessEqual(fds, before[1] + 2)
        self.assertLess(rss, before[2] + 4096)


class AutoPause(SoundServerCase):
    def test_a_recorder_on_the_virtual_microphone_switches_waiting_for_app(self):
        program = self.start_program()
        self.install_cable()
        program.result("start_bridge", start_args(auto_pause=True))
        self.wait_for_status(lambda s: s["waitingForApp"] and not s["running"], 5)
        recorder = self.record(CABLE_OUTPUT, "auto-pause")
        began = time.monotonic()
        # The monitor polls every 500 ms.
        self.wait_for_status(lambda s: s["running"] and not s["waitingForApp"], 1.5)
        print(f"\nrecorder seen after {time.monotonic() - began:.2f} s", file=sys.stderr)
        recorder.end()
        ended = time.monotonic()
        # Idle for 3 s, seen by a poll every 500 ms.
        self.wait_for_status(lambda s: s["waitingForApp"] and not s["running"], 5)
        waited = time.monotonic() - ended
        print(f"paused {waited:.2f} s after the recorder ended", file=sys.stderr)
        self.assertGreaterEqual(waited, 2.5)
        program.result("stop_bridge")


class EndToEnd(SoundServerCase):
    modes = ("passthrough", "basic", "proven")

    def setUp(self):
        super().setUp()
        self.probe = SchedulingProbe(self.folder)
        self.addCleanup(self.probe.end)

    def wait_for_speech(self, loop):
        """Until the demo microphone has just begun to play the loop's speech. Started then, the
        bridge's first hops are audible in every mode: "proven" turns the loop's noise-only end
        into exact zeros for up to 1.7 s, which would hide where its hops start."""
        listener = self.record(MIC, "position")
        window = RATE // 4
        looped = np.tile(loop, 2)

        def in_speech():
            heard = listener.samples()
            if len(heard) < window:
                return False
            at = (best_lag(looped, heard[-window:]) + window) % len(loop)
            return 0 <= at - _SPEECH["speech_from"] < RATE // 2

        self.assertTrue(wait_until(in_speech, 20), "the demo microphone plays no speech")
        listener.end()

    def run_mode(self, mode):
        program = self.program
        loop = _SPEECH["x"]
        whole = self.record(CABLE_OUTPUT, f"cable-{mode}")
        self.assertTrue(wait_until(lambda: whole.frames() > 0, 10))
        self.wait_for_speech(loop)
        began = time.monotonic()
        program.result("start_bridge", start_args(mode))
        self.wait_for_status(lambda s: s["processedFrames"] > 3 * RATE, 30)
        # Both ends recorded from the same moment, once both devices run.
        heard = self.record(MIC, f"mic-{mode}")
        cleaned = self.record(CABLE_OUTPUT, f"delay-{mode}")
        self.assertTrue(wait_until(lambda: min(heard.frames(), cleaned.frames()) > 3 * RATE, 10))
        heard.process.kill()
        cleaned.process.kill()
        heard.end()
        cleaned.end()
        self.wait_for_status(lambda s: s["processedFrames"] > 8 * RATE, 30)
        status = program.status()
        stalls = self.probe.stalls(began, time.monotonic())
        program.result("stop_bridge")
        whole.end()
        recorded = whole.samples()

        begin, at, start_db = bridge_start(mode, loop, recorded, self.folder)
        live = recorded[begin:]
        nonzero = np.flatnonzero(live)
        self.assertGreater(len(nonzero), 3 * RATE, "the recording is too short")
        live = live[: (nonzero[-1] + 1) // HOP * HOP]  # up to the stop
        looped = np.tile(loop, len(live) // len(loop) + 4)
        reference = offline(mode, looped[at : at + max(len(live), 2 * len(loop)) + RATE],
                            self.folder)
        results = compare_blocks(reference, live)
        located = [(b, r) for b, r in enumerate(results) if r is not None]
        good = sum(1 for _, (_, db, audible) in located if audible and db >= 20.0)
        blocks = sum(1 for _, (_, _, audible) in located if audible)
        # Where the loop holds noise alone, the cleaned sound must be quieter than the
        # microphone's by as much as offline: the quietest blocks, as many as the loop holds
        # noise-only blocks (a little fewer), of the recording and of the offline output over the
        # same stretch of the loop, each against the microphone's noise. Counted this way a glitch
        # that moves the recording does not move its noise.
        noise_only = _SPEECH["noise_only"]
        fraction = 0.8 * float(np.mean(noise_only))
        noise = float(np.mean(loop[noise_only] ** 2))
        live_db = 10 * np.log10(quiet_level(live, fraction) / noise)
        offline_db = 10 * np.log10(quiet_level(reference[: len(live)], fraction) / noise)

        delay_ms = end_aligned_delay_ms(loop, heard.samples(), cleaned.samples())
        print(
            f"\n{self.kind} {mode}: first blocks {start_db:.1f} dB from the offline output; "
            f"{good}/{blocks} blocks within 20 dB of it; noise "
            f"{live_db:.1f} dB live, {offline_db:.1f} dB offline; "
            f"delay microphone → virtual microphone {delay_ms:.1f} ms; underrun "
            f"{status['underrunFrames']}, dropped {status['droppedFrames']}, microphone "
            f"discontinuities {status['captureDiscontinuityFrames']}, queued "
            f"{status['queuedFrames']} frames; real-time stalls of the machine "
            f"{[round(ms) for _, _, ms in stalls]} ms",
            file=sys.stderr,
        )
        # The mode runs live: unprocessed sound measures -1 to -4 dB here (passthrough, with and
        # without glitches), the cleaning modes -8 to -47 dB live. Where the bridge's first hop was
        # found, the offline output covers the same stretch of the loop, and live and offline
        # measured within 0.0-0.8 dB of each other in glitch-free runs and within 3 dB with
        # glitches (gaps and fades make the live recording the quieter one); elsewhere the offline
        # figure is of another stretch ("proven" leaves exact zeros in some, noise in others).
        if mode != "passthrough":
            self.assertLess(live_db, -5.0)
        if start_db > 25.0:
            self.assertLess(live_db, offline_db + 5.0)
        # Passthrough needs no start: 45-100 % of its blocks pass even with glitches of every kind
        # (the 45 % with 1.3 s of underruns and drops in 8 s) under a load average of 13-30 on 8
        # cores; "basic" and "proven" recordings held against the microphone pass 10 % and 16 %, a
        # wrong device or a silent stream none.
        if mode == "passthrough":
            self.assertGreaterEqual(good, blocks * 0.3, f"{good}/{blocks}")
        # A microphone that stalls and then delivers a burst (the demo microphone's chain of
        # virtual devices does so on a machine busy with other tests) shows as a discontinuity;
        # the queue then runs dry or overflows, and the recorders glitch as well. Without one,
        # nothing of ours may glitch, no backlog stays as delay (measured 98-150 ms; the backlog of
        # a late first read would add seconds) and the recording equals the offline output. A
        # server that reads late once on a busy machine can still empty the queue for a moment (78
        # frames in one run at load 9-13, the recording otherwise exact); a queue fed or drained at
        # the wrong rate loses thousands of frames in these 8 s.
        if status["captureDiscontinuityFrames"] != 0:
            return
        # A machine that does not run a real-time thread for 40 ms or more (the queue holds 40 ms)
        # stops the bridge's worker or the sound server's device thread on that processor for as
        # long: the queue runs dry, then overflows with the worker's catching up, while the
        # microphone keeps delivering. Seen here on a virtual machine under parallel builds: a
        # real-time sleeper pinned to one processor woken up to 500 ms late, a few times a minute
        # per processor, with every glitch of ours inside such a stall. The probe tells those apart;
        # without a stall, nothing of ours may glitch.
        glitched = status["underrunFrames"] + status["droppedFrames"]
        if glitched > 480 and stalls:
            longest = max(ms for _, _, ms in stalls)
            print(f"{mode}: {glitched} frames glitched while the machine held a real-time thread "
                  f"off for up to {longest:.0f} ms", file=sys.stderr)
            return
        self.assertLessEqual(glitched, 480, status)
        self.assertLess(delay_ms, 250)
        # The bridge's output begins with the engine's leading near-silence (below 1e-7); a
        # recording that begins louder lost the bridge's first frames (a server that did not read
        # them, a recorder that glitched), and with them where its hops start.
        head = live[first_sample(live) :]
        if mode != "passthrough" and len(head) and abs(float(head[0])) > 1e-6:
            print(f"{mode}: the recording lost the bridge's first frames", file=sys.stderr)
            return
        # "proven" makes exact zeros of pauses as long as the queue's start-up silence, so where
        # its output begins is not always clear from the recording on a busy machine (seen at a
        # load average near 20 on 8 cores, with none of our glitches); its figures are printed.
        if mode == "proven" and start_db <= 25.0:
            print(f"{mode}: the bridge's first hop was not found in the recording", file=sys.stderr)
            return
        # Measured without a glitch of ours: the first blocks 33-61 dB from the offline output (the
        # queue has moved the samples by a small fraction of one by then), one sample off or
        # another hop phase 15 dB or less; 94-100 % of the audible blocks within 20 dB, 58-74 % at
        # a wrong hop phase; live and offline noise within 0.8 dB. A glitch our counters cannot
        # see (a recorder's, on a machine loaded far beyond its cores) can still fail these.
        self.assertGreater(start_db, 25.0)
        self.assertGreaterEqual(good, blocks * 0.85, f"{good}/{blocks}")
        self.assertLess(abs(live_db - offline_db), 2.0)

    def test_each_mode_reaches_the_virtual_microphone_as_offline(self):
        demo_wav()
        self.start_program()
        self.install_cable()
        # The pair is written into the start-up configuration of the server that runs.
        config = self.server.env["XDG_CONFIG_HOME"]
        if self.kind == "pipewire":
            kept = os.path.join(config, "pipewire", "pipewire-pulse.conf.d", "nyra-nc-cable.conf")
            self.assertFalse(os.path.exists(os.path.join(config, "pulse", "default.pa")))
        else:
            kept = os.path.join(config, "pulse", "default.pa")
        with open(kept) as text:
            lines = text.read()
        for module in ("module-null-sink", "module-remap-source"):
            self.assertEqual(lines.count(module), 1, lines)
        for mode in self.modes:
            with self.subTest(mode=mode):
                self.run_mode(mode)


class EndToEndOnPipeWire(EndToEnd):
    kind = "pipewire"
    modes = ("passthrough",)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    NC_MEASURE = sys.argv.pop(1)
    try:
        unittest.main()
    finally:
        if "folder" in _SPEECH:
            shutil.rmtree(_SPEECH["folder"], ignore_errors=True)
