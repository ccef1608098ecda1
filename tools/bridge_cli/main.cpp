// nyra_bridge_cli: runs the audio bridge on the simulated audio system.
//
// The default simulated devices (or a description in JSON) stand in for the computer's audio: the
// chosen microphone plays a generated tone or a WAV file, and a simulated program records from the
// virtual microphone so the bridge runs. The status is printed as JSON once a second, and what the
// virtual microphone carried is written to a WAV file at the end.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/core/address_wait.h"
#include "base/nc_resources/nc_files.h"
#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/audio_devices.h"
#include "src/bridge/bridge_manager.h"
#include "src/lib/bridge_status_json.h"
#include "src/lib/command_records.h"

namespace {

struct Options {
  int seconds = 10;
  std::string mode = "balanced";
  std::string input_wav;
  std::string devices_json;
  std::string output_wav = "nyra_nc_out.wav";
  std::string device_id = nyra::audio::sim::kDefaultMicrophoneId;
  bool auto_pause = false;
  bool speech_control = false;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: nyra_bridge_cli [--seconds N]\n"
      "                       [--mode balanced|proven|strongest|basic|passthrough]\n"
      "                       [--input mic.wav] [--output out.wav] [--devices devices.json]\n"
      "                       [--device ID] [--speech-control] [--auto-pause] [--list]\n");
}

bool parse(int argc, char** argv, Options& options, bool& list) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--seconds" && value(text)) {
      options.seconds = std::atoi(text.c_str());
      if (options.seconds <= 0) return false;
    } else if (arg == "--mode" && value(options.mode)) {
    } else if (arg == "--input" && value(options.input_wav)) {
    } else if (arg == "--output" && value(options.output_wav)) {
    } else if (arg == "--devices" && value(options.devices_json)) {
    } else if (arg == "--device" && value(options.device_id)) {
    } else if (arg == "--auto-pause") {
      options.auto_pause = true;
    } else if (arg == "--speech-control") {
      options.speech_control = true;
    } else if (arg == "--list") {
      list = true;
    } else {
      return false;
    }
  }
  return true;
}

// Ctrl-C or a termination request ends the run early, and the file is still written: the requests
// are taken by the waits below instead of killing the process.
#ifdef _WIN32
// The console's handler runs on a thread of its own and takes no context, so the one request word
// is the process's: the handler marks it and wakes the wait.
nyra::WaitWord& stop_request() {
  static nyra::WaitWord requested{0};
  return requested;
}

BOOL WINAPI on_console_stop(DWORD) {
  stop_request().store(1);
  nyra::wake_all(stop_request());
  return TRUE;
}

class StopRequests {
 public:
  StopRequests() { SetConsoleCtrlHandler(on_console_stop, TRUE); }
  // Waits until `until` or a stop request; true for a request.
  bool wait_until(std::chrono::steady_clock::time_point until) const {
    const auto left = until - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() &&
           nyra::wait_while_equal_for(stop_request(), 0, left);
  }
};
#else
class StopRequests {
 public:
  // Blocked before any thread starts, so every thread inherits the mask and only the waits
  // receive the two signals.
  StopRequests() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  // Waits until `until` or one of the signals; true for a signal.
  bool wait_until(std::chrono::steady_clock::time_point until) const {
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(nanos / 1'000'000'000),
                             static_cast<long>(nanos % 1'000'000'000)};
      if (sigtimedwait(&signals_, nullptr, &timeout) > 0) return true;
      // EAGAIN: the time is up (checked above); EINTR: another signal, wait on.
    }
  }

 private:
  sigset_t signals_;
};
#endif

// The simulated devices, from the description file or the built-in default, with the WAV as the
// chosen microphone.
nyra::Result<std::shared_ptr<nyra::audio::sim::SimAudioSystem>> make_audio_system(
    const Options& options) {
  using namespace nyra;
  auto config = options.devices_json.empty()
                    ? Result<audio::sim::SimConfig>(audio::sim::default_sim_config())
                    : audio::sim::load_sim_config(options.devices_json);
  if (!config) return std::unexpected(config.error());
  if (!options.input_wav.empty()) {
    auto source = audio::sim::wav_source(options.input_wav);
    if (!source) return std::unexpected(source.error());
    for (auto& endpoint : config->endpoints) {
      if (endpoint.id == options.device_id) endpoint.source = *source;
    }
  }
  return audio::sim::SimAudioSystem::create(std::move(*config), audio::sim::make_real_clock());
}

// Runs the bridge for the requested seconds, printing its status once a second, then writes what
// the virtual microphone carried. Returns the exit status.
int run_bridge(const Options& options, std::shared_ptr<nyra::audio::sim::SimAudioSystem> system,
               nyra::NoiseMode mode) {
  using namespace nyra;
  // A program recording from the virtual microphone, as a call application would.
  system->add_session(audio::sim::kCableOutputId);
  system->start_recorder(audio::sim::kCableInputId, options.seconds + 2.0);

  BridgeEnvironment environment;
  environment.system = system;
  const StopRequests stop_requests;  // before the bridge starts its threads
  auto manager = bridge_manager_new(std::move(environment));

  BridgeOptions bridge_options;
  bridge_options.resource_folder = find_resource_folder().value_or(std::filesystem::current_path());
  bridge_options.noise_mode = mode;
  bridge_options.speech_control = options.speech_control;
  auto started = manager->start(options.device_id, bridge_options, options.auto_pause);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    // A start that timed out left its threads running on their own; they must not meet the
    // destruction of static objects on a normal return.
    std::fflush(nullptr);
#ifdef _WIN32
    std::_Exit(1);  // MinGW's C library has no quick_exit (and nothing is registered for one)
#else
    std::quick_exit(1);
#endif
  }
  std::printf("%s\n", serialize_bridge_status(*started).c_str());
  std::fflush(stdout);
  const auto begin = std::chrono::steady_clock::now();
  for (int second = 1; second <= options.seconds; ++second) {
    if (stop_requests.wait_until(begin + std::chrono::seconds(second))) {
      std::fprintf(stderr, "stopping early\n");
      break;
    }
    std::printf("%s\n", serialize_bridge_status(manager->status()).c_str());
    std::fflush(stdout);
  }
  auto stopped = manager->stop();
  const WavAudio carried = system->recording(audio::sim::kCableInputId);
  if (auto written = write_wav(options.output_wav, carried); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "wrote %.1f s of the virtual microphone to %s\n",
               static_cast<double>(carried.frames()) / 48000.0, options.output_wav.c_str());
  if (!stopped) {
    std::fprintf(stderr, "%s\n", stopped.error().message.c_str());
    return 1;
  }
  return manager->status().last_error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nyra;
  Options options;
  bool list = false;
  if (!parse(argc, argv, options, list)) {
    usage();
    return 2;
  }
  auto mode = read_noise_mode(nlohmann::json(options.mode));
  if (!mode) {
    std::fprintf(stderr, "%s\n", mode.error().message.c_str());
    return 2;
  }
  auto system = make_audio_system(options);
  if (!system) {
    std::fprintf(stderr, "%s\n", system.error().message.c_str());
    return 1;
  }
  if (list) {
    auto devices = list_audio_devices_impl(**system);
    if (!devices) {
      std::fprintf(stderr, "%s\n", devices.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", serialize_audio_device_list(*devices).c_str());
    return 0;
  }
  return run_bridge(options, *system, *mode);
}
