// Finding one active endpoint of a direction by a test on it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/audio/audio_system.h"
#include "base/core/error.h"

namespace nyra::bridge_internal {

// Walks the active endpoints of `flow` in the system's order and returns the first that `matches`
// accepts, or null when none does. A failure to read the list gives
// "Не удалось прочитать {label}: {error}".
Result<std::unique_ptr<audio::AudioEndpoint>> find_active_endpoint(
    audio::DeviceEnumerator& enumerator, audio::DataFlow flow, std::string_view label,
    const std::function<bool(audio::AudioEndpoint&)>& matches);

}  // namespace nyra::bridge_internal
