/*
 * Reads ONNX bytes into a graph, then lets the caller narrow, extend and transform that graph in
 * place until a plan can be built from it. The methods share the one Graph owned by graph_, where
 * a tensor is an integer index into the values table, so names from the caller are first resolved
 * to such ids. The graph's stage sets the order of calls: input facts and input selection need a
 * graph that has only been read, while outputs can be chosen until it is optimised. Problems come
 * back as a failed Result, not as an exception.
 */
#include <algorithm>

#include "inference/inference.h"
#include "inference/internal/graph.h"
#include "inference/internal/onnx_reader.h"
#include "inference/internal/ops.h"
#include "inference/internal/passes.h"

namespace nyra::inference {

Model::Model(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
// Moving hands over the graph pointer and leaves the source with a null graph_, which Plan::build
// tests for. The methods below dereference graph_ directly, so they need a model that still owns
// its graph.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<Model> Model::read(std::span<const std::uint8_t> bytes) {
  auto graph = std::make_unique<Graph>();
  // On failure the partly filled graph is destroyed with the local pointer, so no half-read model
  // gets out.
  if (auto r = read_onnx(bytes, *graph); !r) return std::unexpected(r.error());
  return Model(std::move(graph));
}

void Model::add_symbol(const std::string& name) {
  // Adding a symbol twice keeps one entry. Symbols must be added before set_input_fact uses them,
  // as it rejects names that are not in this list.
  if (std::find(graph_->symbols.begin(), graph_->symbols.end(), name) == graph_->symbols.end())
    graph_->symbols.push_back(name);
}

Result<> Model::set_input_fact(std::size_t position, const InputFact& fact) {
  Graph& g = *graph_;
  if (g.stage != Stage::kRead) return fail("Input facts must be set before analysis.");
  // The position counts the inputs the model declares, not those picked by select_inputs, so
  // selecting or reordering inputs does not shift it.
  if (position >= g.model_inputs.size())
    return fail("The model has " + std::to_string(g.model_inputs.size()) + " inputs; position " +
                std::to_string(position) + " does not exist.");
  const std::string& name = g.values[static_cast<std::size_t>(g.model_inputs[position])].name;
  const InputFact& declared = g.facts[position];
  // An empty declared shape puts no limit on the number of axes; otherwise the counts must agree.
  if (!declared.shape.empty() && declared.shape.size() != fact.shape.size())
    return fail("The fact for input " + name + " has " + std::to_string(fact.shape.size()) +
                " axes, but the model declares " + std::to_string(declared.shape.size()) + ".");
  if (fact.type != declared.type)
    return fail("The fact for input " + name + " changes its element type.");
  for (const Dim& d : fact.shape) {
    // An axis without a symbol needs a size of at least 1. For an axis with a symbol, the size is
    // not looked at here.
    if (d.symbol.empty() && d.size <= 0)
      return fail("The fact for input " + name + " has a dimension of size " +
                  std::to_string(d.size) + ".");
    if (!d.symbol.empty() &&
        std::find(g.symbols.begin(), g.symbols.end(), d.symbol) == g.symbols.end())
      return fail("The fact for input " + name + " uses symbol " + d.symbol +
                  ", which has not been declared.");
  }
  // Stored only once all checks have passed, so a rejected fact leaves the earlier one in place.
  g.facts[position] = fact;
  return {};
}

Result<> Model::select_inputs(const std::vector<std::string>& names) {
  Graph& g = *graph_;
  if (g.stage != Stage::kRead) return fail("Inputs must be selected before analysis.");
  std::vector<int> chosen;
  for (const auto& name : names) {
    const int id = g.find(name);
    if (id < 0 ||
        std::find(g.model_inputs.begin(), g.model_inputs.end(), id) == g.model_inputs.end())
      return fail("The model has no input named " + name + ".");
    if (std::find(chosen.begin(), chosen.end(), id) != chosen.end())
      return fail("Input " + name + " is selected twice.");
    chosen.push_back(id);
  }
  // The order of the names is kept and becomes the order in which Runner::run expects its buffers.
  // An early return above leaves the former selection intact.
  g.inputs = std::move(chosen);
  return {};
}

Result<> Model::select_outputs(const std::vector<std::string>& names) {
  Graph& g = *graph_;
  if (g.stage == Stage::kOptimised) return fail("Outputs must be selected before optimisation.");
  std::vector<int> chosen;
  for (const auto& name : names) {
    // Tensor names win over node names: the node search runs only while id is negative, and it
    // stops at the first match.
    int id = g.find(name);
    // A node's name stands for its first output.
    for (std::size_t k = 0; id < 0 && k < g.nodes.size(); ++k)
      if (g.nodes[k].name == name) id = g.nodes[k].outputs[0];
    if (id < 0) return fail("The model has no tensor or node named " + name + ".");
    chosen.push_back(id);
  }
  if (chosen.empty()) return fail("At least one output must be selected.");
  g.outputs = std::move(chosen);
  return {};
}

Result<> Model::analyse() { return analyse_graph(*graph_); }

Result<> Model::pulse(const std::string& symbol, std::size_t pulse) {
  return pulse_graph(*graph_, symbol, pulse);
}

std::size_t Model::output_count() const { return graph_->outputs.size(); }

std::string Model::output_name(std::size_t index) const {
  if (index >= graph_->outputs.size()) return {};
  return graph_->values[static_cast<std::size_t>(graph_->outputs[index])].name;
}

std::vector<std::size_t> Model::output_delays() const {
  const Graph& g = *graph_;
  // A pulse of 0 counts as one frame, which also keeps the division below from dividing by zero.
  const auto pulse = static_cast<std::int64_t>(g.pulse == 0 ? 1 : g.pulse);
  std::vector<std::size_t> delays;
  for (int o : g.outputs) {
    const std::int64_t frames = g.values[static_cast<std::size_t>(o)].delay;
    // Rounds up from frames to whole pulses: with a pulse of 4, a delay of 5 gives (5 + 3) / 4 =
    // 2, a delay of 8 also gives 2, and 0 stays 0.
    delays.push_back(static_cast<std::size_t>((frames + pulse - 1) / pulse));
  }
  return delays;
}

Result<std::string> Model::append_reduce(const std::string& name, ReduceOp op,
                                         const std::vector<std::size_t>& axes,
                                         const std::string& input) {
  Graph& g = *graph_;
  const int in = g.find(input);
  if (in < 0) return fail("The model has no tensor named " + input + ".");
  if (axes.empty()) return fail("Reduction " + name + " has no axes.");
  Node n;
  n.op = "Reduce";
  n.inputs = {in};
  n.reduce_op = op;
  n.reduce_axes = axes;
  // Only the tensor name and the presence of axes are checked here; the axis values go into the
  // node as given.
  return append_node(g, std::move(n), name);
}

void Model::add_const(const std::string& name, Tensor value) {
  Graph& g = *graph_;
  const int id = g.add_value(name);
  Value& v = g.values[static_cast<std::size_t>(id)];
  v.typed = true;
  v.type = ElementType::kF32;
  // The shape is filled in before the data, because the resize below takes its element count from
  // it. With shape 2 by 3, five floats gain one zero and seven lose the last.
  for (auto d : value.shape) v.shape.push_back(SymInt{0, static_cast<std::int64_t>(d)});
  v.is_const = true;
  v.f = std::move(value.data);
  // A tensor whose data does not match its shape would break planning: pad or trim to its size.
  v.f.resize(element_count(v.shape), 0.0f);
}

Result<std::string> Model::append_mul(const std::string& name, const std::string& a,
                                      const std::string& b) {
  Graph& g = *graph_;
  const int ia = g.find(a);
  const int ib = g.find(b);
  if (ia < 0) return fail("The model has no tensor named " + a + ".");
  if (ib < 0) return fail("The model has no tensor named " + b + ".");
  Node n;
  n.op = "Mul";
  // Naming the same tensor for both operands is allowed and squares it, since the id is simply
  // listed twice.
  n.inputs = {ia, ib};
  return append_node(g, std::move(n), name);
}

Result<> Model::optimise() { return optimise(OptimiseOptions{}); }

Result<> Model::optimise(const OptimiseOptions& options) {
  // The options are stored on the graph before the pass runs. wide_vectors is read again later,
  // when the plan builds its kernels.
  graph_->wide_vectors = options.wide_vectors;
  graph_->weights = options.weights;
  graph_->pointwise_integers = options.pointwise_integers;
  return optimise_graph(*graph_);
}

}  // namespace nyra::inference
