/*
 * Takes a model graph from its parsed form to an optimised one. Analysis turns the input facts
 * into symbolic shapes and folds constants, pulsing rewrites the nodes to work on a fixed number
 * of new frames at a time, and a last pass merges Relu nodes into their producers. g.stage
 * enforces that order: kRead, kAnalysed, kPulsed if wanted, then kOptimised. The passes share one
 * node list in which a producer comes before its readers, and values are referred to by their
 * index in g.values. While pulsing, each streaming value carries the axis that holds time and its
 * delay, the number of frames it lags behind.
 */
#include "inference/internal/passes.h"

#include <algorithm>
#include <set>

#include "inference/internal/onnx_reader.h"
#include "inference/internal/ops.h"

namespace nyra::inference {
namespace {

// Also true for a node without outputs. One non-constant output is enough to keep a node alive in
// infer_all.
bool outputs_const(const Graph& g, const Node& n) {
  for (int o : n.outputs)
    if (!g.values[static_cast<std::size_t>(o)].is_const) return false;
  return true;
}

// A selected output is read from outside the graph, so it counts as used even when no node
// consumes it. Passes that drop or rename a tensor check this as well as the consumer lists.
bool is_selected_output(const Graph& g, int value) {
  return std::find(g.outputs.begin(), g.outputs.end(), value) != g.outputs.end();
}

// Maps a value index to the positions in g.nodes of the nodes that read it. A node that reads a
// value twice is listed twice, so the list's size counts reads, not nodes. Negative inputs stand
// for omitted optional ones and are skipped. The positions hold only until g.nodes is replaced,
// and values added later have no entry.
std::vector<std::vector<int>> consumers(const Graph& g) {
  std::vector<std::vector<int>> users(g.values.size());
  for (std::size_t k = 0; k < g.nodes.size(); ++k)
    for (int i : g.nodes[k].inputs)
      if (i >= 0) users[static_cast<std::size_t>(i)].push_back(static_cast<int>(k));
  return users;
}

// Runs inference over the node list, dropping nodes whose outputs fold to constants.
Result<> infer_all(Graph& g) {
  std::vector<Node> kept;
  kept.reserve(g.nodes.size());
  std::size_t folded = 0;
  for (auto& n : g.nodes) {
    // Producers come first, so an input still untyped here will not be typed by a later node.
    for (std::size_t i = 0; i < n.inputs.size(); ++i)
      if (n.inputs[i] >= 0 && !input(g, n, i).typed)
        return fail(node_label(n) + " reads " + input(g, n, i).name +
                    ", whose type and shape are unknown.");
    if (auto r = infer_node(g, n); !r) return r;
    for (int o : n.outputs) {
      const Value& v = g.values[static_cast<std::size_t>(o)];
      // A SymInt carries two numbers, k and c, so an integer element is charged as four floats.
      // The sum runs over the whole graph rather than per node, which also stops many medium-sized
      // constants from adding up.
      folded += v.f.size() + 4 * v.i.size();
    }
    if (folded > kMaxFoldedFloats)
      return fail("Folding constants up to " + node_label(n) + " makes more than " +
                  std::to_string(kMaxFoldedFloats) + " floats of data.");
    // A folded node can go because its results stay in the value table as constants, where its
    // readers find them.
    if (!outputs_const(g, n)) kept.push_back(std::move(n));
  }
  g.nodes = std::move(kept);
  return {};
}

// Fixes the symbol's value; fails instead of wrapping around (integer constants such as slice
// ends may hold any 64-bit number).
bool substitute(SymInt& v, std::size_t pulse) {
  // A SymInt stands for k times the symbol plus c. With a pulse of 4, k = 2 and c = 3 become k = 0
  // and c = 11. A plain number has k = 0 and keeps its value.
  std::int64_t product = 0;
  if (!mul_checked(v.k, static_cast<std::int64_t>(pulse), product) ||
      !add_checked(product, v.c, v.c))
    return false;
  v.k = 0;
  return true;
}

// The axis of a value that carries the symbol, from its symbolic shape.
Result<int> stream_axis_of(const Value& v) {
  // Stays -1 when no axis carries the symbol, which callers take to mean that the value does not
  // stream. A shape of (symbol, 80) gives axis 0. An added constant is accepted, so symbol + 2
  // still counts as a streaming axis, while twice the symbol is refused.
  int axis = -1;
  for (std::size_t a = 0; a < v.shape.size(); ++a) {
    if (v.shape[a].fixed()) continue;
    if (axis >= 0) return fail("Tensor " + v.name + " carries the streaming symbol on two axes.");
    if (v.shape[a].k != 1)
      return fail("Tensor " + v.name + " has a streaming axis of size " + shape_text(v.shape) +
                  ", a multiple of the symbol.");
    axis = static_cast<int>(a);
  }
  return axis;
}

// Returns the index of a fresh value named `base`, or `base` with a suffix if that name is taken:
// with 40 values in the table, a second "x.delayed" becomes "x.delayed.40". References into
// g.values must be fetched again after this call.
int new_value(Graph& g, const std::string& base) {
  std::string name = base;
  // Suffixed by the table size, not by counting up: a node with many inputs of one name would
  // make the search quadratic.
  for (std::size_t k = g.values.size(); g.find(name) >= 0; ++k)
    name = base + "." + std::to_string(k);
  return g.add_value(name);
}

// Adds a one-dimensional i64 constant; {0, 0, 1, 1} gets the shape {4}. The elements have k = 0,
// so fixing the symbol later leaves them as they are.
int const_ints_value(Graph& g, const std::string& base, const std::vector<std::int64_t>& ints) {
  const int id = new_value(g, base);
  Value& v = g.values[static_cast<std::size_t>(id)];
  v.typed = true;
  v.type = ElementType::kI64;
  v.shape = {SymInt{0, static_cast<std::int64_t>(ints.size())}};
  v.is_const = true;
  for (auto x : ints) v.i.push_back(SymInt{0, x});
  return id;
}

// Rewrites one node for streaming and sets its outputs' axes and delays. New nodes (delay lines
// that align inputs) go to `out` before it.
Result<> pulse_node(Graph& g, Node n, const std::vector<std::vector<int>>& users,
                    std::vector<Node>& out, std::vector<std::int64_t>& absorbed_pad) {
  // Streaming inputs and their delays.
  std::int64_t delay = 0;
  bool any_stream = false;
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    if (n.inputs[i] < 0) continue;
    const Value& v = input(g, n, i);
    // Constants are the same for every frame, so they have no delay to align.
    if (v.is_const || v.stream_axis < 0) continue;
    any_stream = true;
    delay = std::max(delay, v.delay);
  }
  // Reads the axis from the output's symbolic shape, so it works only while the symbol is still in
  // the shapes; pulse_graph fixes the symbol after all nodes have been through here.
  auto set_outputs = [&](std::int64_t d) -> Result<> {
    if (d > kMaxDim)
      return fail(node_label(n) + " delays the stream by more than " + std::to_string(kMaxDim) +
                  " frames.");
    for (int o : n.outputs) {
      Value& v = g.values[static_cast<std::size_t>(o)];
      auto axis = stream_axis_of(v);
      if (!axis) return std::unexpected(axis.error());
      v.stream_axis = *axis;
      v.delay = d;
    }
    return {};
  };
  if (!any_stream) {
    if (auto r = set_outputs(0); !r) return r;
    out.push_back(std::move(n));
    return {};
  }
  // Copies: adding values below may move the value table.
  const Value x_value = input(g, n, 0);
  const Value& x = x_value;
  const int axis = x.stream_axis;

