// The pulsed engine, fed one hop at a time, against ONNX Runtime on the whole sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "inference/testing/dfn3_models.h"
#include "inference/testing/ort_oracle.h"
#include "testing/require.h"

namespace nyra::inference {
namespace {

using testing::GraphSpec;

// Length of every test sequence in frames; the pulsed engine takes one frame per hop.
constexpr std::size_t kHops = 200;

// Loaded on first use and shared by all tests. A failed load is remembered too and gives null on
// each call, which SetUp checks before a test body runs.
std::shared_ptr<testing::OrtOracle> oracle() {
  static auto loaded = testing::OrtOracle::load(testing::ort_library());
  return loaded ? *loaded : nullptr;
}

// Zero-filled tensor of `shape` with the length of `axis` replaced by `frames`: {1, 2, 1, 96} with
// axis 2 and 200 frames becomes {1, 2, 200, 96}, or 38400 values.
Tensor sequence(std::vector<std::size_t> shape, std::size_t axis, std::size_t frames) {
  shape[axis] = frames;
  Tensor t;
  t.shape = shape;
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  t.data.assign(n, 0.0f);
  return t;
}

// Uniform noise in [lo, hi].
Tensor random_sequence(const std::vector<std::size_t>& shape, std::size_t axis, float lo, float hi,
                       std::mt19937& rng) {
  Tensor t = sequence(shape, axis, kHops);
  std::uniform_real_distribution<float> u(lo, hi);
  for (auto& v : t.data) v = u(rng);
  return t;
}

// Encoder features that move like speech features: slowly varying bands with a little noise.
std::vector<Tensor> realistic_features(std::mt19937& rng) {
  Tensor erb = sequence({1, 1, 1, 32}, 2, kHops);
  Tensor spec = sequence({1, 2, 1, 96}, 2, kHops);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t t = 0; t < kHops; ++t) {
    // The level swings between -0.6 and 0.2 with a period of about 126 hops, so 200 hops cover
    // more than one full swing. It also keeps the factor 1.2 + level below between 0.6 and 1.4, so
    // the magnitude stays positive.
    const float level = 0.4f * std::sin(0.05f * static_cast<float>(t)) - 0.2f;
    for (std::size_t b = 0; b < 32; ++b)
      erb.data[t * 32 + b] = level - 0.02f * static_cast<float>(b) + noise(rng);
    for (std::size_t f = 0; f < 96; ++f) {
      const float phase = 0.3f * static_cast<float>(t * (f + 1));
      const float mag = 0.1f * std::exp(-0.02f * static_cast<float>(f)) * (1.2f + level);
      spec.data[t * 96 + f] = mag * std::cos(phase);
      // The second channel starts after all kHops frames of the first, hence the offset. The two
      // channels hold the cosine and sine of one phase, which advances by 0.3 * (f + 1) radians
      // per hop.
      spec.data[(kHops + t) * 96 + f] = mag * std::sin(phase);
    }
  }
  return {erb, spec};
}

// Worst case over all compared frames of one output: the largest absolute difference, and that
// difference divided by the largest reference magnitude.
struct Errors {
  double abs = 0;
  double rel = 0;
};

// Runs `spec` hop by hop on `inputs` (whole sequences) and compares every output with `expected`.
std::vector<Errors> compare(const GraphSpec& spec, const std::vector<Tensor>& inputs,
                            const std::vector<Tensor>& expected, const OptimiseOptions& options) {
  // This model is prepared only to ask for its output delays; make_runner below prepares its own
  // from the same spec.
  auto model = testing::prepare(spec);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().message);
  const auto delays = model->output_delays();
  auto runner = testing::make_runner(spec, options);
  EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().message);
  std::vector<double> max_abs(spec.outputs.size(), 0.0), max_ref(spec.outputs.size(), 0.0);
  for (std::size_t t = 0; t < kHops; ++t) {
    std::vector<std::vector<float>> frames;
    // The spans view these vectors, so `frames` has to live until the run of this hop is over.
    for (std::size_t i = 0; i < inputs.size(); ++i)
      frames.push_back(testing::frame_of(inputs[i], spec.input_time_axes[i], t));
    std::vector<std::span<const float>> spans(frames.begin(), frames.end());
    auto r = runner->run(spans);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    for (std::size_t o = 0; o < spec.outputs.size(); ++o) {
      // A delayed output gives frame t - delay at hop t. With a delay of 2, hops 0 and 1 are
      // skipped, hop 2 is compared with frame 0 and hop 199 with frame 197, so the last two
      // reference frames go unchecked.
      if (t < delays[o]) continue;
      const auto want = testing::frame_of(expected[o], spec.output_time_axes[o], t - delays[o]);
      const auto got = runner->output(o);
      EXPECT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
        max_abs[o] = std::max(max_abs[o], std::fabs(static_cast<double>(got[k]) - want[k]));
        max_ref[o] = std::max(max_ref[o], std::fabs(static_cast<double>(want[k])));
      }
    }
  }
  std::vector<Errors> errors;
  // The relative error is taken against the output's peak and not value by value, so values near
  // zero don't inflate it: a difference of 0.002 beside a peak of 4 gives 0.0005. The floor of
  // 1e-12 avoids dividing by zero when the reference is all zeros.
  for (std::size_t o = 0; o < spec.outputs.size(); ++o)
    errors.push_back({max_abs[o], max_abs[o] / std::max(max_ref[o], 1e-12)});
  return errors;
}

