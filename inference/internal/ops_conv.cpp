// Convolutions over [N, C, H, W]: Conv (also streaming along H, the time axis, with look-back
// memory) and ConvTranspose.
#include <algorithm>
#include <cstring>

#include "inference/internal/ops.h"
#include "inference/internal/strided.h"

namespace nyra::inference {
namespace {

// Sizes shared by both kernels: n, c, h, w describe the input, m, ho, wo the output. Pads are
// signed because they are subtracted from positions, and the result may be negative where the
// kernel reaches into padding.
struct ConvGeometry {
  std::size_t n = 1, c = 1, h = 1, w = 1;  // input (for a streaming conv: the window's rows)
  std::size_t m = 1, groups = 1, kh = 1, kw = 1;
  std::size_t sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t pt = 0, pl = 0, pb = 0, pr = 0;
  std::size_t ho = 1, wo = 1;
};

}  // namespace

// Both shape inference and kernel construction go through here, so each works on attributes that
// have passed the same checks and have their defaults filled in.
Result<ConvAttrs> conv_attrs(const Graph& g, const Node& n) {
  if (n.inputs.size() < 2 || !has_input(n, 0) || !has_input(n, 1))
    return fail(node_label(n) + " needs data and weights.");
  const Value& x = input(g, n, 0);
  const Value& w = input(g, n, 1);
  // Every later index into either shape relies on this rank test.
  if (x.shape.size() != 4 || w.shape.size() != 4)
    return fail(node_label(n) + " supports only two-dimensional convolutions.");
  if (!w.is_const || w.type != ElementType::kF32)
    return fail(node_label(n) + " needs constant f32 weights.");
  if (const Attribute* a = n.attr("auto_pad"); a != nullptr && a->s != "NOTSET" && !a->s.empty())
    return fail(node_label(n) + " uses auto_pad, which is not supported.");
  ConvAttrs at;
  at.kernel = attr_ints(n, "kernel_shape");
  if (at.kernel.empty()) at.kernel = {w.shape[2].c, w.shape[3].c};
  at.pads = attr_ints(n, "pads");
  if (at.pads.empty()) at.pads = {0, 0, 0, 0};
  at.strides = attr_ints(n, "strides");
  if (at.strides.empty()) at.strides = {1, 1};
  at.dilations = attr_ints(n, "dilations");
  if (at.dilations.empty()) at.dilations = {1, 1};
  at.output_padding = attr_ints(n, "output_padding");
  if (at.output_padding.empty()) at.output_padding = {0, 0};
  at.group = attr_int(n, "group", 1);
  if (at.kernel.size() != 2 || at.pads.size() != 4 || at.strides.size() != 2 ||
      at.dilations.size() != 2 || at.output_padding.size() != 2)
    return fail(node_label(n) + " has attributes of the wrong length.");
  if (at.kernel[0] != w.shape[2].c || at.kernel[1] != w.shape[3].c)
    return fail(node_label(n) + " has a kernel shape that differs from its weights.");
  if (at.kernel[0] < 1 || at.kernel[1] < 1) return fail(node_label(n) + " has an empty kernel.");
  // Magnitudes are limited before dilations enter the span product below. A kernel of 3 with
  // dilation 2 spans (3 - 1) * 2 + 1 = 5 positions.
  for (const auto* list : {&at.pads, &at.strides, &at.dilations, &at.output_padding})
    for (auto v : *list)
      if (v > kMaxDim || v < -kMaxDim)
        return fail(node_label(n) + " has an attribute beyond " + std::to_string(kMaxDim) + ".");
  if (at.group > kMaxDim) return fail(node_label(n) + " has too many groups.");
  for (std::size_t a = 0; a < 2; ++a)
    if ((at.kernel[a] - 1) * at.dilations[a] + 1 > kMaxDim)
      return fail(node_label(n) + " has a dilated kernel wider than " + std::to_string(kMaxDim) +
                  ".");
  for (auto v : at.strides)
    if (v < 1) return fail(node_label(n) + " has a stride below 1.");
  for (auto v : at.dilations)
    if (v < 1) return fail(node_label(n) + " has a dilation below 1.");
  for (auto v : at.pads)
    if (v < 0) return fail(node_label(n) + " has a negative pad.");
  // Must precede the channel checks, which take remainders by the group count.
  if (at.group < 1) return fail(node_label(n) + " has a group count below 1.");
  const auto g_count = static_cast<std::int64_t>(at.group);
  const bool transpose = n.op == "ConvTranspose";
  const SymInt channels = x.shape[1];
  if (!channels.fixed()) return fail(node_label(n) + " has a streaming channel axis.");
  // Transposed weights are laid out [C][M/groups][kh][kw], with input channels first. With C = 4,
  // two groups and a second size of 3, the output has 3 * 2 = 6 channels.
  if (transpose) {
    if (w.shape[0].c != channels.c || channels.c % g_count != 0)
      return fail(node_label(n) + " has weights for " + std::to_string(w.shape[0].c) +
                  " channels but input " + shape_text(x.shape) + ".");
  } else {
    // Plain weights are laid out [M][C/groups][kh][kw], so the second size times the groups must
    // give the input channels, and the groups must divide the outputs evenly.
    if (channels.c % g_count != 0 || w.shape[1].c * g_count != channels.c ||
        w.shape[0].c % g_count != 0)
      return fail(node_label(n) + " has weights " + shape_text(w.shape) +
                  " that do not fit input " + shape_text(x.shape) + ".");
  }
  if (has_input(n, 2)) {
    const Value& b = input(g, n, 2);
    // One bias value per output channel, which is found on a different weight axis for each of the
    // two operators.
    const std::int64_t m = transpose ? w.shape[1].c * g_count : w.shape[0].c;
    if (!b.is_const || b.type != ElementType::kF32 || b.f.size() != static_cast<std::size_t>(m))
      return fail(node_label(n) + " has a bias that does not fit its output channels.");
  }
  return at;
}

namespace {

// Output size along one axis of a convolution, symbolic when the input is.
Result<SymInt> conv_out(const Node& n, SymInt in, std::int64_t k, std::int64_t s, std::int64_t d,
                        std::int64_t pb, std::int64_t pe) {
  const std::int64_t span = (k - 1) * d + 1;
  // At stride 1 the size formula only adds a constant, so the symbol keeps its factor. A larger
  // stride would divide the symbol, which is refused.
  if (!in.fixed()) {
    if (s != 1) return fail(node_label(n) + " strides along the streaming axis.");
    return in + SymInt{0, pb + pe - span + 1};
  }
  const std::int64_t padded = in.c + pb + pe;
  // Tested before dividing, because integer division truncates towards zero: a shortfall of 1 at
  // stride 2 would otherwise yield one output instead of an error.
  if (padded < span) return fail(node_label(n) + " has a kernel larger than its padded input.");
  // Input 10 with pads 1 and 1, span 3 and stride 2 gives (12 - 3) / 2 + 1 = 5.
  return SymInt{0, (padded - span) / s + 1};
}

Result<SymInt> conv_transpose_out(const Node& n, SymInt in, std::int64_t k, std::int64_t s,
                                  std::int64_t d, std::int64_t pb, std::int64_t pe,
                                  std::int64_t op) {
  // Runs the convolution's size formula backwards. Input 5 at stride 2 with span 3, pads 1 and 1
  // and output padding 1 gives 2 * 4 + 1 + 3 - 2 = 10. Output padding is needed because several
  // input sizes of a strided convolution share one output size.
  const std::int64_t span = (k - 1) * d + 1;
  if (!in.fixed()) {
    if (s != 1) return fail(node_label(n) + " strides along the streaming axis.");
    return in + SymInt{0, op + span - 1 - pb - pe};
  }
  const std::int64_t out = s * (in.c - 1) + op + span - pb - pe;
  if (out < 1) return fail(node_label(n) + " has an empty output.");
  return SymInt{0, out};
}

// Chooses one of three routes when built: a direct matrix product for 1×1 kernels, a row filter
// for depthwise single-row kernels, and otherwise an unfold of the input followed by a matrix
// product per group. Streaming adds a ring of past frames held in the caller's state, while the
// kernel itself stays constant during a run.
class ConvKernel final : public Kernel {
 public:
  ConvKernel(ConvGeometry geo, std::vector<float> weights, std::vector<float> bias, bool relu,
             bool streaming, TimeWindow window, Vec vec, bool integers)
      : geo_(geo),
        weights_(std::move(weights)),
        bias_(std::move(bias)),
        relu_(relu),
        streaming_(streaming),
        window_(window),
        vec_(vec) {
    // Dilation is not tested, since a kernel of one position has no gaps to widen. Under these
    // conditions output positions and input positions coincide.
    pointwise_ = geo_.kh == 1 && geo_.kw == 1 && geo_.groups == 1 && geo_.sh == 1 && geo_.sw == 1 &&
                 geo_.pt == 0 && geo_.pl == 0 && geo_.pb == 0 && geo_.pr == 0;
    // Reads the member, not the constructor argument, whose contents have been moved away by now.
    if (pointwise_ && integers)
      integers_ = PointwiseWeights(weights_.data(), geo_.m, geo_.c, geo_.h * geo_.w, true);
    multiply_adds_ =
        geo_.n * geo_.m * geo_.ho * geo_.wo * (geo_.c / geo_.groups) * geo_.kh * geo_.kw;
    // With a one-row kernel and no vertical stride or padding, output row oy reads only input row
    // oy. Streaming is excluded because this route reads the input directly and knows nothing of
    // the ring.
    depthwise_ = geo_.groups == geo_.c && geo_.groups == geo_.m && geo_.kh == 1 && geo_.sh == 1 &&
                 geo_.pt == 0 && geo_.pb == 0 && !streaming_;
    // Per kernel column, the output columns whose input column lies inside the row.
    const auto w = static_cast<std::int64_t>(geo_.w);
    const auto sw = static_cast<std::int64_t>(geo_.sw);
    // Width 5, kernel 3, left pad 1 and stride 2 give three output columns. Tap 0 has off -1, lo 1
    // and hi 3: column 0 falls in the padding, while columns 1 and 2 read inputs 1 and 3. Tap 2
    // has off 1, lo 0 and hi 2, because column 2 would read input 5, past the end.
    for (std::size_t kx = 0; kx < geo_.kw; ++kx) {
      const std::int64_t off = static_cast<std::int64_t>(kx * geo_.dw) - geo_.pl;
      const std::int64_t lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
      // The sign test is needed because -1 / 2 truncates to 0, which would wrongly leave one valid
      // column.
      std::int64_t hi = (w - 1 - off) >= 0 ? (w - 1 - off) / sw + 1 : 0;
      // Only hi is clamped to the output width. A lo beyond it makes the range empty, which
      // unfolded() tests before it fills anything up to lo.
      hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(geo_.wo));
      columns_.push_back({off, lo, hi});
    }
  }

