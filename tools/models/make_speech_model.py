#!/usr/bin/python3
"""Builds the speech detector's model, speech.onnx, from the published Silero VAD v5 graph.

The published graph serves both 8 and 16 kHz and any batch and length, so each run walks a tree of
If nodes and shape tests around a handful of convolutions and one LSTM step, and the runtime spends
more of a run on that control flow and on the small convolutions' layout changes than on the
arithmetic. The detector always feeds one 576-sample block at 16 kHz, so this graph keeps only the
16 kHz path as straight-line arithmetic on the same weights, the convolutions as matrix products:

    reflect-pad by 64 -> STFT (4 frames of 256 every 128) -> magnitude -> four conv+ReLU layers
    -> one LSTM step on the carried state -> ReLU -> 1x1 projection -> sigmoid

Inputs and outputs keep the published names, types and shapes ("input" [1,576], "state" [2,1,128],
"sr" int64 scalar, "output" [1,1], "stateN" [2,1,128]); "sr" is accepted and not read.

Usage: make_speech_model.py SILERO_VAD_V5_ONNX OUT_ONNX
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CONTEXT = 64
BLOCK = 512
INPUT = CONTEXT + BLOCK
HIDDEN = 128
STRIDES = [1, 2, 2, 1]
SR_16K = 16000


def sixteen_khz_branch(model):
    """The subgraph the published model runs when "sr" is 16000."""
    graph = model.graph
    consts = {n.output[0]: numpy_helper.to_array(n.attribute[0].t)
              for n in graph.node if n.op_type == "Constant"}
    for node in graph.node:
        if node.op_type != "If":
            continue
        equal = next(n for n in graph.node if n.output[0] == node.input[0])
        rate = [consts[i] for i in equal.input if i in consts]
        if equal.op_type != "Equal" or len(rate) != 1 or int(rate[0]) != SR_16K:
            raise ValueError("the model's top-level If does not test sr == 16000")
        return next(a.g for a in node.attribute if a.name == "then_branch")
    raise ValueError("the model has no top-level If over the sample rate")


def weights(branch):
    """The named weights of the branch, by their name without the inlining prefix."""
    out = {}
    for node in branch.node:
        if node.op_type == "Constant":
            name = node.output[0].split("__")[-1]
            out[name] = numpy_helper.to_array(node.attribute[0].t)
    for init in branch.initializer:
        out[init.name.split("__")[-1]] = numpy_helper.to_array(init)
    return out


def lstm_weights(w):
    """The published LSTM cell's weights (gates input, forget, cell, output, as PyTorch stores them)
    in the ONNX LSTM order (input, output, forget, cell)."""
    def reorder(m):
        i, f, g, o = np.split(m, 4, axis=0)
        return np.concatenate([i, o, f, g], axis=0)
    W = reorder(w["decoder.rnn.weight_ih"])[None]
    R = reorder(w["decoder.rnn.weight_hh"])[None]
    B = np.concatenate([reorder(w["decoder.rnn.bias_ih"]), reorder(w["decoder.rnn.bias_hh"])])[None]
    return W.astype(np.float32), R.astype(np.float32), B.astype(np.float32)


def conv_matrix(kernel, frames, stride):
    """A 1-D convolution (kernel [out, in, 3], padding 1) over `frames` time-major frames that gives
    one output frame, as one matrix [frames * in, out]."""
    n_out, n_in, taps = kernel.shape
    assert (frames + 2 - taps) // stride + 1 == 1
    matrix = np.zeros((frames * n_in, n_out), np.float32)
    for k in range(taps):
        src = k - 1  # the input frame under tap k
        if 0 <= src < frames:
            matrix[src * n_in:(src + 1) * n_in] = kernel[:, :, k].T
    return matrix


def build(source):
    w = weights(sixteen_khz_branch(source))
    basis = w["stft.forward_basis_buffer"].astype(np.float32)  # [258, 1, 256]: 129 real, 129 imaginary
    bins = basis.shape[0] // 2
    W, R, B = lstm_weights(w)
    inits = {
        "pads": np.array([0, 0, 0, CONTEXT], np.int64),
        "axes_1": np.array([1], np.int64),
        "seq": np.array([1, 1, HIDDEN], np.int64),
        "W": W, "R": R, "B": B,
        "head_w": w["decoder.decoder.2.weight"].reshape(1, HIDDEN).T.astype(np.float32).copy(),
        "head_b": w["decoder.decoder.2.bias"].astype(np.float32),
        "out_rows": np.array([1, HIDDEN], np.int64),
    }
    # The STFT frames (256 samples every 128) of the reflect-padded block, as 128-sample rows: each
    # frame is two neighbouring rows, so one product of the rows with both halves of the basis and
    # one small 0/1 product that adds each frame's two halves give every frame, time-major.
    half = basis.shape[2] // 2
    rows = (INPUT + CONTEXT) // half
    inits["rows"] = np.array([rows, half], np.int64)
    inits["halves"] = np.concatenate([basis[:, 0, :half].T, basis[:, 0, half:].T], axis=1).copy()
    inits["halves_rows"] = np.array([2 * rows, basis.shape[0]], np.int64)
    pairs = np.zeros((rows - 1, 2 * rows), np.float32)  # frame t: first half of row t, second of t + 1
    for t in range(rows - 1):
        pairs[t, 2 * t] = pairs[t, 2 * (t + 1) + 1] = 1
    inits["pairs"] = pairs
    inits["re_im"] = np.array([rows - 1, 2, bins], np.int64)
    inits["flat"] = np.array([1, -1], np.int64)
    nodes = [
        helper.make_node("Pad", ["input", "pads"], ["padded"], mode="reflect"),
        helper.make_node("Reshape", ["padded", "rows"], ["blocks"]),
        helper.make_node("MatMul", ["blocks", "halves"], ["partial"]),
        helper.make_node("Reshape", ["partial", "halves_rows"], ["half_frames"]),
        helper.make_node("MatMul", ["pairs", "half_frames"], ["stft"]),
        helper.make_node("Reshape", ["stft", "re_im"], ["parts"]),
        helper.make_node("Mul", ["parts", "parts"], ["squares"]),
        helper.make_node("ReduceSum", ["squares", "axes_1"], ["power"], keepdims=0),
        helper.make_node("Sqrt", ["power"], ["magnitude"]),
    ]
    # The encoder's four convolutions (kernel 3, padding 1). Over several output frames: every input
    # frame times each tap, then the taps' products summed at their output frames by a small 0/1
    # matrix. Over one output frame: one product of the flattened frames with the matrix of the whole
    # convolution, which then holds no zeros.
    frames = rows - 1
    x = "magnitude"  # time-major [frames, channels]
    for k, stride in enumerate(STRIDES):
        kernel = w["encoder.%d.reparam_conv.weight" % k].astype(np.float32)
        n_out, n_in, taps = kernel.shape
        frames_out = (frames + 2 - taps) // stride + 1
        inits["enc%d_b" % k] = w["encoder.%d.reparam_conv.bias" % k].astype(np.float32)
        if frames_out > 1:
            inits["enc%d_taps" % k] = np.concatenate([kernel[:, :, j].T for j in range(taps)], axis=1)
            inits["enc%d_rows" % k] = np.array([frames * taps, n_out], np.int64)
            place = np.zeros((frames_out, frames * taps), np.float32)
            for t in range(frames_out):
                for j in range(taps):
                    if 0 <= t * stride + j - 1 < frames:
                        place[t, (t * stride + j - 1) * taps + j] = 1
            inits["enc%d_place" % k] = place
            nodes += [
                helper.make_node("MatMul", [x, "enc%d_taps" % k], ["enc%d_t" % k]),
                helper.make_node("Reshape", ["enc%d_t" % k, "enc%d_rows" % k], ["enc%d_r" % k]),
                helper.make_node("MatMul", ["enc%d_place" % k, "enc%d_r" % k], ["enc%d_p" % k]),
            ]
        else:
            inits["enc%d_w" % k] = conv_matrix(kernel, frames, stride)
            nodes += [
                helper.make_node("Reshape", [x, "flat"], ["enc%d_f" % k]),
                helper.make_node("MatMul", ["enc%d_f" % k, "enc%d_w" % k], ["enc%d_p" % k]),
            ]
        x = "x%d" % (k + 1)
        nodes += [
            helper.make_node("Add", ["enc%d_p" % k, "enc%d_b" % k], ["enc%d_a" % k]),
            helper.make_node("Relu", ["enc%d_a" % k], [x]),
        ]
        frames = frames_out
    assert frames == 1
    nodes += [
        # One time step of one sequence.
        helper.make_node("Reshape", ["x4", "seq"], ["step"]),
        helper.make_node("Split", ["state"], ["h0", "c0"], axis=0),
        helper.make_node("LSTM", ["step", "W", "R", "B", "", "h0", "c0"], ["", "h1", "c1"],
                         hidden_size=HIDDEN),
        helper.make_node("Concat", ["h1", "c1"], ["stateN"], axis=0),
        helper.make_node("Reshape", ["h1", "out_rows"], ["h1_row"]),
        helper.make_node("Relu", ["h1_row"], ["h1_relu"]),
        helper.make_node("Gemm", ["h1_relu", "head_w", "head_b"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "speech",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, INPUT]),
         helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, HIDDEN]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, HIDDEN])],
        [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="nyra-models")
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    return model


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    onnx.save(build(onnx.load(argv[1])), argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
