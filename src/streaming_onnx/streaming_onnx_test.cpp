/*
 * Drives the engine through its public calls on small generated models, with the real runtime
 * library. `load` and `signal_hops` supply an engine and a repeatable signal; the tests then
 * compare the output with the input one hop earlier, or with a second engine fed the same hops.
 * Exact equality is used where two engines must be in the same state, and a tolerance where
 * samples have passed through the transforms. Since the first hop only primes, a test that needs
 * the model to run sends at least two.
 */
#include "src/streaming_onnx/streaming_onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;

// A copy of the engine's sentence rather than a shared constant, so a change of the wording there
// fails these tests.
constexpr const char* kFilesMissing =
    "Audio processing files are missing. Reinstall the complete app or use Balanced · proven.";

// Loads a generated model from an `nc` folder that holds just it and the runtime.
std::unique_ptr<StreamingOnnx> load(std::string_view model) {
  // The folder object lives only until this function returns, so the engine is used after it is
  // gone.
  NcFolder nc;
  nc.with_runtime().with(model, test_model(model));
  auto engine = streaming_onnx_load(nc.path(), model);
  EXPECT_TRUE(engine) << engine.error().message;
  // A failed load is recorded as a test failure and gives null, so callers assert on the pointer
  // before using it.
  return engine ? std::move(*engine) : nullptr;
}

// Hops of a test signal: two sines and a little noise, peak below `peak`.
std::vector<std::vector<float>> signal_hops(std::size_t count, float peak = 0.9f,
                                            std::uint32_t seed = 7) {
  // The fixed default seed makes equal calls return equal hops, and a shorter signal is the start
  // of a longer one with the same peak.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<std::vector<float>> hops(count, std::vector<float>(kHopSize));
  // Counts samples across all hops, so the sines run on without a phase jump at the hop borders.
  std::size_t t = 0;
  for (auto& hop : hops) {
    for (float& x : hop) {
      const double s = 0.6 * std::sin(2 * std::numbers::pi * 220.0 * t / 48000.0) +
                       0.3 * std::sin(2 * std::numbers::pi * 3100.0 * t / 48000.0);
      // The parts reach at most 0.6 + 0.3 + 0.05 = 0.95, so dividing by 0.95 scales that bound to
      // `peak`. With a peak of 1.5 the factor is about 1.58 and samples can pass full scale.
      x = (peak / 0.95f) * (static_cast<float>(s) + noise(rng));
      ++t;
    }
  }
  return hops;
}

std::vector<std::vector<float>> run_hops(StreamingOnnx& engine,
                                         const std::vector<std::vector<float>>& hops) {
  std::vector<std::vector<float>> outputs;
  for (const auto& hop : hops) {
    // The engine's output lies within -1 to 1, so a 42 left in the result means a sample was not
    // written.
    std::vector<float> out(kHopSize, 42.0f);
    auto result = engine.process(hop, out);
    EXPECT_TRUE(result) << result.error().message;
    outputs.push_back(out);
  }
  return outputs;
}

// Each profile is checked by loading a whole model, so the table also shows that the parser's
// sentence reaches the caller unchanged, with no prefix. The match is on the full text, which
// tells a missing key from an invalid value and from an unsupported one.
TEST(StreamingOnnxLoad, ProfileOfEachModel) {
  struct ProfileCase {
    const char* model;
    const char* error;  // nullptr: loads
  };
  const ProfileCase cases[] = {
      {"identity.onnx", nullptr},
      {"profile_sample_rate_plus.onnx", nullptr},
      {"profile_sample_rate_decimal.onnx", "Invalid audio profile: sample_rate"},
      {"profile_sample_rate_44100.onnx", "Unsupported full-band audio profile"},
      {"profile_no_model_type.onnx", "Unsupported full-band audio profile"},
      {"profile_window_type_hann.onnx", "Unsupported full-band audio profile"},
      {"profile_no_hop_length.onnx", "Missing audio profile: hop_length"},
      {"profile_empty_hop_length.onnx", "Invalid audio profile: hop_length"},
      {"profile_state_size_zero.onnx", "Invalid audio state size"},
      {"profile_state_size_too_big.onnx", "Invalid audio state size"},
      {"profile_state_size_exact.onnx", nullptr},
      {"profile_erb_one_too_many.onnx", "Inconsistent audio normalization state"},
      {"profile_erb_infinity.onnx", "Inconsistent audio normalization state"},
      {"profile_erb_space.onnx", "Invalid audio state"},
      {"profile_erb_trailing_comma.onnx", "Invalid audio state"},
      {"profile_no_erb_norm_init.onnx", "Missing audio state: erb_norm_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    NcFolder nc;
    nc.with_runtime().with(c.model, test_model(c.model));
    auto engine = streaming_onnx_load(nc.path(), c.model);
    if (c.error == nullptr) {
      EXPECT_TRUE(engine) << engine.error().message;
    } else {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().message, c.error);
    }
  }
}

