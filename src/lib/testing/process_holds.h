// Holds for the browser shell's test programs, so that process tests can catch the program in the
// middle of something: inside a call of its audio system, or between building the application and
// its event loop. Never linked into the product.
//
//   {"op":"audio-hold","call":"join_apartment"|"create_enumerator"|"create_event"|
//    "register_audio_thread"}               → null; from now on every such call waits for good
//   {"op":"audio-held"}                     → how many calls wait at a hold now
//   {"op":"window-calls","label":"main"}    → the window operations called so far, in order, or
//                                             null without the window
#pragma once

#include <memory>

#include "platform/audio/audio_system.h"
#include "platform/shell/http/testing/control.h"

namespace nyra::testing {

inline constexpr const char* kHoldStartUpVariable = "NYRA_TEST_HOLD_START";

// Adds the operations above and returns `system` wrapped so that its calls can be held; the
// program hands the wrapped system to everything that uses audio.
std::shared_ptr<audio::AudioSystem> add_hold_control(shell::http::ControlOps& ops,
                                                     std::shared_ptr<audio::AudioSystem> system);

// When $NYRA_TEST_HOLD_START names a FIFO, waits until the test has opened it for writing and
// closed it again. A FIFO that cannot be read is a fault. Thread: main, before the event loop.
void hold_start_up_if_asked();

}  // namespace nyra::testing
