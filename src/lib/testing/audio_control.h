// Control-route operations that steer the running program's simulated audio system, for the
// browser shell's test program only.
//
//   {"op":"audio-endpoint-state","id":"<endpoint>","state":"active"|"disabled"|"notPresent"|
//    "unplugged"}                                        → null
//   {"op":"audio-session-add","id":"<endpoint>"}        → the session's number
//   {"op":"audio-session-remove","id":"<endpoint>","session":N} → null
#pragma once

#include <memory>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/http/testing/control.h"

namespace nyra::testing {

void add_audio_control(shell::http::ControlOps& ops,
                       std::shared_ptr<audio::sim::SimAudioSystem> system);

}  // namespace nyra::testing