  // Streaming: the look-back frames in a ring, frame f in slot f mod kept; zeros stand for the
  // padding before the stream.
  std::size_t state_floats() const override { return streaming_ ? window_.state_floats() : 0; }
  void init_state(float* state) const override {
    if (streaming_) std::fill(state, state + window_.state_floats(), 0.0f);
  }
  // The unfolded input of one group, and a pointer per unfolded row (or input channel).
  std::size_t row_pointers() const override {
    // The depthwise route takes no pointer table. The 1×1 route needs one pointer per input
    // channel, the general one a pointer per channel and tap of a group.
    if (depthwise_) return 0;
    return pointwise_ ? geo_.c : geo_.c / geo_.groups * geo_.kh * geo_.kw;
  }
  std::size_t scratch_floats() const override { return unfolded_floats(); }

  std::size_t multiply_adds() const override { return multiply_adds_; }
  // Weights and bias were copied into the kernel when it was built, so only the data input is read
  // during a run.
  bool reads_input(std::size_t i) const override { return i == 0; }
  void run(const KernelIo& io) const override {
    if (pointwise_)
      pointwise(io.in[0], io.out[0], io.rows);
    else if (depthwise_)
      depthwise(io.in[0], io.out[0], io.scratch);
    else
      unfolded(io.in[0], io.state, io.frame, io.out[0], io.scratch, io.rows);
    // The 1×1 route has already applied the Relu batch by batch. The ring is updated only after
    // the output is computed, because it overwrites frames that this run still reads.
    if (relu_ && !pointwise_) vec_.relu(io.out[0], geo_.n * geo_.m * geo_.ho * geo_.wo);
    // Frames from before the stream's start are not remembered: the look-back stays as padding.
    if (streaming_ && io.warm) remember(io.in[0], io.state, io.frame);
  }

