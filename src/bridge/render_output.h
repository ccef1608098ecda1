// One shared-mode, event-driven render stream (stereo 32-bit float, 48 kHz) with the
// drift-following queue that feeds it. The bridge thread opens one on "CABLE Input" for every
// session, pushes cleaned samples into its queue and writes as many frames as the endpoint has room
// for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"
#include "src/audio_buffer/audio_buffer.h"
#include "src/bridge/bridge_shared.h"
#include "base/core/error.h"

namespace nyra {

class RenderOutput {
 public:
  static constexpr std::uint16_t kChannels = 2;

  AudioBuffer& queue() { return queue_; }
  const AudioBuffer& queue() const { return queue_; }
  // Signalled by the engine when the endpoint buffer has room again.
  audio::AudioEvent& event() { return *event_; }
  const std::string& name() const { return name_; }
  std::uint32_t buffer_frames() const { return buffer_frames_; }
  // Stops the stream; used by the bridge thread's teardown. Failures are the caller's to ignore.
  audio::AudioResult<> stop() { return client_->stop(); }

 private:
  friend Result<std::unique_ptr<RenderOutput>> render_output_open(audio::AudioSystem&,
                                                                  audio::AudioEndpoint&,
                                                                  const audio::WaveFormat&,
                                                                  std::string);
  friend Result<> render_output_start(RenderOutput&);
  friend Result<> render_output_write(RenderOutput&, BridgeShared&);
  RenderOutput(std::unique_ptr<audio::AudioClient> client,
               std::unique_ptr<audio::AudioRenderClient> render,
               std::shared_ptr<audio::AudioEvent> event, std::uint32_t buffer_frames,
               std::string name);

  std::unique_ptr<audio::AudioClient> client_;
  std::unique_ptr<audio::AudioRenderClient> render_;
  std::shared_ptr<audio::AudioEvent> event_;
  std::uint32_t buffer_frames_;
  std::vector<std::byte> scratch_;  // buffer frames × 8 bytes
  AudioBuffer queue_;
  std::string name_;
};

// Opens the stream on `endpoint` (a render endpoint, on a thread that joined the apartment) with
// `format`; `name` is the endpoint's friendly name used in every message. Real-time safe: no.
Result<std::unique_ptr<RenderOutput>> render_output_open(audio::AudioSystem& system,
                                                         audio::AudioEndpoint& endpoint,
                                                         const audio::WaveFormat& format,
                                                         std::string name);
Result<> render_output_start(RenderOutput& output);
// Fills all the room the endpoint has from the queue and adds the underrun and start-up silence
// counts to `shared`. Thread: the bridge thread; real-time safe: yes (allocates only on failure).
Result<> render_output_write(RenderOutput& output, BridgeShared& shared);

}  // namespace nyra
