/*
 * Each 10 ms hop of 48 kHz audio becomes a probability and a speech flag, and the model runs only
 * once enough audio has passed the level checks. `process` sends a hop down one path: silence, a
 * click or the hops skipped after it, waiting for a full block, or `run_model`. Silent and skipped
 * hops step the shared gate with 0 and model runs step it with their probability, so the gate
 * counts readings, not time. `model_block_` carries context and recurrent state from one run to
 * the next, so runs must follow audio order until something clears it.
 */
#include "src/speech_vad/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/nc_resources/nc_files.h"

namespace nyra {
namespace {

constexpr float kSpeechOn = 0.65f;
constexpr float kSpeechOff = 0.35f;
constexpr std::uint64_t kHoldReadings = 74;
// Two thresholds stop flicker: a hop at -63 dB keeps whichever state, silent or not, the detector
// is already in.
constexpr float kEnterSilenceDb = -66.0f;
constexpr float kLeaveSilenceDb = -60.0f;
constexpr std::uint64_t kClearAtSilenceCount = 2000;  // the 200th silent hop
// Peak minus RMS, in dB. A lone sample of 0.5 in an otherwise zero hop has a peak near -6 dB and
// an RMS near -33 dB, a crest of about 27, well over the limit.
constexpr float kCrestDb = 15.0f;
constexpr float kRiseDb = 10.0f;
constexpr std::uint64_t kTransientSkipHops = 2;
constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr std::array<std::int64_t, 2> kInputShape{
    1, SpeechDetector::kContext + SpeechDetector::kBlock};
constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};

// The cutoff keeps zero away from log10, which would return minus infinity.
float level_db(float value) { return value > 1e-9f ? 20.0f * std::log10(value) : kLevelFloorDb; }

}  // namespace

// From active, with no low readings counted yet, a run of zeros ends speech on the 80th: the sixth
// enters the hold, the next 73 still report speech, and the last returns to idle. That takes 800
// ms of silent hops, but about 2.6 s when the readings come from model runs 32 ms apart.
GateStep speech_gate_update(SpeechGate& gate, float reading) {
  switch (gate.state) {
    case GateState::kIdle:
      gate.consecutive_high = reading >= kSpeechOn ? gate.consecutive_high + 1 : 0;
      if (gate.consecutive_high >= 2) {
        gate.state = GateState::kActive;
        gate.consecutive_high = 0;
        gate.consecutive_low = 0;
        return {true, reading};
      }
      return {false, reading};
    case GateState::kActive:
      // A reading above 0.35 restarts the count, so scattered low readings never add up to an
      // ending.
      gate.consecutive_low = reading <= kSpeechOff ? gate.consecutive_low + 1 : 0;
      if (gate.consecutive_low > 5) {
        gate.hold = kHoldReadings;
        gate.state = GateState::kHold;
        gate.consecutive_low = 0;
      }
      return {true, reading};
    case GateState::kHold: {
      if (reading >= kSpeechOn) {
        gate = SpeechGate{};
        gate.state = GateState::kActive;
        return {true, reading};
      }
      const std::uint64_t before = gate.hold;
      gate.hold = before > 0 ? before - 1 : 0;
      // Tested on the value before the decrement, so a hold of 74 gives 73 speech readings and the
      // 74th ends it.
      if (before < 2) {
        gate = SpeechGate{};
        return {false, reading};
      }
      return {true, reading};
    }
  }
  return {false, reading};
}

// The tensors view `model_block_` in place: the first 576 floats are the audio input, the last 256
// the state. Later writes to the array therefore feed the next run without rebuilding any tensor.
SpeechDetector::SpeechDetector(onnx::Session session)
    : session_(std::move(session)),
      output_index_(session_.output_index("output")),
      state_index_(session_.output_index("stateN")),
      input_tensor_(
          session_.f32_tensor(std::span(model_block_).first(kContext + kBlock), kInputShape)),
      state_tensor_(session_.f32_tensor(std::span(model_block_).last(kStateSize), kStateShape)),
      sample_rate_tensor_(session_.i64_tensor(sample_rate_, {})) {}

