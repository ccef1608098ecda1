#!/usr/bin/python3
"""Checks the generated streaming models against the DeepFilterNet3 source graphs.

The step graph with float weights, fed hop by hop, must give the same enhanced spectra as the three
source graphs run once over the whole sequence, with the features, gains, deep filter, post-filter
and attenuation limit computed here in numpy. The generated models, whose recurrent layers run on
8-bit weights, must stay within MIN_QUANTIZED_SNR_DB of those spectra. Runs the graphs in ONNX
Runtime (resources/nc) through ctypes.

Usage: check_models.py ARCHIVE RUNTIME_LIBRARY [MODEL_DIR]
Without MODEL_DIR the models are generated afresh into a temporary folder first.
"""
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_models as mm  # noqa: E402
import onnx_numpy  # noqa: E402
import ort_ctypes  # noqa: E402

# Enhanced spectra of the 8-bit models against the float reference (measured: about 27 dB; the
# quality tests judge what that does to the sound).
MIN_QUANTIZED_SNR_DB = 22.0


def vorbis_window():
    i = np.arange(mm.FFT, dtype=np.float64)
    return np.sin(np.pi / 2 * np.sin(np.pi * (i + 0.5) / mm.FFT) ** 2).astype(np.float32)


def engine_spectra(signal):
    """The engine's per-hop model input: plain DFT of the windowed last two hops, bins 0..480."""
    w = vorbis_window()
    hops = len(signal) // mm.HOP
    prev = np.zeros(mm.HOP, np.float32)
    out = []
    for h in range(hops):
        cur = signal[h * mm.HOP:(h + 1) * mm.HOP]
        frame = (np.concatenate([prev, cur]) * w).astype(np.float64)
        s = np.fft.rfft(frame)
        out.append(np.stack([s.real, s.imag], axis=-1).astype(np.float32))
        prev = cur
    return np.stack(out)


def source_outputs(spectra, sessions):
    """The source graphs run once over the whole sequence: the scaled spectra [T,481,2] and the
    networks' mask, deep-filter coefficients and local SNR. No mode setting enters here."""
    x = spectra * mm.SPEC_SCALE
    t_len = len(x)
    widths = mm.erb_band_widths()
    erb_state = mm.ramp(mm.NB_ERB, -60, -90)
    unit_state = mm.ramp(mm.NB_DF, 0.001, 0.0001)
    feat_erb = np.zeros((1, 1, t_len, mm.NB_ERB), np.float32)
    feat_spec = np.zeros((1, 2, t_len, mm.NB_DF), np.float32)
    alpha = mm.ALPHA
    for t in range(t_len):
        p = (x[t, :, 0] ** 2 + x[t, :, 1] ** 2).astype(np.float32)
        e, start = [], 0
        for w in widths:
            e.append(np.sum(p[start:start + w] * np.float32(1.0 / w)))
            start += w
        db = (10 * np.log10(np.array(e, np.float32) + np.float32(1e-10))).astype(np.float32)
        erb_state = (erb_state * alpha + db * (np.float32(1) - alpha)).astype(np.float32)
        feat_erb[0, 0, t] = (db - erb_state) / np.float32(40)
        a = np.hypot(x[t, :mm.NB_DF, 0], x[t, :mm.NB_DF, 1]).astype(np.float32)
        unit_state = (unit_state * alpha + a * (np.float32(1) - alpha)).astype(np.float32)
        feat_spec[0, :, t] = (x[t, :mm.NB_DF] / np.sqrt(unit_state)[:, None]).T
    e0, e1, e2, e3, emb, c0, lsnr = sessions["enc"].run({"feat_erb": feat_erb, "feat_spec": feat_spec})
    (m,) = sessions["erb"].run(dict(emb=emb, e3=e3, e2=e2, e1=e1, e0=e0), ["m"])
    (coefs,) = sessions["df"].run(dict(emb=emb, c0=c0), ["coefs"])
    return x, m, coefs, lsnr


