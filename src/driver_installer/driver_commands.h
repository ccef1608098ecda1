// The driver installer's face towards the page: the bodies of get_driver_install_status,
// install_vb_cable and verify_vb_cable. The command layer reads their arguments, hands them the
// shared states and delivers a success as the call's JSON result (`to_json`) and a failure, one
// English sentence, as its rejection.
//
// install_vb_cable and verify_vb_cable run as one task each on the runtime; they only try the
// operation permit and fail at once when another operation holds it, and their blocking work runs
// on the runtime's blocking pool. A task dropped before its blocking work ends clears the busy flag
// and gives the permit back at that moment; the work runs on and its result is discarded.
// The references must outlive the task (shared states and the host live as long as the program).
#pragma once

#include <string_view>

#include "base/core/error.h"
#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/driver_host.h"
#include "src/driver_installer/records.h"
#include "src/runtime/runtime.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kPackageFolderName = "vb-cable";
inline constexpr std::string_view kConfirmLicense =
    "Confirm the VB-Audio license and driver installation first.";
inline constexpr std::string_view kStopMicrophoneFirst =
    "Stop microphone processing before installing a driver.";
inline constexpr std::string_view kFinishOperationBeforeInstall =
    "Finish the current operation before installing a driver.";
inline constexpr std::string_view kInstallationRunning = "Driver installation is already running.";
inline constexpr std::string_view kFinishOperationBeforeVerify =
    "Finish the current operation before verifying the driver.";

// busy, packaged (the archive named by the manifest exists under the resource folder's vb-cable
// with exactly the manifest's size; any failure makes it false) and the setup phase, whose failure
// is the call's. Reads only; takes no lock. Thread: the main thread.
Result<DriverInstallStatus> driver_install_status(const DriverHost& app,
                                                  const DriverInstaller& installer);

// Consent first, then the bridge, the permit (tried once), the busy flag (compare-and-exchange),
// the bridge again, the folders, and the installation on the blocking pool. From the busy flag on,
// every end clears the flag and then gives the permit back, before the answer is delivered.
Task<Result<InstallOutcome>> install_vb_cable(bool consent, const DriverHost& app,
                                              DriverInstaller& installer, BridgeManager& manager,
                                              AppOperations& operations, Runtime& runtime);

// The setup gate before and after the permit, the presence check on the blocking pool, and, when
// the driver is ready, the pending-install file deleted while the permit is still held.
Task<Result<bool>> verify_vb_cable(const DriverHost& app, const DriverInstaller& installer,
                                   AppOperations& operations, Runtime& runtime);

}  // namespace nyra::driver_installer
