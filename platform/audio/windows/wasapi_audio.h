// The Windows audio system: Windows Core Audio (WASAPI) and COM behind `AudioSystem`, one call for
// one call. Endpoints come from IMMDeviceEnumerator, streams are IAudioClient with its capture and
// render services, sessions come from IAudioSessionManager2, the thread registration is the
// multimedia class scheduler's "Audio" task. Every failure carries the HRESULT Windows returned.
#pragma once

#include <memory>

#include "platform/audio/audio_system.h"

namespace nyra::audio {

std::unique_ptr<AudioSystem> make_wasapi_audio_system();

}  // namespace nyra::audio
