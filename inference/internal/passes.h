// Whole-graph passes: analysis with constant folding, pulsing, appended nodes, optimisation.
#pragma once

#include <string>
#include <vector>

#include "inference/internal/graph.h"
#include "base/core/error.h"

namespace nyra::inference {

Result<> infer_node(Graph& g, Node& n);
Result<> analyse_graph(Graph& g);
Result<> pulse_graph(Graph& g, const std::string& symbol, std::size_t pulse);
Result<std::string> append_node(Graph& g, Node node, const std::string& output_name);
Result<> optimise_graph(Graph& g);
// Keeps only the nodes the selected outputs need.
void prune(Graph& g);

}  // namespace nyra::inference