  // 1×1 convolution: the [M][C] weights times the [C][positions] planes, with the Relu.
  void pointwise(const float* x, float* y, const float** rows) const {
    const std::size_t plane = geo_.h * geo_.w;
    for (std::size_t b = 0; b < geo_.n; ++b) {
      float* yb = y + b * geo_.m * plane;
      // The planes are used in place through pointers, so this route needs no scratch memory.
      for (std::size_t c = 0; c < geo_.c; ++c) rows[c] = x + (b * geo_.c + c) * plane;
      const float* bias = bias_.empty() ? nullptr : bias_.data();
      // The integer product takes the bias and the Relu with it, so success skips both steps
      // below. When it returns false, the float product computes this batch instead.
      if (integers_.usable() && integers_.run(yb, rows, bias, relu_)) continue;
      vec_.gemm(yb, weights_.data(), rows, bias, geo_.m, geo_.c, plane);
      if (relu_) vec_.relu(yb, geo_.m * plane);
    }
  }

  // Any other convolution: per group, unfold the input into [channel·ky·kx][position] rows
  // (zeros where the kernel reaches into padding) and multiply by that group's weights.
  void unfolded(const float* x, const float* ring, std::int64_t frame, float* y, float* cols,
                const float** rows) const {
    // The rows are numbered by channel, then ky, then kx, the order of the weights within one
    // output channel. The matrix product depends on this match.
    const std::size_t cg = geo_.c / geo_.groups;
    const std::size_t mg = geo_.m / geo_.groups;
    const std::size_t k = cg * geo_.kh * geo_.kw;
    const std::size_t positions = geo_.ho * geo_.wo;
    const auto h = static_cast<std::int64_t>(geo_.h);
    const std::int64_t first = first_slot(frame);
    for (std::size_t b = 0; b < geo_.n; ++b)
      for (std::size_t grp = 0; grp < geo_.groups; ++grp) {
        float* row = cols;
        // r counts every row, whereas the row cursor moves only when a row is copied to scratch.
        // Rows that point straight into the input use no scratch space.
        std::size_t r = 0;
        for (std::size_t ci = 0; ci < cg; ++ci) {
          const std::size_t c = b * geo_.c + grp * cg + ci;
          for (std::size_t ky = 0; ky < geo_.kh; ++ky)
            for (std::size_t kx = 0; kx < geo_.kw; ++kx, ++r) {
              const auto [off, lo, hi] = columns_[kx];
              // One output row whose every position reads inside the input row: point at it.
              if (geo_.ho == 1 && geo_.sw == 1 && lo == 0 &&
                  hi == static_cast<std::int64_t>(geo_.wo)) {
                const std::int64_t iy = static_cast<std::int64_t>(ky * geo_.dh) - geo_.pt;
                if (iy >= 0 && iy < h) {
                  // lo is 0 only when off is not negative, so the pointer starts inside the input
                  // row, and hi equal to wo keeps its end inside too.
                  rows[r] = input_row(x, ring, first, c, iy) + off;
                  continue;
                }
              }
              // Rows that cannot be borrowed are built here, including a single output row whose
              // input row lies in the padding.
              rows[r] = row;
              for (std::size_t oy = 0; oy < geo_.ho; ++oy) {
                float* out = row + oy * geo_.wo;
                const std::int64_t iy =
                    static_cast<std::int64_t>(oy * geo_.sh + ky * geo_.dh) - geo_.pt;
                // Either the whole input row is padding or this tap never lands inside it. Past
                // this test lo < hi <= wo holds, which the fills and copies below rely on.
                if (iy < 0 || iy >= h || hi <= lo) {
                  std::fill(out, out + geo_.wo, 0.0f);
                  continue;
                }
                const float* in = input_row(x, ring, first, c, iy);
                std::fill(out, out + lo, 0.0f);
                if (geo_.sw == 1) {
                  // At stride 1 the valid columns are contiguous in the input, so one copy does; a
                  // larger stride has to gather them one at a time.
                  std::memcpy(out + lo, in + lo + off, static_cast<std::size_t>(hi - lo) * 4);
                } else {
                  const auto sw = static_cast<std::int64_t>(geo_.sw);
                  for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] = in[ox * sw + off];
                }
                std::fill(out + hi, out + geo_.wo, 0.0f);
              }
              row += positions;
            }
        }
        // Groups occupy consecutive output channels, so weights, bias and output all advance by mg
        // channels per group.
        float* yg = y + (b * geo_.m + grp * mg) * positions;
        vec_.gemm(yg, weights_.data() + grp * mg * k, rows,
                  bias_.empty() ? nullptr : bias_.data() + grp * mg, mg, k, positions);
      }
  }