// Waiting samples are dropped at once, since audio after the gap would not join onto them. Context
// and recurrent state survive until the 200th silent hop, about 2 s, so a short pause does not
// make the model start afresh.
SpeechDecision SpeechDetector::silent_hop(float rms_db) {
  fill_ = 0;
  skip_hops_ = 0;
  previous_level_db_ = rms_db;
  // Saturates instead of wrapping to a small count during very long silence.
  silence_count_ = silence_count_ > std::numeric_limits<std::uint64_t>::max() - 10
                       ? std::numeric_limits<std::uint64_t>::max()
                       : silence_count_ + 10;
  if (silence_count_ >= kClearAtSilenceCount && !state_cleared_) {
    model_block_.fill(0.0f);
    state_cleared_ = true;
  }
  speech_ = speech_gate_update(gate_, 0.0f).speech;
  probability_ = 0.0f;
  return {0.0f, speech_};
}

// Skipping starts only while the gate is idle, and zero readings keep it there, so the flag stays
// false throughout.
SpeechDecision SpeechDetector::skipped_hop() {
  --skip_hops_;
  fill_ = 0;
  model_block_.fill(0.0f);
  speech_ = speech_gate_update(gate_, 0.0f).speech;
  probability_ = 0.0f;
  return {0.0f, speech_};
}

Result<SpeechDecision> SpeechDetector::process(std::span<const float> hop) {
  // Checked before any member changes, so a rejected hop leaves the detector as it was.
  if (hop.size() != kHop48k ||
      !std::all_of(hop.begin(), hop.end(), [](float x) { return std::isfinite(x); })) {
    return fail("Invalid speech detection hop");
  }

  float sum = 0.0f;
  float peak = 0.0f;
  for (float x : hop) {
    sum += x * x;
    peak = std::max(peak, std::abs(x));
  }
  const float rms_db = level_db(std::sqrt(sum / static_cast<float>(kHop48k)));
  const float peak_db = level_db(peak);

  if (silent_) {
    if (rms_db >= kLeaveSilenceDb) {
      silent_ = false;
      state_cleared_ = false;
      silence_count_ = 0;
    } else {
      return silent_hop(rms_db);
    }
  } else if (rms_db < kEnterSilenceDb) {
    silent_ = true;
    state_cleared_ = false;
    silence_count_ = 0;
    return silent_hop(rms_db);
  }

  // Only an idle gate looks for clicks, so sharp peaks within speech or its hold are not cut out.
  // A high crest alone is not enough: the level must also jump more than 10 dB over the previous
  // hop.
  if (peak_db - rms_db > kCrestDb && gate_.state == GateState::kIdle && skip_hops_ == 0) {
    if (rms_db - previous_level_db_ > kRiseDb) {
      // A click: skip this hop and the next two, and restart the model from nothing.
      fill_ = 0;
      model_block_.fill(0.0f);
      skip_hops_ = kTransientSkipHops;
      previous_level_db_ = rms_db;
      // Keeps a high reading from before the click from pairing with one after it to start speech.
      gate_.consecutive_high = 0;
      probability_ = 0.0f;
      speech_ = false;
      return SpeechDecision{0.0f, false};
    }
    previous_level_db_ = rms_db;
  } else {
    previous_level_db_ = rms_db;
    if (skip_hops_ > 0) return skipped_hop();
  }

  // A block whose model run failed is still waiting: drop it before taking more, so the buffer
  // (room for 511 waiting samples plus one hop) can never overflow.
  if (fill_ >= kBlock) {
    std::copy(buffer_.begin() + kBlock, buffer_.begin() + static_cast<std::ptrdiff_t>(fill_),
              buffer_.begin());
    fill_ -= kBlock;
  }
  for (std::size_t i = 0; i < kHop16k; ++i) {
    // Averaging each group of three samples turns 480 into 160 at 16 kHz.
    buffer_[fill_ + i] = (hop[3 * i] + hop[3 * i + 1] + hop[3 * i + 2]) / 3.0f;
  }
  fill_ += kHop16k;
  // From empty, the fill goes 160, 320, 480, 640: the fourth hop triggers a run and leaves 128
  // samples for the next block.
  if (fill_ < kBlock) return SpeechDecision{probability_, speech_};
  return run_model();
}