def reference(source, cfg):
    """Enhanced spectra [T,481,2] of one mode from the source graphs' outputs."""
    x, m, coefs, lsnr = source
    t_len = len(x)
    band_index = np.repeat(np.arange(mm.NB_ERB), mm.erb_band_widths())
    padded = np.concatenate([np.zeros((mm.DF_ORDER - 1, mm.BINS, 2), np.float32), x])
    out = np.zeros_like(x)
    for t in range(t_len):
        l = lsnr[0, t, 0]
        stage1 = not (l < cfg["min_lsnr"]) and not (l > cfg["max_lsnr_erb"])
        stage2 = stage1 and not (l > cfg["max_lsnr_df"])
        window = padded[t:t + mm.DF_ORDER]  # oldest first
        delayed = window[mm.DF_ORDER - 1 - mm.CONV_LOOKAHEAD]
        if stage1:
            mask = m[0, 0, t]
        elif l < cfg["min_lsnr"]:
            mask = np.zeros(mm.NB_ERB, np.float32)
        else:
            mask = np.ones(mm.NB_ERB, np.float32)
        y = delayed * mask[band_index][:, None]
        if stage2:
            c = coefs[0, t].reshape(mm.NB_DF, mm.DF_ORDER, 2)
            xs = window[:, :mm.NB_DF]  # [order, bins, 2]
            cr, ci = c[:, :, 0].T, c[:, :, 1].T
            re = np.sum(xs[:, :, 0] * cr - xs[:, :, 1] * ci, axis=0)
            im = np.sum(xs[:, :, 0] * ci + xs[:, :, 1] * cr, axis=0)
            y[:mm.NB_DF] = np.stack([re, im], -1)
        if cfg["post_filter_beta"] is not None and stage1:
            beta = cfg["post_filter_beta"]
            g = np.hypot(y[:, 0], y[:, 1]) / (np.hypot(delayed[:, 0], delayed[:, 1]) + 1e-12)
            g = np.clip(np.nan_to_num(g, nan=1.0), 1e-12, 1.0)
            pfac = (1 + beta) / (1 + beta / np.sin(np.pi * g / 2) ** 2)
            if cfg["post_filter_makeup_db"] is not None:
                pfac = np.minimum(pfac * 10 ** (cfg["post_filter_makeup_db"] / 20), 1 / g)
            pfac[480:] = 1
            y = y * pfac[:, None]
        if cfg["attenuation_limit_db"] is not None:
            share = 10 ** (-cfg["attenuation_limit_db"] / 20)
            y = y * (1 - share) + delayed * share
        out[t] = y
    return out * mm.FFT, lsnr[0, :, 0]


def load_step_model(rt, path):
    """A generated model's session, the start of its state (from the metadata) and its state size."""
    session = rt.session(path)
    init = np.array([float(v) for v in session.metadata("erb_norm_init").split(",")] +
                    [float(v) for v in session.metadata("spec_norm_init").split(",")], np.float32)
    return session, init, int(session.metadata("state_size"))


def run_step(session, spectra, state_size, init):
    """Feeds the spectra hop by hop from the initial state: enhanced spectra [T,481,2] and the
    mean time per hop."""
    state = np.zeros(state_size, np.float32)
    state[:len(init)] = init
    outs = []
    start = time.perf_counter()
    for s in spectra:
        spec_e, state = session.run({"spec": s[None, None], "state_in": state}, ["spec_e", "state_out"])
        outs.append(spec_e.reshape(mm.BINS, 2))
    per_hop = (time.perf_counter() - start) / len(spectra)
    return np.stack(outs), per_hop


