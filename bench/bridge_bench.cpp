// The render queue's cost per 10 ms, and a run of the whole bridge on the simulated system.
//
//   bridge_bench [--bridge_seconds=N] [benchmark flags]
// runs the benchmarks, then the bridge for N seconds of real time (60 by default, 0 to skip) with a
// click train as the microphone, and prints the status counters and the microphone-to-cable delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/sim/sim_audio.h"
#include "src/audio_buffer/audio_buffer.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/testing/copy_worker.h"
#include "testing/audio_fixtures.h"

namespace {

using namespace nyra;

// One 10 ms pass of the bridge: a hop pushed, 480 stereo frames pulled.
void BM_RenderQueuePer10ms(benchmark::State& state) {
  AudioBuffer queue(1056);
  std::vector<float> hop(480, 0.25f);
  std::vector<std::byte> out(480 * 2 * sizeof(float));
  for (int i = 0; i < 6; ++i) queue.push(hop);
  double owed = 0.0;
  for (auto _ : state) {
    // A little drift so the interpolation and the correction work as they do live.
    owed += 480.0 * 1.0005;
    const auto n = static_cast<std::size_t>(owed);
    owed -= static_cast<double>(n);
    hop.resize(n, 0.25f);
    benchmark::DoNotOptimize(queue.push(hop));
    benchmark::DoNotOptimize(queue.pull_resampled_frames(out, 2));
  }
}
BENCHMARK(BM_RenderQueuePer10ms);

int bridge_run(int seconds) {
  // A click every 250 ms, so the delay is found without ambiguity.
  auto config = audio::sim::default_sim_config();
  std::vector<float> clicks(12000, 0.0f);
  for (int i = 0; i < 48; ++i) clicks[static_cast<std::size_t>(i)] = 0.8f * (1.0f - i / 48.0f);
  for (auto& e : config.endpoints) {
    if (e.id == audio::sim::kDefaultMicrophoneId) {
      e.source.kind = audio::sim::SourceSpec::Kind::kSamples;
      e.source.samples = clicks;
    }
  }
  auto system = *audio::sim::SimAudioSystem::create(config, audio::sim::make_real_clock());
  system->start_recorder(audio::sim::kCableInputId, seconds + 2.0);
  BridgeEnvironment environment;
  environment.system = system;
  environment.spawn_worker = copy_worker(std::make_shared<CopyWorkerScript>());
  auto manager = bridge_manager_new(std::move(environment));
  BridgeOptions options;
  options.noise_mode = NoiseMode::kPassthrough;
  std::uint64_t queued_sum = 0, queued_count = 0, queued_min = ~0ull, queued_max = 0;
  if (auto started = manager->start(audio::sim::kDefaultMicrophoneId, options, false); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto status = manager->status();
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(1)) {
      queued_sum += status.queued_frames;
      ++queued_count;
      queued_min = std::min<std::uint64_t>(queued_min, status.queued_frames);
      queued_max = std::max<std::uint64_t>(queued_max, status.queued_frames);
    }
  }
  const auto status = *manager->stop();
  const auto recorded = system->recording(audio::sim::kCableInputId).samples;
  const auto cable = system->counters(audio::sim::kCableInputId);
  // The recording starts on the cable's clock at the moment the recorder started, as does the
  // microphone's clock: the lag of the best match is the delay.
  const std::size_t span = std::min<std::size_t>(recorded.size(), 48000 * 4);
  const std::size_t skip = std::min<std::size_t>(recorded.size() - span, 48000);
  const auto reference = system->source_signal(audio::sim::kDefaultMicrophoneId, skip, span);
  const std::vector<float> heard(recorded.begin() + static_cast<long>(skip),
                                 recorded.begin() + static_cast<long>(skip + span));
  const std::size_t lag = testing::best_lag(reference, heard, 9600);
  std::printf("bridge run: %d s, passthrough stand-in worker, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  std::printf(
      "  processed %llu, underrun %llu, startup silence %llu, discontinuities %llu, "
      "dropped %llu\n",
      static_cast<unsigned long long>(status.processed_frames),
      static_cast<unsigned long long>(status.underrun_frames),
      static_cast<unsigned long long>(status.startup_silence_frames),
      static_cast<unsigned long long>(status.capture_discontinuity_frames),
      static_cast<unsigned long long>(status.dropped_frames));
  std::printf("  queue: mean %.0f, range %llu..%llu samples; cable glitches %llu frames\n",
              queued_count ? static_cast<double>(queued_sum) / queued_count : 0.0,
              static_cast<unsigned long long>(queued_min),
              static_cast<unsigned long long>(queued_max),
              static_cast<unsigned long long>(cable.glitch_frames));
  std::printf("  microphone to CABLE Output: %.2f ms\n", static_cast<double>(lag) / 48.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bridge_seconds=", 17) == 0) {
      seconds = std::atoi(argv[i] + 17);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return seconds > 0 ? bridge_run(seconds) : 0;
}
