// The pending-install state: a small per-user file naming the boot in which the vendor's driver
// installer was started. Comparing it with the running boot tells whether Windows still has to
// restart (same boot) or the driver is to be verified (another boot).
//
// Every call works on the file afresh; nothing is cached and no lock guards it. Thread: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "platform/system/boot_id.h"
#include "src/driver_installer/driver_host.h"
#include "src/driver_installer/records.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kPendingInstallFileName = "vb-cable-install-pending.json";

inline constexpr std::string_view kCannotReadStatePath = "Cannot read driver setup state.";
inline constexpr std::string_view kCannotReadStateRetry =
    "Cannot read driver setup state. Try again after restarting Windows.";
inline constexpr std::string_view kCannotReadStateInvalid =
    "Cannot read driver setup state. Contact support.";
inline constexpr std::string_view kCannotSaveState = "Cannot save driver setup state.";
inline constexpr std::string_view kCannotUpdateState = "Cannot update driver setup state.";
inline constexpr std::string_view kCannotCheckRestart =
    "Cannot check Windows restart status. Contact support.";

struct PendingInstall {
  std::string boot_id;

  bool operator==(const PendingInstall&) const = default;
};

// The GUID as 36 characters: 8-4-4-4-12 upper-case hexadecimal digits, no braces.
std::string format_boot_id(const system::BootGuid& guid);
// The running boot's identifier; an unanswered query or an all-zero GUID is kCannotCheckRestart.
Result<std::string> read_restart_status(const system::BootIdentity& boot);

// The per-user data folder joined with kPendingInstallFileName; kCannotReadStatePath when the
// folder cannot be resolved. Computed, not created.
Result<std::filesystem::path> pending_install_path(const DriverHost& app);

// The written form: {"boot_id":"<id>"} with nothing else.
std::string pending_install_text(std::string_view boot_id);
// The accepted form: one object with a string `boot_id` (other keys skipped, `boot_id` once) or an
// array holding just that string, with whitespace around. Nothing when the text is anything else.
std::optional<PendingInstall> parse_pending_install(std::string_view text);

// None when the file or a folder on its path does not exist; kCannotReadStateRetry for any other
// read failure; kCannotReadStateInvalid when the content is not in the accepted form.
Result<std::optional<PendingInstall>> read_pending_install(const std::filesystem::path& path);
// Creates missing folders and replaces the file as a whole (a failed save leaves the previous file
// as it was). kCannotSaveState on any failure.
Result<> save_pending_install(const std::filesystem::path& path, std::string boot_id);
// A file that does not exist counts as deleted; other failures are kCannotUpdateState.
Result<> clear_pending_install(const std::filesystem::path& path);

// None without a file, restartRequired when the file names the running boot (exact bytes),
// needsCheck otherwise; the sentences of the steps above on failure.
Result<DriverSetupPhase> pending_install_phase(const DriverHost& app);

}  // namespace nyra::driver_installer
