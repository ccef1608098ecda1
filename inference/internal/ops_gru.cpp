// GRU, forward direction, with the hidden state carried from run to run.
#include <algorithm>
#include <cmath>

#include "inference/internal/ops.h"

namespace nyra::inference {
namespace {

// Runs a gated recurrent layer step by step over time, keeping one hidden vector per batch entry
// in state that outlives a run. gru_check accepts the supported node forms and yields the sizes;
// both shape inference and kernel creation go through it, so they agree on what is allowed. The
// factory then splits the bias and packs the weights, and the kernel reads only the data input
// while running. Weight rows and bias values come in three blocks of hidden size: update gate,
// reset gate, candidate.
struct GruDims {
  std::int64_t hidden = 0;
  std::int64_t in = 0;
};

Result<GruDims> gru_check(const Graph& g, const Node& n) {
  if (n.inputs.size() < 3 || !has_input(n, 0) || !has_input(n, 1) || !has_input(n, 2))
    return fail(node_label(n) + " needs data, input weights and recurrent weights.");
  const Value& x = input(g, n, 0);
  const Value& w = input(g, n, 1);
  const Value& r = input(g, n, 2);
  if (const Attribute* d = n.attr("direction"); d != nullptr && d->s != "forward")
    return fail(node_label(n) + " runs in direction " + d->s + "; only forward is supported.");
  if (n.attr("clip") != nullptr) return fail(node_label(n) + " clips, which is not supported.");
  if (attr_int(n, "layout", 0) != 0) return fail(node_label(n) + " uses batch-first layout.");
  if (n.attr("activations") != nullptr)
    return fail(node_label(n) + " sets its activations, which is not supported.");
  if (has_input(n, 4))
    return fail(node_label(n) + " has sequence lengths, which are not supported.");
  GruDims d;
  d.hidden = attr_int(n, "hidden_size", 0);
  if (x.shape.size() != 3 || x.type != ElementType::kF32)
    return fail(node_label(n) + " needs f32 data [time, batch, input].");
  if (!x.shape[1].fixed() || !x.shape[2].fixed())
    return fail(node_label(n) + " has a streaming batch or feature axis.");
  d.in = x.shape[2].c;
  if (d.hidden <= 0) return fail(node_label(n) + " has no hidden size.");
  // The size is bounded before it is multiplied, so that the products below stay small.
  if (d.hidden > kMaxDim) return fail(node_label(n) + " has a hidden size beyond the limit.");
  const std::int64_t h3 = 3 * d.hidden;
  if (!w.is_const || !r.is_const || w.type != ElementType::kF32 || r.type != ElementType::kF32)
    return fail(node_label(n) + " needs constant f32 weights.");
  // Both weights have a leading axis of 1 for the single direction. With hidden 4 and input 10
  // they must be [1, 12, 10] and [1, 12, 4].
  if (w.shape != SymShape{{0, 1}, {0, h3}, {0, d.in}} ||
      r.shape != SymShape{{0, 1}, {0, h3}, {0, d.hidden}})
    return fail(node_label(n) + " has weights " + shape_text(w.shape) + " and " +
                shape_text(r.shape) + " that do not fit input " + shape_text(x.shape) + ".");
  if (has_input(n, 3)) {
    // The bias holds the input part followed by the recurrent part, 3H values each, so hidden 4
    // needs 24.
    const Value& b = input(g, n, 3);
    if (!b.is_const || b.f.size() != static_cast<std::size_t>(2 * h3))
      return fail(node_label(n) + " needs a constant bias of " + std::to_string(2 * h3) +
                  " values.");
  }
  if (has_input(n, 5)) {
    const Value& h0 = input(g, n, 5);
    if (!h0.is_const || h0.type != ElementType::kF32 ||
        h0.f.size() != static_cast<std::size_t>(x.shape[1].c * d.hidden))
      return fail(node_label(n) + " needs a constant initial state [1, batch, hidden].");
  }
  return d;
}

class GruKernel final : public Kernel {
 public:
  GruKernel(std::size_t steps, std::size_t batch, std::size_t in, std::size_t hidden,
            MatrixWeights w, MatrixWeights r, std::vector<float> wb, std::vector<float> rb,
            std::vector<float> h0, MatrixWeights rn, bool linear_before_reset, bool final_output,
            Vec vec)
      : steps_(steps),
        batch_(batch),
        in_(in),
        hidden_(hidden),
        w_(std::move(w)),
        r_(std::move(r)),
        wb_(std::move(wb)),
        rb_(std::move(rb)),
        h0_(std::move(h0)),
        rn_(std::move(rn)),
        linear_before_reset_(linear_before_reset),
        final_output_(final_output),
        vec_(vec) {}

