// The last two steps before the driver is on the computer: the system must trust the signatures of
// the vendor's installer and the 64-bit Windows 10 driver files (their held, staged copies), and
// the installer must run elevated. Both block the installer thread.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/core/error.h"
#include "platform/system/elevated_run.h"
#include "platform/system/signature_check.h"
#include "src/driver_installer/records.h"
#include "src/driver_installer/staging.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kSignatureRejected =
    "Windows could not verify the bundled VB-Audio driver signature. Installation was not "
    "started.";
inline constexpr std::string_view kCannotOpenInstaller =
    "Windows could not open the VB-Audio installer. Installation was not started.";

// Checked in this order; the first that is not trusted stops the check.
inline constexpr std::array<std::string_view, 3> kSignedFiles = {
    "VBCABLE_Setup_x64.exe", "vbaudio_cable64_win10.cat", "vbaudio_cable64_win10.sys"};

// Succeeds only when all three are trusted; "cannot check" counts as not trusted, and so does a
// file that is not among the held copies.
Result<> verify_driver_signatures(const system::SignatureChecker& checker, const HeldFiles& held);

// cancelled when the user declines, closed for exit codes 0, 1641 and 3010, failed for any other
// code or a lost process; kCannotOpenInstaller when it cannot be started.
Result<InstallOutcome> run_vb_cable_installer(const system::ElevatedLauncher& launcher,
                                              const std::filesystem::path& installer,
                                              const std::filesystem::path& staging);

}  // namespace nyra::driver_installer