  if (n.op == "Pad") {
    // Pads lists the leading amounts for all axes and then the trailing ones. With rank 4 and time
    // on axis 2, b is entry 2 and e is entry 6.
    const auto pads = const_ints(g, n, 1);
    if (!pads) return std::unexpected(pads.error());
    const std::size_t rank = x.shape.size();
    const std::int64_t b = (*pads)[static_cast<std::size_t>(axis)];
    const std::int64_t e = (*pads)[rank + static_cast<std::size_t>(axis)];
    if (b == 0 && e == 0) {
      if (auto r = set_outputs(x.delay); !r) return r;
      out.push_back(std::move(n));
      return {};
    }
    if (b < 0 || e < 0) return fail(node_label(n) + " crops along the streaming axis.");
    float value = 0;
    // Inference has checked that the pad value is one constant f32.
    if (has_input(n, 2) && !input(g, n, 2).f.empty()) value = input(g, n, 2).f[0];
    const int y = n.outputs[0];
    // The leading frames can be left to the readers only if they are zeros, nobody outside sees
    // the padded tensor, and every read of it is the data input of a Conv with time on axis 2. One
    // reader of another kind would miss the frames.
    bool into_convs =
        value == 0.0f && !is_selected_output(g, y) && !users[static_cast<std::size_t>(y)].empty();
    for (int u : users[static_cast<std::size_t>(y)]) {
      // Readers come later in the list than this node, so they have not yet been moved out of
      // g.nodes and can still be inspected.
      const Node& c = g.nodes[static_cast<std::size_t>(u)];
      into_convs = into_convs && c.op == "Conv" && c.inputs[0] == y && axis == 2;
    }
    std::vector<std::int64_t> rest = *pads;
    // Clears the time entries to see what padding is left for other axes: with time on axis 2, {0,
    // 0, 2, 1, 0, 0, 0, 1} becomes {0, 0, 0, 1, 0, 0, 0, 1}, which still pads axis 3.
    rest[static_cast<std::size_t>(axis)] = 0;
    rest[rank + static_cast<std::size_t>(axis)] = 0;
    const bool rest_zero = std::all_of(rest.begin(), rest.end(), [](auto v) { return v == 0; });
    if (into_convs) {
      // The convolution's look-back memory stands for the leading pad.
      absorbed_pad[static_cast<std::size_t>(y)] = b;
      if (rest_zero) {
        n.op = "Identity";
        n.inputs.resize(1);
      } else {
        // The remaining pads go into a new constant, because other nodes may read the old one.
        n.inputs[1] = const_ints_value(g, n.name + ".pads", rest);
      }
      // Trailing frames only extend the sequence's end, which a stream never reaches.
      if (auto r = set_outputs(x.delay); !r) return r;
      g.values[static_cast<std::size_t>(y)].stream_axis = axis;
      out.push_back(std::move(n));
      return {};
    }
    if (!rest_zero)
      return fail(node_label(n) + " pads the streaming axis together with other axes.");
    // A leading pad becomes a delay line filled with the pad value.
    n.op = "Delay";
    n.inputs.resize(1);
    // Padding by b = 2 puts input frame t at position t + 2, which is just where a two-frame delay
    // line emits it. The output is therefore on time for the padded sequence, and its delay stays
    // that of x.
    n.kept_frames = b;
    n.fill = value;
    if (auto r = set_outputs(x.delay); !r) return r;
    g.values[static_cast<std::size_t>(y)].stream_axis = axis;
    out.push_back(std::move(n));
    return {};
  }

