/*
 * Loads the model and runtime from a folder, then turns each 480-sample hop into the cleaned
 * previous one. Loading goes from file checks to runtime, session and profile, and ends at the
 * first failure. In `process`, everything that can fail comes before the first write to `state_`,
 * `overlap_` or `previous_input_`, which are what one model run hands to the next. A failed hop
 * therefore leaves the stream where it was, and `reset` restores those same three and unsets
 * `primed_`.
 */
#include "src/streaming_onnx/streaming_onnx.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/core/fault.h"
#include "base/dsp/vorbis_window.h"
#include "base/nc_resources/nc_files.h"
#include "src/streaming_onnx/internal/audio_profile.h"

namespace nyra {
namespace {

constexpr const char* kFilesMissing =
    "Audio processing files are missing. Reinstall the complete app or use Balanced · proven.";
constexpr const char* kInvalidFrame = "Invalid audio processing frame";
constexpr const char* kInvalidOutput = "Audio processor returned invalid output";
constexpr const char* kInputNames[] = {"spec", "state_in"};

// A value is not finite when its exponent bits are all ones: then one more unit in the exponent's
// lowest bit carries into the sign bit. Or-ing that sum over the values, with no early exit and no
// compare, lets the loop over the model's whole state run in vector registers.
bool all_finite(std::span<const float> values) {
  constexpr std::uint32_t kExponent = 0x7f800000u, kExponentUnit = 0x00800000u;
  std::uint32_t carries = 0;
  // The largest finite exponent gives 0x7f000000 + 0x00800000 = 0x7f800000, sign bit clear;
  // infinity and NaN give 0x7f800000 + 0x00800000 = 0x80000000. An empty span counts as finite.
  for (float v : values) carries |= (std::bit_cast<std::uint32_t>(v) & kExponent) + kExponentUnit;
  return (carries & 0x80000000u) == 0;
}

}  // namespace

// `state_` copies the argument before `initial_state_` takes it over, an order set by the members'
// declarations. The tensors are made last, over buffers that must not move or be resized
// afterwards. A model without one of the named outputs still constructs; `process` reports it.
StreamingOnnx::StreamingOnnx(onnx::Session session, std::vector<float> initial_state)
    : session_(std::move(session)),
      state_(initial_state),
      initial_state_(std::move(initial_state)),
      window_(vorbis_window(kWindowLength)),
      fft_tables_(real_fft_960_tables()),
      spec_e_index_(session_.output_index("spec_e")),
      state_out_index_(session_.output_index("state_out")),
      state_shape_{static_cast<std::int64_t>(state_.size())},
      spec_tensor_(session_.f32_tensor(
          std::span<float>(reinterpret_cast<float*>(spec_.data()), 2 * kBins), spec_shape_)),
      state_tensor_(session_.f32_tensor(state_, state_shape_)) {
  for (std::size_t n = 0; n < kWindowLength; ++n)
    synthesis_window_[n] = window_[n] / static_cast<float>(kWindowLength);
}

Result<float> StreamingOnnx::process(std::span<const float> input, std::span<float> output) {
  constexpr float kNoSnr = std::numeric_limits<float>::quiet_NaN();
  if (input.size() != kHopSize || output.size() != kHopSize || !all_finite(input)) {
    return fail(kInvalidFrame);
  }
  // One hop fills just half a window, so the first is only remembered and the model does not run.
  // Faults of the model or its tensors thus show from the second hop on.
  if (!primed_) {
    std::copy(input.begin(), input.end(), previous_input_.begin());
    primed_ = true;
    std::fill(output.begin(), output.end(), 0.0f);
    return kNoSnr;
  }

  for (std::size_t n = 0; n < kHopSize; ++n) {
    frame_[n] = previous_input_[n] * window_[n];
    frame_[kHopSize + n] = input[n] * window_[kHopSize + n];
  }
  real_fft_960_forward(fft_tables_, fft_scratch_, frame_.data(), spec_.data());

  if (!spec_tensor_) return std::unexpected(spec_tensor_.error());
  if (!state_tensor_) return std::unexpected(state_tensor_.error());
  const onnx::Tensor* inputs[] = {&*spec_tensor_, &*state_tensor_};
  auto outputs = session_.run(kInputNames, inputs);
  if (!outputs) return fail("Audio processing failed: " + outputs.error().message);
  if (!spec_e_index_) return fail("Audio processing model has no output \"spec_e\"");
  if (!state_out_index_) return fail("Audio processing model has no output \"state_out\"");
  auto spec_e = outputs->f32(*spec_e_index_);
  if (!spec_e) return std::unexpected(spec_e.error());
  auto state_out = outputs->f32(*state_out_index_);
  if (!state_out) return std::unexpected(state_out.error());
  // The sizes guard the copies below: 962 floats for 481 complex bins, and as many state values as
  // `state_` holds. A NaN let through here would enter the recurrent state and be fed back to the
  // model on the next hop.
  if (spec_e->size() != 2 * kBins || state_out->size() != state_.size() || !all_finite(*spec_e) ||
      !all_finite(*state_out)) {
    return fail(kInvalidOutput);
  }

  for (std::size_t k = 0; k < kBins; ++k) enhanced_[k] = {(*spec_e)[2 * k], (*spec_e)[2 * k + 1]};
  // Written in place, because `state_tensor_` reads this very buffer as the next hop's `state_in`.
  std::copy(state_out->begin(), state_out->end(), state_.begin());
  // A real signal's spectrum has none; the inverse would read them.
  enhanced_[0].imag(0.0f);
  enhanced_[kBins - 1].imag(0.0f);
  real_fft_960_inverse(fft_tables_, fft_scratch_, enhanced_.data(), frame_.data());

  for (std::size_t i = 0; i < kHopSize; ++i) {
    // The window is applied once before the transform and once here, and its squares half a window
    // apart add up to 1. With unchanged bins, a weight of 0.3 from the last frame's second half
    // meets 0.7 from this frame's first half, which gives back the older hop.
    const float sum = overlap_[i] + synthesis_window_[i] * frame_[i];
    output[i] = std::min(std::max(sum, -1.0f), 1.0f);
    // Stored after `sum` has read the old value, and without the limit, so clipping one hop does
    // not distort the next one's sum.
    overlap_[i] = synthesis_window_[kHopSize + i] * frame_[kHopSize + i];
  }
  std::copy(input.begin(), input.end(), previous_input_.begin());
  return kNoSnr;
}

// The values are copied into the existing buffer, so the state tensor stays valid. Clearing
// `primed_` makes the next hop prime again instead of being framed with the zeros written here.
Result<> StreamingOnnx::reset() {
  std::copy(initial_state_.begin(), initial_state_.end(), state_.begin());
  previous_input_.fill(0.0f);
  overlap_.fill(0.0f);
  primed_ = false;
  return {};
}

Result<std::unique_ptr<StreamingOnnx>> streaming_onnx_load(const std::filesystem::path& nc_folder,
                                                           std::string_view model_file) {
  const auto runtime_path = nc_folder / kNcFiles.runtime_library;
  const auto model_path = nc_folder / model_file;
  if (!is_present_file(runtime_path) || !is_present_file(model_path)) return fail(kFilesMissing);
  // The companion is only tested for existence; platforms without one skip the test.
  if (!kNcFiles.runtime_companion.empty() &&
      !is_present_file(nc_folder / kNcFiles.runtime_companion)) {
    return fail(kFilesMissing);
  }

  auto runtime = onnx::load_runtime(runtime_path);
  if (!runtime) return fail("Cannot load local audio runtime: " + runtime.error().message);
  onnx::Environment environment = (*runtime)->commit_environment();
  auto options = (*runtime)->make_session_options();
  if (!options) return std::unexpected(options.error());
  auto session = (*runtime)->open_session(std::move(environment), *options, model_path);
  if (!session) return fail("Cannot prepare audio processing: " + session.error().message);

  auto metadata = session->metadata();
  if (!metadata) return std::unexpected(metadata.error());
  auto profile = audio_profile_parse([&](const char* key) -> std::optional<std::string> {
    auto value = metadata->lookup(key);
    return value ? std::move(*value) : std::nullopt;  // a failed lookup counts as missing
  });
  if (!profile) return std::unexpected(profile.error());
  // Built directly on the heap, so the addresses its tensors hold stay good while the pointer
  // changes hands.
  return std::make_unique<StreamingOnnx>(std::move(*session), std::move(profile->initial_state));
}

}  // namespace nyra
