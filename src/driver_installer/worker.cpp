/*
 * Carries one installation from the first driver check to the settled outcome, on a thread made
 * for it. The cheap refusals come first, then staging, holding and signature checks, and the
 * pending-install file is written just before the launch. Each step returns its own error at once,
 * so a failure before that write leaves an existing file as it was. Once the launcher has been
 * called, `settle` decides both the answer and whether the file stays. Cleanup rests on guard
 * objects whose declaration order sets the order of release.
 */
#include "src/driver_installer/worker.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/core/fault.h"
#include "base/core/named_thread.h"
#include "src/driver_installer/detection.h"
#include "src/driver_installer/installer_run.h"
#include "src/driver_installer/manifest.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/staging.h"

namespace nyra::driver_installer {

namespace {

// Built only after a successful join, so a failed join is not paired with a leave. As the first
// guard declared, it is the last destroyed.
struct ApartmentMembership {
  audio::AudioSystem& audio;
  ~ApartmentMembership() { audio.leave_apartment(); }
};

// Removes the staging folder when the run ends; it outlives the held handles below it.
struct StagingFolder {
  system::PrivateFiles& files;
  std::filesystem::path path;
  ~StagingFolder() { files.remove_folder(path); }
};

// The held copies: released file by file in manifest order, then the folder.
struct HeldStaging {
  std::unique_ptr<system::HeldFolder> folder;
  HeldFiles files;
  ~HeldStaging() {
    // Explicit resets fix the order: files front to back, and only then the folder that holds
    // them.
    for (auto& file : files) file.reset();
    folder.reset();
  }
};

// After the installer has run: the pending-install file goes unless the driver is now installed.
Result<InstallOutcome> settle(const DriverHost& host, const std::filesystem::path& pending_path,
                              const Result<InstallOutcome>& run) {
  // Returns true when the file could be cleared. A failure here outranks the run's own result,
  // because a leftover record of this boot would make the next attempt ask for a restart.
  const auto cleared = [&] { return clear_pending_install(pending_path).has_value(); };
  if (!run) {
    if (!cleared()) return fail(std::string(kCannotUpdateState));
    return std::unexpected(run.error());
  }
  // A cancelled run needs no second detection: the file is cleared and the answer stands.
  if (*run == InstallOutcome::kCancelled) {
    if (!cleared()) return fail(std::string(kCannotUpdateState));
    return InstallOutcome::kCancelled;
  }
  auto after = detect_vb_cable_driver(*host.audio, *host.services);
  // The file stays when detection fails, since the driver may be there; another try in this boot
  // is then refused unless detection finds the driver.
  if (!after) return std::unexpected(after.error());
  if (after->installed) return *run;  // Windows must restart; the file stays
  // With no driver found, the run's answer is corrected: exit code 0 arrives as `kClosed` and
  // becomes `kNotInstalled`, while 1602 ends as `kFailed`.
  const InstallOutcome outcome =
      *run == InstallOutcome::kClosed ? InstallOutcome::kNotInstalled : InstallOutcome::kFailed;
  if (!cleared()) return fail(std::string(kCannotUpdateState));
  return outcome;
}

}  // namespace

Result<InstallOutcome> driver_installer_thread(const DriverHost& host,
                                               const std::filesystem::path& package_folder,
                                               const std::filesystem::path& pending_path) {
  if (!host.audio->join_apartment(audio::Apartment::kSingleThreaded)) {
    return fail(std::string(kCannotCheckAudioDevices));
  }
  const ApartmentMembership apartment{*host.audio};

  auto presence = detect_vb_cable_driver(*host.audio, *host.services);
  if (!presence) return std::unexpected(presence.error());
  // `ready` is tested before `installed`: a driver with disabled endpoints, for example, is
  // installed but not ready.
  if (presence->ready) return InstallOutcome::kAlreadyReady;
  if (presence->installed) return InstallOutcome::kAlreadyInstalled;

  auto stored = read_pending_install(pending_path);
  if (!stored) return std::unexpected(stored.error());
  auto boot = read_restart_status(*host.boot);
  if (!boot) return std::unexpected(boot.error());
  // An equal boot id means Windows has not restarted since the file was written. A different id
  // passes and is overwritten by the save below.
  if (stored->has_value() && (*stored)->boot_id == *boot) {
    return fail(std::string(kRestartBeforeRetry));
  }

  const Package package = parse_pinned_manifest();

  auto temp = host.known_folders->temp_folder();
  if (!temp) return fail(std::string(kCannotPrepare));
  auto created = host.private_files->create_private_folder(*temp, kStagingPrefix);
  if (!created) return fail(std::string(kCannotPrepare));
  // Must be declared before `held`: destruction runs in reverse, so the handles are released
  // before the folder is removed.
  const StagingFolder staging{*host.private_files, *created};

  if (auto staged =
          prepare_installer_files(*host.private_files, package_folder, staging.path, package);
      !staged) {
    return std::unexpected(staged.error());
  }
  HeldStaging held;
  auto folder = protect_installer_folder(*host.private_files, staging.path);
  if (!folder) return std::unexpected(folder.error());
  held.folder = std::move(*folder);
  auto files = protect_installer_files(package.files, *held.folder);
  if (!files) return std::unexpected(files.error());
  held.files = std::move(*files);

  // The signatures are checked on the held staged copies, the ones that will run, not on the
  // package folder.
  if (auto trusted = verify_driver_signatures(*host.signatures, held.files); !trusted) {
    return std::unexpected(trusted.error());
  }
  // The boot id is read again after the checks, and this later value is the one recorded. If it
  // cannot be read, the installer does not start.
  auto boot_now = read_restart_status(*host.boot);
  if (!boot_now) return std::unexpected(boot_now.error());
  // Saved before the launch, so a run that breaks off midway still leaves a record that blocks a
  // retry in the same boot.
  if (!save_pending_install(pending_path, *boot_now)) return fail(std::string(kCannotSaveState));

  const std::filesystem::path installer = staging.path / package.installer;
  // A launch error is not returned here: the file already exists, so `settle` has to clear it
  // first. `held` stays alive throughout the run.
  const Result<InstallOutcome> run =
      run_vb_cable_installer(*host.launcher, installer, staging.path);
  return settle(host, pending_path, run);
}

Result<InstallOutcome> run_installer_thread(const DriverHost& host,
                                            std::filesystem::path package_folder,
                                            std::filesystem::path pending_path) {
  // The optional stays empty unless the worker function returns, which tells an unfinished run
  // apart from one that returned an error.
  auto answer = std::make_shared<std::optional<Result<InstallOutcome>>>();
  auto thread = NamedThread::spawn(
      "", [host, package_folder = std::move(package_folder), pending_path = std::move(pending_path),
           answer] { *answer = driver_installer_thread(host, package_folder, pending_path); });
  if (!thread) raise_fault("driver installer thread: " + thread.error().message);
  const ThreadEnd end = thread->join();
  if (end.faulted || !answer->has_value()) return fail(std::string(kInstallerNotCompleted));
  return std::move(**answer);
}

Result<InstallOutcome> install_blocking_task(const DriverHost& host,
                                             std::filesystem::path package_folder,
                                             std::filesystem::path pending_path) {
  return run_installer_thread(host, std::move(package_folder), std::move(pending_path));
}

}  // namespace nyra::driver_installer
