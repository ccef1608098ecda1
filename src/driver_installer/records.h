// The driver installer's records shared with the rest of the program: the busy flag that the shell
// registers as the shared state `DriverInstaller`, the outcome of an installation, the setup phase
// and the status that the interface polls. The core writes their JSON forms and never reads them.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace nyra::driver_installer {

// Shared application state. `busy` is true exactly while an `install_vb_cable` call owns an
// installation. Written only by that command (compare-and-exchange to set, store to clear); read
// with a plain load by the setup gate, the status query, quitting and the update installer.
// Thread: any.
struct DriverInstaller {
  std::atomic<bool> busy{false};
};

enum class InstallOutcome {
  kAlreadyReady = 0,
  kAlreadyInstalled = 1,
  kCancelled = 2,
  kNotInstalled = 3,
  kClosed = 4,
  kFailed = 5,
};

enum class DriverSetupPhase {
  kNone = 0,
  kRestartRequired = 1,
  kNeedsCheck = 2,
};

struct DriverInstallStatus {
  bool busy = false;
  bool packaged = false;
  DriverSetupPhase phase = DriverSetupPhase::kNone;

  bool operator==(const DriverInstallStatus&) const = default;
};

// The JSON strings: "alreadyReady" … "failed"; "none", "restartRequired", "needsCheck".
std::string_view to_string(InstallOutcome outcome);
std::string_view to_string(DriverSetupPhase phase);

// One JSON string value, quotes included: "\"closed\"".
std::string to_json(InstallOutcome outcome);
// Compact, keys in record order: {"busy":false,"packaged":true,"phase":"none"}.
std::string to_json(const DriverInstallStatus& status);

}  // namespace nyra::driver_installer