// Both limits must hold. The absolute one is the tighter for outputs that peak above 0.1 at the
// default values, the relative one for those that stay below.
void expect_close(const GraphSpec& spec, const std::vector<Errors>& errors, const char* what,
                  double abs = 1e-4, double rel = 1e-3) {
  for (std::size_t o = 0; o < errors.size(); ++o) {
    EXPECT_LE(errors[o].abs, abs) << spec.file << " " << spec.outputs[o] << " (" << what << ")";
    EXPECT_LE(errors[o].rel, rel) << spec.file << " " << spec.outputs[o] << " (" << what << ")";
    std::printf("%-12s %-6s %-10s max abs %.3g rel %.3g\n", spec.file.c_str(),
                spec.outputs[o].c_str(), what, errors[o].abs, errors[o].rel);
  }
}

class EquivalenceTest : public ::testing::Test {
 protected:
  // Checks the graphs and the runtime before each test, so the bodies can use oracle() without
  // testing for null.
  void SetUp() override {
    NYRA_REQUIRE_OR_SKIP(std::filesystem::exists(testing::dfn3_dir() + "/enc.onnx"),
                         "the DeepFilterNet3 graphs are not unpacked");
    NYRA_REQUIRE_OR_SKIP(oracle(), "ONNX Runtime is not in the nc folder");
  }

  // Runs the whole sequence in one call, with the time axis at kHops. A failed run records a test
  // failure and returns an empty list, so callers check the size before they index into it.
  std::vector<Tensor> reference(const GraphSpec& spec, const std::vector<Tensor>& inputs) {
    auto session = oracle()->open(testing::read_file(testing::dfn3_dir() + "/" + spec.file));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
    auto out = (*session)->run(spec.inputs, inputs, spec.outputs);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : std::vector<Tensor>{};
  }
};

TEST_F(EquivalenceTest, EveryGraphOnRandomInputMatchesWholeSequenceRun) {
  std::mt19937 rng(7);
  for (const auto& spec : testing::dfn3_graphs()) {
    std::vector<Tensor> inputs;
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
      // Encoder features are signed; decoder inputs come after a ReLU.
      const float lo = spec.file == "enc.onnx" ? -1.0f : 0.0f;
      inputs.push_back(
          random_sequence(spec.input_shapes[i], spec.input_time_axes[i], lo, 1.0f, rng));
    }
    const auto expected = reference(spec, inputs);
    // Stops here on a wrong count, because compare indexes `expected` by output.
    ASSERT_EQ(expected.size(), spec.outputs.size());
    expect_close(spec, compare(spec, inputs, expected, OptimiseOptions{}), "random");
  }
}

// The decoders are fed with the reference encoder's outputs, not with those of the pulsed encoder.
// Each graph is therefore judged on its own error, and a deviation in the encoder does not carry
// over into the decoders.
TEST_F(EquivalenceTest, ChainOnRealisticFeaturesMatchesWholeSequenceRun) {
  std::mt19937 rng(11);
  const auto specs = testing::dfn3_graphs();
  const auto features = realistic_features(rng);
  const auto encoded = reference(specs[0], features);
  ASSERT_EQ(encoded.size(), 7u);
  // Looked up by name because the decoders take the encoder's outputs in another order, for
  // example e3 before e0.
  std::map<std::string, Tensor> by_name;
  for (std::size_t o = 0; o < 7; ++o) by_name[specs[0].outputs[o]] = encoded[o];
  // Runs the same comparison with wide vectors on and off, against the same encoder reference and
  // the same limits.
  for (bool wide : {true, false}) {
    const char* what = wide ? "features" : "portable";
    const OptimiseOptions options{wide};
    expect_close(specs[0], compare(specs[0], features, encoded, options), what);
    for (std::size_t s = 1; s < 3; ++s) {
      std::vector<Tensor> inputs;
      for (const auto& name : specs[s].inputs) inputs.push_back(by_name[name]);
      expect_close(specs[s], compare(specs[s], inputs, reference(specs[s], inputs), options), what);
    }
  }
  // The 1×1 convolutions in integers (where the processor has the dot products): the rounding of
  // their weights and inputs stays small beside every output's range (measured: at most 0.33 %
  // of it, 0.022 absolute on the SNR estimate in dB).
  OptimiseOptions integers;
  integers.pointwise_integers = true;
  // The limits are looser here, 0.1 absolute and 0.02 relative, since rounding to integers costs
  // more than the floating-point differences the defaults allow for.
  expect_close(specs[0], compare(specs[0], features, encoded, integers), "integers", 0.1, 0.02);
  for (std::size_t s = 1; s < 3; ++s) {
    std::vector<Tensor> inputs;
    for (const auto& name : specs[s].inputs) inputs.push_back(by_name[name]);
    expect_close(specs[s], compare(specs[s], inputs, reference(specs[s], inputs), integers),
                 "integers", 0.1, 0.02);
  }
}

TEST_F(EquivalenceTest, OracleReportsShapesAndErrors) {
  // The oracle's table positions: a bad model gives a readable error, a good one the right shape.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  auto bad = oracle()->open(junk);
  ASSERT_FALSE(bad.has_value());
  // check puts this prefix before the runtime's own text, so finding it shows that the error came
  // from a status of the runtime.
  EXPECT_NE(bad.error().message.find("ONNX Runtime"), std::string::npos);
  const auto spec = testing::dfn3_graphs()[2];
  std::mt19937 rng(3);
  std::vector<Tensor> inputs;
  for (std::size_t i = 0; i < 2; ++i)
    inputs.push_back(random_sequence(spec.input_shapes[i], spec.input_time_axes[i], 0, 1, rng));
  auto out = reference(spec, inputs);
  ASSERT_EQ(out.size(), 1u);
  // One channel, kHops frames on the time axis, then the 96 bins of the "c0" input and 10 values
  // for each of them.
  EXPECT_EQ(out[0].shape, (std::vector<std::size_t>{1, kHops, 96, 10}));
}

}  // namespace
}  // namespace nyra::inference
