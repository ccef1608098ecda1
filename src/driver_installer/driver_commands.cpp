/*
 * Holds the three command bodies, which share the operation permit, the busy flag and the
 * pending-install file. Status only reads them. An install takes the permit and then the flag,
 * hands the work to the blocking pool and releases both on every way out. A verification takes the
 * permit alone, and deletes the pending-install file once the driver is found ready. Refusals are
 * returned as values, so the locals' destructors do all the releasing.
 */
#include "src/driver_installer/driver_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "src/driver_installer/detection.h"
#include "src/driver_installer/manifest.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/setup_gate.h"
#include "src/driver_installer/staging.h"
#include "src/driver_installer/worker.h"

namespace nyra::driver_installer {

namespace {

std::unexpected<Error> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// Enabled counts as well as running, because an enabled bridge can still be waiting for an app.
bool bridge_in_use(BridgeManager& manager) {
  const BridgeStatus status = bridge_status(manager);
  return status.enabled || status.running;
}

// Owned from a successful compare-and-exchange on: clears the flag, then gives the permit back.
class InstallationClaim {
 public:
  InstallationClaim(std::atomic<bool>& busy, Permit permit)
      : busy_(busy), permit_(std::move(permit)) {}
  InstallationClaim(const InstallationClaim&) = delete;
  InstallationClaim& operator=(const InstallationClaim&) = delete;
  ~InstallationClaim() {
    // The flag goes first. The other way round, a new install could take the freed permit, find
    // the flag still set and be refused as already running.
    busy_.store(false);
    permit_.release();
  }

 private:
  std::atomic<bool>& busy_;
  Permit permit_;
};

Result<std::filesystem::path> resolve_resources(const DriverHost& app) {
  if (!app.resource_folder) return refuse(kDamagedPackage);
  return app.resource_folder();
}

}  // namespace

Result<DriverInstallStatus> driver_install_status(const DriverHost& app,
                                                  const DriverInstaller& installer) {
  const Package package = parse_pinned_manifest();
  bool packaged = app.cable_maker != nullptr;  // a cable the program makes needs no package
  if (auto resources = resolve_resources(app); resources && !packaged) {
    std::error_code ec;
    // The error_code overload reports a missing file through `ec` instead of throwing, so a
    // missing archive just means not packaged.
    const std::uintmax_t size =
        std::filesystem::file_size(*resources / kPackageFolderName / package.file, ec);
    packaged = !ec && size == package.size;
  }
  const bool busy = installer.busy.load();
  auto phase = pending_install_phase(app);
  if (!phase) return std::unexpected(phase.error());
  return DriverInstallStatus{busy, packaged, *phase};
}

Task<Result<InstallOutcome>> install_vb_cable(bool consent, const DriverHost& app,
                                              DriverInstaller& installer, BridgeManager& manager,
                                              AppOperations& operations, Runtime& runtime) {
  // Read before consent is tested but used after it, so a call without consent gets the license
  // sentence even while the bridge runs.
  const bool in_use = bridge_in_use(manager);
  if (!consent) co_return refuse(kConfirmLicense);
  if (in_use) co_return refuse(kStopMicrophoneFirst);
  std::optional<Permit> permit = operations.try_acquire();
  if (!permit) co_return refuse(kFinishOperationBeforeInstall);
  // Must be a variable: a failed exchange writes the flag's current value into it.
  bool was_busy = false;
  if (!installer.busy.compare_exchange_strong(was_busy, true)) {
    co_return refuse(kInstallationRunning);  // the permit goes back with `permit`
  }
  // From here on the claim's destructor does the releasing, so every later co_return needs no
  // cleanup of its own.
  const InstallationClaim claim(installer.busy, std::move(*permit));

  // Asked again with the permit held, since the bridge may have started after the first look.
  if (bridge_in_use(manager)) co_return refuse(kStopMicrophoneFirst);
  if (app.cable_maker) {
    // Made through the sound server at once: nothing to restart, nothing left pending, and the
    // check can pass straight away.
    auto make = [maker = app.cable_maker] { return maker->make_cable(); };
    auto made = co_await runtime.blocking(std::move(make));
    // Two layers of failure: an empty outer result means the work itself did not complete, an
    // inner error is the sentence it returned.
    if (!made) co_return refuse(kInstallerNotCompleted);
    if (!*made) co_return std::unexpected(made->error());
    co_return InstallOutcome::kAlreadyReady;
  }
  auto resources = resolve_resources(app);
  if (!resources) co_return refuse(kDamagedPackage);
  std::filesystem::path package = *resources / kPackageFolderName;
  auto pending = pending_install_path(app);
  if (!pending) co_return std::unexpected(pending.error());

  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto work = [host = app, package = std::move(package), pending = std::move(*pending)] {
    // Works on its own copies of the host and both paths, because it runs on if the waiting task
    // is dropped.
    return install_blocking_task(host, package, pending);
  };
  auto ended = co_await runtime.blocking(std::move(work));
  if (!ended) co_return refuse(kInstallerNotCompleted);
  co_return std::move(*ended);
}

Task<Result<bool>> verify_vb_cable(const DriverHost& app, const DriverInstaller& installer,
                                   AppOperations& operations, Runtime& runtime) {
  // Asked before the permit so that a running installation, which holds the permit, gets the setup
  // gate's sentence and not the general one about another operation.
  if (auto gate = ensure_driver_setup_finished(app, installer); !gate) {
    co_return std::unexpected(gate.error());
  }
  const std::optional<Permit> permit = operations.try_acquire();
  if (!permit) co_return refuse(kFinishOperationBeforeVerify);
  // An installation may have started or ended between the first gate and the permit, so the first
  // answer may be out of date.
  if (auto gate = ensure_driver_setup_finished(app, installer); !gate) {
    co_return std::unexpected(gate.error());
  }

  auto work = [audio = app.audio, services = app.services] {
    return detect_driver_blocking_task(*audio, *services);
  };
  auto ended = co_await runtime.blocking(std::move(work));
  if (!ended) co_return refuse(kCannotCheckAudioDevices);
  const Result<DriverPresence>& presence = *ended;
  if (!presence) co_return std::unexpected(presence.error());
  if (!presence->ready) co_return false;  // the pending-install file stays
  auto pending = pending_install_path(app);
  if (!pending) co_return std::unexpected(pending.error());
  // The permit is still held, so no installation can be writing a new pending file meanwhile. A
  // failed deletion turns a ready driver into an error.
  if (auto cleared = clear_pending_install(*pending); !cleared) {
    co_return std::unexpected(cleared.error());
  }
  co_return true;
}

}  // namespace nyra::driver_installer
