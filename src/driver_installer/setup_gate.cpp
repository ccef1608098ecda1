/*
 * Decides whether a driver step may go ahead from the busy flag and the phase derived from the
 * pending-install file.
 */
#include "src/driver_installer/setup_gate.h"

#include <string>

#include "src/driver_installer/pending_install.h"

namespace nyra::driver_installer {

Result<> ensure_driver_setup_finished(const DriverHost& app, const DriverInstaller& installer) {
  // Returning here leaves the file unread during an installation.
  if (installer.busy.load()) return fail(std::string(kFinishInstallationFirst));
  auto phase = pending_install_phase(app);
  if (!phase) return std::unexpected(phase.error());
  if (*phase == DriverSetupPhase::kRestartRequired) return fail(std::string(kRestartWindowsFirst));
  return {};
}

}  // namespace nyra::driver_installer
