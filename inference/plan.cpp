// Plans (immutable, shared) and runners (one pulse per run, memory between runs).
#include <algorithm>
#include <cstring>

#include "base/core/fault.h"
#include "inference/inference.h"
#include "inference/internal/graph.h"
#include "inference/internal/ops.h"
#include "inference/internal/passes.h"

namespace nyra::inference {
namespace {

// Where a tensor lives at run time: the runner's arena or the plan's constant pool.
struct Ref {
  // Picks the base that the offset, counted in floats, starts from. Offsets instead of addresses
  // let one plan serve many runners, each with its own arena; RunnerState::bind turns them into
  // pointers.
  bool is_const = false;
  std::size_t offset = 0;
};

// One kernel call, in execution order. The kernel pointer does not own; Plan::kernels_ keeps the
// object alive. The other offsets point into flat tables and buffers, and no input count is
// stored, so a step's table entries must line up with its node's inputs.
struct Step {
  const Kernel* kernel = nullptr;
  std::size_t in_begin = 0;   // first of the step's inputs in the plan's input table
  std::size_t out_begin = 0;  // and of its outputs
  std::size_t state_offset = 0;
  std::int64_t warm_after = 0;  // frames of stream input that precede its first real frame
};

// Chooses the kernel family by operator name. A name that matches none of the tests goes to
// make_shape_kernel, so that is where an unknown operator ends up. Alias nodes do not get here,
// because layout handles them first.
Result<KernelPtr> make_kernel(const Graph& g, const Node& n, bool wide) {
  const std::string& op = n.op;
  if (op == "Add" || op == "Mul" || op == "Relu" || op == "Sigmoid" || op == "Tanh" ||
      op == "Reduce")
    return make_elementwise_kernel(g, n, wide);
  if (op == "Conv" || op == "ConvTranspose") return make_conv_kernel(g, n, wide);
  if (op == "GRU") return make_gru_kernel(g, n, wide);
  if (op == "MatMul" || op == "Einsum") return make_matmul_kernel(g, n, wide);
  return make_shape_kernel(g, n, wide);
}

}  // namespace

class Plan {
 public:
  static Result<std::shared_ptr<const Plan>> build(Model&& model) {
    if (!model.graph_) return fail("The model was moved away.");
    Graph& g = *model.graph_;
    if (g.stage != Stage::kOptimised) return fail("The model must be optimised before planning.");
    auto plan = std::make_shared<Plan>();
    if (auto r = plan->layout(g); !r) return std::unexpected(r.error());
    // The plan is writable only while layout fills it. From here on it is handed out as const,
    // which is what lets several runners share it.
    return std::shared_ptr<const Plan>(std::move(plan));
  }

  std::vector<KernelPtr> kernels_;
  std::vector<Step> steps_;
  std::vector<Ref> step_inputs_, step_outputs_;
  // This pool grows throughout layout and may move in memory, so positions in it are recorded as
  // offsets and become addresses only in a runner.
  std::vector<float> consts_;
  std::size_t arena_floats_ = 0;
  std::size_t scratch_offset_ = 0;  // one region in the arena, shared by every step
  std::size_t row_pointers_ = 0;
  // Start values for the memory of all steps, laid end to end. Each new runner copies them, and
  // Step::state_offset finds a step's part.
  std::vector<float> initial_state_;
  std::vector<std::size_t> input_offsets_, input_sizes_;
  std::vector<std::vector<std::size_t>> input_shapes_;
  // An output can lie in the constant pool, or share the place of an input or another tensor
  // through an alias, hence a Ref and not a plain arena offset.
  std::vector<Ref> outputs_;
  std::vector<std::size_t> output_sizes_;
  std::vector<std::vector<std::size_t>> output_shapes_;
  std::size_t pulse_frames_ = 1;

