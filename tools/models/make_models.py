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

A hop reads every weight once, so its cost follows the bytes of the weights and the number of
nodes the runtime dispatches: the GRUs (nine tenths of the weights) run as 8-bit integer matrix
products, and the graph is kept to as few nodes as the arithmetic allows.

Usage: make_models.py ARCHIVE OUT_DIR   (ARCHIVE: DeepFilterNet3_onnx.tar.gz)
"""
import math
import os
import sys
import tarfile

import numpy as np
import onnx
import onnx.shape_inference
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
        self.segments = []  # (name, size, new-value tensor, value tensor at the start, shape)
        self.offset = 0
        self.count = 0
        self.positions = {}  # tensor -> its spatial size (positions a convolution sweeps), where known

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
        self.offset += size
        value = self.name("state/" + hint + "/in")
        self.segments.append([hint, size, None, value, list(shape)])
        return value, len(self.segments) - 1

    def state_nodes(self):
        """The nodes that take state_in apart (one split, then each segment in its shape) and put
        state_out together."""
        flat_in = [self.name("state/" + seg[0]) for seg in self.segments]
        split = [helper.make_node("Split", ["state_in"], flat_in, axis=0, split=[seg[1] for seg in self.segments])]
        shaped = [helper.make_node("Reshape", [flat, self.i64(seg[4])], [seg[3]])
                  for flat, seg in zip(flat_in, self.segments)]
        flat_out = []
        for hint, size, tensor, _, _ in self.segments:
            assert tensor is not None, hint
            flat_out.append(self.op("Reshape", [tensor, self.i64([size])], "state_out/" + hint))
        self.nodes.append(helper.make_node("Concat", flat_out, ["state_out"], axis=0))
        return split + shaped

    def set_state(self, index, tensor):
        self.segments[index][2] = tensor


def fold_for_one_frame(b, model, prefix, input_map, feed_shapes, quantized, cells=None):
    """Copies `model`'s graph into the builder for one frame per run. Shape arithmetic is folded
    into constants; time padding becomes look-back from the state; GRUs keep their state and, when
    `quantized`, become matrix products on 8-bit weights. With a list `cells`, the quantized GRUs'
    gates are left to gru_gates_together (their products are made here, in order, into `cells`)."""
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

    consumers = {}
    for node in dynamic_nodes:
        for n in node.input:
            consumers.setdefault(n, []).append(node)
    skip = set()
    for node in dynamic_nodes:
        if node.name in skip:
            continue
        ins = [rename(n) for n in node.input]
        outs = [prefix + "/" + o.lstrip("/") if o else "" for o in node.output]
        if node.op_type == "Pad":
            pads = [int(v) for v in values[node.input[1]]]
            rank = len(pads) // 2
            lookback = pads[2]
            assert rank == 4 and lookback > 0 and sum(pads) == lookback, (node.name, pads)
            conv = consumers.get(node.output[0], [])
            if len(conv) == 1 and _is_time_conv(conv[0], const, values):
                # A look-back this long keeps the convolution's partial sums instead of its inputs.
                skip.add(conv[0].name)
                time_conv_step(b, prefix + conv[0].name, ins[0], values[conv[0].input[1]],
                               prefix + "/" + conv[0].output[0].lstrip("/"), values[node.input[0]].shape)
                continue
            shape = list(values[node.input[0]].shape)
            shape[2] = lookback
            past, index = b.state(prefix + node.name, shape)
            b.nodes.append(helper.make_node("Concat", [past, ins[0]], [outs[0]], axis=2))
            newer = b.op("Slice", [outs[0], b.i64([1]), b.i64([lookback + 1]), b.i64([2])], "lookback")
            b.set_state(index, newer)
            continue
        if node.op_type == "Einsum" and _equation(node) == "btgi,gih->btgh" and node.input[1] in const:
            # Grouped linear layer. With one frame per run it is a grouped 1x1 convolution, which
            # runs faster than the general contraction or a batch of one-row matrix products.
            groups, width, hidden = values[node.input[1]].shape
            assert values[node.input[0]].shape == (1, 1, groups, width), node.name
            weight = np.ascontiguousarray(values[node.input[1]].transpose(0, 2, 1)).reshape(groups * hidden, width, 1)
            rows = b.op("Reshape", [ins[0], b.i64([1, groups * width, 1])], "grouped")
            product = b.op("Conv", [rows, b.const(weight, prefix + "/w")], "grouped", group=groups, kernel_shape=[1])
            b.nodes.append(helper.make_node("Reshape", [product, b.i64([1, 1, groups, hidden])], [outs[0]]))
            continue
        if node.op_type == "GRU":
            hidden = [a.i for a in node.attribute if a.name == "hidden_size"][0]
            if quantized and cells is not None:
                cell = gru_products(b, prefix + node.name, ins[0], node, values)
                cells.append(cell)
                b.nodes.append(helper.make_node("Reshape", [cell["h1"], b.i64([1, 1, 1, hidden])], [outs[0]]))
                continue
            if quantized:
                # Vectors throughout: the state segment and the new state need no reshaping.
                h0, index = b.state(prefix + node.name, [hidden])
                h1 = gru_step(b, prefix + node.name, ins[0], h0, node, values)
                b.nodes.append(helper.make_node("Reshape", [h1, b.i64([1, 1, 1, hidden])], [outs[0]]))
                b.set_state(index, h1)
                continue
            h0, index = b.state(prefix + node.name, [1, 1, hidden])
            ins = ins[:5] + [h0]
            if not outs[1]:
                outs[1] = b.name(prefix + "/gru_h")
            b.set_state(index, outs[1])
        assert node.op_type not in ("Conv", "ConvTranspose") or _time_kernel(node) == 1 \
            or node.name.endswith("df_convp.1/Conv") or node.name.endswith("erb_conv0/1/Conv") \
            or node.name.endswith("df_conv0/1/Conv"), node.name
        if node.op_type in ("Conv", "ConvTranspose"):
            for name, source in ((ins[0], node.input[0]), (outs[0], node.output[0])):
                b.positions[name] = int(np.prod(values[source].shape[2:]))
        new = helper.make_node(node.op_type, ins, outs, name=prefix + node.name)
        new.attribute.extend(node.attribute)
        b.nodes.append(new)
    return {o.name: prefix + "/" + o.name for o in g.output}


# Weights of the recurrent layers in 8-bit integers, scaled per output column. Seven bits of
# magnitude: processors without dot-product instructions add two products of an unsigned 8-bit
# activation and a signed weight in 16 bits, which a full-range weight could overflow.
WEIGHT_LEVELS = 63


def quantized_weights(w):
    """`w` [inputs, outputs] as int8 with one scale per output column: w ~ q * scale."""
    peak = np.abs(w).max(axis=0)
    scale = np.where(peak > 0, peak / WEIGHT_LEVELS, 1.0).astype(np.float32)
    q = np.clip(np.round(w / scale), -WEIGHT_LEVELS, WEIGHT_LEVELS).astype(np.int8)
    return q, scale


def quantized_matmul(b, x, w, bias, hint):
    """The vector x [n] times the float matrix `w` [n, m] plus `bias` [m], with `w` in 8 bits and x
    quantised on the fly: the standard integer product, then one scale per column."""
    q, scale = quantized_weights(w)
    xq, xs, xz = b.op("DynamicQuantizeLinear", [x], hint + "/xq", n_out=3)
    product = b.op("MatMulInteger", [xq, b.const(q, hint + "/wq"), xz], hint + "/int")
    scaled = b.op("Mul", [b.op("Cast", [product], to=TensorProto.FLOAT),
                          b.op("Mul", [xs, b.const(scale, hint + "/ws")])], hint + "/mm")
    return b.op("Add", [scaled, b.const(bias.astype(np.float32), hint + "/b")], hint)


def gru_weights(node, values):
    """An ONNX GRU's size, input weights [3 * hidden, n], state weights and biases (one direction,
    gates z, r, h, linear before reset, as the source graphs have them)."""
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    assert attrs.get("linear_before_reset", 0) == 1 and attrs.get("direction", b"forward") in (b"forward", "forward")
    hidden = attrs["hidden_size"]
    w, r = values[node.input[1]][0], values[node.input[2]][0]
    bias = values[node.input[3]][0] if len(node.input) > 3 and node.input[3] else np.zeros(6 * hidden, np.float32)
    return hidden, w, r, bias


def gru_step(b, hint, x, h, node, values):
    """One step of an ONNX GRU (one direction, gates z, r, h, linear before reset) from its input
    x [1, 1, n] and state h [hidden]; returns the new state [hidden]."""
    hidden, w, r, bias = gru_weights(node, values)
    x1 = b.op("Reshape", [x, b.i64([w.shape[1]])], hint + "/x")
    gx = quantized_matmul(b, x1, w.T, bias[:3 * hidden], hint + "/gx")
    gh = quantized_matmul(b, h, r.T, bias[3 * hidden:], hint + "/gh")
    return gru_gates(b, hint, gx, gh, h, hidden, 0)


def gru_gates(b, hint, gx, gh, h, hidden, axis):
    """The gates of GRU steps from the input products gx and state products gh (gates z, r, h along
    `axis`, biases included) and the states h; returns the new states."""
    gx_zr, gx_n = b.op("Split", [gx], hint + "/gx", n_out=2, axis=axis, split=[2 * hidden, hidden])
    gh_zr, gh_n = b.op("Split", [gh], hint + "/gh", n_out=2, axis=axis, split=[2 * hidden, hidden])
    z, r_gate = b.op("Split", [b.op("Sigmoid", [b.op("Add", [gx_zr, gh_zr])])], hint + "/zr", n_out=2,
                     axis=axis, split=[hidden, hidden])
    n = b.op("Tanh", [b.op("Add", [gx_n, b.op("Mul", [r_gate, gh_n])])], hint + "/n")
    return b.op("Add", [n, b.op("Mul", [z, b.op("Sub", [h, n])])], hint + "/h1")


def gru_products(b, hint, x, node, values):
    """The two products of an ONNX GRU step (as gru_step) as rows [1, 3 * hidden], for
    gru_gates_together: the state [1, hidden] and the new state [1, hidden] are named here and made
    there."""
    hidden, w, r, bias = gru_weights(node, values)
    h = b.name(hint + "/h0")
    x1 = b.op("Reshape", [x, b.i64([1, w.shape[1]])], hint + "/x")
    return dict(hint=hint, hidden=hidden, h=h, h1=b.name(hint + "/h1"),
                gx=quantized_matmul(b, x1, w.T, bias[:3 * hidden], hint + "/gx"),
                gh=quantized_matmul(b, h, r.T, bias[3 * hidden:], hint + "/gh"))


def gru_gates_together(b, group):
    """The gates of independent GRU steps of one size (cells of gru_products) as one set of
    operations on rows, one per step: the runtime dispatches each operation once for all of them.
    Their states are one segment of rows."""
    hidden = group[0]["hidden"]
    assert all(c["hidden"] == hidden for c in group)
    hint = "+".join(c["hint"] for c in group)
    h, index = b.state(hint, [len(group), hidden])
    rows = lambda key: b.op("Concat", [c[key] for c in group], hint + "/" + key, axis=0) if len(group) > 1 \
        else group[0][key]
    h1 = gru_gates(b, hint, rows("gx"), rows("gh"), h, hidden, 1)
    b.set_state(index, h1)
    if len(group) > 1:
        b.nodes.append(helper.make_node("Split", [h], [c["h"] for c in group], axis=0))
        b.nodes.append(helper.make_node("Split", [h1], [c["h1"] for c in group], axis=0))
    else:
        b.nodes.append(helper.make_node("Identity", [h], [group[0]["h"]]))
        b.nodes.append(helper.make_node("Identity", [h1], [group[0]["h1"]]))


def topological(nodes, available):
    """`nodes` in an order where each comes after the producers of its inputs (the given order
    where it already is); `available`: the names that need no producer."""
    producer = {o: i for i, n in enumerate(nodes) for o in n.output}
    done, order, placed = set(available), [], [False] * len(nodes)

    def place(i):
        stack = [i]
        while stack:
            j = stack[-1]
            if placed[j]:
                stack.pop()
                continue
            waiting = [producer[name] for name in nodes[j].input
                       if name and name not in done and not placed[producer[name]]]
            if waiting:
                stack.extend(waiting)
                continue
            placed[j] = True
            order.append(nodes[j])
            done.update(nodes[j].output)
            stack.pop()

    for i in range(len(nodes)):
        place(i)
    return order


def _is_time_conv(node, const, values):
    """A convolution over time alone (kernel [k, 1], no bias, no padding) with constant weights."""
    if node.op_type != "Conv" or len(node.input) > 2 or node.input[1] not in const:
        return False
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    k = values[node.input[1]].shape
    return k[3] == 1 and k[2] > 2 and not any(attrs.get("pads", [])) and \
        list(attrs.get("strides", [1, 1])) == [1, 1] and list(attrs.get("dilations", [1, 1])) == [1, 1]


def time_conv_step(b, hint, x, weight, out, shape):
    """The convolution over time of `weight` [out, in / groups, k, 1] for the newest frame x
    [1, channels, 1, f], its look-back held as partial sums: each frame's products with every tap
    are added into a queue of k - 1 sums, and the one it completes is the output. The state holds
    (k - 1) x out x f values instead of the (k - 1) x channels x f inputs. The products come tap by
    tap (the groups as one matrix with zeros between them), so the queue is a flat vector: it
    shifts by one tap's block and needs no reshaping."""
    outs, per_group, k, _ = weight.shape
    channels, f = shape[1], shape[3]
    groups = channels // per_group
    out_per_group = outs // groups
    # Row t * outs + o is tap t of output o over all channels.
    taps = np.zeros((k, outs, channels), np.float32)
    for o in range(outs):
        g = o // out_per_group
        taps[:, o, g * per_group:(g + 1) * per_group] = weight[o, :, :, 0].T
    block = outs * f
    frame = b.op("Reshape", [x, b.i64([channels, f])], hint + "/frame")
    products = b.op("Reshape", [b.op("MatMul", [b.const(taps.reshape(k * outs, channels), hint + "/taps"), frame]),
                                b.i64([k * block])], hint + "/products")
    sums, index = b.state(hint, [(k - 1) * block])
    queued = b.op("Concat", [b.const(np.zeros(block, np.float32), hint + "/zero"), sums], hint + "/queued", axis=0)
    total = b.op("Add", [products, queued], hint + "/sums")
    b.set_state(index, b.op("Slice", [total, b.i64([0]), b.i64([(k - 1) * block]), b.i64([0])], hint + "/next"))
    done = b.op("Slice", [total, b.i64([(k - 1) * block]), b.i64([k * block]), b.i64([0])], hint + "/done")
    b.nodes.append(helper.make_node("Reshape", [done, b.i64([1, outs, 1, f])], [out]))


