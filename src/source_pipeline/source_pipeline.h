// The speech-controlled processor: only speech passes, cleaned, with a pre-roll before its start.
//
// Every hop is stored in a short timeline and shown to the speech detector; a speech state machine
// decides which hops are admitted to noise cancellation. Admitted hops (and, at the start of an
// admission, the hops just before it) go to the inference thread; the processed hops come back into
// the timeline. The output is always the hop of D hops ago: the processed hop, faded in and out by
// a gain ramp, while speech is on, and silence otherwise. The delay D lets the pre-roll be heard.
//
// Runs entirely on the worker thread; talks to the inference thread only through the link's
// non-blocking channels and atomics. Everything is allocated at construction.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/async_nc/async_nc.h"
#include "src/processors/audio_processor.h"
#include "src/speech_vad/voice_activity.h"

namespace nyra {

// Gain ramps and pre-roll of speech control, chosen once when the worker starts.
struct SpeechControlTuning {
  std::uint32_t attack_ms = 10;
  std::uint32_t release_ms = 40;
  std::size_t pre_roll_hops = 14;

  bool operator==(const SpeechControlTuning&) const = default;
};

inline constexpr SpeechControlTuning kDefaultSpeechTuning{10, 40, 14};
inline constexpr SpeechControlTuning kLowLatencySpeechTuning{5, 30, 8};

// The low-latency preset only for an ordinary microphone: a hands-free one keeps the default.
SpeechControlTuning choose_speech_control_tuning(bool low_latency, bool hands_free);

enum class SpeechPhase : std::uint8_t { kIdle = 0, kOnset = 1, kSpeech = 2, kHangover = 3 };

// Hops the output lags the input: max(pre-roll, latency + 1).
std::size_t source_output_delay(std::size_t model_latency, std::size_t pre_roll_hops);
// Timeline slots: latency + delay + 40.
std::size_t source_timeline_length(std::size_t model_latency, std::size_t pre_roll_hops);

class SourcePipeline final : public AudioProcessor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `model_latency` is the inference processor's delay in hops (0 to 32). `now` reads the
  // monotonic clock; tests pass their own. Thread: the worker; real-time safe: no (allocates).
  SourcePipeline(std::size_t model_latency, SpeechControlTuning tuning,
                 std::unique_ptr<VoiceActivity> detector, AsyncNcLink link, Clock now = {});
  // Shuts the inference thread down and joins it, then releases the rest.
  ~SourcePipeline() override;
  SourcePipeline(const SourcePipeline&) = delete;
  SourcePipeline& operator=(const SourcePipeline&) = delete;

  std::size_t hop_size() const override { return kHopSize; }
  // Thread: the worker; real-time safe: yes (errors aside).
  Result<float> process(std::span<const float> input, std::span<float> output) override;
  // The pipeline's own output delay is not reported here.
  std::size_t latency_frames() const override { return 0; }
  Result<> reset() override;
  void set_input_live(bool live) override { input_live_ = live; }
  std::optional<PipelineStats> stats() const override { return stats_; }

  std::size_t output_delay() const { return delay_; }
  std::size_t timeline_length() const { return slots_.size(); }
  SpeechPhase phase() const { return phase_; }
  float gain() const { return gain_; }
  // Requests the inference thread has not finished yet. Thread: the worker; real-time safe: yes.
  std::uint64_t requests_in_flight() const {
    return link_.shared->in_flight.load(std::memory_order_acquire);
  }

 private:
  struct TimelineSlot {
    std::optional<std::uint64_t> index;
    std::array<float, kHopSize> input{};
    std::array<float, kHopSize> output{};
    std::size_t output_fill = 0;  // processed samples received, complete at kHopSize
  };

  struct SpeechFlags {
    bool admit = false;
    bool speech = false;
    bool release = false;
  };

  // First-in first-out list of sent hop indices, room for S; never allocates after construction.
  class InFlightHops {
   public:
    explicit InFlightHops(std::size_t capacity) : items_(capacity) {}
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == items_.size(); }
    std::uint64_t front() const { return items_[head_]; }
    void push(std::uint64_t index) {
      items_[(head_ + count_) % items_.size()] = index;
      ++count_;
    }
    void pop() {
      head_ = (head_ + 1) % items_.size();
      --count_;
    }
    void clear() { head_ = count_ = 0; }

   private:
    std::vector<std::uint64_t> items_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  // One detector reading; without a detector (or after it failed) every hop is speech.
  struct Reading {
    float probability = 1.0f;
    bool speech = true;
  };

  Reading detect(std::span<const float> input);
  SpeechFlags step_speech_phase(float probability, bool speech);
  // Opens, continues or closes the admission of hops to the inference thread.
  Result<> admit(std::uint64_t n, const SpeechFlags& flags);
  // Copies the hop `delay_` hops back into `output` when its cleaned audio is complete; returns the
  // gain target, or the failure when cleaned audio keeps missing during speech.
  Result<float> show_delayed(std::uint64_t n, const SpeechFlags& flags, std::span<float> output);
  // Speech (or an onset that never became speech) has ended: release and count the hangover.
  void enter_hangover(SpeechFlags& flags);
  Result<float> collect_results();
  Result<> distribute(const NcResult& result);
  Result<> submit(std::uint64_t n);
  std::uint64_t advance_generation();
  void clear_admission();
  void apply_gain(std::span<float> output, float target, bool release);
  TimelineSlot& slot_of(std::uint64_t index) { return slots_[index % slots_.size()]; }

  const std::size_t latency_;
  const std::size_t delay_;
  const float attack_step_;   // gain change per sample while fading in
  const float release_step_;  // and while fading out, unless released fast
  std::unique_ptr<VoiceActivity> detector_;
  AsyncNcLink link_;
  Clock now_;

  std::vector<TimelineSlot> slots_;
  InFlightHops in_flight_hops_;
  NcRequest request_;             // send scratch
  NcResult result_;               // receive scratch
  std::uint64_t generation_ = 0;  // this side's copy of the link's generation

  std::uint64_t next_index_ = 0;
  std::optional<std::uint64_t> last_submitted_;
  std::size_t front_fill_ = 0;
  SpeechPhase phase_ = SpeechPhase::kIdle;
  std::uint64_t onset_hops_ = 0;
  std::uint64_t hangover_hops_ = 0;
  bool onset_latch_ = false;
  bool admitting_ = false;
  bool output_established_ = false;
  bool input_live_ = true;
  std::uint64_t missed_hops_ = 0;
  std::optional<std::chrono::steady_clock::time_point> miss_window_start_;
  float gain_ = 0.0f;
  PipelineStats stats_;
};

}  // namespace nyra
