/*
 * Turns signature verdicts and the result of the elevated installer run into the results the
 * caller acts on; neither function calls the other, so the caller has to check the signatures
 * first.
 */
#include "src/driver_installer/installer_run.h"

#include <string>

namespace nyra::driver_installer {

Result<> verify_driver_signatures(const system::SignatureChecker& checker, const HeldFiles& held) {
  for (std::string_view name : kSignedFiles) {
    // Stays null when no held copy has this name, which the test below refuses before the checker
    // is asked.
    const system::HeldFile* file = nullptr;
    for (const auto& candidate : held) {
      if (candidate->path().filename() == name) file = candidate.get();
    }
    if (file == nullptr || checker.check(*file) != system::SignatureVerdict::kTrusted) {
      return fail(std::string(kSignatureRejected));
    }
  }
  return {};
}

Result<InstallOutcome> run_vb_cable_installer(const system::ElevatedLauncher& launcher,
                                              const std::filesystem::path& installer,
                                              const std::filesystem::path& staging) {
  // The exit code counts only for kExited; the other three kinds return before it is read.
  const system::ElevatedRun run = launcher.run_elevated(installer, staging);
  switch (run.kind) {
    case system::ElevatedRun::Kind::kDeclined:
      return InstallOutcome::kCancelled;
    case system::ElevatedRun::Kind::kNotStarted:
      return fail(std::string(kCannotOpenInstaller));
    case system::ElevatedRun::Kind::kLost:
      return InstallOutcome::kFailed;
    case system::ElevatedRun::Kind::kExited:
      break;
  }
  const bool normal_close = run.exit_code == 0 || run.exit_code == 1641 || run.exit_code == 3010;
  return normal_close ? InstallOutcome::kClosed : InstallOutcome::kFailed;
}

}  // namespace nyra::driver_installer