  std::size_t state_floats() const override { return batch_ * hidden_; }
  std::size_t multiply_adds() const override {
    return steps_ * batch_ * 3 * hidden_ * (in_ + hidden_);
  }
  // The initial state is copied into the caller's buffer; from then on run updates that buffer and
  // leaves h0_ alone.
  void init_state(float* state) const override { std::copy(h0_.begin(), h0_.end(), state); }
  // Weights, bias and initial state are held by the kernel, so the data is the one input read at
  // run time.
  bool reads_input(std::size_t i) const override { return i == 0; }
  // gx, gh (3H each), r ⊙ h (H) and the candidate state (H).
  std::size_t scratch_floats() const override { return 8 * hidden_; }

  void run(const KernelIo& io) const override {
    const std::size_t h3 = 3 * hidden_;
    // With hidden 4, gx takes floats 0 to 11, gh 12 to 23, rh 24 to 27 and the candidate 28 to 31.
    // A change to this split must be matched in scratch_floats.
    float* gx = io.scratch;
    float* gh = gx + h3;
    float* rh = gh + h3;
    for (std::size_t t = 0; t < steps_; ++t) {
      for (std::size_t b = 0; b < batch_; ++b) {
        const float* x = io.in[0] + (t * batch_ + b) * in_;
        float* h = io.state + b * hidden_;
        float* y = io.out[0] + (t * batch_ + b) * hidden_;
        // A run that is not warm outputs the unchanged state for each step and does no matrix
        // work.
        if (!io.warm) {
          // Before the stream starts the state stays as it was.
          std::copy(h, h + hidden_, y);
          continue;
        }
        // gemv adds to what its destination holds, so copying the bias in first both clears the
        // last step's values and applies the bias.
        std::copy(wb_.begin(), wb_.end(), gx);
        w_.gemv(gx, x);
        std::copy(rb_.begin(), rb_.end(), gh);
        // All three blocks are computed from the state as it was before this step, so this has to
        // come before h is updated.
        r_.gemv(gh, h);
        // Gates z and r side by side: sigmoid of input and recurrent parts together.
        for (std::size_t k = 0; k < 2 * hidden_; ++k) gh[k] += gx[k];
        vec_.sigmoid(gh, 2 * hidden_);
        const float* z = gh;
        const float* r = gh + hidden_;
        float* cand = rh + hidden_;  // the candidate state, before and after tanh
        // Here the reset gate is applied after the recurrent product, so the third block of gh can
        // be reused. In the other branch it scales the state before the product, which calls for a
        // second product with the candidate rows.
        if (linear_before_reset_) {
          for (std::size_t k = 0; k < hidden_; ++k)
            cand[k] = gx[2 * hidden_ + k] + r[k] * gh[2 * hidden_ + k];
        } else {
          for (std::size_t k = 0; k < hidden_; ++k) rh[k] = r[k] * h[k];
          std::copy(rb_.begin() + static_cast<std::ptrdiff_t>(2 * hidden_), rb_.end(), cand);
          rn_.gemv(cand, rh);
          for (std::size_t k = 0; k < hidden_; ++k) cand[k] += gx[2 * hidden_ + k];
        }
        vec_.tanh(cand, hidden_);
        // The update gate is the share of the old state that is kept: z 0.25, candidate 0.8 and h
        // 0.4 give 0.6 + 0.1 = 0.7. Updating in place works because each element depends on its
        // own old value only.
        for (std::size_t k = 0; k < hidden_; ++k) h[k] = (1.0f - z[k]) * cand[k] + z[k] * h[k];
        std::copy(h, h + hidden_, y);
      }
    }
    // After the last step the state is the final hidden output. This also holds for a run that is
    // not warm, which hands out the state it was given.
    if (final_output_) std::copy(io.state, io.state + batch_ * hidden_, io.out[1]);
  }