def merge_linear_convs(b):
    """A convolution whose only reader is a 1x1 convolution, with nothing in between, is merged with
    it into one convolution of the first one's shape: both are linear, and a node fewer saves the
    runtime a dispatch. Depthwise or grouped first stages become full ones: a merge is made only
    when it adds at most MERGE_MAX_EXTRA_MACS multiply-adds per hop (none where the widths are not
    known)."""
    readers = {}
    for node in b.nodes:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    for seg in b.segments:
        readers.setdefault(seg[2], []).append(None)
    producer = {o: n for n in b.nodes for o in n.output}
    merged = []
    for second in b.nodes:
        if second.op_type != "Conv" or second.input[1] not in b.inits:
            continue
        p_w = b.inits[second.input[1]]
        attrs = {a.name: helper.get_attribute_value(a) for a in second.attribute}
        if p_w.shape[2:] != (1, 1) or attrs.get("group", 1) != 1 or any(attrs.get("pads", [])) or \
                any(s != 1 for s in attrs.get("strides", [1, 1])):
            continue
        first = producer.get(second.input[0])
        if first is None or first.op_type not in ("Conv", "ConvTranspose") or first.input[1] not in b.inits or \
                len(readers.get(first.output[0], [])) != 1:
            continue
        d = b.inits[first.input[1]].astype(np.float64)
        fa = {a.name: helper.get_attribute_value(a) for a in first.attribute}
        group = fa.get("group", 1)
        pw = p_w[:, :, 0, 0].astype(np.float64)
        if first.op_type == "Conv":
            mid, cg, kh, kw = d.shape
            mg = mid // group
            w = np.concatenate([np.einsum("om,mckl->ockl", pw[:, g * mg:(g + 1) * mg], d[g * mg:(g + 1) * mg])
                                for g in range(group)], axis=1)
        else:
            cin, mg, kh, kw = d.shape
            cg = cin // group
            w = np.concatenate([np.einsum("om,cmkl->cokl", pw[:, g * mg:(g + 1) * mg], d[g * cg:(g + 1) * cg])
                                for g in range(group)], axis=0)
        into, out = b.positions.get(first.input[0]), b.positions.get(second.output[0])
        if into is None or out is None:
            continue
        # A convolution applies its weights at every output position, a transposed one at every input.
        at = out if first.op_type == "Conv" else into
        if w.size * at - (d.size * at + pw.size * out) > MERGE_MAX_EXTRA_MACS:
            continue
        bias = np.zeros(pw.shape[0])
        if len(second.input) > 2 and second.input[2]:
            bias = bias + b.inits[second.input[2]]
        if len(first.input) > 2 and first.input[2]:
            bias = bias + pw @ b.inits[first.input[2]].astype(np.float64)
        node = helper.make_node(first.op_type, [first.input[0], b.const(w.astype(np.float32), "merged"),
                                                b.const(bias.astype(np.float32), "merged_bias")],
                                [second.output[0]], name=second.name)
        node.attribute.extend(a for a in first.attribute if a.name != "group")
        merged.append((first, second, node))
    for first, second, node in merged:
        b.nodes[b.nodes.index(second)] = node
        b.nodes.remove(first)


