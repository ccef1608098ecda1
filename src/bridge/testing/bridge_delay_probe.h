// Measuring the microphone-to-cable delay of a whole bridge, for the bridge's tests: given audio on
// the default microphone, a stepped clock, and a record of the render passes that played nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "src/bridge/testing/bridge_test_rig.h"
#include "src/processors/audio_processor.h"
#include "testing/audio_fixtures.h"

namespace nyra::bridge_testing {

inline constexpr std::int64_t kSecond = 1'000'000'000;
// The simulated render endpoint's buffer: the 10 ms asked for plus one period of headroom.
inline constexpr double kRenderBufferFrames = 960.0;

struct DelayProbe {
  struct Pass {
    std::int64_t time_ns;
    std::uint32_t queued;
  };
  struct QueueMean {
    double frames = 0.0;
    int passes = 0;
  };

  // `microphone` plays on the default microphone, looped.
  DelayProbe(std::vector<float> microphone, bool real_worker)
      : rig(rig_options(std::move(microphone), real_worker)) {}
  DelayProbe(const DelayProbe&) = delete;
  DelayProbe& operator=(const DelayProbe&) = delete;

  // The mean queue length of the recorded passes at simulated times in [from_ns, to_ns).
  QueueMean mean_queue(std::int64_t from_ns, std::int64_t to_ns) const {
    QueueMean mean;
    double queued = 0.0;
    for (std::size_t i = 0; i < count.load(); ++i) {
      if (passes[i].time_ns >= from_ns && passes[i].time_ns < to_ns) {
        queued += passes[i].queued;
        ++mean.passes;
      }
    }
    if (mean.passes > 0) mean.frames = queued / mean.passes;
    return mean;
  }

  // The lag, up to `max_lag`, at which `recorded` (the cable) best matches the microphone's own
  // signal over frames [from, from + span).
  double delay_frames(const std::vector<float>& recorded, std::size_t from, std::size_t span,
                      std::size_t max_lag) const {
    const auto reference =
        rig.system->source_signal(audio::sim::kDefaultMicrophoneId, from - max_lag, span);
    const std::span<const float> heard(recorded.data() + from - max_lag, span + max_lag);
    return static_cast<double>(testing::best_lag(reference, heard, max_lag));
  }

  // Lets the clock move only once the worker has processed every whole hop the bridge has read
  // from the microphone, so a slow machine delays the run instead of dropping audio.
  void pace_by_worker() {
    caught_up = [this] {
      return rig.system->counters(audio::sim::kDefaultMicrophoneId).read_frames <
             rig.manager->status().processed_frames + kHopSize;
    };
  }

  std::vector<Pass> passes = std::vector<Pass>(8000);
  std::atomic<std::size_t> count{0};
  // The clock moves only while this holds; set it before the start.
  std::function<bool()> caught_up = [] { return true; };
  std::shared_ptr<audio::sim::SteppedClock> clock =
      std::make_shared<audio::sim::SteppedClock>([this] { return caught_up(); });
  BridgeRig rig;  // declared last: its threads end before the members above go

 private:
  RigOptions rig_options(std::vector<float> microphone, bool real_worker) {
    RigOptions options;
    options.clock = clock;
    for (auto& e : options.config.endpoints) {
      if (e.id == audio::sim::kDefaultMicrophoneId) {
        e.source.kind = audio::sim::SourceSpec::Kind::kSamples;
        e.source.samples = std::move(microphone);
      }
    }
    // Passes that played nothing see the whole chain in the queue: the hop the worker finished
    // after the last pull has been taken by now.
    options.on_render_pass = [this](const AudioBuffer& queue, std::size_t before) {
      const std::size_t i = count.load(std::memory_order_relaxed);
      if (i >= passes.size() || queue.len() != before) return;
      passes[i] = Pass{clock->now_ns(), static_cast<std::uint32_t>(before)};
      count.store(i + 1, std::memory_order_release);
    };
    options.real_worker = real_worker;
    return options;
  }
};

}  // namespace nyra::bridge_testing
