"""A plain numpy evaluator for the ONNX operators the DeepFilterNet3 graphs and the step graph use.

Used by the generator to fold the shape arithmetic of the source graphs for one frame per run, and by
the checks as an independent second implementation. Speed is not a goal.
"""
import numpy as np
from onnx import helper, numpy_helper

_ONNX_TO_NP = {1: np.float32, 6: np.int32, 7: np.int64, 9: np.bool_, 11: np.float64}


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x))).astype(np.float32)


def _conv(x, w, b, a):
    n, c, h, wd = x.shape
    m, cg, kh, kw = w.shape
    group = a.get("group", 1)
    ph0, pw0, ph1, pw1 = a.get("pads", [0, 0, 0, 0])
    sh, sw = a.get("strides", [1, 1])
    dh, dw = a.get("dilations", [1, 1])
    assert (dh, dw) == (1, 1)
    xp = np.pad(x, ((0, 0), (0, 0), (ph0, ph1), (pw0, pw1)))
    oh = (xp.shape[2] - kh) // sh + 1
    ow = (xp.shape[3] - kw) // sw + 1
    out = np.zeros((n, m, oh, ow), np.float64)
    mg = m // group
    for g in range(group):
        xg = xp[:, g * cg:(g + 1) * cg]
        wg = w[g * mg:(g + 1) * mg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                patch = xg[:, :, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw]
                out[:, g * mg:(g + 1) * mg] += np.einsum("nchw,mc->nmhw", patch, wg[:, :, i, j])
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def _conv_transpose(x, w, b, a):
    n, c, h, wd = x.shape
    _, mg, kh, kw = w.shape
    group = a.get("group", 1)
    ph0, pw0, ph1, pw1 = a.get("pads", [0, 0, 0, 0])
    sh, sw = a.get("strides", [1, 1])
    oph, opw = a.get("output_padding", [0, 0])
    full_h = (h - 1) * sh + kh + oph
    full_w = (wd - 1) * sw + kw + opw
    full = np.zeros((n, mg * group, full_h, full_w), np.float64)
    cg = c // group
    for g in range(group):
        xg = x[:, g * cg:(g + 1) * cg].astype(np.float64)
        wg = w[g * cg:(g + 1) * cg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                contrib = np.einsum("nchw,cm->nmhw", xg, wg[:, :, i, j])
                full[:, g * mg:(g + 1) * mg, i:i + sh * (h - 1) + 1:sh, j:j + sw * (wd - 1) + 1:sw] += contrib
    out = full[:, :, ph0:full_h - ph1, pw0:full_w - pw1]
    if b is not None:
        out = out + b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def _gru(x, w, r, b, h0, a):
    assert a.get("linear_before_reset", 0) == 1 and a.get("direction", "forward") == "forward"
    hs = a["hidden_size"]
    seq, batch, _ = x.shape
    w, r = w[0].astype(np.float64), r[0].astype(np.float64)
    b = np.zeros(6 * hs) if b is None else b[0].astype(np.float64)
    wb, rb = b[:3 * hs], b[3 * hs:]
    h = np.zeros((batch, hs)) if h0 is None else h0[0].astype(np.float64)
    ys = []
    for t in range(seq):
        gx = x[t].astype(np.float64) @ w.T + wb
        gh = h @ r.T + rb
        z = 1 / (1 + np.exp(-(gx[:, :hs] + gh[:, :hs])))
        rr = 1 / (1 + np.exp(-(gx[:, hs:2 * hs] + gh[:, hs:2 * hs])))
        hh = np.tanh(gx[:, 2 * hs:] + rr * gh[:, 2 * hs:])
        h = (1 - z) * hh + z * h
        ys.append(h)
    y = np.stack(ys)[:, None].astype(np.float32)
    return y, h[None].astype(np.float32)


def _slice(x, starts, ends, axes=None, steps=None):
    axes = list(range(len(starts))) if axes is None else [int(v) for v in axes]
    steps = [1] * len(starts) if steps is None else [int(v) for v in steps]
    idx = [slice(None)] * x.ndim
    for s, e, ax, st in zip(starts, ends, axes, steps):
        dim = x.shape[ax]
        s, e = int(s), int(e)
        if st > 0:
            s = max(0, min(dim, s + dim if s < 0 else s))
            e = max(0, min(dim, e + dim if e < 0 else e))
        else:
            s = max(-1, min(dim - 1, s + dim if s < 0 else s))
            e = max(-1, min(dim - 1, e + dim if e < 0 else e))
            if e < 0:
                e = None
        idx[ax] = slice(s, e, st)
    return x[tuple(idx)]


def _pad(x, pads, value):
    n = x.ndim
    width = [(int(pads[i]), int(pads[i + n])) for i in range(n)]
    return np.pad(x, width, constant_values=value)


def run_node(node, ins):
    op = node.op_type
    a = _attrs(node)
    if op == "Constant":
        return [numpy_helper.to_array(a["value"])]
    if op == "ConstantOfShape":
        v = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        return [np.full([int(d) for d in ins[0]], v.ravel()[0], dtype=v.dtype)]
    if op == "Shape":
        return [np.array(ins[0].shape, np.int64)]
    if op == "Gather":
        return [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
    if op == "Unsqueeze":
        out = ins[0]
        for ax in sorted(a["axes"]):
            out = np.expand_dims(out, ax if ax >= 0 else ax + out.ndim + 1)
        return [out]
    if op == "Squeeze":
        return [np.squeeze(ins[0], axis=tuple(a["axes"]))]
    if op == "Concat":
        return [np.concatenate([np.asarray(i) for i in ins], axis=a["axis"])]
    if op == "Reshape":
        shape = [int(d) for d in ins[1]]
        shape = [ins[0].shape[i] if d == 0 else d for i, d in enumerate(shape)]
        return [ins[0].reshape(shape)]
    if op == "Slice":
        return [_slice(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                       ins[4] if len(ins) > 4 else None)]
    if op == "Transpose":
        return [np.transpose(ins[0], a.get("perm"))]
    if op == "Cast":
        return [ins[0].astype(_ONNX_TO_NP[a["to"]])]
    if op == "Pad":
        value = ins[2] if len(ins) > 2 and ins[2] is not None else 0
        return [_pad(ins[0], ins[1], value)]
    if op == "Conv":
        return [_conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == "ConvTranspose":
        return [_conv_transpose(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == "GRU":
        return list(_gru(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                         ins[5] if len(ins) > 5 else None, a))
    if op == "Einsum":
        eq = a["equation"].decode() if isinstance(a["equation"], bytes) else a["equation"]
        return [np.einsum(eq, *[i.astype(np.float64) for i in ins]).astype(np.float32)]
    if op == "MatMul":
        return [np.matmul(ins[0].astype(np.float64), ins[1]).astype(np.float32)]
    unary = {"Relu": lambda x: np.maximum(x, 0), "Sigmoid": _sigmoid, "Tanh": np.tanh,
             "Sqrt": np.sqrt, "Log": np.log, "Sin": np.sin, "Not": np.logical_not,
             "Abs": np.abs, "Neg": np.negative}
    if op in unary:
        return [unary[op](ins[0]).astype(ins[0].dtype)]
    binary = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide,
              "Less": np.less, "Greater": np.greater, "And": np.logical_and,
              "Max": np.maximum, "Min": np.minimum, "Pow": np.power}
    if op in binary:
        out = ins[0]
        for other in ins[1:]:
            out = binary[op](out, other)
        if out.dtype == np.float64:
            out = out.astype(np.float32)
        return [out]
    if op == "Where":
        return [np.where(ins[0], ins[1], ins[2])]
    if op == "ReduceSum":
        return [np.sum(ins[0], axis=tuple(a["axes"]), keepdims=bool(a.get("keepdims", 1)))]
    raise NotImplementedError(op)


def run_graph(graph, feeds, keep_all=False):
    """Evaluates `graph` with `feeds` (name -> array); returns the dict of every value if keep_all,
    else the graph outputs in order."""
    values = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    values.update(feeds)
    for node in graph.node:
        ins = [values[n] if n else None for n in node.input]
        outs = run_node(node, ins)
        for name, val in zip(node.output, outs):
            if name:
                values[name] = val
    if keep_all:
        return values
    return [values[o.name] for o in graph.output]