 private:
  // Places inputs first, then walks the nodes once in graph order, giving tensors, state and steps
  // their offsets, and finally resolves the outputs. The node order must put producers before
  // their readers, since a tensor read before it is placed is an error. After a failure the
  // members are half filled, and build drops the plan.
  Result<> layout(const Graph& g) {
    // An entry here means something only once the matching flag in placed is set.
    std::vector<Ref> where(g.values.size());
    std::vector<bool> placed(g.values.size(), false);
    std::vector<bool> counted(g.values.size(), false);  // constants reserved against the cap
    auto check_runtime = [&](const Value& v) -> Result<> {
      if (!v.typed) return fail("Tensor " + v.name + " has no known shape.");
      if (!shape_fixed(v.shape))
        return fail("Tensor " + v.name + " still has a symbolic shape " + shape_text(v.shape) +
                    ".");
      if (v.type != ElementType::kF32)
        return fail("Tensor " + v.name + " is not f32 and cannot be computed at run time.");
      if (element_count(v.shape) > kMaxTensorElements)
        return fail("Tensor " + v.name + " " + shape_text(v.shape) + " is too large.");
      return {};
    };
    // Every float the plan and a runner hold counts against one cap, checked before allocating.
    std::size_t total_floats = 0;
    auto reserve = [&](std::size_t floats, const std::string& what) -> Result<> {
      // Comparing with the room left, not with a sum, avoids overflow. The total never passes the
      // cap, so the subtraction cannot wrap: with a cap of 100 and 90 in use, a request for 20
      // fails because 20 > 10.
      if (floats > kMaxPlanFloats - total_floats)
        return fail("The plan needs more than " + std::to_string(kMaxPlanFloats) +
                    " floats of memory at " + what + ".");
      total_floats += floats;
      return {};
    };
    // A constant counts against the cap when a node first takes it, whether or not it is then
    // copied into the pool: a kernel that keeps its own copy holds as much.
    auto count_const = [&](int id) -> Result<> {
      const Value& v = g.values[static_cast<std::size_t>(id)];
      if (counted[static_cast<std::size_t>(id)]) return {};
      if (v.type != ElementType::kF32)
        return fail("Tensor " + v.name + " is an integer constant read at run time.");
      if (auto r = reserve(v.f.size(), "constant " + v.name); !r) return r;
      counted[static_cast<std::size_t>(id)] = true;
      return {};
    };
    auto place_const = [&](int id) -> Result<> {
      const Value& v = g.values[static_cast<std::size_t>(id)];
      // A constant read by several nodes is copied once, and later readers get the same offset.
      // The separate counted flag keeps it from being charged again when it was already counted
      // without being copied.
      if (placed[static_cast<std::size_t>(id)]) return {};
      if (auto r = count_const(id); !r) return r;
      where[static_cast<std::size_t>(id)] = Ref{true, consts_.size()};
      consts_.insert(consts_.end(), v.f.begin(), v.f.end());
      placed[static_cast<std::size_t>(id)] = true;
      return {};
    };
    auto place_arena = [&](int id) -> Result<> {
      const Value& v = g.values[static_cast<std::size_t>(id)];
      if (auto r = reserve(element_count(v.shape), "tensor " + v.name); !r) return r;
      where[static_cast<std::size_t>(id)] = Ref{false, arena_floats_};
      // Tensors are laid end to end and space is not reused: sizes 6 and 4 land at offsets 0 and
      // 6, and the next starts at 10. Results therefore survive the later steps of a run.
      arena_floats_ += element_count(v.shape);
      placed[static_cast<std::size_t>(id)] = true;
      return {};
    };
    pulse_frames_ = g.pulse == 0 ? 1 : g.pulse;
    for (int i : g.inputs) {
      const Value& v = g.values[static_cast<std::size_t>(i)];
      if (auto r = check_runtime(v); !r) return r;
      if (auto r = place_arena(i); !r) return r;
      input_offsets_.push_back(where[static_cast<std::size_t>(i)].offset);
      input_sizes_.push_back(element_count(v.shape));
      input_shapes_.push_back(fixed_dims(v.shape));
    }
    std::size_t state_floats = 0;
    std::size_t multiply_adds = 0;
    // State adds up over the steps because it must last between runs, while scratch is only the
    // largest single need.
    std::size_t scratch = 0;
    for (const Node& n : g.nodes) {
      for (std::size_t i = 0; i < n.inputs.size(); ++i) {
        const int id = n.inputs[i];
        if (id < 0) continue;
        const Value& v = g.values[static_cast<std::size_t>(id)];
        if (v.is_const) {
          // Constants of other types are passed over because count_const would refuse them, though
          // a kernel may still read them while it is being built.
          if (v.type == ElementType::kF32) {
            if (auto r = count_const(id); !r) return r;
          }
          continue;
        }
        if (!placed[static_cast<std::size_t>(id)])
          return fail(node_label(n) + " reads " + v.name + ", which nothing computes.");
      }
      for (int o : n.outputs)
        if (auto r = check_runtime(g.values[static_cast<std::size_t>(o)]); !r) return r;
      // An alias node costs no step and no memory: its output takes over the input's place. Chains
      // resolve by themselves, as the input's own place is already final. A constant input must be
      // copied to the pool first, so that the output has a place to refer to.
      if (is_alias_op(n)) {
        const int in = n.inputs[0];
        if (g.values[static_cast<std::size_t>(in)].is_const) {
          if (auto r = place_const(in); !r) return r;
        }
        where[static_cast<std::size_t>(n.outputs[0])] = where[static_cast<std::size_t>(in)];
        placed[static_cast<std::size_t>(n.outputs[0])] = true;
        continue;
      }
      auto kernel = make_kernel(g, n, g.wide_vectors);
      if (!kernel) return std::unexpected(kernel.error());
      Step step;
      // Taken before the owning pointer moves into kernels_; that move does not relocate the
      // kernel itself.
      step.kernel = kernel->get();
      step.in_begin = step_inputs_.size();
      std::int64_t warm_after = 0;
      for (std::size_t i = 0; i < n.inputs.size(); ++i) {
        const int id = n.inputs[i];
        if (id < 0) {
          // The filler keeps positions aligned: inputs {7, -1, 9} still give three entries, with 9
          // at index 2. Its offset does not locate any data for the absent input.
          step_inputs_.push_back(Ref{true, 0});
          continue;
        }
        const Value& v = g.values[static_cast<std::size_t>(id)];
        if (v.is_const && (v.type != ElementType::kF32 || !(*kernel)->reads_input(i))) {
          step_inputs_.push_back(Ref{true, 0});  // read by the kernel when it was built
          continue;
        }
        if (v.is_const) {
          if (auto r = place_const(id); !r) return r;
        }
        step_inputs_.push_back(where[static_cast<std::size_t>(id)]);
        // The step is warm only when its most delayed stream input is. With delays 3 and 5 this
        // gives 5; at 4 frames per pulse the runs start at frames 0, 4 and 8, so the third is the
        // first warm one.
        if (v.stream_axis >= 0) warm_after = std::max(warm_after, v.delay);
      }
      step.out_begin = step_outputs_.size();
      for (int o : n.outputs) {
        // Each output gets a fresh region after the inputs are resolved, so a kernel's output does
        // not overlap what it reads.
        if (auto r = place_arena(o); !r) return r;
        step_outputs_.push_back(where[static_cast<std::size_t>(o)]);
      }
      step.warm_after = warm_after;
      step.state_offset = state_floats;
      if ((*kernel)->multiply_adds() > kMaxPlanMultiplyAdds - multiply_adds)
        return fail("The plan needs more than " + std::to_string(kMaxPlanMultiplyAdds) +
                    " multiply-adds per run at " + node_label(n) + ".");
      multiply_adds += (*kernel)->multiply_adds();
      if (auto r = reserve((*kernel)->state_floats(), node_label(n) + "'s memory"); !r) return r;
      if (auto r = reserve((*kernel)->row_pointers(), node_label(n) + "'s row table"); !r) return r;
      // Scratch is only tested here, not added to the total, because the steps share it. The
      // largest need is reserved once after the loop.
      if ((*kernel)->scratch_floats() > kMaxPlanFloats - total_floats)
        return fail("The plan needs more than " + std::to_string(kMaxPlanFloats) +
                    " floats of memory at " + node_label(n) + "'s scratch.");
      // The buffer grows before init_state gets a pointer, since resizing may move it. With 10
      // floats in use and 4 needed, it grows to 14 and the kernel fills 10 to 13. The running
      // total is raised afterwards, so state_offset above stays at 10.
      initial_state_.resize(state_floats + (*kernel)->state_floats(), 0.0f);
      (*kernel)->init_state(initial_state_.data() + state_floats);
      state_floats += (*kernel)->state_floats();
      scratch = std::max(scratch, (*kernel)->scratch_floats());
      row_pointers_ = std::max(row_pointers_, (*kernel)->row_pointers());
      steps_.push_back(step);
      kernels_.push_back(std::move(*kernel));
    }
    // Steps run one after another, so they share one scratch region after every tensor.
    if (auto r = reserve(scratch, "scratch"); !r) return r;
    // With 100 floats of tensors and a largest scratch of 20, scratch starts at 100 and the arena
    // ends up at 120.
    scratch_offset_ = arena_floats_;
    arena_floats_ += scratch;
    for (int o : g.outputs) {
      const Value& v = g.values[static_cast<std::size_t>(o)];
      if (v.type != ElementType::kF32) return fail("Output " + v.name + " is not f32.");
      if (!shape_fixed(v.shape)) return fail("Output " + v.name + " has a symbolic shape.");
      // Constants chosen as outputs may not have been copied by any node, so they are placed now.
      // A model input can also be an output, as it was placed at the start.
      if (v.is_const) {
        if (auto r = place_const(o); !r) return r;
      } else if (!placed[static_cast<std::size_t>(o)]) {
        return fail("Output " + v.name + " is computed by no node.");
      }
      outputs_.push_back(where[static_cast<std::size_t>(o)]);
      output_sizes_.push_back(element_count(v.shape));
      output_shapes_.push_back(fixed_dims(v.shape));
    }
    return {};
  }
};

Result<std::shared_ptr<const Plan>> make_plan(Model&& model) {
  return Plan::build(std::move(model));
}

// The changing half of a running model: tensors, memory between pulses and the frame count.
// Pointer tables lead into these buffers, so the buffers must not be resized after bind.
class RunnerState {
 public:
  explicit RunnerState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {
    arena_.assign(plan_->arena_floats_, 0.0f);
    state_ = plan_->initial_state_;
    rows_.assign(plan_->row_pointers_, nullptr);
    bind();
  }
  // The pointer tables are left out of the copy because they would lead into the other runner's
  // buffers; bind builds new ones. The arena is copied too, so the latest outputs can be read from
  // the copy.
  RunnerState(const RunnerState& other)
      : plan_(other.plan_),
        arena_(other.arena_),
        state_(other.state_),
        frames_(other.frames_),
        rows_(other.rows_.size(), nullptr) {
    bind();
  }