// The first three cases end at the presence check, before the runtime is loaded, and share one
// sentence. The last passes that check and fails when the session is opened.
TEST(StreamingOnnxLoad, MissingOrUnreadableFiles) {
  {
    NcFolder no_runtime;
    // The model is present, so only the absent runtime can cause the error.
    no_runtime.with("balanced.onnx", test_model("identity.onnx"));
    auto engine = streaming_onnx_load(no_runtime.path(), "balanced.onnx");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, kFilesMissing);
  }
  {
    NcFolder no_model;
    no_model.with_runtime();
    auto engine = streaming_onnx_load(no_model.path(), "balanced.onnx");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, kFilesMissing);
  }
  {
    NcFolder folder_as_model;
    folder_as_model.with_runtime();
    // The path exists but is a directory: existence alone must not count as a present model file.
    std::filesystem::create_directory(folder_as_model.path() / "strongest.onnx");
    auto engine = streaming_onnx_load(folder_as_model.path(), "strongest.onnx");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, kFilesMissing);
  }
  {
    NcFolder unreadable;
    unreadable.with_runtime().with("balanced.onnx", test_model("not_a_model.onnx"));
    auto engine = streaming_onnx_load(unreadable.path(), "balanced.onnx");
    ASSERT_FALSE(engine);
    const std::string prefix = "Cannot prepare audio processing: ";
    // Only the prefix is the engine's own text. What follows comes from the runtime, so the test
    // merely asks that there is some.
    EXPECT_EQ(engine.error().message.substr(0, prefix.size()), prefix);
    EXPECT_GT(engine.error().message.size(), prefix.size());
  }
}

TEST(StreamingOnnx, ReportsItsFixedShape) {
  auto engine = load("identity.onnx");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->hop_size(), 480u);
  EXPECT_EQ(engine->latency_frames(), 1u);
  EXPECT_EQ(engine->stats(), std::nullopt);
}

TEST(StreamingOnnx, FirstHopAfterLoadOrResetIsSilence) {
  auto engine = load("identity.onnx");
  ASSERT_TRUE(engine);
  const auto hops = signal_hops(3);
  // The second pass follows the reset that ends the first, so the same checks cover a loaded and a
  // reset engine.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<float> out(kHopSize, 42.0f);
    auto value = engine->process(hops[0], out);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
    EXPECT_EQ(out, std::vector<float>(kHopSize, 0.0f));
    // This hop runs the model, and the result is still NaN: the value means that no SNR is
    // reported, not that the hop was silent.
    value = engine->process(hops[1], out);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
    ASSERT_TRUE(engine->reset());
  }
}

