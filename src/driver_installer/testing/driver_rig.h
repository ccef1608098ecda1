// A simulated computer for the driver installer's tests: the simulated audio system without the
// cable, a simulated machine folder (services, cable states, boot id, the installer stand-in's
// steering), private files that fail on request, signatures trusted by digest, and a resource
// folder whose vb-cable pack links to the built fixture so single files can be swapped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/sim/sim_audio.h"
#include "platform/system/sim/sim_machine.h"
#include "src/driver_installer/driver_host.h"
#include "testing/scratch_folder.h"

namespace nyra::driver_installer::testing {

// The pinned digests of the files whose signatures the installer checks: what a simulated
// computer trusts, so the stand-in package passes and any changed byte does not.
std::vector<std::string> signed_package_digests();

class DriverRig {
 public:
  DriverRig();

  // Replaces one file of the pack with `bytes` (the others stay links to the fixture).
  void replace_package_file(std::string_view name, std::string_view bytes) const;
  void remove_package_file(std::string_view name) const;
  // Folders named like staging folders left in the temporary folder.
  std::vector<std::filesystem::path> staging_leftovers() const;
  std::string read_pending() const;  // the pending-install file, or "" when absent

  nyra::testing::ScratchFolder scratch;
  std::filesystem::path resources = scratch / "resources";
  std::filesystem::path package = resources / "vb-cable";
  std::filesystem::path temp = scratch / "tmp";
  std::filesystem::path data = scratch / "data" / "app.orvalis.nc";
  std::filesystem::path pending = data / "vb-cable-install-pending.json";
  system::sim::SimMachine machine{scratch / "machine"};
  std::shared_ptr<audio::sim::SimAudioSystem> audio;
  std::shared_ptr<system::sim::SimServiceRegistry> services;
  std::shared_ptr<system::sim::FaultyPrivateFiles> files;
  std::shared_ptr<system::sim::DigestListChecker> signatures;
  DriverHost host;
};

}  // namespace nyra::driver_installer::testing