  // The ring slot of the oldest look-back frame before frame `frame`, once per run: the rows of
  // a run then find theirs without a division each.
  std::int64_t first_slot(std::int64_t frame) const {
    if (!streaming_) return 0;
    const auto kept = static_cast<std::int64_t>(window_.kept);
    // The second remainder handles frames before the start, where C++ gives a negative one. With 4
    // kept and frame 1, the oldest is frame -3: -3 % 4 is -3, and adding 4 gives slot 1.
    return ((frame - kept) % kept + kept) % kept;
  }

  // Row `iy` of channel `c` (batch folded in) of the input, or of the window of look-back frames
  // (the oldest in ring slot `first`) followed by the pulse when streaming.
  const float* input_row(const float* x, const float* ring, std::int64_t first, std::size_t c,
                         std::int64_t iy) const {
    // Without streaming the input is one block of h rows per channel. When streaming, rows below
    // kept come from the ring and the others from the pulse, which holds only window_.pulse rows
    // per channel.
    if (!streaming_) return x + (c * geo_.h + static_cast<std::size_t>(iy)) * geo_.w;
    const auto kept = static_cast<std::int64_t>(window_.kept);
    if (iy >= kept) return x + (c * window_.pulse + static_cast<std::size_t>(iy - kept)) * geo_.w;
    // Both first and iy are below kept, so one subtraction wraps the slot. With 4 kept and first
    // 2, row 3 lands in slot 1.
    const std::int64_t slot = first + iy < kept ? first + iy : first + iy - kept;
    return ring + (c * window_.kept + static_cast<std::size_t>(slot)) * geo_.w;
  }

