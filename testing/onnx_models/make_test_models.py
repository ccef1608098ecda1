#!/usr/bin/python3
"""Writes the small ONNX models the engine tests run on ONNX Runtime.

Usage: make_test_models.py <output folder>

Streaming models take "spec" [1, 1, 481, 2] and "state_in" [n] and return "spec_e" and
"state_out"; speech models take "input" [1, 576], "state" [2, 1, 128] and "sr" (int64 scalar) and
return "output" [1, 1] and "stateN" [2, 1, 128], like the shipped speech model. IR version 8,
opset 17, so Debian's python3-onnx can write them.
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 8
OPSET = 17
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


# --- streaming models -----------------------------------------------------------------------

GOOD_PROFILE = {
    "model_type": "dpdfnet",
    "sample_rate": "48000",
    "window_length": "960",
    "hop_length": "480",
    "freq_bins": "481",
    "window_type": "vorbis",
    "state_size": "8",
    "erb_norm_state_size": "2",
    "spec_norm_state_size": "3",
    "erb_norm_init": "0.5,-0.25",
    "spec_norm_init": "1e-3,2,3.5",
}


def streaming_io(spec_e="spec_e", state_out="state_out", spec_e_shape=(1, 1, 481, 2),
                 state_out_shape=("state",)):
    inputs = [
        helper.make_tensor_value_info("spec", FLOAT, [1, 1, 481, 2]),
        helper.make_tensor_value_info("state_in", FLOAT, ["state"]),
    ]
    outputs = [
        helper.make_tensor_value_info(spec_e, FLOAT, list(spec_e_shape)),
        helper.make_tensor_value_info(state_out, FLOAT, list(state_out_shape)),
    ]
    return inputs, outputs


def identity_graph(spec_e="spec_e", state_out="state_out"):
    inputs, outputs = streaming_io(spec_e, state_out)
    nodes = [
        helper.make_node("Identity", ["spec"], [spec_e]),
        helper.make_node("Identity", ["state_in"], [state_out]),
    ]
    return helper.make_graph(nodes, "identity", inputs, outputs)


def profile(**changes):
    """The good profile with keys replaced (a value) or removed (None)."""
    result = dict(GOOD_PROFILE)
    for key, value in changes.items():
        if value is None:
            result.pop(key)
        else:
            result[key] = value
    return result


# One model per profile case; the test holds the expected outcome of each.
PROFILE_CASES = {
    "sample_rate_plus": profile(sample_rate="+48000"),
    "sample_rate_decimal": profile(sample_rate="48000.0"),
    "sample_rate_44100": profile(sample_rate="44100"),
    "no_model_type": profile(model_type=None),
    "window_type_hann": profile(window_type="hann"),
    "no_hop_length": profile(hop_length=None),
    "empty_hop_length": profile(hop_length=""),
    "state_size_zero": profile(state_size="0"),
    "state_size_too_big": profile(state_size="1000001"),
    "state_size_exact": profile(state_size="5"),
    "erb_one_too_many": profile(erb_norm_init="0.5,-0.25,1"),
    "erb_infinity": profile(erb_norm_init="0.5,inf"),
    "erb_space": profile(erb_norm_init="0.5, -0.25"),
    "erb_trailing_comma": profile(erb_norm_init="0.5,-0.25,"),
    "no_erb_norm_init": profile(erb_norm_init=None),
}


def probe_graph():
    """state_out = state_in + 1; spec_e = spec * (1 + 0.01 * state_in[0]), and all not-a-number
    when the DC bin's real part exceeds 100 (a hop with a large offset), so a test can make one
    chosen run fail and see from later hops whether the state moved."""
    inputs, outputs = streaming_io()
    nan = np.array(float("nan"), dtype=np.float32)
    nodes = [
        const("one", np.array(1.0, dtype=np.float32)),
        const("hundredth", np.array(0.01, dtype=np.float32)),
        const("zero_index", np.array(0, dtype=np.int64)),
        const("limit", np.array(100.0, dtype=np.float32)),
        const("nan", nan),
        const("zero", np.array(0.0, dtype=np.float32)),
        const("flat", np.array([-1], dtype=np.int64)),
        helper.make_node("Add", ["state_in", "one"], ["state_out"]),
        helper.make_node("Gather", ["state_in", "zero_index"], ["first_state"], axis=0),
        helper.make_node("Mul", ["first_state", "hundredth"], ["scaled_state"]),
        helper.make_node("Add", ["scaled_state", "one"], ["gain"]),
        helper.make_node("Mul", ["spec", "gain"], ["scaled_spec"]),
        helper.make_node("Reshape", ["spec", "flat"], ["flat_spec"]),
        helper.make_node("Gather", ["flat_spec", "zero_index"], ["dc"], axis=0),
        helper.make_node("Greater", ["dc", "limit"], ["too_loud"]),
        helper.make_node("Where", ["too_loud", "nan", "zero"], ["poison"]),
        helper.make_node("Add", ["scaled_spec", "poison"], ["spec_e"]),
    ]
    return helper.make_graph(nodes, "probe", inputs, outputs)


def nan_graph():
    inputs, outputs = streaming_io()
    nodes = [
        const("nan", np.array(float("nan"), dtype=np.float32)),
        helper.make_node("Add", ["spec", "nan"], ["spec_e"]),
        helper.make_node("Identity", ["state_in"], ["state_out"]),
    ]
    return helper.make_graph(nodes, "nan", inputs, outputs)


def edge_imaginary_graph():
    """spec_e = spec with imaginary parts added to bins 0 and 480, which no real signal has."""
    inputs, outputs = streaming_io()
    offset = np.zeros((1, 1, 481, 2), dtype=np.float32)
    offset[0, 0, 0, 1] = 0.5
    offset[0, 0, 480, 1] = -0.25
    nodes = [
        const("offset", offset),
        helper.make_node("Add", ["spec", "offset"], ["spec_e"]),
        helper.make_node("Identity", ["state_in"], ["state_out"]),
    ]
    return helper.make_graph(nodes, "edge_imaginary", inputs, outputs)


def short_spec_graph():
    """"spec_e" holds 960 values instead of 962."""
    inputs, outputs = streaming_io(spec_e_shape=(960,))
    nodes = [
        const("flat", np.array([-1], dtype=np.int64)),
        const("start", np.array([0], dtype=np.int64)),
        const("end", np.array([960], dtype=np.int64)),
        helper.make_node("Reshape", ["spec", "flat"], ["flat_spec"]),
        helper.make_node("Slice", ["flat_spec", "start", "end"], ["spec_e"]),
        helper.make_node("Identity", ["state_in"], ["state_out"]),
    ]
    return helper.make_graph(nodes, "short_spec", inputs, outputs)


def run_fails_graph():
    """Reshapes the 8-value state to 3 values: loads, but every run fails."""
    inputs, outputs = streaming_io(state_out_shape=(3,))
    nodes = [
        const("three", np.array([3], dtype=np.int64)),
        helper.make_node("Identity", ["spec"], ["spec_e"]),
        helper.make_node("Reshape", ["state_in", "three"], ["state_out"]),
    ]
    return helper.make_graph(nodes, "run_fails", inputs, outputs)


def mixed_types_graph():
    """"x" [2] f32 in; "y" = x (f32) and "z" = x as int64 out: for the runtime module's tests."""
    nodes = [
        helper.make_node("Identity", ["x"], ["y"]),
        helper.make_node("Cast", ["x"], ["z"], to=INT64),
    ]
    return helper.make_graph(
        nodes,
        "mixed_types",
        [helper.make_tensor_value_info("x", FLOAT, [2])],
        [helper.make_tensor_value_info("y", FLOAT, [2]), helper.make_tensor_value_info("z", INT64, [2])],
    )


