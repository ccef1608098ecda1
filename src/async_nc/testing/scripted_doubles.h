// Test doubles for the pipeline's tests: a processor and a speech detector whose behaviour a test
// scripts (latency, output, cost per hop, failures), observable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/core/address_wait.h"
#include "base/core/fault.h"
#include "src/processors/audio_processor.h"
#include "src/speech_vad/voice_activity.h"

namespace nyra::testing {

// Reads a per-thread counter (e.g. heap allocations) on the calling thread at chosen calls, so a
// test can tell what the thread did between two calls of a double.
struct Probe {
  std::uint64_t (*read)() = nullptr;  // set before the double runs
  std::int64_t from_call = 0;         // 1-based call at which the first reading is taken
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> last{0};
  std::atomic<std::uint64_t> readings{0};

  void at_call(std::int64_t call) {
    if (read == nullptr || call < from_call) return;
    const std::uint64_t value = read();
    if (call == from_call) first.store(value);
    last.store(value);
    readings.fetch_add(1);
  }
  std::uint64_t growth() const { return last.load() - first.load(); }
};

// Shared between a test and the processor it scripted; the processor may run on another thread.
struct ScriptControl {
  static constexpr std::int64_t kNever = -1;

  std::size_t hop_size = kHopSize;  // fixed before the processor is built
  std::size_t latency = 0;          // fixed before the processor is built
  float gain = 0.5f;                // output = input of `latency` calls ago × gain
  std::string failure_text = "scripted processing failure";

  std::atomic<std::int64_t> fail_on_call{kNever};   // `process` call number (1-based) that fails
  std::atomic<std::int64_t> fault_on_call{kNever};  // ... that raises a programming fault
  std::atomic<std::int64_t> nan_on_call{kNever};    // ... that writes a non-finite sample
  std::atomic<bool> fail_resets{false};
  std::atomic<std::int64_t> process_cost_us{0};  // busy time per call
  // `process` call number (1-based) that waits inside the processor until `release_hold`.
  std::atomic<std::int64_t> hold_on_call{kNever};
  std::atomic<bool> held{false};  // a call is waiting
  WaitWord hold_released{0};  // 1 once released
  void release_hold() {
    hold_released.store(1);
    wake_all(hold_released);
  }
  std::atomic<float> value{std::numeric_limits<float>::quiet_NaN()};
  std::atomic<std::uint64_t> process_calls{0};
  std::atomic<std::uint64_t> reset_calls{0};
  std::atomic<bool> released{false};
  Probe probe;
};

// output[k] = input[k - latency] × gain, with silence before the first inputs.
class ScriptedProcessor final : public AudioProcessor {
 public:
  explicit ScriptedProcessor(std::shared_ptr<ScriptControl> control)
      : control_(std::move(control)),
        history_((control_->latency + 1) * control_->hop_size, 0.0f) {}
  ~ScriptedProcessor() override { control_->released.store(true); }

  std::size_t hop_size() const override { return control_->hop_size; }
  std::size_t latency_frames() const override { return control_->latency; }

  Result<float> process(std::span<const float> input, std::span<float> output) override {
    const auto call = static_cast<std::int64_t>(control_->process_calls.fetch_add(1) + 1);
    control_->probe.at_call(call);
    if (const auto cost = control_->process_cost_us.load(); cost > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    if (call == control_->hold_on_call.load()) {
      control_->held.store(true);
      wait_while_equal(control_->hold_released, 0);
    }
    if (call == control_->fault_on_call.load()) raise_fault("scripted fault");
    if (call == control_->fail_on_call.load()) return fail(control_->failure_text);
    const std::size_t hop = control_->hop_size;
    const std::size_t slots = control_->latency + 1;
    std::copy(input.begin(), input.end(), history_.begin() + static_cast<long>(head_ * hop));
    const std::size_t oldest = (head_ + 1) % slots;
    for (std::size_t i = 0; i < hop; ++i) {
      output[i] = history_[oldest * hop + i] * control_->gain;
    }
    head_ = oldest;
    if (call == control_->nan_on_call.load()) output[0] = std::numeric_limits<float>::quiet_NaN();
    return control_->value.load();
  }

  Result<> reset() override {
    control_->reset_calls.fetch_add(1);
    if (control_->fail_resets.load()) return fail("scripted reset failure");
    std::fill(history_.begin(), history_.end(), 0.0f);
    head_ = 0;
    return {};
  }

 private:
  std::shared_ptr<ScriptControl> control_;
  std::vector<float> history_;
  std::size_t head_ = 0;
};

// A real processor with a probe read at every `process` call on the calling thread, so a test can
// tell what the thread did between two calls (its resets included).
class ProbedProcessor final : public AudioProcessor {
 public:
  ProbedProcessor(std::unique_ptr<AudioProcessor> inner, std::shared_ptr<ScriptControl> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  std::size_t hop_size() const override { return inner_->hop_size(); }
  std::size_t latency_frames() const override { return inner_->latency_frames(); }
  Result<float> process(std::span<const float> input, std::span<float> output) override {
    const auto call = static_cast<std::int64_t>(control_->process_calls.fetch_add(1) + 1);
    control_->probe.at_call(call);
    return inner_->process(input, output);
  }
  Result<> reset() override {
    control_->reset_calls.fetch_add(1);
    return inner_->reset();
  }

 private:
  std::unique_ptr<AudioProcessor> inner_;
  std::shared_ptr<ScriptControl> control_;
};

// A speech detector that answers from a script: `decide(hop_number)` for every hop.
struct DetectorScript {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> resets{0};
  std::atomic<std::int64_t> fail_on_call{-1};  // 1-based
  std::atomic<bool> nan_on_fail{false};        // fail by a non-finite probability, not an error
  // Probability and decision for every hop, by 0-based call number; the last entry repeats.
  std::vector<SpeechDecision> decisions{SpeechDecision{0.0f, false}};
  Probe probe;
};

class ScriptedDetector final : public VoiceActivity {
 public:
  explicit ScriptedDetector(std::shared_ptr<DetectorScript> script) : script_(std::move(script)) {}

  Result<SpeechDecision> process(std::span<const float> /*hop*/) override {
    const std::uint64_t call = script_->calls.fetch_add(1);
    script_->probe.at_call(static_cast<std::int64_t>(call + 1));
    if (static_cast<std::int64_t>(call + 1) == script_->fail_on_call.load()) {
      if (script_->nan_on_fail.load()) {
        return SpeechDecision{std::numeric_limits<float>::quiet_NaN(), false};
      }
      return fail("scripted detector failure");
    }
    const auto& d = script_->decisions;
    return d[std::min<std::size_t>(call, d.size() - 1)];
  }
  void reset() override { script_->resets.fetch_add(1); }

 private:
  std::shared_ptr<DetectorScript> script_;
};

}  // namespace nyra::testing