  if (n.op == "Slice") {
    const auto starts = const_ints(g, n, 1);
    if (!starts) return std::unexpected(starts.error());
    std::vector<std::int64_t> axes;
    if (has_input(n, 3)) {
      auto a = const_ints(g, n, 3);
      if (!a) return std::unexpected(a.error());
      axes = *a;
    } else {
      // Without an axes input, ONNX applies the starts to the leading axes in order.
      for (std::size_t k = 0; k < starts->size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    }
    const auto rank = static_cast<std::int64_t>(x.shape.size());
    std::int64_t shift = -1;
    for (std::size_t k = 0; k < axes.size(); ++k) {
      // Negative axes count from the end: -2 at rank 4 is axis 2.
      const std::int64_t a = axes[k] < 0 ? axes[k] + rank : axes[k];
      if (a == axis) shift = (*starts)[k];
    }
    if (shift > kMaxDim) return fail(node_label(n) + " drops too many frames of the stream.");
    if (shift < 0) {
      if (shift != -1) return fail(node_label(n) + " slices the streaming axis from its end.");
      if (auto r = set_outputs(x.delay); !r) return r;
      out.push_back(std::move(n));
      return {};
    }
    // The node is about to become an Identity, which could not carry out a cut on another axis.
    if (axes.size() != 1)
      return fail(node_label(n) + " slices the streaming axis together with other axes.");
    if (has_input(n, 4)) {
      // Just one axis is left at this point, so the first step belongs to the streaming axis.
      auto steps = const_ints(g, n, 4);
      if (!steps || (*steps)[0] != 1)
        return fail(node_label(n) + " steps along the streaming axis.");
    }
    // Dropping the first frames of a stream only relabels it: the output lags by that many.
    n.op = "Identity";
    n.inputs.resize(1);
    // With a start of 2, output frame 0 is input frame 2, which arrives two frames later, so the
    // delay grows by 2.
    if (auto r = set_outputs(x.delay + shift); !r) return r;
    out.push_back(std::move(n));
    return {};
  }

  if (n.op == "Conv" || n.op == "ConvTranspose") {
    if (axis != 2)
      return fail(node_label(n) + " streams along axis " + std::to_string(axis) +
                  "; only the height axis can carry time.");
    auto at = conv_attrs(g, n);
    if (!at) return std::unexpected(at.error());
    // Index 0 of the convolution attributes is the height axis, which is time here. Pads holds
    // both leading amounts and then both trailing ones, so pads[0] comes before the stream and
    // pads[2] after it.
    const std::int64_t kt = at->kernel[0];
    const std::vector<std::int64_t>& pads = at->pads;
    if (at->strides[0] != 1) return fail(node_label(n) + " strides along the streaming axis.");
    if (n.op == "ConvTranspose") {
      // With one tap and no padding in time, an output frame depends on a single input frame and
      // needs no memory.
      if (kt != 1 || pads[0] != 0 || pads[2] != 0 || at->output_padding[0] != 0)
        return fail(node_label(n) + " spreads frames along the streaming axis.");
      if (auto r = set_outputs(x.delay); !r) return r;
      out.push_back(std::move(n));
      return {};
    }
    // The number of past frames the kernel reaches back over: 3 taps at dilation 2 span 4 frames.
    const std::int64_t span = (kt - 1) * at->dilations[0];
    // The convolution's own leading pad and the one taken over from a Pad node before it add up.
    // More than the span would make the delay below negative.
    const std::int64_t lead = pads[0] + absorbed_pad[static_cast<std::size_t>(n.inputs[0])];
    if (lead > span)
      return fail(node_label(n) + " pads more frames before the stream than its kernel spans.");
    if (span == 0) {
      // One frame per tap: frames padded after the stream's end are never reached.
      for (auto& a : n.attrs)
        if (a.name == "pads" && a.ints.size() == 4) a.ints[2] = 0;
      if (auto r = set_outputs(x.delay); !r) return r;
      out.push_back(std::move(n));
      return {};
    }
    // The node now keeps `span` earlier frames in front of the pulse, so a kernel can reach across
    // the border between two pulses.
    n.streaming = true;
    n.kept_frames = span;
    // Time padding now lives in the look-back memory.
    for (auto& a : n.attrs)
      if (a.name == "pads" && a.ints.size() == 4) {
        a.ints[0] = 0;
        a.ints[2] = 0;
      }
    // An output frame needs input up to span - lead frames ahead. With 3 taps, a lead of 2 is
    // fully causal and adds no delay, while a lead of 1 adds one frame.
    if (auto r = set_outputs(x.delay + span - lead); !r) return r;
    out.push_back(std::move(n));
    return {};
  }

  if (n.op == "GRU") {
    if (axis != 0) return fail(node_label(n) + " needs time on its first axis.");
    if (n.outputs.size() > 1) {
      // The second output is the state after the last frame. If nobody reads it, it is cut off so
      // that the node can still stream.
      const int yh = n.outputs[1];
      if (!users[static_cast<std::size_t>(yh)].empty() || is_selected_output(g, yh))
        return fail(node_label(n) + " has its final state read, which a stream never reaches.");
      n.outputs.resize(1);
    }
    if (auto r = set_outputs(x.delay); !r) return r;
    out.push_back(std::move(n));
    return {};
  }

  if (n.op == "Concat") {
    // Joining in time would place one sequence after the end of another, an end that a stream does
    // not have. Joins along other axes go on to the alignment below.
    auto a = normalise_axis(n, attr_int(n, "axis", 0), x.shape.size());
    if (!a) return std::unexpected(a.error());
    if (static_cast<int>(*a) == axis)
      return fail(node_label(n) + " joins along the streaming axis.");
  }

  // Frame-wise operators: align every streaming input to the latest one.
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    if (n.inputs[i] < 0) continue;
    const Value& v = input(g, n, i);
    if (v.is_const || v.stream_axis < 0 || v.delay == delay) continue;
    Node line;
    line.op = "Delay";
    line.name = n.name + ".align" + std::to_string(i);
    line.inputs = {n.inputs[i]};
    // For inputs with delays 0 and 2, the first gets a line of two frames and both then show the
    // same moment.
    line.kept_frames = delay - v.delay;
    const int id = new_value(g, v.name + ".delayed");
    // Both references are taken after new_value, since it may move the table and leave `v`
    // dangling.
    Value& d = g.values[static_cast<std::size_t>(id)];
    const Value& src = g.values[static_cast<std::size_t>(n.inputs[i])];
    d.typed = true;
    d.type = src.type;
    d.shape = src.shape;
    d.stream_axis = src.stream_axis;
    d.delay = delay;
    line.outputs = {id};
    n.inputs[i] = id;
    out.push_back(std::move(line));
  }
  if (auto r = set_outputs(delay); !r) return r;
  out.push_back(std::move(n));
  return {};
}

}  // namespace

