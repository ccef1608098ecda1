// Whether the VB-CABLE driver is installed (its service exists, or one of its endpoints is listed)
// and ready (its render endpoint "CABLE Input" and its capture endpoint "CABLE Output" are both
// active). Changes nothing on the computer and keeps nothing between calls.
#pragma once

#include <string_view>

#include "base/core/error.h"
#include "platform/audio/audio_system.h"
#include "platform/system/service_registry.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kVbCableServiceName = "VBAudioVACMME";
inline constexpr std::string_view kCannotCheckAudioDevices = "Cannot check Windows audio devices.";
inline constexpr std::string_view kCannotCheckDriver = "Cannot check the installed audio driver.";

struct DriverPresence {
  bool ready = false;      // both cable endpoints active
  bool installed = false;  // the service exists or a cable endpoint is listed in any listed state

  bool operator==(const DriverPresence&) const = default;
};

// The check itself; the calling thread must already be in an apartment. The enumerator comes
// first, so a computer where both would fail reports the audio sentence. Thread: the installer's
// or a blocking-pool thread, never the main thread.
Result<DriverPresence> detect_vb_cable_driver(audio::AudioSystem& audio,
                                              const system::ServiceRegistry& services);

// The blocking task of `verify_vb_cable`: joins a single-threaded apartment for the call (a thread
// in the multithreaded one cannot, and gets the audio sentence), checks, and leaves it again.
Result<DriverPresence> detect_driver_blocking_task(audio::AudioSystem& audio,
                                                   const system::ServiceRegistry& services);

}  // namespace nyra::driver_installer