  // The buffers keep their addresses, so the pointer tables stay bound.
  void restore_from(const RunnerState& other) {
    // Copying into the existing storage needs equal sizes, which Runner::restore_from ensures by
    // requiring the same plan.
    std::copy(other.arena_.begin(), other.arena_.end(), arena_.begin());
    std::copy(other.state_.begin(), other.state_.end(), state_.begin());
    frames_ = other.frames_;
    std::fill(rows_.begin(), rows_.end(), nullptr);
  }

  // Pointer tables into this runner's own buffers.
  void bind() {
    const Plan& p = *plan_;
    auto at = [&](const Ref& r) -> float* {
      // The cast lets one helper fill both tables. Constants are not written through it: step
      // outputs always lie in the arena, and the input table and output spans hold const floats.
      if (r.is_const) return const_cast<float*>(p.consts_.data()) + r.offset;
      return arena_.data() + r.offset;
    };
    in_ptrs_.clear();
    out_ptrs_.clear();
    for (const auto& r : p.step_inputs_) in_ptrs_.push_back(at(r));
    for (const auto& r : p.step_outputs_) out_ptrs_.push_back(at(r));
    outputs_.clear();
    for (std::size_t k = 0; k < p.outputs_.size(); ++k)
      outputs_.emplace_back(at(p.outputs_[k]), p.output_sizes_[k]);
  }