// Context, state, gate and last answer change only after every output has passed its checks. A
// failed run therefore leaves them untouched, and `fill_` stays at 512 or more, which `process`
// uses to recognise the unused block.
Result<SpeechDecision> SpeechDetector::run_model() {
  std::copy(buffer_.begin(), buffer_.begin() + kBlock, model_block_.begin() + kContext);
  if (!input_tensor_) return std::unexpected(input_tensor_.error());
  if (!state_tensor_) return std::unexpected(state_tensor_.error());
  if (!sample_rate_tensor_) return std::unexpected(sample_rate_tensor_.error());
  const onnx::Tensor* inputs[] = {&*input_tensor_, &*state_tensor_, &*sample_rate_tensor_};
  auto outputs = session_.run(kInputNames, inputs);
  if (!outputs) return std::unexpected(outputs.error());
  if (!output_index_) return fail("Speech detection model has no output \"output\"");
  if (!state_index_) return fail("Speech detection model has no output \"stateN\"");
  auto output = outputs->f32(*output_index_);
  if (!output) return std::unexpected(output.error());
  auto next_state = outputs->f32(*state_index_);
  if (!next_state) return std::unexpected(next_state.error());
  if (output->size() != 1 || next_state->size() != kStateSize ||
      !std::all_of(next_state->begin(), next_state->end(),
                   [](float x) { return std::isfinite(x); })) {
    return fail("Invalid speech detection output");
  }
  const float p = (*output)[0];
  if (!std::isfinite(p) || p < 0.0f || p > 1.0f) return fail("Invalid speech detection output");

  std::copy(next_state->begin(), next_state->end(), model_block_.begin() + kContext + kBlock);
  // The last 64 samples of this input, at [512, 576), become the context in front of the next
  // block.
  std::copy(model_block_.begin() + kBlock, model_block_.begin() + kBlock + kContext,
            model_block_.begin());
  std::copy(buffer_.begin() + kBlock, buffer_.begin() + static_cast<std::ptrdiff_t>(fill_),
            buffer_.begin());
  fill_ -= kBlock;

  const GateStep step = speech_gate_update(gate_, p);
  probability_ = p;
  speech_ = step.speech;
  return SpeechDecision{p, step.speech};
}

// `buffer_` needs no clearing, because with `fill_` at 0 its old samples are overwritten before
// they are read. The session and tensors stay usable, as the arrays are cleared in place.
void SpeechDetector::reset() {
  fill_ = 0;
  probability_ = 0.0f;
  speech_ = false;
  gate_ = SpeechGate{};
  model_block_.fill(0.0f);
  previous_level_db_ = kLevelFloorDb;
  silent_ = false;
  state_cleared_ = false;
  skip_hops_ = 0;
  silence_count_ = 0;
}

Result<std::unique_ptr<SpeechDetector>> load_speech_model(const std::filesystem::path& nc_folder) {
  auto runtime = onnx::load_runtime(nc_folder / kNcFiles.runtime_library);
  if (!runtime) return std::unexpected(runtime.error());
  onnx::Environment environment = (*runtime)->commit_environment();
  auto options = (*runtime)->make_session_options();
  if (!options) return std::unexpected(options.error());
  auto session =
      (*runtime)->open_session(std::move(environment), *options, nc_folder / kNcFiles.speech_model);
  if (!session) {
    // The user gets one fixed sentence; the runtime's reason is for a developer.
    std::fprintf(stderr, "speech.onnx did not load: %s\n", session.error().message.c_str());
    return fail("Speech detection files are missing or invalid. Reinstall the complete app.");
  }
  // Built directly on the heap, so handing over the pointer never moves the arrays its tensors
  // view.
  return std::make_unique<SpeechDetector>(std::move(*session));
}

}  // namespace nyra
