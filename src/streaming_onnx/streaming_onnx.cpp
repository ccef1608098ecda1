#include "src/streaming_onnx/streaming_onnx.h"

#include <algorithm>
#include <cmath>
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

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

StreamingOnnx::StreamingOnnx(onnx::Session session, std::vector<float> initial_state)
    : session_(std::move(session)),
      state_(initial_state),
      initial_state_(std::move(initial_state)),
      window_(vorbis_window(kWindowLength)),
      fft_buffer_(kWindowLength),
      scratch_(kWindowLength),
      spec_e_index_(session_.output_index("spec_e")),
      state_out_index_(session_.output_index("state_out")),
      state_shape_{static_cast<std::int64_t>(state_.size())},
      spec_tensor_(session_.f32_tensor(spec_, spec_shape_)),
      state_tensor_(session_.f32_tensor(state_, state_shape_)) {
  fft_.SetFlag(Eigen::FFT<double>::Unscaled);
  // Build both plans now so no hop allocates.
  fft_.fwd(scratch_.data(), fft_buffer_.data(), static_cast<Eigen::Index>(kWindowLength));
  fft_.inv(scratch_.data(), fft_buffer_.data(), static_cast<Eigen::Index>(kWindowLength));
}

Result<float> StreamingOnnx::process(std::span<const float> input, std::span<float> output) {
  constexpr float kNoSnr = std::numeric_limits<float>::quiet_NaN();
  if (input.size() != kHopSize || output.size() != kHopSize || !all_finite(input)) {
    return fail(kInvalidFrame);
  }
  if (!primed_) {
    std::copy(input.begin(), input.end(), analysis_.begin());
    primed_ = true;
    std::fill(output.begin(), output.end(), 0.0f);
    return kNoSnr;
  }
  std::copy(input.begin(), input.end(), analysis_.begin() + kHopSize);

  for (std::size_t n = 0; n < kWindowLength; ++n) {
    fft_buffer_[n] = {static_cast<double>(analysis_[n] * window_[n]), 0.0};
  }
  fft_.fwd(scratch_.data(), fft_buffer_.data(), static_cast<Eigen::Index>(kWindowLength));
  for (std::size_t k = 0; k < kBins; ++k) {
    spec_[2 * k] = static_cast<float>(scratch_[k].real());
    spec_[2 * k + 1] = static_cast<float>(scratch_[k].imag());
  }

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
  if (spec_e->size() != 2 * kBins || state_out->size() != state_.size() || !all_finite(*spec_e) ||
      !all_finite(*state_out)) {
    return fail(kInvalidOutput);
  }

  for (std::size_t k = 0; k < kBins; ++k) {
    fft_buffer_[k] = {static_cast<double>((*spec_e)[2 * k]),
                      static_cast<double>((*spec_e)[2 * k + 1])};
  }
  std::copy(state_out->begin(), state_out->end(), state_.begin());
  fft_buffer_[0].imag(0.0);
  fft_buffer_[kBins - 1].imag(0.0);
  for (std::size_t k = 1; k < kBins - 1; ++k)
    fft_buffer_[kWindowLength - k] = std::conj(fft_buffer_[k]);
  fft_.inv(scratch_.data(), fft_buffer_.data(), static_cast<Eigen::Index>(kWindowLength));

  for (std::size_t n = 0; n < kWindowLength; ++n) {
    synthesis_[n] += static_cast<float>(static_cast<double>(window_[n]) * scratch_[n].real() /
                                        static_cast<double>(kWindowLength));
  }
  for (std::size_t i = 0; i < kHopSize; ++i)
    output[i] = std::min(std::max(synthesis_[i], -1.0f), 1.0f);
  std::copy(synthesis_.begin() + kHopSize, synthesis_.end(), synthesis_.begin());
  std::fill(synthesis_.begin() + kHopSize, synthesis_.end(), 0.0f);
  std::copy(analysis_.begin() + kHopSize, analysis_.end(), analysis_.begin());
  return kNoSnr;
}

Result<> StreamingOnnx::reset() {
  std::copy(initial_state_.begin(), initial_state_.end(), state_.begin());
  analysis_.fill(0.0f);
  synthesis_.fill(0.0f);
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
  return std::make_unique<StreamingOnnx>(std::move(*session), std::move(profile->initial_state));
}

}  // namespace nyra