# Multiply-adds a merge may add per hop, about what the dispatch of the saved node costs (measured:
# merging a depthwise and a 64x64 pointwise convolution over 48 positions, 384,000 more, was slower
# than keeping both).
MERGE_MAX_EXTRA_MACS = 100_000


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


def fold_shape_ops(model):
    """Every node costs the runtime a dispatch per hop, however little it does. With one frame per
    run every shape is known: squeezes, unsqueezes and transposes that only move axes of size 1
    become reshapes, a reshape of a reshape reads the first one's input, reshapes that change nothing
    go, and so do nodes whose results nobody reads."""
    g = model.graph
    inferred = onnx.shape_inference.infer_shapes(model).graph
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
              for v in list(inferred.value_info) + list(inferred.input) + list(inferred.output)}
    inits = {i.name for i in g.initializer}
    outputs = {o.name for o in g.output}
    new_inits = []

    def shape_const(shape):
        name = "const/shape_" + "x".join(str(d) for d in shape)
        if name not in inits:
            inits.add(name)
            new_inits.append(numpy_helper.from_array(np.array(shape, np.int64), name))
        return name

    def moves_only_unit_axes(node, shape):
        perm = [a.ints for a in node.attribute if a.name == "perm"][0]
        kept = [axis for axis in perm if shape[axis] != 1]
        return kept == sorted(kept)

    nodes = []
    for node in g.node:
        src = node.input[0] if node.input else None
        out_shape = shapes.get(node.output[0]) if node.output else None
        known = out_shape is not None and all(d > 0 for d in out_shape) and src in shapes
        if known and (node.op_type in ("Squeeze", "Unsqueeze", "Reshape") or
                      (node.op_type == "Transpose" and moves_only_unit_axes(node, shapes[src]))):
            node = helper.make_node("Reshape", [src, shape_const(out_shape)], [node.output[0]])
        nodes.append(node)
    changed = True
    while changed:
        changed = False
        producer = {o: n for n in nodes for o in n.output}
        rename = {}
        for node in nodes:
            if node.op_type != "Reshape" or node.input[1] not in inits:
                continue
            before = producer.get(node.input[0])
            if before is not None and before.op_type == "Reshape" and before.input[1] in inits:
                node.input[0] = before.input[0]
                changed = True
            if shapes.get(node.input[0]) == shapes.get(node.output[0]) and node.output[0] not in outputs \
                    and node.input[0] in shapes:
                rename[node.output[0]] = node.input[0]
        for node in nodes:
            for i, name in enumerate(node.input):
                while name in rename:
                    name = rename[name]
                    changed = True
                node.input[i] = name
        used = {i for n in nodes for i in n.input} | outputs
        alive = [n for n in nodes if any(o in used for o in n.output)]
        changed = changed or len(alive) != len(nodes)
        nodes = alive
        if not changed:
            nodes, changed = sink_reshapes(nodes, shapes, shape_const, inits, outputs)
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(new_inits)
    used = {i for n in nodes for i in n.input}
    kept = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(kept)
    return model