 private:
  std::size_t steps_, batch_, in_, hidden_;
  MatrixWeights w_, r_;
  std::vector<float> wb_, rb_, h0_;
  MatrixWeights rn_;  // the candidate's rows of R on their own
  bool linear_before_reset_;
  bool final_output_;
  Vec vec_;
};

}  // namespace

// The sequence output is [time, 1, batch, hidden]. The time axis may be streaming, and the axis of
// 1 does not affect the offsets that the kernel writes to.
Result<> infer_gru(Graph& g, Node& n) {
  auto d = gru_check(g, n);
  if (!d) return std::unexpected(d.error());
  const Value& x = input(g, n, 0);
  if (auto r =
          set_output(g, n, 0, ElementType::kF32, {x.shape[0], {0, 1}, x.shape[1], {0, d->hidden}});
      !r)
    return r;
  if (n.outputs.size() > 1)
    if (auto r = set_output(g, n, 1, ElementType::kF32, {{0, 1}, x.shape[1], {0, d->hidden}}); !r)
      return r;
  if (n.outputs.size() > 2) return fail(node_label(n) + " has more than two outputs.");
  return {};
}

Result<KernelPtr> make_gru_kernel(const Graph& g, const Node& n, bool wide) {
  auto d = gru_check(g, n);
  if (!d) return std::unexpected(d.error());
  const auto xd = fixed_dims(input(g, n, 0).shape);
  const auto hidden = static_cast<std::size_t>(d->hidden);
  const auto in = static_cast<std::size_t>(d->in);
  const std::size_t h3 = 3 * hidden;
  // A node without a bias runs with zeros, so the kernel needs no separate case for it.
  std::vector<float> wb(h3, 0.0f), rb(h3, 0.0f);
  if (has_input(n, 3)) {
    const auto& b = input(g, n, 3).f;
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(h3), wb.begin());
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(h3), b.end(), rb.begin());
  }
  // Zeros are the starting state unless the node brings its own, whose size gru_check has matched
  // to batch times hidden.
  std::vector<float> h0(xd[1] * hidden, 0.0f);
  if (has_input(n, 5)) h0 = input(g, n, 5).f;
  // Weights packed once for the matrix-vector kernels; without linear_before_reset the
  // candidate's rows of R are also needed on their own.
  const auto& w = input(g, n, 1).f;
  const auto& r = input(g, n, 2).f;
  const bool lbr = attr_int(n, "linear_before_reset", 0) != 0;
  const WeightPrecision p = g.weights;
  // The candidate rows of R start after two blocks of H rows with H values each, at float 32 of 48
  // for hidden 4. With linear_before_reset the kernel does not touch that matrix, so an empty one
  // is passed.
  return KernelPtr(new GruKernel(
      xd[0], xd[1], in, hidden, MatrixWeights(w.data(), h3, in, p, wide),
      MatrixWeights(r.data(), h3, hidden, p, wide), std::move(wb), std::move(rb), std::move(h0),
      lbr ? MatrixWeights{}
          : MatrixWeights(r.data() + 2 * hidden * hidden, hidden, hidden, p, wide),
      lbr, n.outputs.size() > 1, vector_kernels(wide)));
}

}  // namespace nyra::inference
