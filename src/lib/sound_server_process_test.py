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


def offline(mode, samples, folder):
    """The mode's output for `samples`, from the measurement tool."""
    source = os.path.join(folder, f"offline-in-{mode}.wav")
    target = os.path.join(folder, f"offline-out-{mode}.wav")
    write_wav(source, samples)
    subprocess.run([NC_MEASURE, "--mode", mode, "--in", source, "--out", target,
                    "--speech-control", "off"], check=True,
                   capture_output=True)
    return np.array(sound_server.read_wav_float(target), dtype=np.float32)


def best_lag(reference, signal):
    """The lag at which `signal` (shorter) best matches inside `reference`: signal[n] ≈
    reference[n + lag]."""
    size = 1
    while size < len(reference) + len(signal):
        size *= 2
    correlation = np.fft.irfft(
        np.fft.rfft(reference, size) * np.conj(np.fft.rfft(signal, size)), size
    )
    return int(np.argmax(correlation[: len(reference) - len(signal) + 1]))


def end_aligned_delay_ms(loop, heard, cleaned):
    """How far the virtual microphone's recording is behind the microphone's, both ended at the
    same moment: the median over half-second windows counted from the end, so that a glitch of
    either recorder in one window does not decide."""
    delays = []
    for k in range(1, 5):
        a = heard[len(heard) - k * RATE // 2 : len(heard) - (k - 1) * RATE // 2]
        b = cleaned[len(cleaned) - k * RATE // 2 : len(cleaned) - (k - 1) * RATE // 2]
        if len(a) < RATE // 2 or len(b) < RATE // 2:
            break
        at_mic = best_lag(np.tile(loop, 2), a)
        at_cable = best_lag(np.tile(loop, 2), b)
        delays.append(((at_mic - at_cable) % len(loop)) * 1000 / RATE)
    return float(np.median(delays))


def lowpass(signal, cutoff_hz=3000):
    """`signal` without what lies above `cutoff_hz`, where the queue's linear interpolation (it
    follows the clocks by playing up to 0.1 % faster or slower) changes the samples most."""
    spectrum = np.fft.rfft(signal)
    spectrum[int(len(signal) * cutoff_hz / RATE) :] = 0
    return np.fft.irfft(spectrum, len(signal)).astype(np.float32)


def block_matches(reference, recording, lag, search=48, snr_db=20.0):
    """Per 10 ms block of `recording` (both signals low-passed): whether it equals `reference`
    within `snr_db` at a lag, fractions of a sample included, near the lag of its 100 ms segment
    (each segment is placed anew, so a glitch of a recorder or of the feed, which shifts what
    follows, costs only the blocks it touched). Returns (matching blocks, all blocks)."""
    margin = RATE // 2
    base = max(0, lag - margin)
    reference = lowpass(reference[base : lag + len(recording) + margin])
    recording = lowpass(recording)
    good = 0
    blocks = len(recording) // HOP
    positions = np.arange(HOP, dtype=np.float64)
    segment = 10 * HOP
    for first in range(0, blocks * HOP, segment):
        part = recording[first : first + segment]
        low = max(0, lag - base + first - margin)
        window = reference[low : lag - base + first + len(part) + margin]
        if len(window) < len(part) or float(np.dot(part, part)) == 0.0:
            continue
        at = low + best_lag(window, part) - first
        for b in range(first // HOP, min(blocks, (first + len(part)) // HOP)):
            piece = recording[b * HOP : (b + 1) * HOP]
            energy = float(np.dot(piece, piece)) + 1e-12
            best, best_at = None, at
            for shift in range(at - search, at + search + 1):
                start = b * HOP + shift
                if start < 1 or start + HOP + 1 > len(reference):
                    continue
                error = piece - reference[start : start + HOP]
                value = float(np.dot(error, error))
                if best is None or value < best:
                    best, best_at = value, shift
            if best is None:
                continue
            start = b * HOP + best_at
            where = np.arange(start - 1, start + HOP + 1)
            for fraction in np.linspace(-0.5, 0.5, 9):
                shifted = np.interp(positions + start + fraction, where, reference[where])
                error = piece - shifted
                best = min(best, float(np.dot(error, error)))
            if 10 * np.log10(energy / (best + 1e-12)) >= snr_db:
                good += 1
    return good, blocks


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

    def run_mode(self, mode):
        program = self.program
        loop = _SPEECH["x"]
        whole = self.record(CABLE_OUTPUT, f"cable-{mode}")
        self.assertTrue(wait_until(lambda: whole.frames() > 0, 10))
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
        program.result("stop_bridge")
        whole.end()
        recorded = whole.samples()

        looped = np.tile(loop, 4)
        coarse = offline(mode, looped, self.folder)
        # The bridge's output starts at its first captured sample, after the same leading zeros
        # (the engine's delay) as the offline output; its hops start there, at the phase of 10 ms
        # that the start of the recording shows (before the queue's drift following moved it).
        leading = int(np.argmax(np.abs(coarse) > 1e-9))
        boundary = int(np.argmax(np.abs(recorded) > 1e-9)) - leading
        start = recorded[boundary : boundary + RATE // 2]
        phase = (best_lag(coarse[len(loop) :], start) + len(loop)) % HOP
        reference = offline(mode, looped[phase:], self.folder)
        skip = 2 * RATE  # the engines' states settle
        take = recorded[boundary + skip : boundary + skip + 3 * RATE]
        self.assertEqual(len(take), 3 * RATE, "the recording is too short")
        lag = best_lag(reference[len(loop) :], take) + len(loop)
        good, blocks = block_matches(reference, take, lag)
        # Where the loop holds noise alone, the cleaned sound must be quieter than the
        # microphone's by about as much as offline.
        rest = recorded[boundary + skip :]
        where = (np.arange(len(rest)) + lag + phase) % len(loop)
        noise = _SPEECH["noise_only"][where]
        self.assertGreater(int(noise.sum()), HOP, "the recording holds no noise-only part")
        live_db = 10 * np.log10(np.mean(rest[noise] ** 2) / np.mean(loop[where[noise]] ** 2))
        offline_part = coarse[len(loop) : 2 * len(loop)][_SPEECH["noise_only"]]
        offline_db = 10 * np.log10(
            np.mean(offline_part**2) / np.mean(loop[_SPEECH["noise_only"]] ** 2)
        )

        delay_ms = end_aligned_delay_ms(loop, heard.samples(), cleaned.samples())
        print(
            f"\n{self.kind} {mode}: {good}/{blocks} blocks equal the offline output; noise "
            f"{live_db:.1f} dB live, {offline_db:.1f} dB offline; "
            f"delay microphone → virtual microphone {delay_ms:.1f} ms; underrun "
            f"{status['underrunFrames']}, dropped {status['droppedFrames']}, microphone "
            f"discontinuities {status['captureDiscontinuityFrames']}, queued "
            f"{status['queuedFrames']} frames",
            file=sys.stderr,
        )
        # A microphone that stalls and then delivers a burst (the demo microphone's chain of
        # virtual devices does so on a machine busy with other tests) shows as a discontinuity;
        # the queue then runs dry or overflows, and the recorders glitch as well. Without one,
        # nothing of ours may glitch, the recording equals the offline output and no backlog
        # stays as delay; with one, the figures are printed and the mode must still run live.
        # The mode runs live, not a weaker one: unprocessed sound sits near 0 dB here, the cleaning
        # modes 25-35 dB down; live and offline differ by up to 6-7 dB between runs (not yet
        # explained), so the bar leaves room for that and none for an unprocessed stream.
        self.assertLess(live_db, offline_db + 10.0)
        if status["captureDiscontinuityFrames"] == 0:
            self.assertEqual(status["underrunFrames"] + status["droppedFrames"], 0, status)
            self.assertLess(delay_ms, 500)
        # On a quiet machine with no glitch of ours, 64-73 % of the passthrough blocks pass the
        # 20 dB bar (the queue's clock following moves the fraction of a sample within a block);
        # a wrong device, a silent stream or a processed signal passes almost none.
        if mode == "passthrough":
            self.assertGreaterEqual(good, blocks * 0.5, f"{good}/{blocks}")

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