// With a model that returns its input, the engine is a one-hop delay from the third hop on; so it
// is when the model adds imaginary parts to the DC and Nyquist bins, which a real signal cannot
// have and the synthesis drops.
TEST(StreamingOnnx, IdentityModelDelaysByOneHop) {
  for (const char* model : {"identity.onnx", "edge_imaginary.onnx"}) {
    SCOPED_TRACE(model);
    auto engine = load(model);
    ASSERT_TRUE(engine);
    const auto hops = signal_hops(30);
    const auto outputs = run_hops(*engine, hops);
    double worst = 0.0;
    // Output 2 is the first made of two overlapping frames. It is compared with input hop 1,
    // output 3 with input hop 2, and so on.
    for (std::size_t h = 2; h < hops.size(); ++h) {
      for (std::size_t i = 0; i < kHopSize; ++i) {
        worst = std::max(worst, std::abs(double(outputs[h][i]) - double(hops[h - 1][i])));
      }
    }
    EXPECT_LT(worst, 2e-6);
    // The second hop carries only the first frame's half: not yet the input.
    double second = 0.0;
    for (std::size_t i = 0; i < kHopSize; ++i) {
      second = std::max(second, std::abs(double(outputs[1][i]) - double(hops[0][i])));
    }
    // The first half is weighted by the squared window alone, with an empty overlap to add to. The
    // large error confirms that the comparison has to start at hop 2.
    EXPECT_GT(second, 0.1);
  }
}

// The input goes beyond full scale and must come out as the clamped previous hop. Had the input or
// the stored overlap been limited as well, samples near the clipped ones would miss the tolerance.
TEST(StreamingOnnx, LimitsOnlyTheOutput) {
  auto engine = load("identity.onnx");
  ASSERT_TRUE(engine);
  const auto hops = signal_hops(12, 1.5f);
  const auto outputs = run_hops(*engine, hops);
  std::size_t limited = 0;
  for (std::size_t h = 2; h < hops.size(); ++h) {
    for (std::size_t i = 0; i < kHopSize; ++i) {
      const float expected = std::clamp(hops[h - 1][i], -1.0f, 1.0f);
      ASSERT_NEAR(outputs[h][i], expected, 4e-6) << h << ":" << i;
      limited += std::abs(outputs[h][i]) == 1.0f;
    }
  }
  // Makes sure the signal really reached the limit; otherwise the comparison would pass without
  // testing it.
  EXPECT_GT(limited, 100u);
}

// A rejected hop changes nothing: the engine goes on as if the hop had never come.
TEST(StreamingOnnx, RejectsBadHopsWithoutChange) {
  auto engine = load("probe.onnx");
  auto reference = load("probe.onnx");
  ASSERT_TRUE(engine && reference);
  const auto hops = signal_hops(8);
  std::vector<float> nan_hop = hops[3], inf_hop = hops[3], minus_inf_hop = hops[3];
  // The bad values sit inside the hop, at its last sample and at its first, so a scan that skips
  // either end is caught.
  nan_hop[17] = std::numeric_limits<float>::quiet_NaN();
  inf_hop[479] = std::numeric_limits<float>::infinity();
  minus_inf_hop[0] = -std::numeric_limits<float>::infinity();
  const std::vector<float> short_hop(479, 0.1f), long_hop(481, 0.1f);

  struct Bad {
    const char* name;
    std::span<const float> input;
    std::size_t output_size;
  };
  const Bad bad_hops[] = {
      {"479 samples", short_hop, 480},
      {"481 samples", long_hop, 480},
      {"479-sample output", hops[3], 479},
      {"481-sample output", hops[3], 481},
      {"NaN", nan_hop, 480},
      {"infinity", inf_hop, 480},
      {"minus infinity", minus_inf_hop, 480},
  };
  for (std::size_t h = 0; h < hops.size(); ++h) {
    // At hop 0 a rejected hop must not prime the engine, or the valid one after it would no longer
    // give silence. At hop 3 it must not become the older half of the next frame.
    if (h == 0 || h == 3) {  // before priming and in the middle of the stream
      for (const Bad& bad : bad_hops) {
        SCOPED_TRACE(bad.name);
        std::vector<float> out(bad.output_size, 42.0f);
        auto result = engine->process(bad.input, out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Invalid audio processing frame");
        // The output must be untouched too, even when its size is the fault.
        EXPECT_EQ(out, std::vector<float>(bad.output_size, 42.0f));
      }
    }
    std::vector<float> out(kHopSize), expected(kHopSize);
    ASSERT_TRUE(engine->process(hops[h], out));
    ASSERT_TRUE(reference->process(hops[h], expected));
    // Compared exactly: both engines do the same arithmetic on the same hops, so any difference
    // comes from a rejected hop.
    EXPECT_EQ(out, expected) << h;
  }
}

// A run whose output is not finite fails; the state, the overlap-add and the older half of the
// analysis stay as they were, so the engine continues exactly as one that never saw that hop.
TEST(StreamingOnnx, FailedRunLeavesTheStateAsItWas) {
  auto engine = load("probe.onnx");
  auto reference = load("probe.onnx");
  ASSERT_TRUE(engine && reference);
  const auto hops = signal_hops(10);
  const std::vector<float> loud_offset(kHopSize, 0.9f);  // the probe's NaN trigger
  std::vector<float> out(kHopSize), expected(kHopSize);
  for (std::size_t h = 0; h < hops.size(); ++h) {
    // The engine is primed by now, so this hop passes the input check, runs the model and fails on
    // what the model returns. Hop 4 itself then follows and must be framed with hop 3, not with
    // the failed one.
    if (h == 4) {
      std::vector<float> untouched(kHopSize, 42.0f);
      auto result = engine->process(loud_offset, untouched);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "Audio processor returned invalid output");
    }
    ASSERT_TRUE(engine->process(hops[h], out));
    ASSERT_TRUE(reference->process(hops[h], expected));
    EXPECT_EQ(out, expected) << h;
  }
}

