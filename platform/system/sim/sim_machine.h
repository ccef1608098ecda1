// A simulated computer for tests of the driver installer, kept in a folder so that programs started
// from a test (the vendor's installer stand-in, the elevation helper) can read and change it.
//
// Folder layout (all plain text):
//   services/<name>       present: the service exists
//   cable-input           state of the cable's render endpoint (decimal); absent: no endpoint
//   cable-output          state of the cable's capture endpoint (decimal); absent: no endpoint
//   boot_id               the running boot's identifier (8-4-4-4-12 hexadecimal)
//   elevation             "declined" or "unavailable": how the elevation helper answers
//   installer-exit-code   the installer stand-in's exit code (decimal; absent: 0)
//   installer-installs    present: the installer stand-in adds the service and both endpoints
//   installer-hold        present: the elevation helper waits before it runs the installer, as a
//                         prompt or an installer window that the user has not closed yet
//   installer-run         written by the installer stand-in: its argument count, each argument,
//                         then its working folder, one per line
// On Windows, which starts no shell script, the launcher gives the elevation helper's answers
// itself and starts the installer through "runas"; the Windows build's installer stand-in is a
// program (src/driver_installer/testing/vb_cable_setup_stand_in.cpp). The program's simulated audio
// system applies the cable entries before every enumeration once `attach_to_audio` has installed
// its hook. The installer stand-in finds the folder through the environment variable
// kMachineVariable, which the elevation helper script sets, or on Windows the launcher in its own
// process before the start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/sim/sim_audio.h"
#include "platform/system/boot_id.h"
#include "platform/system/elevated_run.h"
#include "platform/system/private_files.h"
#include "platform/system/service_registry.h"
#include "platform/system/signature_check.h"

namespace nyra::system::sim {

inline constexpr const char* kMachineVariable = "NYRA_SIM_MACHINE";

// A service registry that reads services/ of the machine folder; tests can make it fail.
class SimServiceRegistry final : public ServiceRegistry {
 public:
  explicit SimServiceRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ServiceLookup find_service(std::string_view name) const override;
  // kAccessDenied or kFailed from now on; kPresent or kAbsent restores the folder's answer.
  void fail_with(ServiceLookup lookup) { forced_.store(lookup); }

 private:
  std::filesystem::path folder_;
  std::atomic<ServiceLookup> forced_{ServiceLookup::kPresent};
};

class SimMachine {
 public:
  // Creates `folder` and the elevation helper script in it, with a fresh boot identifier.
  explicit SimMachine(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  void set_service(std::string_view name, bool present) const;
  void set_cable(std::optional<std::uint32_t> input_state,
                 std::optional<std::uint32_t> output_state) const;
  std::string boot_id() const;
  void set_boot_id(std::string_view text) const;
  // A simulated restart: a new boot identifier.
  void restart() const;
  void set_installer(int exit_code, bool installs) const;
  // While held, a launched installer has not finished; releasing lets it run to its end.
  void hold_installer(bool held) const;
  // "" (the user agrees), "declined" or "unavailable".
  void set_elevation(std::string_view answer) const;

  struct InstallerRun {
    std::vector<std::string> arguments;
    std::string working_folder;
  };
  // What the installer stand-in recorded of its last run, if it ran.
  std::optional<InstallerRun> installer_run() const;

  std::shared_ptr<SimServiceRegistry> service_registry() const;
  // Reads boot_id on every call.
  std::shared_ptr<BootIdentity> boot_identity() const;
  // A launcher whose elevation helper is this machine's script. On Linux the installer's exit code
  // comes from installer-exit-code when the process exits (Linux keeps only 8 bits of a Windows
  // code); on Windows it is the process's own.
  std::shared_ptr<ElevatedLauncher> launcher() const;
  // Makes `audio` apply the cable entries before every enumeration.
  void attach_to_audio(audio::sim::SimAudioSystem& audio) const;

 private:
  std::filesystem::path folder_;
};

// Trusts exactly the files whose SHA-256 (64 lower-case hexadecimal digits) is listed.
class DigestListChecker final : public SignatureChecker {
 public:
  explicit DigestListChecker(std::vector<std::string> trusted) : trusted_(std::move(trusted)) {}
  SignatureVerdict check(const HeldFile& file) const override;
  // Every file is "cannot check" while set.
  void set_cannot_check(bool on) { cannot_check_.store(on); }
  // Names of the files checked so far, in order.
  std::vector<std::string> checked() const;

 private:
  std::vector<std::string> trusted_;
  std::atomic<bool> cannot_check_{false};
  mutable std::mutex mutex_;
  mutable std::vector<std::string> checked_;
};

// Private files that fail on request, around the Linux ones.
class FaultyPrivateFiles final : public PrivateFiles {
 public:
  FaultyPrivateFiles();
  Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                      std::string_view prefix) override;
  Result<> write_private_file(const std::filesystem::path& folder, std::string_view name,
                              std::string_view bytes, bool executable) override;
  Result<std::unique_ptr<HeldFolder>> hold_folder(const std::filesystem::path& folder) override;
  void remove_folder(const std::filesystem::path& folder) override;

  std::atomic<bool> fail_create{false};
  std::atomic<bool> fail_hold_folder{false};
  // Writing or holding the file of this name fails (empty: none).
  std::string fail_write_of;
  std::string fail_hold_of;

 private:
  std::unique_ptr<PrivateFiles> real_;
};

}  // namespace nyra::system::sim