// Works out types, shapes and constant results of one node through the inference function for its
// operator. Operators not named in the chain, such as the Identity and Delay nodes made by
// pulsing, go to infer_shape_op.
Result<> infer_node(Graph& g, Node& n) {
  // Inference runs again after pulsing, so constant data from an earlier run is cleared before the
  // new results are written.
  for (int o : n.outputs) {
    Value& v = g.values[static_cast<std::size_t>(o)];
    v.is_const = false;
    v.f.clear();
    v.i.clear();
  }
  const std::string& op = n.op;
  Result<> r;
  if (op == "Add" || op == "Mul" || op == "Relu" || op == "Sigmoid" || op == "Tanh" ||
      op == "Cast" || op == "Reduce") {
    r = infer_elementwise(g, n);
  } else if (op == "Conv" || op == "ConvTranspose") {
    r = infer_conv(g, n);
  } else if (op == "GRU") {
    r = infer_gru(g, n);
  } else if (op == "MatMul" || op == "Einsum") {
    r = infer_matmul(g, n);
  } else {
    r = infer_shape_op(g, n);
  }
  if (!r) return r;
  for (int o : n.outputs) {
    const Value& v = g.values[static_cast<std::size_t>(o)];
    if (!v.typed) return fail(node_label(n) + " gives an output of unknown shape.");
  }
  return {};
}

