/*
 * Implements the model and runner interface with scripted outputs, without evaluating any graph. A
 * Model merely records input facts and selected names; make_plan copies that record into a Plan,
 * Runner::create derives shapes and zeroed buffers from it, and each run writes values from the
 * script into those buffers. What an output receives depends on its name and, for the mask, on the
 * number of selected inputs. The script is one object shared by all runners and read without a
 * lock.
 */
#include "deepfilter/internal/scripted_inference.h"

#include <algorithm>
#include <map>

#include "inference/inference.h"

namespace nyra::inference {

namespace scripted {
// Created at the first call and kept until the program ends, so a value set by one test stays in
// force for the next unless it is set again.
Script& script() {
  static Script s;
  return s;
}
}  // namespace scripted

class Graph {
 public:
  std::vector<InputFact> facts;
  std::vector<std::string> inputs, outputs;
  std::map<std::string, std::string> reduced;  // node → reduced input
};

// Model names this class as a friend, so graph_of can reach the private graph on behalf of
// make_plan, a free function without that access.
class Plan {
 public:
  static Graph graph_of(const Model& model) { return *model.graph_; }
  Graph graph;
};

// Entry i of `out_shapes` and of `outputs` belong together, the buffer holding the product of the
// shape's sizes. Every member can be copied, which is all that Runner::clone relies on.
class RunnerState {
 public:
  std::shared_ptr<const Plan> plan;
  std::vector<std::vector<std::size_t>> in_shapes, out_shapes;
  std::vector<std::vector<float>> outputs;
};

namespace {

std::vector<std::size_t> shape_of(const InputFact& fact) {
  std::vector<std::size_t> shape;
  // A symbolic dimension counts as one frame: sizes 2, "S", 96 become {2, 1, 96}.
  for (const Dim& d : fact.shape) shape.push_back(d.symbol.empty() ? std::size_t(d.size) : 1);
  return shape;
}

std::vector<std::size_t> planned_shape(const Graph& g, const std::string& name) {
  // The leading size of the first input becomes that of the named outputs. The dimension must
  // exist and be fixed: a symbolic one has size 0 and would give empty buffers.
  const std::size_t c = g.facts.empty() ? 1 : std::size_t(g.facts[0].shape[0].size);
  if (name == "e0") return {c, 64, 1, 32};
  if (name == "e1") return {c, 64, 1, 16};
  if (name == "e2" || name == "e3") return {c, 64, 1, 8};
  if (name == "emb") return {c, 1, 512};
  if (name == "c0") return {c, 64, 1, 96};
  if (name == "lsnr") return {c, 1, 1};
  if (name == "m") return {c, 1, 1, 32};
  if (name == "coefs") return {c, 1, 96, 10};
  return {1, 1, 1, 32};  // a reduced mask
}

}  // namespace

Model::Model(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
// The moves and the destructor are defined here, where Graph is complete; the header only declares
// it, and unique_ptr cannot delete an incomplete type.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<Model> Model::read(std::span<const std::uint8_t> bytes) {
  // Only the length counts: 99,999 bytes fail, and 100,000 give an empty graph whatever they
  // contain.
  if (bytes.size() < 100000) return fail("not an ONNX model");
  return Model(std::make_unique<Graph>());
}
void Model::add_symbol(const std::string&) {}
Result<> Model::set_input_fact(std::size_t position, const InputFact& fact) {
  // Facts may arrive in any order. Setting position 2 first makes three entries, and the first two
  // have no dimensions until they are set.
  if (graph_->facts.size() <= position) graph_->facts.resize(position + 1);
  graph_->facts[position] = fact;
  return {};
}
Result<> Model::select_inputs(const std::vector<std::string>& names) {
  graph_->inputs = names;
  return {};
}
Result<> Model::select_outputs(const std::vector<std::string>& names) {
  graph_->outputs = names;
  return {};
}
Result<> Model::analyse() {
  // A model without selected outputs gets the mask "m", so output_count is 1 from here on and the
  // plan has a buffer to fill.
  if (graph_->outputs.empty()) graph_->outputs = {"m"};
  return {};
}
Result<> Model::pulse(const std::string&, std::size_t) { return {}; }
std::size_t Model::output_count() const { return graph_->outputs.size(); }
std::string Model::output_name(std::size_t index) const { return graph_->outputs.at(index); }
std::vector<std::size_t> Model::output_delays() const {
  return std::vector<std::size_t>(graph_->outputs.size(), 0);
}
// Selected as an output, a name that planned_shape does not list gets its last shape, {1, 1, 1,
// 32}, whatever axes are passed here.
Result<std::string> Model::append_reduce(const std::string& name, ReduceOp,
                                         const std::vector<std::size_t>&,
                                         const std::string& input) {
  graph_->reduced[name] = input;
  return name;
}
void Model::add_const(const std::string&, Tensor) {}
Result<std::string> Model::append_mul(const std::string& name, const std::string&,
                                      const std::string&) {
  return name;
}
Result<> Model::optimise() { return {}; }
Result<> Model::optimise(const OptimiseOptions&) { return {}; }

Result<std::shared_ptr<const Plan>> make_plan(Model&& model) {
  auto plan = std::make_shared<Plan>();
  // The graph is copied and `model` keeps its own, but a model that has already been moved from
  // must not be passed, as its graph pointer is null.
  plan->graph = Plan::graph_of(model);
  return std::shared_ptr<const Plan>(std::move(plan));
}

Runner::Runner(std::unique_ptr<RunnerState> state) : state_(std::move(state)) {}
Runner::Runner(Runner&&) noexcept = default;
Runner& Runner::operator=(Runner&&) noexcept = default;
Runner::~Runner() = default;

Result<Runner> Runner::create(std::shared_ptr<const Plan> plan) {
  auto state = std::make_unique<RunnerState>();
  for (const auto& fact : plan->graph.facts) state->in_shapes.push_back(shape_of(fact));
  for (const auto& name : plan->graph.outputs) {
    state->out_shapes.push_back(planned_shape(plan->graph, name));
    // For "m" with a leading size of 2 this gives 2 · 1 · 1 · 32 = 64 floats.
    std::size_t n = 1;
    for (std::size_t d : state->out_shapes.back()) n *= d;
    state->outputs.emplace_back(n, 0.0f);
  }
  // Moved only now because the loops above still read through `plan`.
  state->plan = std::move(plan);
  return Runner(std::move(state));
}

Result<> Runner::run(std::span<const std::span<const float>> inputs) {
  // Only the number of inputs is checked; their lengths and values are not looked at.
  if (inputs.size() != state_->in_shapes.size()) return fail("wrong input count");
  const auto& s = scripted::script();
  const auto& names = state_->plan->graph.outputs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto& out = state_->outputs[i];
    if (names[i] == "lsnr") {
      std::fill(out.begin(), out.end(), s.lsnr);
    } else if (names[i] == "coefs") {
      std::fill(out.begin(), out.end(), 0.0f);
      // Each group of ten floats is five taps of a real and an imaginary part. With df_tap = 2 the
      // ones land at 4, 14, 24 and so on; df_tap must lie in 0 to 4 to stay inside its group.
      for (std::size_t k = 0; k < out.size(); k += 10) out[k + 2 * std::size_t(s.df_tap)] = 1.0f;
    } else if (state_->plan->graph.inputs.size() == 5) {
      std::fill(out.begin(), out.end(), s.mask_gain);
    }
  }
  return {};
}

std::span<const float> Runner::output(std::size_t index) const { return state_->outputs[index]; }
const std::vector<std::size_t>& Runner::output_shape(std::size_t index) const {
  return state_->out_shapes[index];
}
std::size_t Runner::output_count() const { return state_->outputs.size(); }
std::size_t Runner::input_count() const { return state_->in_shapes.size(); }
const std::vector<std::size_t>& Runner::input_shape(std::size_t index) const {
  return state_->in_shapes[index];
}
Result<Runner> Runner::clone() const { return Runner(std::make_unique<RunnerState>(*state_)); }
// The scripted runner keeps no memory between runs; its outputs are rewritten by every run.
Result<> Runner::restore_from(const Runner& source) {
  // Compares plan pointers, so two plans built separately from equal models count as different.
  if (state_->plan != source.state_->plan) return fail("The runners run different plans.");
  return {};
}

}  // namespace nyra::inference
