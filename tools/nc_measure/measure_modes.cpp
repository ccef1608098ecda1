#include "tools/nc_measure/measure_modes.h"

#include <chrono>
#include <thread>

#include "base/nc_resources/nc_files.h"
#include "src/bridge/noise_worker.h"
#include "src/bridge/processor_builder.h"

namespace nyra::bench {
namespace {

// The streaming ONNX modes; says plainly which model file is missing before the engine's own
// (deliberately general) sentence could.
Result<> check_model_file(const MeasureOptions& options) {
  std::string_view model_file;
  if (options.mode == NoiseMode::kBalanced) model_file = kNcFiles.balanced_model;
  if (options.mode == NoiseMode::kStrongest) model_file = kNcFiles.strongest_model;
  if (model_file.empty()) return {};
  const auto nc = options.resource_folder / kNcFolder;
  if (!is_present_file(nc / model_file)) {
    return fail("The model file " + (nc / model_file).string() + " is missing: the \"" +
                std::string(to_string(options.mode)) + "\" mode cannot run here.");
  }
  return {};
}

// The tool runs hops back to back, far faster than real time. This wrapper lets the inference
// thread finish each hop's requests before the hop returns, as a real-time stream would, so the
// output is what a live run gives; the hop's cost therefore includes the model's time.
class SettledSpeechPipeline final : public AudioProcessor {
 public:
  explicit SettledSpeechPipeline(std::unique_ptr<SourcePipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}
  std::size_t hop_size() const override { return pipeline_->hop_size(); }
  std::size_t latency_frames() const override { return pipeline_->latency_frames(); }
  Result<> reset() override { return pipeline_->reset(); }
  std::optional<PipelineStats> stats() const override { return pipeline_->stats(); }
  Result<float> process(std::span<const float> input, std::span<float> output) override {
    auto value = pipeline_->process(input, output);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pipeline_->requests_in_flight() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    return value;
  }

 private:
  std::unique_ptr<SourcePipeline> pipeline_;
};

}  // namespace

Result<std::unique_ptr<AudioProcessor>> make_measure_processor(const MeasureOptions& options) {
  if (auto present = check_model_file(options); !present) {
    return std::unexpected(std::move(present.error()));
  }
  if (options.speech_control && options.mode != NoiseMode::kPassthrough) {
    auto pipeline =
        build_speech_pipeline(options.resource_folder, options.mode, kDefaultSpeechTuning);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    return std::make_unique<SettledSpeechPipeline>(std::move(*pipeline));
  }
  return build_noise_processor(options.resource_folder, options.mode);
}

}  // namespace nyra::bench