// Walks backwards, so a node's readers have been judged before the node itself, and one sweep is
// enough. A node with several outputs stays if one of them is needed. Values are not removed,
// which keeps the indices valid.
void prune(Graph& g) {
  std::vector<bool> needed(g.values.size(), false);
  for (int o : g.outputs) needed[static_cast<std::size_t>(o)] = true;
  std::vector<bool> keep(g.nodes.size(), false);
  for (std::size_t k = g.nodes.size(); k-- > 0;) {
    const Node& n = g.nodes[k];
    for (int o : n.outputs)
      if (needed[static_cast<std::size_t>(o)]) keep[k] = true;
    if (!keep[k]) continue;
    for (int i : n.inputs)
      if (i >= 0) needed[static_cast<std::size_t>(i)] = true;
  }
  std::vector<Node> kept;
  for (std::size_t k = 0; k < g.nodes.size(); ++k)
    if (keep[k]) kept.push_back(std::move(g.nodes[k]));
  g.nodes = std::move(kept);
}

Result<> analyse_graph(Graph& g) {
  if (g.stage != Stage::kRead) return fail("The model has already been analysed.");
  if (g.outputs.empty()) return fail("The model has no outputs selected.");
  // Facts of the model inputs become their symbolic shapes.
  std::string used_symbol;
  for (std::size_t k = 0; k < g.model_inputs.size(); ++k) {
    Value& v = g.values[static_cast<std::size_t>(g.model_inputs[k])];
    // Facts run parallel to model_inputs. The loop covers unselected inputs too, so two of the
    // facts may not name different symbols even if one belongs to an unused input.
    const InputFact& fact = g.facts[k];
    v.typed = true;
    v.type = fact.type;
    v.shape.clear();
    bool known = true;
    for (const Dim& d : fact.shape) {
      if (!d.symbol.empty()) {
        if (std::find(g.symbols.begin(), g.symbols.end(), d.symbol) == g.symbols.end()) {
          known = false;
          break;
        }
        if (!used_symbol.empty() && used_symbol != d.symbol)
          return fail("Inputs use two streaming symbols, " + used_symbol + " and " + d.symbol +
                      "; only one is supported.");
        used_symbol = d.symbol;
        // One times the symbol plus nothing; a fixed size of 80 is stored as {0, 80}.
        v.shape.push_back(SymInt{1, 0});
      } else {
        if (d.size <= 0) {
          known = false;
          break;
        }
        if (d.size > kMaxDim)
          return fail("Input " + v.name + " has a dimension of " + std::to_string(d.size) +
                      ", beyond the limit of " + std::to_string(kMaxDim) + ".");
        v.shape.push_back(SymInt{0, d.size});
      }
    }
    if (!known) v.typed = false;  // fine unless a selected output needs it
    if (const std::string problem = shape_problem(v.shape); known && !problem.empty())
      return fail("Input " + v.name + " " + shape_text(v.shape) + " " + problem + ".");
  }
  for (int i : g.inputs) {
    const Value& v = g.values[static_cast<std::size_t>(i)];
    if (!v.typed)
      return fail("Input " + v.name + " has a dimension of unknown size; set its fact first.");
  }
  // Pruning comes before the check below, so an unselected input that feeds only unneeded nodes
  // does no harm.
  prune(g);
  // Every value the kept nodes read must be a constant, a selected input or a node's output.
  std::vector<bool> produced(g.values.size(), false);
  for (int i : g.inputs) produced[static_cast<std::size_t>(i)] = true;
  for (const auto& n : g.nodes) {
    for (int i : n.inputs) {
      if (i < 0) continue;
      const Value& v = g.values[static_cast<std::size_t>(i)];
      // The flags are set in list order, so this also catches a node that reads a tensor before it
      // is produced.
      if (!v.is_const && !produced[static_cast<std::size_t>(i)])
        return fail("The selected outputs need input " + v.name + ", which is not selected.");
    }
    for (int o : n.outputs) produced[static_cast<std::size_t>(o)] = true;
  }
  for (int o : g.outputs) {
    const Value& v = g.values[static_cast<std::size_t>(o)];
    if (!v.is_const && !produced[static_cast<std::size_t>(o)])
      return fail("Output " + v.name + " needs an input that is not selected.");
  }
  if (auto r = infer_all(g); !r) return r;
  // Symbol and stage are written last, so a failed analysis does not count as done.
  g.pulse_symbol = used_symbol;
  g.stage = Stage::kAnalysed;
  return {};
}

