#!/usr/bin/python3
"""Checks the generated speech model against the published Silero VAD v5 graph it is built from.

Both run in ONNX Runtime, fed as the speech detector feeds them (576-sample blocks at 16 kHz: the 64
previous samples, then 512 new ones, with the returned state carried to the next block), over
espeak-ng sentences alone, in white and babble-like noise, loud and quiet, and digital silence. The
probabilities and states must agree to float rounding, so any change of the arithmetic shows.
With a third argument the model at that path is checked as well (the one setup installed).

Usage: check_speech_model.py SILERO_VAD_V5_ONNX RUNTIME_LIBRARY [INSTALLED_SPEECH_ONNX]
"""
import os
import shutil
import sys
import tempfile

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import make_speech_model as msm  # noqa: E402
import ort_ctypes  # noqa: E402

# Float rounding differs between the two graphs' orders of summation, nothing more. The state's
# difference is relative to its largest value (the LSTM's cell values grow well past 1).
MAX_PROBABILITY_DIFFERENCE = 1e-4
MAX_STATE_DIFFERENCE = 1e-5


def signal_16k():
    """A few sentences, then the same in noise at two levels, then silence, at 16 kHz."""
    speech = evaluate.standard_speech()[::3].copy()  # 48 kHz to 16 kHz; the aliasing does no harm here
    rng = np.random.default_rng(5)
    white = rng.normal(0, 1, speech.size).astype(np.float32)
    babble = evaluate.noises(speech.size * 3)["babble"][::3][:speech.size]
    parts = [speech,
             evaluate.mix(speech, white, 5),
             0.01 * evaluate.mix(speech, babble, 0),
             np.zeros(16000, np.float32)]
    return np.concatenate(parts).astype(np.float32)


def run(session, signal):
    """Probabilities and states, block by block, from a zero state."""
    state = np.zeros((2, 1, msm.HIDDEN), np.float32)
    context = np.zeros(msm.CONTEXT, np.float32)
    sr = np.array(msm.SR_16K, np.int64)
    probabilities, states = [], []
    for at in range(0, signal.size - msm.BLOCK + 1, msm.BLOCK):
        block = np.concatenate([context, signal[at:at + msm.BLOCK]])[None]
        context = block[0, -msm.CONTEXT:]
        p, state = session.run({"input": block, "state": state, "sr": sr}, ["output", "stateN"])
        probabilities.append(p.reshape(-1))
        states.append(state.reshape(-1))
    return np.concatenate(probabilities), np.stack(states)


def compare(name, got, want):
    (p_got, s_got), (p_want, s_want) = got, want
    dp = np.abs(p_got - p_want).max()
    ds = np.abs(s_got - s_want).max() / np.abs(s_want).max()
    print("%s: %d blocks, probability %.3f..%.3f, max difference %.2e, state max relative difference "
          "%.2e" % (name, p_want.size, p_want.min(), p_want.max(), dp, ds))
    return p_got.shape == p_want.shape and dp <= MAX_PROBABILITY_DIFFERENCE and ds <= MAX_STATE_DIFFERENCE


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    source, lib = argv[1], argv[2]
    rt = ort_ctypes.Runtime(lib)
    tmp = tempfile.mkdtemp()
    try:
        fresh = os.path.join(tmp, "speech.onnx")
        onnx.save(msm.build(onnx.load(source)), fresh)
        signal = signal_16k()
        want = run(rt.session(source), signal)
        # The signal must make the published model answer both ways, or agreement proves little.
        ok = want[0].max() > 0.9 and want[0].min() < 0.1
        print("published model: %s" % ("speech and non-speech found" if ok else "NOT BOTH ANSWERS"))
        ok = compare("generated", run(rt.session(fresh), signal), want) and ok
        if len(argv) == 4:
            ok = compare("installed", run(rt.session(argv[3]), signal), want) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