ELEMENTWISE_UNARY = ("Relu", "Sigmoid", "Tanh")
ELEMENTWISE_BINARY = ("Add", "Sub", "Mul")


def sink_reshapes(nodes, shapes, shape_const, inits, outputs):
    """Elementwise operations do not care about shapes, so a reshape next to one can move to its
    other side, where it often meets another reshape and the two fold into one or none:
    - a unary operation on a reshaped value runs on the value itself, reshaped afterwards;
    - a binary operation on two reshaped values of its own shape, whose result is only reshaped to
      one shape, runs in that shape (its inputs reshaped to it, its result needing no reshape).
    One rewrite per call; returns the nodes and whether one was made."""
    producer = {o: n for n in nodes for o in n.output}
    readers = {}
    for node in nodes:
        for name in node.input:
            readers.setdefault(name, []).append(node)

    def reshape_of(name):
        """The reshape with a constant shape that produces `name` and is read only once, else None."""
        r = producer.get(name)
        if r is None or r.op_type != "Reshape" or r.input[1] not in inits or len(readers.get(name, [])) != 1 \
                or name in outputs or r.input[0] not in shapes:
            return None
        return r

    for node in nodes:
        out = node.output[0]
        if out in outputs or out not in shapes:
            continue
        if node.op_type in ELEMENTWISE_UNARY:
            r = reshape_of(node.input[0])
            if r is None:
                continue
            moved = out + "/unshaped"
            shapes[moved] = shapes[r.input[0]]
            node.input[0] = r.input[0]
            node.output[0] = moved
            after = helper.make_node("Reshape", [moved, shape_const(shapes[out])], [out])
            nodes = [n for n in nodes if n is not r]
            nodes.insert(nodes.index(node) + 1, after)
            return nodes, True
        if node.op_type in ELEMENTWISE_BINARY:
            rs = [reshape_of(name) for name in node.input]
            later = readers.get(out, [])
            if any(r is None or shapes.get(r.output[0]) != shapes[out] for r in rs) or not later or \
                    any(n.op_type != "Reshape" or n.input[1] not in inits for n in later):
                continue
            target = {tuple(shapes[n.output[0]]) for n in later if n.output[0] in shapes}
            if len(target) != 1 or len(later) != sum(1 for n in later if n.output[0] in shapes):
                continue
            target = list(target.pop())
            if target == shapes[out]:
                continue
            for r in rs:
                r.input[1] = shape_const(target)
                shapes[r.output[0]] = target
            shapes[out] = target
            return nodes, True
    return nodes, False