Result<> pulse_graph(Graph& g, const std::string& symbol, std::size_t pulse) {
  if (g.stage != Stage::kAnalysed) return fail("The model must be analysed before pulsing.");
  if (pulse == 0) return fail("A pulse must hold at least one frame.");
  if (pulse > static_cast<std::size_t>(kMaxDim))
    return fail("A pulse of " + std::to_string(pulse) + " frames is too long.");
  if (g.pulse_symbol.empty() || g.pulse_symbol != symbol)
    return fail("No input streams along symbol " + symbol + ".");
  // The selected inputs define time zero; the delays of all other streaming values are counted
  // from them.
  for (int i : g.inputs) {
    Value& v = g.values[static_cast<std::size_t>(i)];
    auto axis = stream_axis_of(v);
    if (!axis) return std::unexpected(axis.error());
    v.stream_axis = *axis;
    v.delay = 0;
  }
  // Taken before the loop moves nodes out of g.nodes. The positions stay usable because the list
  // itself is replaced only after the loop.
  const auto users = consumers(g);
  std::vector<std::int64_t> absorbed(g.values.size(), 0);
  std::vector<Node> out;
  for (auto& n : g.nodes) {
    // pulse_node may add values, so the table of absorbed pads grows with them, starting at 0.
    absorbed.resize(g.values.size(), 0);
    if (auto r = pulse_node(g, std::move(n), users, out, absorbed); !r) return r;
  }
  g.nodes = std::move(out);
  // Fix the symbol's value everywhere and run the analysis again on plain numbers.
  for (auto& v : g.values) {
    bool ok = true;
    // substitute stands before `&& ok` so that it runs for the remaining numbers even after one
    // has failed.
    for (auto& d : v.shape) ok = substitute(d, pulse) && ok;
    for (auto& x : v.i) ok = substitute(x, pulse) && ok;
    if (!ok)
      return fail("Tensor " + v.name + " overflows at a pulse of " + std::to_string(pulse) + ".");
  }
  if (auto r = infer_all(g); !r) return r;
  g.pulse = pulse;
  g.stage = Stage::kPulsed;
  return {};
}

