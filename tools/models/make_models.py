#!/usr/bin/python3
"""Builds the streaming noise-suppression models of the "balanced" and "strongest" modes.

Both are one ONNX graph per 10 ms hop made from the DeepFilterNet3 encoder and its two decoders:
the graph takes the 481 bins of the engine's unscaled 960-point spectrum and the recurrent state,
computes the two normalised features, runs the three networks for one frame (their convolution
look-back and GRU states travel in the state vector), applies the ERB gains and the deep filter to
the spectrum two hops back (the networks' look-ahead, realised as a delay line in the state), and
returns the enhanced spectrum and the next state. The two files differ only in their settings.
The state vector starts with the two running means the engine initialises from the metadata; the
metadata key "state_layout" names every further segment with its size, in order.

Usage: make_models.py ARCHIVE OUT_DIR   (ARCHIVE: DeepFilterNet3_onnx.tar.gz)
"""
import math
import os
import sys
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_numpy  # noqa: E402

SR = 48000
FFT = 960
HOP = 480
BINS = FFT // 2 + 1
NB_ERB = 32
NB_DF = 96
DF_ORDER = 5
CONV_LOOKAHEAD = 2
ALPHA = np.float32(0.99)
# The engine hands over the plain DFT of the windowed frame; the networks were trained on spectra
# scaled by 1/fft_size (with the same window), and the engine's synthesis divides by fft_size.
SPEC_SCALE = np.float32(1.0 / FFT)
UNIT_NORM_FLOOR = 1e-12

# Settings per mode. Local-SNR gates in dB: below min_lsnr a hop's gains are zero; the ERB gains
# apply up to max_lsnr_erb, the deep filter up to max_lsnr_df (the network's estimate never exceeds
# 35 dB, so 35 keeps both stages on). Neither mode limits the attenuation: a limit leaves steady noise
# audible in every pause, where the previous processor removes it. Both reshape the network's gains
# with the post-filter (strength beta), which deepens the cut in bins the network attenuated and
# leaves bins it kept alone: "balanced" lightly, "strongest" three times as hard, so it takes more
# noise out from under the voice. A make-up gain (never above the noisy magnitude) can lift the
# bins the network kept; neither mode uses it, since it lifts the noise in them too.
MODES = {
    "balanced": dict(min_lsnr=-10.0, max_lsnr_erb=35.0, max_lsnr_df=35.0, post_filter_beta=0.1,
                     post_filter_makeup_db=None, attenuation_limit_db=None),
    "strongest": dict(min_lsnr=-10.0, max_lsnr_erb=35.0, max_lsnr_df=35.0, post_filter_beta=0.3,
                      post_filter_makeup_db=None, attenuation_limit_db=None),
}


def erb_band_widths():
    f32 = np.float32
    nyquist = SR // 2
    e_high = f32(np.log1p(f32(nyquist) / f32(228.84552))) * f32(9.265)
    bin_width = f32(SR) / f32(FFT)
    step = e_high / f32(NB_ERB)
    widths, prev, carry = [], 0, 0
    for i in range(1, NB_ERB + 1):
        e = f32(i) * step
        f = (f32(np.exp(e / f32(9.265))) - f32(1)) * f32(228.84552)
        edge = max(0, int(math.floor(float(f / bin_width) + 0.5)))
        n = edge - prev - carry
        if n < 2:
            carry, width = 2 - n, 2
        else:
            carry, width = 0, n
        widths.append(width)
        prev = edge
    widths[-1] += 1
    widths[-1] += BINS - sum(widths)
    return widths


def ramp(n, start, end):
    f32 = np.float32
    step = (f32(start) - f32(end)) / f32(n - 1)
    return np.array([f32(start) - f32(i) * step for i in range(n)], np.float32)


def float_list(values):
    return ",".join(np.format_float_positional(np.float32(v), unique=True, trim="-") for v in values)