  // Each new frame replaces the one kept frames older. With 4 kept, frames 6 and 7 go to slots 2
  // and 3, over frames 2 and 3, the oldest look-back of that run. Should the pulse exceed the
  // ring, ascending order leaves the newest frames in place.
  void remember(const float* x, float* ring, std::int64_t frame) const {
    const auto kept = static_cast<std::int64_t>(window_.kept);
    for (std::size_t p = 0; p < window_.pulse; ++p) {
      const auto slot = static_cast<std::size_t>((frame + static_cast<std::int64_t>(p)) % kept);
      for (std::size_t c = 0; c < geo_.n * geo_.c; ++c)
        std::memcpy(ring + (c * window_.kept + slot) * geo_.w, x + (c * window_.pulse + p) * geo_.w,
                    geo_.w * sizeof(float));
    }
  }

  // One input channel per output channel along one row. A padded row is copied between zeros
  // that stand for its padding, so that every output takes every tap in one pass.
  void depthwise(const float* x, float* y, float* padded) const {
    const auto pl = static_cast<std::size_t>(geo_.pl);
    const bool pads = geo_.pl != 0 || geo_.pr != 0;
    // Clearing once is enough: each row overwrites only the middle, so the zeros at both ends
    // survive. Unpadded rows are read in place.
    if (pads) std::fill(padded, padded + padded_floats(), 0.0f);
    for (std::size_t c = 0; c < geo_.n * geo_.c; ++c) {
      // The loop runs over batches and channels together, and the remainder recovers the channel
      // whose taps and bias apply.
      const std::size_t m = c % geo_.m;
      for (std::size_t oy = 0; oy < geo_.ho; ++oy) {
        const float* row = x + (c * geo_.h + oy) * geo_.w;
        if (pads) {
          std::memcpy(padded + pl, row, geo_.w * sizeof(float));
          row = padded;
        }
        vec_.depthwise(y + (c * geo_.ho + oy) * geo_.wo, row, weights_.data() + m * geo_.kw,
                       bias_.empty() ? 0.0f : bias_[m], geo_.wo, geo_.kw, geo_.sw, geo_.dw);
      }
    }
  }