# --- speech models --------------------------------------------------------------------------


def speech_inputs():
    return [
        helper.make_tensor_value_info("input", FLOAT, [1, 576]),
        helper.make_tensor_value_info("state", FLOAT, [2, 1, 128]),
        helper.make_tensor_value_info("sr", INT64, []),
    ]


def scripted_speech_graph(probabilities):
    """Returns probabilities[k] on the k-th run since the state was last zero (the last entry
    once the script runs out). The run counter is state[0, 0, 0]; "output" also echoes nothing of
    the audio, so only the detector's own gates decide when it runs."""
    table = np.array(probabilities, dtype=np.float32)
    bump = np.zeros((2, 1, 128), dtype=np.float32)
    bump[0, 0, 0] = 1.0
    nodes = [
        const("table", table),
        const("bump", bump),
        const("flat", np.array([-1], dtype=np.int64)),
        const("zero_index", np.array(0, dtype=np.int64)),
        const("last", np.array(float(len(table) - 1), dtype=np.float32)),
        const("out_shape", np.array([1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["state", "flat"], ["flat_state"]),
        helper.make_node("Gather", ["flat_state", "zero_index"], ["counter"], axis=0),
        helper.make_node("Min", ["counter", "last"], ["clamped"]),
        helper.make_node("Cast", ["clamped"], ["index"], to=INT64),
        helper.make_node("Gather", ["table", "index"], ["probability"], axis=0),
        helper.make_node("Reshape", ["probability", "out_shape"], ["output"]),
        helper.make_node("Add", ["state", "bump"], ["stateN"]),
    ]
    outputs = [
        helper.make_tensor_value_info("output", FLOAT, [1, 1]),
        helper.make_tensor_value_info("stateN", FLOAT, [2, 1, 128]),
    ]
    return helper.make_graph(nodes, "scripted_speech", speech_inputs(), outputs)


def fixed_speech_graph(output, state_n, output_name="output", state_name="stateN"):
    """Always returns the given arrays (either may be None to leave that output out)."""
    nodes, outputs = [], []
    if output is not None:
        output = np.array(output, dtype=np.float32)
        nodes.append(const(output_name, output))
        outputs.append(helper.make_tensor_value_info(output_name, FLOAT, list(output.shape)))
    if state_n is not None:
        state_n = np.array(state_n, dtype=np.float32)
        nodes.append(const(state_name, state_n))
        outputs.append(helper.make_tensor_value_info(state_name, FLOAT, list(state_n.shape)))
    return helper.make_graph(nodes, "fixed_speech", speech_inputs(), outputs)


# The gate's walk: on at the second 0.7, six lows to hold, 73 more readings still on, the 74th
# off; then on again, to hold, and 0.65 straight back to active.
GATE_SCRIPT = [0.7, 0.7] + [0.3] * 6 + [0.5] * 73 + [0.5] + [0.7, 0.7] + [0.3] * 6 + [0.65] + [0.3] * 5
# Distinct low readings, so a test sees which run it is on and when the model restarted.
RAMP_SCRIPT = [(k + 1) / 1000.0 for k in range(500)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    save(identity_graph(), p("identity.onnx"), GOOD_PROFILE)
    for case, metadata in PROFILE_CASES.items():
        save(identity_graph(), p("profile_" + case + ".onnx"), metadata)
    save(probe_graph(), p("probe.onnx"), profile(state_size="4", erb_norm_state_size="1",
                                                 spec_norm_state_size="1", erb_norm_init="0.25",
                                                 spec_norm_init="0.5"))
    save(nan_graph(), p("nan_output.onnx"), GOOD_PROFILE)
    save(edge_imaginary_graph(), p("edge_imaginary.onnx"), GOOD_PROFILE)
    save(short_spec_graph(), p("short_spec_e.onnx"), GOOD_PROFILE)
    save(run_fails_graph(), p("run_fails.onnx"), GOOD_PROFILE)
    save(identity_graph(spec_e="enhanced"), p("missing_spec_e.onnx"), GOOD_PROFILE)
    save(identity_graph(state_out="state_next"), p("missing_state_out.onnx"), GOOD_PROFILE)
    save(mixed_types_graph(), p("mixed_types.onnx"), {"note": "caf\u00e9"})

    zeros = np.zeros((2, 1, 128), dtype=np.float32)
    save(scripted_speech_graph(GATE_SCRIPT), p("speech_gate_script.onnx"))
    save(scripted_speech_graph(RAMP_SCRIPT), p("speech_ramp.onnx"))
    save(fixed_speech_graph([[1.0000001]], zeros), p("speech_above_one.onnx"))
    save(fixed_speech_graph([[-0.0000001]], zeros), p("speech_below_zero.onnx"))
    save(fixed_speech_graph([[float("nan")]], zeros), p("speech_nan_probability.onnx"))
    save(fixed_speech_graph([[0.5, 0.5]], zeros), p("speech_two_probabilities.onnx"))
    save(fixed_speech_graph([[0.5]], np.zeros(255)), p("speech_state_255.onnx"))
    nan_state = zeros.copy()
    nan_state[1, 0, 127] = float("nan")
    save(fixed_speech_graph([[0.5]], nan_state), p("speech_state_nan.onnx"))
    save(fixed_speech_graph([[0.5]], None), p("speech_missing_state.onnx"))
    save(fixed_speech_graph([[0.5]], zeros, output_name="prob"), p("speech_missing_output.onnx"))
    with open(p("not_a_model.onnx"), "wb") as f:
        f.write(b"this is not an ONNX model\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
