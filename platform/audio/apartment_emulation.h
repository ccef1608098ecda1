// The calling thread's COM apartment as the audio systems without COM keep it, so that they
// answer joins, leaves and calls outside an apartment exactly as Windows does.
#pragma once

#include <cstdint>

#include "platform/audio/audio_system.h"

namespace nyra::audio::emulated_apartment {

// kSOk for the first join, kSFalse for another of the same kind, kRpcEChangedMode for the other.
AudioResult<std::uint32_t> join(Apartment apartment);
// Undoes one successful join.
void leave();
bool joined();

}  // namespace nyra::audio::emulated_apartment