  std::size_t padded_floats() const {
    return static_cast<std::size_t>(geo_.pl) + geo_.w + static_cast<std::size_t>(geo_.pr);
  }

  // Sized as if every row had to be copied, although some may end up pointing into the input.
  std::size_t unfolded_floats() const {
    if (depthwise_) return padded_floats();
    return pointwise_ ? 0 : geo_.c / geo_.groups * geo_.kh * geo_.kw * geo_.ho * geo_.wo;
  }

  ConvGeometry geo_;
  std::size_t multiply_adds_ = 0;
  std::vector<float> weights_;
  std::vector<float> bias_;
  bool relu_;
  bool streaming_;
  TimeWindow window_;
  Vec vec_;
  bool pointwise_ = false;
  bool depthwise_ = false;
  PointwiseWeights integers_;  // usable for a 1×1 convolution in integers
  // For one kernel column, outputs lo up to but not including hi read input column ox * sw + off;
  // the other outputs read padding.
  struct Columns {
    std::int64_t off, lo, hi;
  };
  std::vector<Columns> columns_;
};

// Adds each input value, scaled by every tap, into the output positions it reaches. Depthwise
// single-row kernels instead turn into an ordinary row filter over a spread-out input.
class ConvTransposeKernel final : public Kernel {
 public:
  ConvTransposeKernel(ConvGeometry geo, std::vector<float> weights, std::vector<float> bias,
                      bool relu, Vec vec)
      : geo_(geo), weights_(std::move(weights)), bias_(std::move(bias)), relu_(relu), vec_(vec) {
    // Vertical output padding can make the output taller than the input even with a one-row
    // kernel. Comparing ho with h rules that out, since this route pairs rows one to one.
    depthwise_ = geo_.groups == geo_.c && geo_.groups == geo_.m && geo_.kh == 1 && geo_.sh == 1 &&
                 geo_.pt == 0 && geo_.pb == 0 && geo_.ho == geo_.h;
    // Each channel's taps in reverse: a transposed row is the plain convolution of the row
    // spread out by the stride (zeros between its values) with the reversed taps.
    if (depthwise_)
      for (std::size_t m = 0; m < geo_.m; ++m)
        for (std::size_t kx = geo_.kw; kx-- > 0;) reversed_.push_back(weights_[m * geo_.kw + kx]);
  }

  // The general route accumulates directly in the output and needs no scratch.
  std::size_t scratch_floats() const override { return depthwise_ ? spread_floats() : 0; }

  std::size_t multiply_adds() const override {
    // Counts from the input side, as each input value meets every tap. Products that fall in the
    // cropped border are included, so this is an upper bound.
    return geo_.n * geo_.c * geo_.h * geo_.w * (geo_.m / geo_.groups) * geo_.kh * geo_.kw;
  }
  bool reads_input(std::size_t i) const override { return i == 0; }
  void run(const KernelIo& io) const override {
    if (depthwise_) {
      depthwise(io.in[0], io.out[0], io.scratch);
      if (relu_) vec_.relu(io.out[0], geo_.n * geo_.m * geo_.ho * geo_.wo);
      return;
    }
    const float* x = io.in[0];
    float* y = io.out[0];
    const std::size_t cg = geo_.c / geo_.groups;
    const std::size_t mg = geo_.m / geo_.groups;
    const std::size_t plane = geo_.ho * geo_.wo;
    for (std::size_t b = 0; b < geo_.n; ++b) {
      for (std::size_t m = 0; m < geo_.m; ++m) {
        float* ym = y + (b * geo_.m + m) * plane;
        // The output starts at the bias because everything after it only adds. This has to cover
        // all channels before the first accumulation.
        std::fill(ym, ym + plane, bias_.empty() ? 0.0f : bias_[m]);
      }
      for (std::size_t c = 0; c < geo_.c; ++c) {
        const std::size_t grp = c / cg;
        const float* xc = x + (b * geo_.c + c) * geo_.h * geo_.w;
        for (std::size_t mi = 0; mi < mg; ++mi) {
          const std::size_t m = grp * mg + mi;
          float* ym = y + (b * geo_.m + m) * plane;
          for (std::size_t ky = 0; ky < geo_.kh; ++ky)
            for (std::size_t kx = 0; kx < geo_.kw; ++kx) {
              // c runs over all groups and weights are stored by input channel, so no separate
              // group offset is needed here.
              const float wv = weights_[((c * mg + mi) * geo_.kh + ky) * geo_.kw + kx];
              for (std::size_t iy = 0; iy < geo_.h; ++iy) {
                const std::int64_t oy =
                    static_cast<std::int64_t>(iy * geo_.sh + ky * geo_.dh) - geo_.pt;
                if (oy < 0 || oy >= static_cast<std::int64_t>(geo_.ho)) continue;
                for (std::size_t ix = 0; ix < geo_.w; ++ix) {
                  // Input 2 at stride 2 with tap 1, dilation 1 and left pad 1 lands on 2 * 2 + 1 -
                  // 1 = 4. Padding crops the output here, so positions outside it are skipped.
                  const std::int64_t ox =
                      static_cast<std::int64_t>(ix * geo_.sw + kx * geo_.dw) - geo_.pl;
                  if (ox < 0 || ox >= static_cast<std::int64_t>(geo_.wo)) continue;
                  ym[oy * static_cast<std::int64_t>(geo_.wo) + ox] += wv * xc[iy * geo_.w + ix];
                }
              }
            }
        }
      }
    }
    // Must wait until all input channels are summed, as clipping partial sums would change the
    // result.
    if (relu_) vec_.relu(y, geo_.n * geo_.m * plane);
  }

