// One VB-CABLE installation from beginning to end, on a thread of its own: decide whether it is
// needed, refuse a second one before Windows restarts, stage and check the package, record the
// pending restart, run the vendor's installer elevated, and settle the outcome and the pending-
// install file from what the computer looks like afterwards. The busy flag and the operation permit
// are the command's business; the worker touches neither.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/core/error.h"
#include "src/driver_installer/driver_host.h"
#include "src/driver_installer/records.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kInstallerNotCompleted =
    "Driver installer could not be completed.";
inline constexpr std::string_view kRestartBeforeRetry =
    "Restart Windows before trying driver setup again.";

// The steps, in order, on the calling thread (which joins a single-threaded apartment for the run).
// Everything acquired is released when it ends, on every path: the held files in manifest order,
// the held folder, the staging folder with its content, the manifest, the apartment.
Result<InstallOutcome> driver_installer_thread(const DriverHost& host,
                                               const std::filesystem::path& package_folder,
                                               const std::filesystem::path& pending_path);

// Runs `driver_installer_thread` on a new unnamed thread with copies of the paths and waits for it;
// a thread that ends by a fault answers kInstallerNotCompleted. A thread that cannot be created is
// a fault of the calling (blocking-pool) task.
Result<InstallOutcome> run_installer_thread(const DriverHost& host,
                                            std::filesystem::path package_folder,
                                            std::filesystem::path pending_path);

// The body of the blocking task that `install_vb_cable` runs on the runtime's blocking pool.
Result<InstallOutcome> install_blocking_task(const DriverHost& host,
                                             std::filesystem::path package_folder,
                                             std::filesystem::path pending_path);

}  // namespace nyra::driver_installer
