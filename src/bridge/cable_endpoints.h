// Which endpoints are the virtual cable's, by name, and finding them; joining the audio apartment.
//
// The cable's render endpoint ("CABLE Input") receives the cleaned sound; its capture endpoint
// ("CABLE Output") is the virtual microphone other programs record from. The two name tests are the
// single definition of those endpoints for the whole program (the driver installer uses them too).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/audio_system.h"
#include "base/core/error.h"

namespace nyra {

// Pure tests of a friendly name. Thread: any; real-time safe: no.
bool is_vb_cable_input_name(std::string_view name);
bool is_vb_cable_output_name(std::string_view name);

struct FoundEndpoint {
  std::unique_ptr<audio::AudioEndpoint> endpoint;
  std::string name;  // as read, not lower-cased
};

// The first active render (input) or capture (output) endpoint whose name passes its test; `label`
// names the wanted endpoint in the error texts. Thread: one that joined the apartment.
Result<FoundEndpoint> find_vb_cable_input(audio::DeviceEnumerator& enumerator,
                                          std::string_view label);
Result<FoundEndpoint> find_vb_cable_output(audio::DeviceEnumerator& enumerator,
                                           std::string_view label);

// Joins the calling thread to the multithreaded apartment; a thread already in any apartment is
// accepted as it is. Never leaves it.
Result<> init_wasapi_com(audio::AudioSystem& system);

}  // namespace nyra