 private:
  // The spread row: output ox takes tap kx from input position (ox + pl − kx · dw) / sw where
  // that divides, which lies in the spread row at ox + pl + (kw − 1 − kx) · dw; the zeros stand
  // for every position that does not divide or lies outside the row.
  std::size_t spread_lead() const { return (geo_.kw - 1) * geo_.dw; }
  // The last output, wo - 1, reads as far as pl + wo - 1 + spread_lead(), which makes this exactly
  // the length needed.
  std::size_t spread_floats() const {
    return geo_.wo + static_cast<std::size_t>(geo_.pl) + spread_lead();
  }

  void depthwise(const float* x, float* y, float* spread) const {
    const std::size_t length = spread_floats();
    std::fill(spread, spread + length, 0.0f);
    for (std::size_t c = 0; c < geo_.n * geo_.c; ++c) {
      const std::size_t m = c % geo_.m;
      for (std::size_t oy = 0; oy < geo_.ho; ++oy) {
        const float* row = x + (c * geo_.h + oy) * geo_.w;
        // Only these positions change from row to row; the zeros between them stay.
        for (std::size_t ix = 0; ix < geo_.w && spread_lead() + ix * geo_.sw < length; ++ix)
          spread[spread_lead() + ix * geo_.sw] = row[ix];
        // Starting at pl drops the cropped columns. With three taps, stride 2 and pl 1, inputs sit
        // at spread positions 2, 4 and so on. Output 1 covers positions 2 to 4, so it takes input
        // 0 with tap 2 and input 1 with tap 0, as the direct sum would.
        vec_.depthwise(y + (c * geo_.ho + oy) * geo_.wo, spread + geo_.pl,
                       reversed_.data() + m * geo_.kw, bias_.empty() ? 0.0f : bias_[m], geo_.wo,
                       geo_.kw, 1, geo_.dw);
      }
    }
  }

  ConvGeometry geo_;
  std::vector<float> weights_;
  std::vector<float> bias_;
  bool relu_;
  Vec vec_;
  bool depthwise_ = false;
  std::vector<float> reversed_;  // per channel, the taps from last to first
};

}  // namespace

