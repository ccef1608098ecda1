// The gate that refuses to start the microphone, or to verify the driver, while an installation
// runs or while Windows still has to restart after one. `start_bridge` and `verify_vb_cable` call
// it before and after they take the operation permit.
#pragma once

#include <string_view>

#include "base/core/error.h"
#include "src/driver_installer/driver_host.h"
#include "src/driver_installer/records.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kFinishInstallationFirst =
    "Finish driver installation before starting the microphone.";
inline constexpr std::string_view kRestartWindowsFirst =
    "Restart Windows to finish driver setup before starting the microphone.";

// Busy flag first, then the phase: restartRequired refuses; none and needsCheck pass. A phase that
// cannot be determined refuses with that failure's sentence. Changes nothing; reads one small file.
// Thread: any (the command tasks).
Result<> ensure_driver_setup_finished(const DriverHost& app, const DriverInstaller& installer);

}  // namespace nyra::driver_installer