class Builder:
    """Collects nodes, constants and the segments of the state vector."""

    def __init__(self):
        self.nodes = []
        self.inits = {}
        self.segments = []  # (name, size, new-value tensor)
        self.offset = 0
        self.prologue = []  # slices of state_in, kept in front of everything else
        self.count = 0

    def name(self, hint):
        self.count += 1
        return "%s_%d" % (hint, self.count)

    def const(self, value, hint="c"):
        arr = np.asarray(value)
        for name, existing in self.inits.items():
            if existing.dtype == arr.dtype and existing.shape == arr.shape and np.array_equal(existing, arr):
                return name
        name = self.name("const/" + hint)
        self.inits[name] = arr
        return name

    def op(self, op_type, inputs, hint=None, n_out=1, **attrs):
        outs = [self.name(hint or op_type) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def i64(self, values):
        return self.const(np.array(values, np.int64), "i64")

    def f32(self, value):
        return self.const(np.array(value, np.float32), "f32")

    def state(self, hint, shape):
        """Reserves a state segment of `shape`; returns the tensor holding its value at the hop's start."""
        size = int(np.prod(shape))
        start, end = self.offset, self.offset + size
        self.offset = end
        flat = self.name("state/" + hint)
        self.prologue.append(helper.make_node(
            "Slice", ["state_in", self.i64([start]), self.i64([end]), self.i64([0])], [flat]))
        value = self.name("state/" + hint + "/in")
        self.prologue.append(helper.make_node("Reshape", [flat, self.i64(list(shape))], [value]))
        self.segments.append([hint, size, None])
        return value, len(self.segments) - 1

    def set_state(self, index, tensor):
        self.segments[index][2] = tensor


def fold_for_one_frame(b, model, prefix, input_map, feed_shapes):
    """Copies `model`'s graph into the builder for one frame per run. Shape arithmetic is folded
    into constants; time padding becomes look-back from the state; GRUs keep their state."""
    g = model.graph
    rng = np.random.default_rng(7)
    feeds = {name: rng.standard_normal(shape).astype(np.float32) for name, shape in feed_shapes.items()}
    values = onnx_numpy.run_graph(g, feeds, keep_all=True)
    const = {i.name for i in g.initializer}
    dynamic_nodes = []
    for node in g.node:
        ins = [n for n in node.input if n]
        if node.op_type in ("Constant", "Shape") or all(n in const for n in ins):
            const.update(o for o in node.output if o)
        else:
            dynamic_nodes.append(node)

    graph_inputs = {i.name for i in g.input}

    def rename(name):
        if not name:
            return ""
        if name in graph_inputs:
            return input_map[name]
        if name in const:
            arr = values[name]
            return b.const(arr, prefix + "/w")
        return prefix + "/" + name.lstrip("/")

    for node in dynamic_nodes:
        ins = [rename(n) for n in node.input]
        outs = [prefix + "/" + o.lstrip("/") if o else "" for o in node.output]
        if node.op_type == "Pad":
            pads = [int(v) for v in values[node.input[1]]]
            rank = len(pads) // 2
            lookback = pads[2]
            assert rank == 4 and lookback > 0 and sum(pads) == lookback, (node.name, pads)
            shape = list(values[node.input[0]].shape)
            shape[2] = lookback
            past, index = b.state(prefix + node.name, shape)
            b.nodes.append(helper.make_node("Concat", [past, ins[0]], [outs[0]], axis=2))
            newer = b.op("Slice", [outs[0], b.i64([1]), b.i64([lookback + 1]), b.i64([2])], "lookback")
            b.set_state(index, newer)
            continue
        if node.op_type == "Einsum" and _equation(node) == "btgi,gih->btgh" and node.input[1] in const:
            # Grouped linear layer. With one frame per run it is a batched matrix product over the
            # groups, which runs faster than the general contraction.
            groups, width, hidden = values[node.input[1]].shape
            assert values[node.input[0]].shape == (1, 1, groups, width), node.name
            rows = b.op("Reshape", [ins[0], b.i64([groups, 1, width])], "grouped")
            product = b.op("MatMul", [rows, ins[1]], "grouped")
            b.nodes.append(helper.make_node("Reshape", [product, b.i64([1, 1, groups, hidden])], [outs[0]]))
            continue
        if node.op_type == "GRU":
            hidden = [a.i for a in node.attribute if a.name == "hidden_size"][0]
            h0, index = b.state(prefix + node.name, [1, 1, hidden])
            ins = ins[:5] + [h0]
            if not outs[1]:
                outs[1] = b.name(prefix + "/gru_h")
            b.set_state(index, outs[1])
        assert node.op_type not in ("Conv", "ConvTranspose") or _time_kernel(node) == 1 \
            or node.name.endswith("df_convp.1/Conv") or node.name.endswith("erb_conv0/1/Conv") \
            or node.name.endswith("df_conv0/1/Conv"), node.name
        new = helper.make_node(node.op_type, ins, outs, name=prefix + node.name)
        new.attribute.extend(node.attribute)
        b.nodes.append(new)
    return {o.name: prefix + "/" + o.name for o in g.output}


def _equation(node):
    for a in node.attribute:
        if a.name == "equation":
            return a.s.decode()
    return ""


def _time_kernel(node):
    for a in node.attribute:
        if a.name == "kernel_shape":
            return a.ints[0]
    return 1


def source_models(archive):
    """The serialised source graphs (enc.onnx, erb_dec.onnx, df_dec.onnx) of the archive by name."""
    found = {}
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar.getmembers():
            base = os.path.basename(member.name)
            if base in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx"):
                found[base] = tar.extractfile(member).read()
    return found


def build(mode, models):
    """The step graph of `mode` from the source graphs `models` (file name -> ModelProto)."""
    cfg = MODES[mode]
    b = Builder()
    widths = erb_band_widths()
    assert sum(widths) == BINS
    erb_init = ramp(NB_ERB, -60.0, -90.0)
    unit_init = ramp(NB_DF, 0.001, 0.0001)

    # State: the two running means first, as the engine expects.
    erb_mean, erb_seg = b.state("erb_norm", [1, NB_ERB])
    unit_mean, unit_seg = b.state("unit_norm", [NB_DF])

    # Features of the newest frame.
    x = b.op("Mul", [b.op("Reshape", ["spec", b.i64([BINS, 2])]), b.f32(SPEC_SCALE)], "x")
    power = b.op("ReduceSum", [b.op("Mul", [x, x])], "power", axes=[1], keepdims=0)
    band = np.zeros((BINS, NB_ERB), np.float32)
    band_index = np.zeros(BINS, np.int64)
    start = 0
    for i, w in enumerate(widths):
        band[start:start + w, i] = np.float32(1.0) / np.float32(w)
        band_index[start:start + w] = i
        start += w
    energy = b.op("MatMul", [b.op("Reshape", [power, b.i64([1, BINS])]), b.const(band, "bands")])
    db = b.op("Mul", [b.op("Log", [b.op("Add", [energy, b.f32(1e-10)])]),
                      b.f32(np.float32(10.0 / math.log(10.0)))], "erb_db")
    one_minus = np.float32(1) - ALPHA
    erb_new = b.op("Add", [b.op("Mul", [erb_mean, b.f32(ALPHA)]), b.op("Mul", [db, b.f32(one_minus)])])
    b.set_state(erb_seg, erb_new)
    feat_erb = b.op("Reshape", [b.op("Div", [b.op("Sub", [db, erb_new]), b.f32(40.0)]),
                                b.i64([1, 1, 1, NB_ERB])], "feat_erb")
    low = b.op("Slice", [x, b.i64([0]), b.i64([NB_DF]), b.i64([0])], "x_low")
    mag = b.op("Sqrt", [b.op("Slice", [power, b.i64([0]), b.i64([NB_DF]), b.i64([0])])])
    unit_new = b.op("Add", [b.op("Mul", [unit_mean, b.f32(ALPHA)]), b.op("Mul", [mag, b.f32(one_minus)])])
    # Digital silence lets the running magnitudes decay towards zero; a floor keeps the division
    # finite (and out of denormals) however long it lasts. Real input never comes near it.
    unit_new = b.op("Max", [unit_new, b.f32(np.float32(UNIT_NORM_FLOOR))], "unit_norm")
    b.set_state(unit_seg, unit_new)
    normed = b.op("Div", [low, b.op("Unsqueeze", [b.op("Sqrt", [unit_new])], axes=[1])])
    feat_spec = b.op("Reshape", [b.op("Transpose", [normed], perm=[1, 0]), b.i64([1, 2, 1, NB_DF])],
                     "feat_spec")

    # The three networks for one frame.
    emb_w = NB_ERB * 64 // 4
    enc = fold_for_one_frame(b, models["enc.onnx"], "enc", {"feat_erb": feat_erb, "feat_spec": feat_spec},
                             {"feat_erb": (1, 1, 1, NB_ERB), "feat_spec": (1, 2, 1, NB_DF)})
    shapes = {"emb": (1, 1, emb_w), "e3": (1, 64, 1, 8), "e2": (1, 64, 1, 8), "e1": (1, 64, 1, 16),
              "e0": (1, 64, 1, 32), "c0": (1, 64, 1, NB_DF)}
    erb = fold_for_one_frame(b, models["erb_dec.onnx"], "erb", {k: enc[k] for k in ("emb", "e3", "e2", "e1", "e0")},
                             {k: shapes[k] for k in ("emb", "e3", "e2", "e1", "e0")})
    df = fold_for_one_frame(b, models["df_dec.onnx"], "df", {k: enc[k] for k in ("emb", "c0")},
                            {k: shapes[k] for k in ("emb", "c0")})

    # Spectra of the last DF_ORDER hops, oldest first; the gains apply to the one CONV_LOOKAHEAD back.
    past, past_seg = b.state("spectra", [DF_ORDER - 1, BINS, 2])
    spectra = b.op("Concat", [past, b.op("Unsqueeze", [x], axes=[0])], "spectra", axis=0)
    b.set_state(past_seg, b.op("Slice", [spectra, b.i64([1]), b.i64([DF_ORDER]), b.i64([0])]))
    delayed_at = DF_ORDER - 1 - CONV_LOOKAHEAD
    delayed = b.op("Gather", [spectra, b.const(np.array(delayed_at, np.int64), "idx")], "delayed", axis=0)

    lsnr = b.op("Reshape", [enc["lsnr"], b.i64([1])], "lsnr")
    below = b.op("Less", [lsnr, b.f32([cfg["min_lsnr"]])])
    stage1 = b.op("And", [b.op("Not", [below]),
                          b.op("Not", [b.op("Greater", [lsnr, b.f32([cfg["max_lsnr_erb"]])])])], "stage1")
    stage2 = b.op("And", [stage1, b.op("Not", [b.op("Greater", [lsnr, b.f32([cfg["max_lsnr_df"]])])])],
                  "stage2")

    mask = b.op("Reshape", [erb["m"], b.i64([NB_ERB])], "mask")
    fallback = b.op("Where", [below, b.f32(np.zeros(NB_ERB, np.float32)), b.f32(np.ones(NB_ERB, np.float32))])
    mask = b.op("Where", [stage1, mask, fallback], "mask_gated")
    gains = b.op("Unsqueeze", [b.op("Gather", [mask, b.const(band_index, "band_index")], axis=0)], axes=[1])
    gained = b.op("Mul", [delayed, gains], "gained")

    # Deep filter over the lowest NB_DF bins: tap i reads the spectrum i places from the oldest.
    coefs = b.op("Transpose", [b.op("Reshape", [df["coefs"], b.i64([NB_DF, DF_ORDER, 2])])], perm=[1, 0, 2])
    taps = b.op("Slice", [spectra, b.i64([0]), b.i64([NB_DF]), b.i64([1])])
    idx0, idx1 = b.const(np.array(0, np.int64), "idx"), b.const(np.array(1, np.int64), "idx")
    cr, ci = b.op("Gather", [coefs, idx0], axis=2), b.op("Gather", [coefs, idx1], axis=2)
    xr, xi = b.op("Gather", [taps, idx0], axis=2), b.op("Gather", [taps, idx1], axis=2)
    df_re = b.op("ReduceSum", [b.op("Sub", [b.op("Mul", [xr, cr]), b.op("Mul", [xi, ci])])], axes=[0], keepdims=1)
    df_im = b.op("ReduceSum", [b.op("Add", [b.op("Mul", [xr, ci]), b.op("Mul", [xi, cr])])], axes=[0], keepdims=1)
    filtered = b.op("Transpose", [b.op("Concat", [df_re, df_im], axis=0)], perm=[1, 0])
    gained_low = b.op("Slice", [gained, b.i64([0]), b.i64([NB_DF]), b.i64([0])])
    gained_high = b.op("Slice", [gained, b.i64([NB_DF]), b.i64([BINS]), b.i64([0])])
    enhanced = b.op("Concat", [b.op("Where", [stage2, filtered, gained_low]), gained_high], "enhanced", axis=0)

    if cfg["post_filter_beta"] is not None:
        beta = np.float32(cfg["post_filter_beta"])
        mag_e = b.op("Sqrt", [b.op("ReduceSum", [b.op("Mul", [enhanced, enhanced])], axes=[1], keepdims=0)])
        mag_n = b.op("Sqrt", [b.op("ReduceSum", [b.op("Mul", [delayed, delayed])], axes=[1], keepdims=0)])
        g = b.op("Div", [mag_e, b.op("Add", [mag_n, b.f32(np.float32(1e-12))])])
        g = b.op("Max", [b.op("Min", [g, b.f32(np.float32(1))]), b.f32(np.float32(1e-12))])
        t = b.op("Mul", [g, b.op("Sin", [b.op("Mul", [g, b.f32(np.float32(math.pi / 2))])])])
        q = b.op("Div", [g, t])
        p = b.op("Div", [b.op("Div", [b.op("Mul", [g, b.f32(np.float32(1) + beta)]),
                                      b.op("Add", [b.f32(np.float32(1)), b.op("Mul", [b.f32(beta), b.op("Mul", [q, q])])])]),
                         g])
        # Whole groups of four bins only, as the reference post-filter does: the last bin is left alone.
        covered = np.zeros(BINS, np.bool_)
        covered[: (BINS // 4) * 4] = True
        apply = b.op("And", [b.const(covered, "pf_bins"), stage1])
        if cfg["post_filter_makeup_db"] is not None:
            makeup = np.float32(10.0) ** (np.float32(cfg["post_filter_makeup_db"]) / np.float32(20.0))
            p = b.op("Min", [b.op("Mul", [p, b.f32(makeup)]), b.op("Div", [b.f32(np.float32(1)), g])])
        p = b.op("Where", [apply, p, b.f32(np.ones(BINS, np.float32))])
        enhanced = b.op("Mul", [enhanced, b.op("Unsqueeze", [p], axes=[1])], "post_filtered")

    if cfg["attenuation_limit_db"] is not None:
        share = np.float32(10.0) ** (-np.float32(cfg["attenuation_limit_db"]) / np.float32(20.0))
        enhanced = b.op("Add", [b.op("Mul", [enhanced, b.f32(np.float32(1) - share)]),
                                b.op("Mul", [delayed, b.f32(share)])], "limited")

    b.nodes.append(helper.make_node("Reshape", [b.op("Mul", [enhanced, b.f32(np.float32(FFT))]),
                                                b.i64([1, 1, BINS, 2])], ["spec_e"]))
    flat = []
    for hint, size, tensor in b.segments:
        assert tensor is not None, hint
        flat.append(b.op("Reshape", [tensor, b.i64([size])], "state_out/" + hint))
    b.nodes.append(helper.make_node("Concat", flat, ["state_out"], axis=0))

    state_size = b.offset
    initializers = [numpy_helper.from_array(arr, name) for name, arr in b.inits.items()]
    graph = helper.make_graph(
        b.prologue + b.nodes, "nyra_" + mode,
        [helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 1, BINS, 2]),
         helper.make_tensor_value_info("state_in", TensorProto.FLOAT, [state_size])],
        [helper.make_tensor_value_info("spec_e", TensorProto.FLOAT, [1, 1, BINS, 2]),
         helper.make_tensor_value_info("state_out", TensorProto.FLOAT, [state_size])],
        initializers)
    model = helper.make_model(graph, producer_name="nyra-nc make_models", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    meta = [("model_type", "dpdfnet"), ("sample_rate", str(SR)), ("window_length", str(FFT)),
            ("hop_length", str(HOP)), ("freq_bins", str(BINS)), ("window_type", "vorbis"),
            ("state_size", str(state_size)), ("erb_norm_state_size", str(NB_ERB)),
            ("spec_norm_state_size", str(NB_DF)), ("erb_norm_init", float_list(erb_init)),
            ("spec_norm_init", float_list(unit_init)), ("mode", mode),
            ("state_layout", ",".join("%s:%d" % (hint, size) for hint, size, _ in b.segments))]
    for k, v in meta:
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make_models.py ARCHIVE OUT_DIR\n")
        return 2
    archive, out_dir = argv[1], argv[2]
    os.makedirs(out_dir, exist_ok=True)
    # Read once: folding leaves the source graphs as they are, so every mode builds from the same.
    models = {name: onnx.load_model_from_string(data) for name, data in source_models(archive).items()}
    for mode in MODES:
        model = build(mode, models)
        path = os.path.join(out_dir, mode + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(model.SerializeToString())
        os.replace(tmp, path)
        print("make_models: %s (%d nodes, state %s)" % (
            path, len(model.graph.node), [p.value for p in model.metadata_props if p.key == "state_size"][0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
