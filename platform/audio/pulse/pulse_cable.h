// The virtual cable on a sound server: a null sink "CABLE Input (Nyra NC Virtual Cable)" (stereo,
// 48 kHz, float) and a plain recording device "CABLE Output (Nyra NC Virtual Cable)" remapped from
// its monitor, since many programs hide monitors from their microphone lists. The pair is loaded
// into the running server and written into the user's start-up configuration of the server that
// runs (PipeWire's pipewire-pulse, or PulseAudio), so it comes back without the program. Like
// PulseAudio itself, the maker takes PulseAudio's folder from PULSE_CONFIG_PATH where that is set.
#pragma once

#include <filesystem>
#include <string>

#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/virtual_cable.h"

namespace nyra::audio::pulse {

inline constexpr const char* kCableSinkName = "nyra_nc_cable_input";
inline constexpr const char* kCableSourceName = "nyra_nc_cable_output";
// The files the pair is written into, under the user's configuration folder.
inline constexpr const char* kPipeWireSnippet = "pipewire/pipewire-pulse.conf.d/nyra-nc-cable.conf";
inline constexpr const char* kPulseAudioScript = "pulse/default.pa";

class PulseCableMaker final : public VirtualCableMaker {
 public:
  // `config_home`: the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
  PulseCableMaker(PulseOptions options, std::filesystem::path config_home);
  Result<CableMade> make_cable() override;

 private:
  PulseOptions options_;
  std::filesystem::path config_home_;
};

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is set.
std::filesystem::path user_config_home();

}  // namespace nyra::audio::pulse
