// The audio system over a sound server that speaks the PulseAudio protocol (PulseAudio itself, or
// PipeWire through pipewire-pulse): the Linux implementation of `AudioSystem` for real devices.
//
// Sources that are not monitors are capture endpoints, sinks are render endpoints; an endpoint's id
// is the server's device name and its friendly name the device's description. Streams are 48 kHz
// float32; their server callbacks only signal the event the owner waits on, and the owner reads and
// writes through the interface's calls. The audio sessions of a capture endpoint are the recording
// streams on it (paused ones are inactive), kept up to date from the server's change events.
//
// The connection is made when first needed and made again after the server went away, so a server
// that comes back is used again; while none answers, calls fail with kAudclntEServiceNotRunning,
// and a stream whose device or server went away fails with kAudclntEDeviceInvalidated.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/audio_system.h"

namespace nyra::audio::pulse {

struct PulseOptions {
  std::string server;  // empty: the server the environment names (PULSE_SERVER, the runtime folder)
  std::string client_name = "Nyra NC";
  std::chrono::milliseconds connect_timeout{3000};
};

// The shortest target buffer of a playback stream: shorter ones glitch on a busy machine.
inline constexpr std::int64_t kMinimumRenderBufferHns = 400000;
// The oldest captured audio a capture stream hands out: a stream that starts on an idle device may
// receive a long backlog at once, which would otherwise become delay.
inline constexpr std::uint32_t kCaptureBacklogFrames = 2400;  // 50 ms

class PulseAudioSystem final : public AudioSystem {
 public:
  static std::shared_ptr<PulseAudioSystem> create(PulseOptions options = {});
  ~PulseAudioSystem() override;

  AudioResult<std::uint32_t> join_apartment(Apartment apartment) override;
  void leave_apartment() override;
  AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;
  AudioResult<std::shared_ptr<AudioEvent>> create_event() override;
  AudioResult<std::unique_ptr<AudioThreadRegistration>> register_audio_thread() override;

  struct Core;

 private:
  explicit PulseAudioSystem(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace nyra::audio::pulse
