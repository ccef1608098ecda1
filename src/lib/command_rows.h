// The dispatcher's rows that other modules serve: the three driver commands and the two update
// commands, over the program's platform facilities.
#pragma once

#include <memory>

#include "src/driver_installer/driver_host.h"
#include "src/lib/dispatcher.h"

namespace nyra {

// The driver installer's facilities; the folders come from the application's path resolver.
struct DriverFacilities {
  std::shared_ptr<const system::BootIdentity> boot;
  std::shared_ptr<audio::AudioSystem> audio;
  std::shared_ptr<const system::ServiceRegistry> services;
  std::shared_ptr<const system::KnownFolders> known_folders;
  std::shared_ptr<system::PrivateFiles> private_files;
  std::shared_ptr<const system::SignatureChecker> signatures;
  std::shared_ptr<const system::ElevatedLauncher> launcher;
  std::shared_ptr<audio::VirtualCableMaker> cable_maker = nullptr;  // none: the installer runs
};

// Fills `get_driver_install_status`, `install_vb_cable` and `verify_vb_cable`.
void add_driver_rows(CommandParts& parts, DriverFacilities facilities);

// Fills `check_nc_update` and `install_nc_update` (the updater plugin's state must be registered).
void add_update_rows(CommandParts& parts);

}  // namespace nyra
