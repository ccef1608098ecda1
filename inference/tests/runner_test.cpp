// Runners: copies with their memory, appended reduction nodes, and no allocation per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "inference/testing/dfn3_models.h"
#include "testing/alloc_counter.h"
#include "testing/require.h"

namespace nyra::inference {
namespace {

using testing::GraphSpec;

// Makes one flat buffer per graph input, sized by the product of its dimensions and filled from
// [0, 1). Each call advances rng, so successive hops differ while a fixed seed repeats the whole
// sequence.
std::vector<std::vector<float>> random_hop(const GraphSpec& spec, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> hop;
  for (const auto& shape : spec.input_shapes) {
    // Starting at 1 makes an empty shape a single value.
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    hop.push_back(std::move(v));
  }
  return hop;
}

// The spans only view the hop's vectors, so hop must outlive the call. A failed ASSERT returns
// from this helper only; the calling test carries on with its next statement.
void run(Runner& r, const std::vector<std::vector<float>>& hop) {
  std::vector<std::span<const float>> spans(hop.begin(), hop.end());
  auto result = r.run(spans);
  ASSERT_TRUE(result.has_value()) << (result ? "" : result.error().message);
}

// Copies every output into owned vectors, so that two runners can be compared whole with ==.
std::vector<std::vector<float>> outputs(const Runner& r) {
  std::vector<std::vector<float>> out;
  for (std::size_t o = 0; o < r.output_count(); ++o)
    out.emplace_back(r.output(o).begin(), r.output(o).end());
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests can load the graphs
  // without checking for them again.
  void SetUp() override {
    NYRA_REQUIRE_OR_SKIP(std::filesystem::exists(testing::dfn3_dir() + "/enc.onnx"),
                         "the DeepFilterNet3 graphs are not unpacked");
  }
};

TEST_F(RunnerTest, CopyContinuesLikeTheOriginalAndLeavesItAlone) {
  // The encoder has convolution look-back, the decoders recurrent state.
  for (const auto& spec : testing::dfn3_graphs()) {
    // Fixed seeds make the hops the same on every execution.
    std::mt19937 rng(5);
    auto original = testing::make_runner(spec);
    ASSERT_TRUE(original.has_value()) << original.error().message;
    for (int t = 0; t < 13; ++t) run(*original, random_hop(spec, rng));
    // Both clones are taken after the same 13 hops. The copy is then driven off course, while the
    // witness stays untouched as the record of where the original stood.
    auto copy = original->clone();
    auto witness = original->clone();
    ASSERT_TRUE(copy.has_value() && witness.has_value());
    // Running the copy on other input must not touch the original.
    std::mt19937 other(99);
    for (int t = 0; t < 5; ++t) run(*copy, random_hop(spec, other));
    for (int t = 0; t < 20; ++t) {
      const auto hop = random_hop(spec, rng);
      run(*original, hop);
      run(*witness, hop);
      // Exact equality, with no tolerance: the same memory and the same input must give the same
      // floats.
      ASSERT_EQ(outputs(*original), outputs(*witness)) << spec.file << " hop " << t;
    }
    // And the copy's memory really differs from a fresh runner's: state was carried.
    auto fresh = testing::make_runner(spec);
    // Both runners get the same hop, but the witness has 33 hops behind it (13 before cloning, 20
    // after) and the fresh one none, so a difference can only come from carried memory.
    const auto hop = random_hop(spec, rng);
    run(*fresh, hop);
    run(*witness, hop);
    EXPECT_NE(outputs(*fresh), outputs(*witness)) << spec.file;
  }
}

// Restoring in place takes the source's memory exactly, on the same plan only.
TEST_F(RunnerTest, RestoreTakesTheSourcesMemoryInPlace) {
  const auto specs = testing::dfn3_graphs();
  for (const auto& spec : specs) {
    std::mt19937 rng(6);
    // Never run itself, so it serves as the source for the restore and for the fresh clone used in
    // the comparison.
    auto pristine = testing::make_runner(spec);
    ASSERT_TRUE(pristine.has_value()) << pristine.error().message;
    auto used = pristine->clone();
    ASSERT_TRUE(used.has_value());
    // Fills the memory with nine hops of history, which the restore must replace completely for
    // the outputs below to match.
    for (int t = 0; t < 9; ++t) run(*used, random_hop(spec, rng));
    ASSERT_TRUE(used->restore_from(*pristine));
    auto fresh = pristine->clone();
    ASSERT_TRUE(fresh.has_value());
    for (int t = 0; t < 12; ++t) {
      const auto hop = random_hop(spec, rng);
      run(*used, hop);
      run(*fresh, hop);
      ASSERT_EQ(outputs(*used), outputs(*fresh)) << spec.file << " hop " << t;
    }
  }
  // Two different graphs give two different plans, so the restore has to report an error.
  auto first = testing::make_runner(specs[0]);
  auto second = testing::make_runner(specs[1]);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->restore_from(*second).has_value());
}

// The ERB decoder with two channels and the mask reductions the DeepFilterNet engine appends.
class MaskReductionTest : public RunnerTest {
 protected:
  // Builds the decoder, optionally with a reduction over axis 0, the channel axis. The nodes are
  // added between prepare and finish, while the model can still be changed. Without reduce, op and
  // mean have no effect.
  static Result<Runner> decoder(ReduceOp op, bool reduce, bool mean) {
    const auto spec = testing::dfn3_graphs(2)[1];
    auto model = testing::prepare(spec);
    if (!model) return std::unexpected(model.error());
    if (reduce) {
      auto name = model->append_reduce(mean ? "reduce_mask_sum" : "reduce_mask_max", op, {0},
                                       model->output_name(0));
      if (!name) return std::unexpected(name.error());
      std::string out = *name;
      if (mean) {
        // A mean is the sum times 1/2, for the two channels requested above. The all-ones shape
        // broadcasts over the reduced mask.
        model->add_const("ch", Tensor{{1, 1, 1, 1}, {1.0f / 2.0f}});
        auto div = model->append_mul("reduce_mask_div_ch", *name, "ch");
        if (!div) return std::unexpected(div.error());
        out = *div;
      }
      // Makes the appended result the only output, so callers read it at index 0 just like the
      // plain mask.
      if (auto r = model->select_outputs({out}); !r) return std::unexpected(r.error());
    }
    return testing::finish(std::move(*model));
  }
};

TEST_F(MaskReductionTest, MaxAndMeanOverChannelsAndNone) {
  auto none = decoder(ReduceOp::kMax, false, false);
  auto max = decoder(ReduceOp::kMax, true, false);
  auto mean = decoder(ReduceOp::kSum, true, true);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  ASSERT_TRUE(max.has_value()) << max.error().message;
  ASSERT_TRUE(mean.has_value()) << mean.error().message;
  EXPECT_EQ(none->output_shape(0), (std::vector<std::size_t>{2, 1, 1, 32}));
  EXPECT_EQ(max->output_shape(0), (std::vector<std::size_t>{1, 1, 1, 32}));
  EXPECT_EQ(mean->output_shape(0), (std::vector<std::size_t>{1, 1, 1, 32}));
  const auto spec = testing::dfn3_graphs(2)[1];
  std::mt19937 rng(21);
  bool channels_differ = false;
  for (int t = 0; t < 10; ++t) {
    const auto hop = random_hop(spec, rng);
    run(*none, hop);
    run(*max, hop);
    run(*mean, hop);
    // The first 32 values belong to channel 0 and the next 32 to channel 1, so m[b] and m[32 + b]
    // are the same band.
    const auto m = none->output(0);
    for (std::size_t b = 0; b < 32; ++b) {
      channels_differ = channels_differ || m[b] != m[32 + b];
      // The maximum is one of its two inputs and must match exactly, while the mean is computed
      // and is allowed float rounding. For 0.2 and 0.6 they are 0.6 and 0.4.
      EXPECT_EQ(max->output(0)[b], std::max(m[b], m[32 + b]));
      EXPECT_FLOAT_EQ(mean->output(0)[b], (m[b] + m[32 + b]) * 0.5f);
    }
  }
  // With equal channels, maximum, mean and either channel alone would coincide, and the checks
  // above would prove nothing.
  EXPECT_TRUE(channels_differ);
}

TEST_F(MaskReductionTest, AppendedNodesCheckTheirInputs) {
  auto model = testing::prepare(testing::dfn3_graphs(1)[1]);
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE(model->append_reduce("r", ReduceOp::kMax, {0}, "no_such_tensor").has_value());
  // The mask has four axes, so axis 7 is out of range.
  EXPECT_FALSE(model->append_reduce("r", ReduceOp::kMax, {7}, "m").has_value());
  // The streaming axis cannot be reduced.
  EXPECT_FALSE(model->append_reduce("r", ReduceOp::kSum, {2}, "m").has_value());
  model->add_const("three", Tensor{{3}, {1, 2, 3}});
  EXPECT_FALSE(model->append_mul("p", "m", "three").has_value());  // 32 vs 3
  EXPECT_FALSE(model->append_mul("m", "m", "m").has_value());      // name taken
}

TEST_F(RunnerTest, RunsAllocateNothing) {
  for (const auto& spec : testing::dfn3_graphs()) {
    auto runner = testing::make_runner(spec);
    ASSERT_TRUE(runner.has_value());
    std::mt19937 rng(1);
    const auto hop = random_hop(spec, rng);
    std::vector<std::span<const float>> spans(hop.begin(), hop.end());
    // One run before counting keeps any first-run allocation out of the measurement.
    ASSERT_TRUE(runner->run(spans).has_value());
    const auto before = nyra::testing::thread_allocations();
    // The result is dropped and the spans are reused, so that the test itself allocates nothing
    // inside the counted loop.
    for (int t = 0; t < 50; ++t) (void)runner->run(spans);
    EXPECT_EQ(nyra::testing::thread_allocations(), before) << spec.file;
  }
}

TEST_F(RunnerTest, RunRejectsWrongInputs) {
  const auto spec = testing::dfn3_graphs()[2];
  auto runner = testing::make_runner(spec);
  ASSERT_TRUE(runner.has_value());
  EXPECT_EQ(runner->input_count(), 2u);
  EXPECT_EQ(runner->input_shape(1), (std::vector<std::size_t>{1, 64, 1, 96}));
  // The sizes match the two inputs: 512 values, and 64 x 96 = 6144 for the second. The short
  // buffer is wrong only in length.
  std::vector<float> emb(512), c0(64 * 96), short_c0(10);
  std::vector<std::span<const float>> one = {emb};
  EXPECT_FALSE(runner->run(one).has_value());
  std::vector<std::span<const float>> wrong = {emb, short_c0};
  EXPECT_FALSE(runner->run(wrong).has_value());
  std::vector<std::span<const float>> right = {emb, c0};
  // Also shows that the two rejected calls leave the runner usable.
  EXPECT_TRUE(runner->run(right).has_value());
  EXPECT_EQ(runner->output_shape(0), (std::vector<std::size_t>{1, 1, 96, 10}));
}

}  // namespace
}  // namespace nyra::inference