// Sets the output's type and shape from the checked attributes. The batch size passes through
// unchanged, and the other three entries are placeholders filled in below.
Result<> infer_conv(Graph& g, Node& n) {
  auto at = conv_attrs(g, n);
  if (!at) return std::unexpected(at.error());
  const Value& x = input(g, n, 0);
  const Value& w = input(g, n, 1);
  SymShape out = {x.shape[0], SymInt{}, SymInt{}, SymInt{}};
  if (n.op == "ConvTranspose") {
    out[1] = SymInt{0, w.shape[1].c * at->group};
    for (std::size_t a = 0; a < 2; ++a) {
      // Pads are ordered top, left, bottom, right, so the two ends of axis a are at a and a + 2.
      auto d =
          conv_transpose_out(n, x.shape[2 + a], at->kernel[a], at->strides[a], at->dilations[a],
                             at->pads[a], at->pads[a + 2], at->output_padding[a]);
      if (!d) return std::unexpected(d.error());
      out[2 + a] = *d;
    }
  } else {
    out[1] = w.shape[0];
    for (std::size_t a = 0; a < 2; ++a) {
      if (n.streaming && a == 0) {
        out[2] = x.shape[2];  // the look-back memory keeps one output frame per input frame
        continue;
      }
      auto d = conv_out(n, x.shape[2 + a], at->kernel[a], at->strides[a], at->dilations[a],
                        at->pads[a], at->pads[a + 2]);
      if (!d) return std::unexpected(d.error());
      out[2 + a] = *d;
    }
  }
  if (x.type != ElementType::kF32) return fail(node_label(n) + " needs f32 input.");
  if (auto r = set_output(g, n, 0, ElementType::kF32, out); !r) return r;
  return {};
}

// Both shapes must be fixed by now, because fixed_dims ignores any symbolic term. The kernel
// receives its own copies of weights and bias, so it does not point into the graph's data.
Result<KernelPtr> make_conv_kernel(const Graph& g, const Node& n, bool wide) {
  auto at = conv_attrs(g, n);
  if (!at) return std::unexpected(at.error());
  const Value& x = input(g, n, 0);
  const Value& w = input(g, n, 1);
  const Value& y = output(g, n, 0);
  ConvGeometry geo;
  const auto xd = fixed_dims(x.shape);
  const auto yd = fixed_dims(y.shape);
  geo.n = xd[0];
  geo.c = xd[1];
  geo.h = xd[2];
  geo.w = xd[3];
  geo.m = yd[1];
  geo.groups = static_cast<std::size_t>(at->group);
  geo.kh = static_cast<std::size_t>(at->kernel[0]);
  geo.kw = static_cast<std::size_t>(at->kernel[1]);
  geo.sh = static_cast<std::size_t>(at->strides[0]);
  geo.sw = static_cast<std::size_t>(at->strides[1]);
  geo.dh = static_cast<std::size_t>(at->dilations[0]);
  geo.dw = static_cast<std::size_t>(at->dilations[1]);
  geo.pt = at->pads[0];
  geo.pl = at->pads[1];
  geo.pb = at->pads[2];
  geo.pr = at->pads[3];
  geo.ho = yd[2];
  geo.wo = yd[3];
  std::vector<float> bias = has_input(n, 2) ? input(g, n, 2).f : std::vector<float>{};
  // The attribute's presence alone switches the Relu on; its value is not read.
  const bool relu = n.attr("fused_relu") != nullptr;
  if (n.op == "ConvTranspose")
    return KernelPtr(new ConvTransposeKernel(geo, w.f, bias, relu, vector_kernels(wide)));
  TimeWindow window;
  if (n.streaming) {
    // Repeated here because shape inference skips the size calculation, and its stride test, for
    // the time axis of a streaming node.
    if (geo.sh != 1) return fail(node_label(n) + " strides along the streaming axis.");
    window.outer = geo.n * geo.c;
    window.inner = geo.w;
    // The pulse must be taken before geo.h grows to the whole window below.
    window.pulse = geo.h;
    window.kept = static_cast<std::size_t>(n.kept_frames);
    // The look-back must cover the kernel's reach exactly. Kernel 3 with dilation 2 needs 4
    // frames, so a pulse of 8 makes a window of 12 rows and 12 - 5 + 1 = 8 output rows, one per
    // new frame.
    if (window.kept != (geo.kh - 1) * geo.dh)
      return fail(node_label(n) + " keeps a look-back that does not match its kernel.");
    geo.h = window.kept + window.pulse;
    // The remembered frames take the place of vertical padding, so keeping the pads as well would
    // shift every row.
    geo.pt = 0;
    geo.pb = 0;
  }
  return KernelPtr(new ConvKernel(geo, w.f, std::move(bias), relu, n.streaming, window,
                                  vector_kernels(wide), wide && g.pointwise_integers));
}

}  // namespace nyra::inference
