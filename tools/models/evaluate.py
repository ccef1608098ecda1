#!/usr/bin/python3
"""Quality figures of the generated models on espeak-ng speech mixed with noise (development aid).

Mirrors the engine's framing (Vorbis window, 960-point DFT, overlap-add) in numpy and runs the
models in ONNX Runtime through ctypes. Prints SI-SDR in and out per mode, the residual noise in the
speech pauses and the speech level against the clean speech.

Usage: evaluate.py MODEL_DIR [RUNTIME_LIBRARY]
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_models as cm  # noqa: E402
import make_models as mm  # noqa: E402
import ort_ctypes  # noqa: E402

LATENCY = mm.HOP + mm.CONV_LOOKAHEAD * mm.HOP  # engine hop + the models' look-ahead


def speech(text, voice="en"):
    d = tempfile.mkdtemp()
    raw, out = os.path.join(d, "raw.wav"), os.path.join(d, "out.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-b", "16", out, "rate", "-v", "48000", "channels", "1"], check=True)
    with wave.open(out) as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768


def standard_speech():
    parts = [np.zeros(12000, np.float32)]
    for s in ["The quick brown fox jumps over the lazy dog.",
              "Please call me back when you are free this afternoon.",
              "Seven bright stars appeared above the quiet harbour."]:
        parts += [speech(s), np.zeros(28800, np.float32)]
    return np.concatenate(parts)


def noises(n):
    rng = np.random.default_rng(1)
    white = rng.normal(0, 0.1, n).astype(np.float32)
    g = np.random.default_rng(2).normal(0, 1, n)
    brown = np.zeros(n, np.float32)
    y = 0.0
    for i in range(n):
        y = 0.998 * y + 0.02 * g[i]
        brown[i] = y
    babble = np.zeros(n, np.float32)
    offset = 0
    for voice, text in [("en+m3", "We should probably finish the report before the meeting starts tomorrow."),
                        ("en+f2", "I thought the restaurant was closed on Mondays but apparently not."),
                        ("en+m1", "Could you pass me the blue folder from the shelf over there please."),
                        ("en+f4", "The train was late again so everyone arrived after nine o clock.")]:
        s = speech(text, voice)
        s = s / np.sqrt(np.mean(s.astype(np.float64) ** 2) + 1e-12)
        babble += (0.05 * s[(np.arange(n) + offset) % len(s)]).astype(np.float32)
        offset += 17011
    return {"white": white, "brown": brown, "babble": babble}


def mix(clean, noise, snr):
    es = np.sum(clean.astype(np.float64) ** 2)
    en = np.sum(noise.astype(np.float64) ** 2)
    return (clean + np.sqrt(es / en / 10 ** (snr / 10)) * noise).astype(np.float32)


def si_sdr(ref, est):
    ref, est = ref.astype(np.float64), est.astype(np.float64)
    a = np.dot(ref, est) / (np.dot(ref, ref) + 1e-20)
    t = a * ref
    return 10 * np.log10((np.sum(t * t) + 1e-20) / (np.sum((est - t) ** 2) + 1e-20))


def process(session, init, size, spectra):
    """The engine on a signal given its spectra (check_models.engine_spectra): the model from the
    second hop on, inverse DFT with window / 960, overlap-add, one hop delay."""
    w = cm.vorbis_window().astype(np.float64)
    enhanced, _ = cm.run_step(session, spectra[1:], size, init)
    synth = np.zeros(mm.FFT)
    out = np.zeros(len(spectra) * mm.HOP, np.float32)
    for h, e in enumerate(enhanced.astype(np.float64), start=1):
        e[0, 1] = e[-1, 1] = 0
        frame_out = np.fft.irfft(e[:, 0] + 1j * e[:, 1], mm.FFT) * mm.FFT
        synth += w * frame_out / mm.FFT
        out[h * mm.HOP:(h + 1) * mm.HOP] = np.clip(synth[:mm.HOP], -1, 1)
        synth = np.concatenate([synth[mm.HOP:], np.zeros(mm.HOP)])
    return out


def hop_energy_db(x, mask, want):
    e = [np.sum(x[i * mm.HOP:(i + 1) * mm.HOP].astype(np.float64) ** 2)
         for i in range(len(mask)) if mask[i] == want]
    return 10 * np.log10(np.sum(e) / (len(e) * mm.HOP) + 1e-20)


def main(argv):
    model_dir = argv[1]
    lib = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(__file__), "../../resources/nc/libonnxruntime.so.1")
    rt = ort_ctypes.Runtime(lib)
    clean = standard_speech()
    clean = clean[:len(clean) // mm.HOP * mm.HOP]
    clean = (clean * (0.35 / np.abs(clean).max())).astype(np.float32)  # peaks at -9 dBFS
    hops = len(clean) // mm.HOP
    energies = [10 * np.log10(np.mean(clean[i * mm.HOP:(i + 1) * mm.HOP].astype(np.float64) ** 2) + 1e-20)
                for i in range(hops)]
    speech_mask = [e > max(energies) - 30 for e in energies]
    modes = {}
    for mode in mm.MODES:
        if os.path.exists(os.path.join(model_dir, mode + ".onnx")):
            modes[mode] = cm.load_step_model(rt, os.path.join(model_dir, mode + ".onnx"))
    print("%-7s %4s %7s | " % ("noise", "snr", "in") + " | ".join(
        "%s: %6s %6s %6s" % (m[:4], "sisdr", "pause", "speech") for m in modes))
    for name, noise in noises(len(clean)).items():
        for snr in (0, 5, 10):
            noisy = mix(clean, noise, snr)
            noise_only = noisy - clean
            spectra = cm.engine_spectra(noisy)  # the same for every mode
            row = "%-7s %4d %7.2f | " % (name, snr, si_sdr(clean, noisy))
            cells = []
            for mode, (s, init, size) in modes.items():
                out = process(s, init, size, spectra)
                aligned = np.concatenate([out[LATENCY:], np.zeros(LATENCY, np.float32)])
                cells.append("%s: %6.2f %6.1f %6.1f" % (
                    mode[:4], si_sdr(clean, aligned),
                    hop_energy_db(aligned, speech_mask, False) - hop_energy_db(noise_only, speech_mask, False),
                    hop_energy_db(aligned, speech_mask, True) - hop_energy_db(clean, speech_mask, True)))
            print(row + " | ".join(cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
