"""A private sound server for tests: PulseAudio, or PipeWire with WirePlumber and pipewire-pulse,
in a runtime folder of its own, with the devices a test asks for.

Programs reach it through `server.env` (PULSE_SERVER and the runtime folder). Everything it starts
ends with `stop()` by process id; nothing of the user's own sound server is touched.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 4, "testing"))
from polling import wait_until  # noqa: E402

READY_LIMIT = 20  # seconds for a server to answer

# WirePlumber asks the session bus for device reservation and for the portal's permissions; a test
# machine has no session bus, and without these overrides WirePlumber ends at start-up.
WIREPLUMBER_OVERRIDES = {
    "main.lua.d/51-no-reservation.lua": 'alsa_monitor.properties["alsa.reserve"] = false\n',
    "main.lua.d/51-no-portal.lua": 'default_access.properties["enable-flatpak-portal"] = false\n',
}


class SoundServer:
    def __init__(self, kind="pulseaudio"):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix="nyra-sound-")
        runtime = os.path.join(self.folder, "run")
        home = os.path.join(self.folder, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        self.socket = os.path.join(runtime, "pulse", "native")
        self.env = dict(os.environ)
        for name in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"):
            self.env.pop(name, None)
        self.env.update(
            {
                "XDG_RUNTIME_DIR": runtime,
                "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
                "PULSE_STATE_PATH": os.path.join(home, "pulse-state"),
                "PULSE_SERVER": "unix:" + self.socket,
            }
        )
        self.processes = []
        self.feeds = []
        self.log = open(os.path.join(self.folder, "server.log"), "wb")

    # -- the server -------------------------------------------------------------------------

    def start(self):
        if self.kind == "pulseaudio":
            self._spawn(
                [
                    "pulseaudio",
                    "-n",
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "--use-pid-file=no",
                    "--disallow-exit=no",
                    "--log-target=stderr",
                    # A test machine is busy: the server keeps its audio threads in time as a
                    # desktop's does.
                    "--high-priority=yes",
                    "--realtime=yes",
                    "-L",
                    "module-native-protocol-unix",
                ]
            )
        else:
            config = os.path.join(self.env["XDG_CONFIG_HOME"], "wireplumber")
            for name, text in WIREPLUMBER_OVERRIDES.items():
                path = os.path.join(config, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as out:
                    out.write(text)
            self._spawn(["pipewire"])
            pipewire_socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0")
            if not wait_until(lambda: os.path.exists(pipewire_socket), READY_LIMIT):
                raise AssertionError("pipewire did not start: " + self.server_log())
            self._spawn(["wireplumber"])
            self._spawn(["pipewire-pulse"])
        if not wait_until(self.answers, READY_LIMIT):
            raise AssertionError(f"{self.kind} did not answer: " + self.server_log())
        return self

    def _spawn(self, command):
        # A desktop's sound server runs in time however busy the machine is; a test machine runs
        # many tests at once, so the private server gets the real-time class where that is
        # permitted (as root), as its audio threads would.
        if os.geteuid() == 0 and shutil.which("chrt"):
            command = ["chrt", "--rr", "9", *command]
        process = subprocess.Popen(
            command, env=self.env, stdout=self.log, stderr=self.log, start_new_session=True
        )
        self.processes.append(process)
        return process

    def answers(self):
        if not os.path.exists(self.socket):
            return False
        done = subprocess.run(
            ["pactl", "info"], env=self.env, capture_output=True, text=True, timeout=10
        )
        return done.returncode == 0

    def server_log(self):
        self.log.flush()
        with open(os.path.join(self.folder, "server.log"), "rb") as log:
            return log.read().decode(errors="replace")[-3000:]

    def kill(self):
        """Ends the server at once, as a crash would; the folder stays for a restart."""
        self._end_feeds()
        for process in self.processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
            process.wait()
        self.processes = []
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def stop(self):
        self.kill()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    # -- devices ----------------------------------------------------------------------------

    def pactl(self, *args):
        done = subprocess.run(
            ["pactl", *args], env=self.env, capture_output=True, text=True, timeout=10
        )
        if done.returncode != 0:
            raise AssertionError(f"pactl {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout.strip()

    def load(self, module, *args):
        return int(self.pactl("load-module", module, *args))

    def unload(self, index):
        self.pactl("unload-module", str(index))

    def null_sink(self, name, description, channels=2):
        return self.load(
            "module-null-sink",
            f"sink_name={name}",
            f"sink_properties=\"device.description='{description}'\"",
            "rate=48000",
            f"channels={channels}",
            "format=float32le",
        )

    def names(self, kind):
        """Device names of `kind` ("sources" or "sinks")."""
        return [line.split("\t")[1] for line in self.pactl("list", "short", kind).splitlines()]

    def microphone(self, name, description, wav_path):
        """A microphone that plays `wav_path` (mono, 48 kHz) on a loop: a null sink fed by pacat
        and a plain source remapped from its monitor. Returns the modules to unload it."""
        feed = name + "_feed"
        sink = self.null_sink(feed, description + " feed", channels=1)
        source = self.load(
            "module-remap-source",
            f"source_name={name}",
            f"master={feed}.monitor",
            f"source_properties=\"device.description='{description}'\"",
            "channels=1",
        )
        self.feeds.append(_Feed(self.env, feed, wav_path))
        # A chain of virtual devices settles its latency anew whenever a reader asks for a shorter
        # one, and stalls meanwhile (up to 2 s on PulseAudio); a reader of the shortest latency
        # from the start makes the demo microphone run as steadily as a real one.
        self.feeds.append(_Reader(self.env, name))
        return [source, sink]

    def _end_feeds(self):
        for feed in self.feeds:
            feed.end()
        self.feeds = []


class _Feed:
    """pacat playing a WAV file's samples into a sink without end; the server's clock paces it."""

    def __init__(self, env, sink, wav_path):
        self.data = read_wav_float(wav_path)
        self.process = subprocess.Popen(
            [
                "pacat",
                "--playback",
                "-d",
                sink,
                "--format=float32le",
                "--rate=48000",
                "--channels=1",
                "--latency-msec=200",
                "--raw",
            ],
            env=env,
            stdin=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        block = struct.pack(f"<{len(self.data)}f", *self.data)
        try:
            while self.process.poll() is None:
                self.process.stdin.write(block)
                self.process.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        try:
            self.process.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        self.thread.join(timeout=5)


class _Reader:
    """parec reading a source at 10 ms latency and throwing the sound away."""

    def __init__(self, env, source):
        self.process = subprocess.Popen(
            ["parec", "-d", source, "--latency-msec=10", "--raw"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def read_wav_float(path):
    """Samples of a mono WAV file (16-bit PCM or 32-bit float) as floats."""
    with open(path, "rb") as f:
        data = f.read()
    position, bits, frames = 12, 16, b""
    while position + 8 <= len(data):
        chunk = data[position : position + 4]
        size = struct.unpack("<I", data[position + 4 : position + 8])[0]
        if chunk == b"fmt ":
            bits = struct.unpack("<H", data[position + 22 : position + 24])[0]
        elif chunk == b"data":
            frames = data[position + 8 : position + 8 + size]
        position += 8 + size + (size & 1)
    if bits == 16:
        return [v / 32768.0 for v in struct.unpack(f"<{len(frames) // 2}h", frames)]
    return list(struct.unpack(f"<{len(frames) // 4}f", frames))


def speech_in_noise(folder, seconds=8):
    """A mono 48 kHz float WAV of espeak-ng speech in pink noise, made at test time; its path."""
    speech = os.path.join(folder, "speech.wav")
    subprocess.run(
        [
            "espeak-ng",
            "-w",
            speech,
            "The quick brown fox jumps over the lazy dog. "
            "A noisy room should not be heard by the other side of the call.",
        ],
        check=True,
    )
    clean = os.path.join(folder, "clean.wav")
    subprocess.run(
        ["sox", speech, "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", clean,
         "pad", "0.5", "1", "norm", "-6"],
        check=True,
    )
    noise = os.path.join(folder, "noise.wav")
    subprocess.run(
        ["sox", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", noise,
         "synth", str(seconds), "pinknoise", "vol", "0.05"],
        check=True,
    )
    mixed = os.path.join(folder, "speech_in_noise.wav")
    subprocess.run(
        ["sox", "-m", clean, noise, "-b", "32", "-e", "floating-point", mixed, "trim", "0",
         str(seconds)],
        check=True,
    )
    return mixed
