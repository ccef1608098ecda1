// Reads an ONNX ModelProto from bytes into the engine's graph.
//
// A protobuf wire reader of our own covering only the messages the engine needs; every length and
// count is checked against the bytes left, so damaged input gives an error, never a crash.
#pragma once

#include <cstdint>
#include <span>

#include "inference/internal/graph.h"
#include "base/core/error.h"

namespace nyra::inference {

// Fills `graph` with the model's values and nodes; each model input's fact is as declared.
Result<> read_onnx(std::span<const std::uint8_t> bytes, Graph& graph);

// Whether the engine runs this operator of the default domain.
bool is_supported_op(const std::string& op);
// How many leading inputs the operator needs present (0 for an unknown one).
std::size_t required_inputs(const std::string& op);

}  // namespace nyra::inference