// The probe model's gain follows its state, so any state left over after reset would show.
TEST(StreamingOnnx, ResetRestoresTheInitialState) {
  auto engine = load("probe.onnx");
  ASSERT_TRUE(engine);
  const auto hops = signal_hops(12);
  const auto first = run_hops(*engine, hops);
  ASSERT_TRUE(engine->reset());
  const auto second = run_hops(*engine, hops);
  EXPECT_EQ(first, second);
  // The gain does move with the state (else the comparison above would prove nothing).
  auto fresh = load("probe.onnx");
  // Builds hops 0, 0, 1 to 11: 13 hops and 12 model runs, against 12 hops and 11 runs before. Both
  // streams end in the same input hops, so their last outputs can differ only through the state.
  std::vector<std::vector<float>> shifted(hops.begin() + 1, hops.end());
  shifted.insert(shifted.begin(), hops[0]);
  shifted.insert(shifted.begin(), hops[0]);
  const auto longer = run_hops(*fresh, shifted);
  EXPECT_NE(longer.back(), first.back());
}

// These models load without error, because a missing output or a wrong size is reported by the hop
// and not by the load.
TEST(StreamingOnnx, BadModelOutputsEndTheHopWithAnError) {
  struct OutputCase {
    const char* model;
    const char* error;
  };
  const OutputCase cases[] = {
      {"nan_output.onnx", "Audio processor returned invalid output"},
      {"short_spec_e.onnx", "Audio processor returned invalid output"},
      {"missing_spec_e.onnx", "Audio processing model has no output \"spec_e\""},
      {"missing_state_out.onnx", "Audio processing model has no output \"state_out\""},
  };
  const auto hops = signal_hops(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto engine = load(c.model);
    ASSERT_TRUE(engine);
    std::vector<float> out(kHopSize);
    // Succeeds even with a broken model, since priming does not run it.
    ASSERT_TRUE(engine->process(hops[0], out));
    // The second attempt shows that the error repeats: a failed hop neither unprimes the engine
    // nor lets the next one pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = engine->process(hops[1], out);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  auto failing = load("run_fails.onnx");
  ASSERT_TRUE(failing);
  std::vector<float> out(kHopSize);
  ASSERT_TRUE(failing->process(hops[0], out));
  auto result = failing->process(hops[1], out);
  ASSERT_FALSE(result);
  // `rfind` from position 0 matches only at the start, so this is a prefix test. The search for
  // "Reshape" then shows that the runtime's own message is kept behind the prefix.
  EXPECT_EQ(result.error().message.rfind("Audio processing failed: ", 0), 0u);
  EXPECT_NE(result.error().message.find("Reshape"), std::string::npos);
}

}  // namespace
}  // namespace nyra