  Result<> run(std::span<const std::span<const float>> inputs) {
    const Plan& p = *plan_;
    if (inputs.size() != p.input_offsets_.size())
      return fail("The model takes " + std::to_string(p.input_offsets_.size()) + " inputs, not " +
                  std::to_string(inputs.size()) + ".");
    // All sizes are checked before the first copy, so a refused call changes neither the arena nor
    // the frame count.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      if (inputs[k].size() != p.input_sizes_[k])
        return fail("Input " + std::to_string(k) + " holds " + std::to_string(inputs[k].size()) +
                    " values instead of " + std::to_string(p.input_sizes_[k]) + ".");
    }
    for (std::size_t k = 0; k < inputs.size(); ++k)
      std::memcpy(arena_.data() + p.input_offsets_[k], inputs[k].data(),
                  inputs[k].size() * sizeof(float));
    // Steps run in plan order and pass data through the arena. Each sees its own slice of the
    // tables and state, but scratch and row pointers are common to all, so their contents do not
    // last beyond a step.
    for (const Step& s : p.steps_) {
      const KernelIo io{in_ptrs_.data() + s.in_begin,
                        out_ptrs_.data() + s.out_begin,
                        state_.data() + s.state_offset,
                        arena_.data() + p.scratch_offset_,
                        frames_ >= s.warm_after,
                        frames_,
                        rows_.data()};
      s.kernel->run(io);
    }
    // Advanced after the last step, so the whole run sees the frame count at the start of its
    // pulse: 0, 4, 8 for a pulse of 4.
    frames_ += static_cast<std::int64_t>(p.pulse_frames_);
    return {};
  }