def lsnr_form(model):
    """The encoder's local SNR as scale * sigmoid(product + bias) + shift, where the product is a
    matrix product with a constant: (scale, shift, the sigmoid's input, the product, bias), or None
    when the graph is not of that form (the product and bias are None when only they differ)."""
    g = model.graph
    producer = {o: n for n in g.node for o in n.output}
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    consts.update({n.output[0]: numpy_helper.to_array(n.attribute[0].t) for n in g.node
                   if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value"})
    add = producer.get("lsnr")
    if add is None or add.op_type != "Add":
        return None
    shift = [consts[i] for i in add.input if i in consts]
    mul = [producer[i] for i in add.input if i in producer and producer[i].op_type == "Mul"]
    if len(shift) != 1 or len(mul) != 1:
        return None
    scale = [consts[i] for i in mul[0].input if i in consts]
    sig = [producer[i] for i in mul[0].input if i in producer and producer[i].op_type == "Sigmoid"]
    if len(scale) != 1 or len(sig) != 1 or scale[0].size != 1 or shift[0].size != 1:
        return None
    pre = sig[0].input[0]
    product = bias = None
    bias_add = producer.get(pre)
    if bias_add is not None and bias_add.op_type == "Add":
        biases = [consts[i] for i in bias_add.input if i in consts]
        others = [producer[i] for i in bias_add.input if i in producer and producer[i].op_type == "MatMul"]
        if len(biases) == 1 and biases[0].size == 1 and len(others) == 1:
            product, bias = others[0].output[0], float(biases[0].item())
    return float(scale[0].item()), float(shift[0].item()), pre, product, bias


def lsnr_ceiling(model):
    """The highest local SNR the encoder can report (infinity when the graph is not of the form
    lsnr_form knows)."""
    form = lsnr_form(model)
    return math.inf if form is None else max(form[0], 0.0) + form[1]


def below_min_lsnr(b, model, enc, min_lsnr):
    """The hop's "below min_lsnr" flag. Where the encoder's estimate is a scaled sigmoid of a
    product, the flag compares the product with the threshold mapped back through the sigmoid and
    the bias: the scaling, the sigmoid and the bias then cost nothing per hop."""
    form = lsnr_form(model)
    if form is not None and form[0] > 0:
        scale, shift, pre, product, bias = form
        level = (min_lsnr - shift) / scale
        if 0.0 < level < 1.0:
            threshold = math.log(level / (1.0 - level))
            value = "enc/" + pre.lstrip("/")
            if product is not None:
                value, threshold = "enc/" + product.lstrip("/"), threshold - bias
            return b.op("Less", [value, b.f32([threshold])], "below")
    lsnr = b.op("Reshape", [enc["lsnr"], b.i64([1])], "lsnr")
    return b.op("Less", [lsnr, b.f32([min_lsnr])], "below")


def source_models(archive):
    """The serialised source graphs (enc.onnx, erb_dec.onnx, df_dec.onnx) of the archive by name."""
    found = {}
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar.getmembers():
            base = os.path.basename(member.name)
            if base in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx"):
                found[base] = tar.extractfile(member).read()
    return found


def build(mode, models, quantized=True, pair_decoders=True):
    """The step graph of `mode` from the source graphs `models` (file name -> ModelProto); with
    `quantized` false the recurrent layers keep their float weights, with `pair_decoders` false the
    decoders' GRU steps keep gates of their own (both for the checks)."""
    cfg = MODES[mode]
    b = Builder()
    widths = erb_band_widths()
    assert sum(widths) == BINS
    erb_init = ramp(NB_ERB, -60.0, -90.0)
    unit_init = ramp(NB_DF, 0.001, 0.0001)

    # State: the two running means first, as the engine expects.
    # Vectors, as the state holds them: no reshaping on the way in or out.
    erb_mean, erb_seg = b.state("erb_norm", [NB_ERB])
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
    energy = b.op("MatMul", [power, b.const(band, "bands")])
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
                             {"feat_erb": (1, 1, 1, NB_ERB), "feat_spec": (1, 2, 1, NB_DF)}, quantized)
    shapes = {"emb": (1, 1, emb_w), "e3": (1, 64, 1, 8), "e2": (1, 64, 1, 8), "e1": (1, 64, 1, 16),
              "e0": (1, 64, 1, 32), "c0": (1, 64, 1, NB_DF)}
    # The two decoders' GRU layers run side by side: each pair of their steps shares its gates.
    erb_cells, df_cells = ([], []) if pair_decoders else (None, None)
    erb = fold_for_one_frame(b, models["erb_dec.onnx"], "erb", {k: enc[k] for k in ("emb", "e3", "e2", "e1", "e0")},
                             {k: shapes[k] for k in ("emb", "e3", "e2", "e1", "e0")}, quantized, erb_cells)
    df = fold_for_one_frame(b, models["df_dec.onnx"], "df", {k: enc[k] for k in ("emb", "c0")},
                            {k: shapes[k] for k in ("emb", "c0")}, quantized, df_cells)
    if pair_decoders and quantized:
        for layer in range(max(len(erb_cells), len(df_cells))):
            group = [cells[layer] for cells in (erb_cells, df_cells) if layer < len(cells)]
            if len(group) == 2 and group[0]["hidden"] != group[1]["hidden"]:
                gru_gates_together(b, group[:1])
                gru_gates_together(b, group[1:])
            else:
                gru_gates_together(b, group)

    # Spectra of the last DF_ORDER hops, bin by bin, oldest first, as the engine hands them over:
    # every step from here on is linear in the spectrum or a ratio of magnitudes, so the output needs
    # no scaling back. The gains apply to the frame CONV_LOOKAHEAD hops back.
    past, past_seg = b.state("spectra", [BINS, DF_ORDER - 1, 2])
    spectra = b.op("Concat", [past, b.op("Reshape", ["spec", b.i64([BINS, 1, 2])])], "spectra", axis=1)
    b.set_state(past_seg, b.op("Slice", [spectra, b.i64([1]), b.i64([DF_ORDER]), b.i64([1])]))
    delayed_at = DF_ORDER - 1 - CONV_LOOKAHEAD
    delayed = b.op("Reshape", [b.op("Slice", [spectra, b.i64([delayed_at]), b.i64([delayed_at + 1]), b.i64([1])]),
                               b.i64([BINS, 2])], "delayed")

    # Local-SNR gates. A limit at or above the highest estimate the network can give never closes.
    lsnr_max = lsnr_ceiling(models["enc.onnx"])
    gated = cfg["max_lsnr_erb"] < lsnr_max or cfg["max_lsnr_df"] < min(lsnr_max, cfg["max_lsnr_erb"])
    if gated:
        lsnr = b.op("Reshape", [enc["lsnr"], b.i64([1])], "lsnr")
        below = b.op("Less", [lsnr, b.f32([cfg["min_lsnr"]])], "below")
    else:
        below = below_min_lsnr(b, models["enc.onnx"], enc, cfg["min_lsnr"])
    stage1 = stage2 = None  # None: open on every hop that is not below min_lsnr
    if cfg["max_lsnr_erb"] < lsnr_max:
        stage1 = b.op("And", [b.op("Not", [below]),
                              b.op("Not", [b.op("Greater", [lsnr, b.f32([cfg["max_lsnr_erb"]])])])], "stage1")
    stage2 = stage1
    if cfg["max_lsnr_df"] < min(lsnr_max, cfg["max_lsnr_erb"]):
        stage2 = b.op("And", [stage1 if stage1 is not None else b.op("Not", [below]),
                              b.op("Not", [b.op("Greater", [lsnr, b.f32([cfg["max_lsnr_df"]])])])], "stage2")

    mask = b.op("Reshape", [erb["m"], b.i64([NB_ERB])], "mask")
    if stage1 is not None:
        fallback = b.op("Where", [below, b.f32(np.zeros(NB_ERB, np.float32)), b.f32(np.ones(NB_ERB, np.float32))])
        mask = b.op("Where", [stage1, mask, fallback], "mask_gated")
    # Every broadcast along the innermost axis (re, im) takes the runtime's slow general path, so
    # per-bin factors are spread over both parts first and the products are plain elementwise ones.
    gains = b.op("Gather", [mask, b.const(np.repeat(band_index.reshape(BINS, 1), 2, axis=1), "band_index")],
                 axis=0)
    gained = b.op("Mul", [delayed, gains], "gained")

    # Deep filter over the lowest NB_DF bins: per bin and tap, the products of the tap (re, im) with
    # the coefficient (cr, ci) that the complex product needs, in one elementwise product of the taps
    # as (re, re, im, im) with the coefficients as (cr, ci, -ci, cr); one matrix product then sums
    # them over the taps into (re, im). Small products and no broadcasting: both run fast.
    rotation = np.array([[1, 0, 0, 1], [0, 1, -1, 0]], np.float32)
    doubling = np.array([[1, 1, 0, 0], [0, 0, 1, 1]], np.float32)
    summing = np.zeros((DF_ORDER * 4, 2), np.float32)
    for t in range(DF_ORDER):
        summing[t * 4 + 0, 0] = summing[t * 4 + 2, 0] = 1
        summing[t * 4 + 1, 1] = summing[t * 4 + 3, 1] = 1
    coefs = b.op("MatMul", [b.op("Reshape", [df["coefs"], b.i64([NB_DF * DF_ORDER, 2])]),
                            b.const(rotation, "rotation")], "coefs")
    taps = b.op("MatMul", [b.op("Reshape", [b.op("Slice", [spectra, b.i64([0]), b.i64([NB_DF]), b.i64([0])]),
                                            b.i64([NB_DF * DF_ORDER, 2])]),
                           b.const(doubling, "doubling")], "taps")
    filtered = b.op("MatMul", [b.op("Reshape", [b.op("Mul", [taps, coefs]), b.i64([NB_DF, DF_ORDER * 4])]),
                               b.const(summing, "summing")], "filtered")
    if stage2 is not None:
        filtered = b.op("Where", [stage2, filtered,
                                  b.op("Slice", [gained, b.i64([0]), b.i64([NB_DF]), b.i64([0])])])
    gained_high = b.op("Slice", [gained, b.i64([NB_DF]), b.i64([BINS]), b.i64([0])])
    enhanced = b.op("Concat", [filtered, gained_high], "enhanced", axis=0)

    if cfg["post_filter_beta"] is not None:
        # p = (1 + beta) / (1 + beta / sin^2(pi/2 g)) with g the gain so far, written as
        # (1 + beta) s^2 / (s^2 + beta). Whole groups of four bins only, as the reference post-filter
        # does: the last bin gets beta 0, which makes its factor 1.
        # Computed for (re, im) alike, so that the factor multiplies the spectrum without broadcasting.
        beta = np.zeros((BINS, 2), np.float32)
        beta[: (BINS // 4) * 4] = np.float32(cfg["post_filter_beta"])
        # The sine's argument pi/2 g comes out of the square root directly: (pi/2)^2 scales the
        # enhanced power.
        half_pi = np.float32(math.pi / 2)
        power_e = b.op("MatMul", [b.op("Mul", [enhanced, enhanced]),
                                  b.const(np.full((2, 2), half_pi * half_pi, np.float32), "both_scaled")])
        power_n = b.op("MatMul", [b.op("Mul", [delayed, delayed]), b.const(np.ones((2, 2), np.float32), "both")])
        # The floor of the noisy magnitude, 1e-12 on the networks' spectrum scale, squared.
        floor = np.float32((1e-12 / float(SPEC_SCALE)) ** 2)
        phase = b.op("Sqrt", [b.op("Div", [power_e, b.op("Add", [power_n, b.f32(floor)])])])
        phase = b.op("Clip", [phase, b.f32(np.float32(1e-12) * half_pi), b.f32(half_pi)], "pf_phase")
        s = b.op("Sin", [phase])
        s2 = b.op("Mul", [s, s])
        p = b.op("Div", [b.op("Mul", [s2, b.const(np.float32(1) + beta, "pf_num")]),
                         b.op("Add", [s2, b.const(beta, "pf_beta")])], "pf")
        if cfg["post_filter_makeup_db"] is not None:
            makeup = np.float32(10.0) ** (np.float32(cfg["post_filter_makeup_db"]) / np.float32(20.0))
            p = b.op("Min", [b.op("Mul", [p, b.f32(makeup)]), b.op("Div", [b.f32(half_pi), phase])])
        if stage1 is not None:
            p = b.op("Where", [stage1, p, b.f32(np.ones((BINS, 2), np.float32))])
        enhanced = b.op("Mul", [enhanced, p], "post_filtered")
    if stage1 is None:
        # Below min_lsnr the gains are zero, whatever the networks say.
        enhanced = b.op("Where", [below, b.f32(np.zeros((BINS, 2), np.float32)), enhanced], "gated")

    if cfg["attenuation_limit_db"] is not None:
        share = np.float32(10.0) ** (-np.float32(cfg["attenuation_limit_db"]) / np.float32(20.0))
        enhanced = b.op("Add", [b.op("Mul", [enhanced, b.f32(np.float32(1) - share)]),
                                b.op("Mul", [delayed, b.f32(share)])], "limited")

    b.nodes.append(helper.make_node("Reshape", [enhanced, b.i64([1, 1, BINS, 2])], ["spec_e"]))
    merge_linear_convs(b)
    prologue = b.state_nodes()

    state_size = b.offset
    nodes = topological(prologue + b.nodes, ["spec", "state_in"] + list(b.inits))
    used = {n for node in nodes for n in node.input}
    initializers = [numpy_helper.from_array(arr, name) for name, arr in b.inits.items() if name in used]
    graph = helper.make_graph(
        nodes, "nyra_" + mode,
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
            ("state_layout", ",".join("%s:%d" % (seg[0], seg[1]) for seg in b.segments))]
    for k, v in meta:
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    fold_shape_ops(model)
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