def check_time_conv(rt, tmp):
    """The look-back kept as partial sums (make_models.time_conv_step) against the plain grouped
    convolution over the zero-padded sequence, on random frames and weights. The networks' own
    path through it is quiet on the test signal (a ReLU follows), so it gets a check of its own."""
    rng = np.random.default_rng(11)
    channels, groups, outs, taps, f, hops = 64, 2, 10, 5, 96, 12
    weight = rng.standard_normal((outs, channels // groups, taps, 1)).astype(np.float32)
    frames = rng.standard_normal((hops, 1, channels, 1, f)).astype(np.float32)
    b = mm.Builder()
    mm.time_conv_step(b, "conv", "frame", weight, "out", (1, channels, 1, f))
    prologue = b.state_nodes()
    graph = mm.helper.make_graph(
        prologue + b.nodes, "time_conv",
        [mm.helper.make_tensor_value_info("frame", mm.TensorProto.FLOAT, [1, channels, 1, f]),
         mm.helper.make_tensor_value_info("state_in", mm.TensorProto.FLOAT, [b.offset])],
        [mm.helper.make_tensor_value_info("out", mm.TensorProto.FLOAT, [1, outs, 1, f]),
         mm.helper.make_tensor_value_info("state_out", mm.TensorProto.FLOAT, [b.offset])],
        [mm.numpy_helper.from_array(arr, name) for name, arr in b.inits.items()])
    model = mm.helper.make_model(graph, opset_imports=[mm.helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = os.path.join(tmp, "time_conv.onnx")
    onnx.save(model, path)
    session = rt.session(path)
    state = np.zeros(b.offset, np.float32)
    got = []
    for frame in frames:
        out, state = session.run({"frame": frame, "state_in": state}, ["out", "state_out"])
        got.append(out)
    sequence = np.concatenate([np.zeros((1, channels, taps - 1, f), np.float32),
                               frames[:, 0, :, 0, :].transpose(1, 0, 2)[None]], axis=2)
    want = onnx_numpy._conv(sequence, weight, None, {"group": groups})
    got = np.concatenate(got, axis=2)
    err = np.abs(got - want).max() / np.abs(want).max()
    print("time convolution as partial sums: max relative difference %.2e" % err)
    return err < 1e-5


def check_merged_convs(rt, tmp):
    """make_models.merge_linear_convs against the two convolutions it merges, for a grouped
    convolution and a grouped transposed convolution (strided, padded, with biases) each followed by
    a 1x1 convolution, on random weights. Some merged pairs sit on quiet paths of the networks, so a
    fault in one form could pass the end-to-end check."""
    rng = np.random.default_rng(5)
    x = rng.standard_normal((1, 8, 3, 12)).astype(np.float32)
    cases = [("Conv", (16, 2, 3, 3), dict(group=4, kernel_shape=[3, 3], strides=[1, 2], pads=[1, 1, 1, 1])),
             ("ConvTranspose", (8, 3, 1, 3), dict(group=4, kernel_shape=[1, 3], strides=[1, 2], pads=[0, 1, 0, 1],
                                                   output_padding=[0, 1]))]
    ok = True
    for op, shape, attrs in cases:
        mid = shape[0] if op == "Conv" else shape[1] * attrs["group"]
        first_w = rng.standard_normal(shape).astype(np.float32)
        first_b = rng.standard_normal(mid).astype(np.float32)
        second_w = rng.standard_normal((6, mid, 1, 1)).astype(np.float32)
        second_b = rng.standard_normal(6).astype(np.float32)
        b = mm.Builder()
        y = b.op(op, ["x", b.const(first_w), b.const(first_b)], **attrs)
        b.nodes.append(mm.helper.make_node("Conv", [y, b.const(second_w), b.const(second_b)], ["out"]))
        b.positions = {"x": 3 * 12, "out": 3 * 12}  # small enough for any merge
        want = onnx_numpy.run_graph(mm.helper.make_graph(
            b.nodes, "pair", [], [], [mm.numpy_helper.from_array(a, n) for n, a in b.inits.items()]),
            {"x": x}, keep_all=True)["out"]
        mm.merge_linear_convs(b)
        graph = mm.helper.make_graph(
            b.nodes, "merged", [mm.helper.make_tensor_value_info("x", mm.TensorProto.FLOAT, list(x.shape))],
            [mm.helper.make_tensor_value_info("out", mm.TensorProto.FLOAT, None)],
            [mm.numpy_helper.from_array(a, n) for n, a in b.inits.items() if any(n in nd.input for nd in b.nodes)])
        model = mm.helper.make_model(graph, opset_imports=[mm.helper.make_opsetid("", 12)])
        model.ir_version = 7
        path = os.path.join(tmp, "merged.onnx")
        onnx.save(model, path)
        (got,) = rt.session(path).run({"x": x}, ["out"])
        err = np.abs(got - want).max() / np.abs(want).max() if got.shape == want.shape else np.inf
        print("%s merged with a 1x1 convolution (%d node): max relative difference %.2e" % (op, len(b.nodes), err))
        ok = ok and len(b.nodes) == 1 and err < 1e-5
    return ok


def test_signal(hops, seed=3):
    rng = np.random.default_rng(seed)
    n = hops * mm.HOP
    t = np.arange(n) / mm.SR
    tone = 0.3 * np.sin(2 * np.pi * (200 + 300 * t) * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)
    return (tone + 0.05 * rng.standard_normal(n)).astype(np.float32)


def main(argv):
    tmp = tempfile.mkdtemp()
    try:
        return check(argv, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def check(argv, tmp):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: check_models.py ARCHIVE RUNTIME_LIBRARY [MODEL_DIR]\n")
        return 2
    archive, lib = argv[1], argv[2]
    rt = ort_ctypes.Runtime(lib)
    model_dir = argv[3] if len(argv) > 3 else os.path.join(tmp, "generated")
    if len(argv) == 3:
        mm.main(["make_models.py", archive, model_dir])
    for name, data in mm.source_models(archive).items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    sessions = {"enc": rt.session(os.path.join(tmp, "enc.onnx")),
                "erb": rt.session(os.path.join(tmp, "erb_dec.onnx")),
                "df": rt.session(os.path.join(tmp, "df_dec.onnx"))}
    spectra = engine_spectra(test_signal(150))
    source = source_outputs(spectra, sessions)
    models = {name: onnx.load_model_from_string(data) for name, data in mm.source_models(archive).items()}
    ok = check_time_conv(rt, tmp)
    ok = check_merged_convs(rt, tmp) and ok
    for mode, cfg in mm.MODES.items():
        want, lsnr = reference(source, cfg)
        exact_path = os.path.join(tmp, mode + "-float.onnx")
        onnx.save(mm.build(mode, models, quantized=False), exact_path)
        exact, _, _ = load_step_model(rt, exact_path)
        sess, init, size = load_step_model(rt, os.path.join(model_dir, mode + ".onnx"))
        float_out, _ = run_step(exact, spectra, size, init)
        err = np.abs(float_out - want).max() / np.abs(want).max()
        got, per_hop = run_step(sess, spectra, size, init)
        snr = 10 * np.log10(np.sum(want.astype(np.float64) ** 2) /
                            max(np.sum((got - want).astype(np.float64) ** 2), 1e-30))
        print("%s: state %d, float weights: max relative difference %.2e; 8-bit: %.1f dB, %.3f ms per "
              "hop (python), lsnr %.1f..%.1f" % (mode, size, err, snr, per_hop * 1e3, lsnr.min(), lsnr.max()))
        ok = ok and err < 1e-3 and snr >= MIN_QUANTIZED_SNR_DB
        # The decoders' GRU steps share their gates in the generated models: the same models with
        # gates of their own must give the same spectra (the 8-bit margin would hide a small fault).
        apart_path = os.path.join(tmp, mode + "-apart.onnx")
        onnx.save(mm.build(mode, models, pair_decoders=False), apart_path)
        apart_session, _, apart_size = load_step_model(rt, apart_path)
        apart, _ = run_step(apart_session, spectra, apart_size, init)
        apart_err = np.abs(got - apart).max() / np.abs(apart).max()
        print("%s: decoder GRU gates shared against apart: max relative difference %.2e" % (mode, apart_err))
        ok = ok and apart_err < 1e-5
        # Long digital silence: the running magnitudes have decayed to nothing.
        state = np.zeros(size, np.float32)
        spec_e, state_out = sess.run({"spec": np.zeros((1, 1, mm.BINS, 2), np.float32), "state_in": state},
                                     ["spec_e", "state_out"])
        finite = np.isfinite(spec_e).all() and np.isfinite(state_out).all()
        print("%s: silence after a zero state gives %s output" % (mode, "finite" if finite else "NON-FINITE"))
        ok = ok and finite
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