// Adds one node at the end of the graph and returns the name of its tensor, which is also the
// node's name. After a failure past add_value the name is released again, so it can be reused.
Result<std::string> append_node(Graph& g, Node node, const std::string& output_name) {
  if (g.stage != Stage::kAnalysed && g.stage != Stage::kPulsed)
    return fail("Nodes can be appended only between analysis and optimisation.");
  if (output_name.empty()) return fail("An appended node needs a name.");
  if (g.find(output_name) >= 0)
    return fail("The model already has a tensor named " + output_name + ".");
  for (int i : node.inputs)
    if (i < 0) return fail("Node " + output_name + " reads a tensor the model does not have.");
  node.name = output_name;
  node.outputs = {g.add_value(output_name)};
  if (auto r = infer_node(g, node); !r) {
    g.by_name.erase(output_name);
    return std::unexpected(r.error());
  }
  // Streaming: the output keeps the axis of its streaming input, shifted by broadcasting.
  Value& y = output(g, node, 0);
  std::int64_t delay = 0;
  int axis = -1;
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    const Value& v = input(g, node, i);
    if (v.is_const || v.stream_axis < 0) continue;
    // Unlike pulse_node, this inserts no delay lines, so the streaming inputs must already agree.
    if (axis >= 0 && v.delay != delay) {
      g.by_name.erase(output_name);
      return fail("Node " + output_name + " joins streams of different delays.");
    }
    // Broadcasting lines shapes up at their last axes: time on axis 0 of a rank 2 input lands on
    // axis 0 + 3 - 2 = 1 of a rank 3 output.
    axis = v.stream_axis + static_cast<int>(y.shape.size()) - static_cast<int>(v.shape.size());
    delay = v.delay;
  }
  if (node.op == "Reduce" && axis >= 0 &&
      std::find(node.reduce_axes.begin(), node.reduce_axes.end(), static_cast<std::size_t>(axis)) !=
          node.reduce_axes.end()) {
    g.by_name.erase(output_name);
    return fail("Node " + output_name + " reduces over the streaming axis.");
  }
  y.stream_axis = axis;
  y.delay = delay;
  // A constant result already sits in the value table and needs no node to compute it.
  if (!y.is_const) g.nodes.push_back(std::move(node));
  return output_name;
}

Result<> optimise_graph(Graph& g) {
  if (g.stage == Stage::kRead) return fail("The model must be analysed before optimising.");
  if (g.stage == Stage::kOptimised) return fail("The model has already been optimised.");
  // Dead nodes go first, since a read by one of them would count as a second consumer and block
  // the merge.
  prune(g);
  // Fold a Relu into the node before it when nothing else reads that node's output.
  auto users = consumers(g);
  std::vector<bool> drop(g.nodes.size(), false);
  // -1 marks values no node makes, such as inputs and constants.
  std::vector<int> producer(g.values.size(), -1);
  for (std::size_t k = 0; k < g.nodes.size(); ++k)
    for (int o : g.nodes[k].outputs) producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    Node& relu = g.nodes[k];
    if (relu.op != "Relu") continue;
    const int x = relu.inputs[0];
    const int p = producer[static_cast<std::size_t>(x)];
    // After the merge tensor x is no longer produced, so the Relu must be its one reader and it
    // must not be selected.
    if (p < 0 || users[static_cast<std::size_t>(x)].size() != 1 || is_selected_output(g, x))
      continue;
    Node& prev = g.nodes[static_cast<std::size_t>(p)];
    const bool fusable =
        prev.op == "Conv" || prev.op == "ConvTranspose" || prev.op == "MatMul" || prev.op == "Add";
    if (!fusable || prev.outputs.size() != 1 || prev.attr("fused_relu") != nullptr) continue;
    Attribute a;
    a.name = "fused_relu";
    prev.attrs.push_back(a);
    // The earlier node takes over the Relu's output index, so later readers need no change. In
    // Conv, Relu, Relu the first Relu is merged; the second still finds the first as its producer
    // and stays.
    prev.outputs[0] = relu.outputs[0];
    drop[k] = true;
  }
  std::vector<Node> kept;
  for (std::size_t k = 0; k < g.nodes.size(); ++k)
    if (!drop[k]) kept.push_back(std::move(g.nodes[k]));
  g.nodes = std::move(kept);
  g.stage = Stage::kOptimised;
  return {};
}

}  // namespace nyra::inference