  // Holding the plan keeps alive the kernels and the constant pool that the raw pointers refer to.
  std::shared_ptr<const Plan> plan_;
  std::vector<float> arena_;
  std::vector<float> state_;
  std::int64_t frames_ = 0;
  std::vector<const float*> in_ptrs_;
  std::vector<float*> out_ptrs_;
  std::vector<std::span<const float>> outputs_;
  std::vector<const float*> rows_;  // row-pointer scratch of the step that runs
};

Runner::Runner(std::unique_ptr<RunnerState> state) : state_(std::move(state)) {}
// A move passes on the state object without relocating its buffers, so spans obtained earlier stay
// valid. The source is left with a null state_, which run, clone and restore_from report as a
// failure.
Runner::Runner(Runner&&) noexcept = default;
Runner& Runner::operator=(Runner&&) noexcept = default;
Runner::~Runner() = default;

Result<Runner> Runner::create(std::shared_ptr<const Plan> plan) {
  if (!plan) return fail("There is no plan to run.");
  // A new runner starts at frame 0 with a zeroed arena and the plan's initial state, whatever
  // other runners of the same plan have done.
  return Runner(std::make_unique<RunnerState>(std::move(plan)));
}

Result<> Runner::run(std::span<const std::span<const float>> inputs) {
  if (!state_) return fail("The runner was moved away.");
  return state_->run(inputs);
}

// An index out of range is a programming error of the caller, not a run-time condition.
std::span<const float> Runner::output(std::size_t index) const {
  NYRA_ASSERT(index < state_->outputs_.size());
  // The span is a view, not a copy. For a tensor in the arena, the next run or restore_from
  // overwrites what it shows, so callers who need the values longer must copy them.
  return state_->outputs_[index];
}

const std::vector<std::size_t>& Runner::output_shape(std::size_t index) const {
  NYRA_ASSERT(index < state_->plan_->output_shapes_.size());
  return state_->plan_->output_shapes_[index];
}

std::size_t Runner::output_count() const { return state_->outputs_.size(); }
std::size_t Runner::input_count() const { return state_->plan_->input_offsets_.size(); }

const std::vector<std::size_t>& Runner::input_shape(std::size_t index) const {
  NYRA_ASSERT(index < state_->plan_->input_shapes_.size());
  return state_->plan_->input_shapes_[index];
}

Result<Runner> Runner::clone() const {
  if (!state_) return fail("The runner was moved away.");
  // The clone continues from the same frame and memory, then goes its own way; only the plan is
  // shared.
  return Runner(std::make_unique<RunnerState>(*state_));
}

Result<> Runner::restore_from(const Runner& source) {
  if (!state_ || !source.state_) return fail("The runner was moved away.");
  // This compares plan objects, not their contents, so two plans built from equal models do not
  // match.
  if (state_->plan_ != source.state_->plan_) return fail("The runners run different plans.");
  // Restoring a runner from itself is a no-op, and std::copy must not be given a destination that
  // starts inside its source range.
  if (state_.get() != source.state_.get()) state_->restore_from(*source.state_);
  return {};
}

}  // namespace nyra::inference
