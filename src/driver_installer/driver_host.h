// What the driver installer needs of the application and of the computer, in one place.
//
// The Parts hand the driver code "the application handle"; until the shell's handle exists, the
// program's entry fills this record from the shell's folder answers and the platform facilities,
// and tests fill it with stand-ins. Every member is read per call; nothing is cached here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/core/error.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/virtual_cable.h"
#include "platform/system/boot_id.h"
#include "platform/system/elevated_run.h"
#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"
#include "platform/system/service_registry.h"
#include "platform/system/signature_check.h"

namespace nyra::driver_installer {

struct DriverHost {
  // The per-user data folder: the local application data folder joined with the application
  // identifier. Creates nothing.
  std::function<Result<std::filesystem::path>()> local_data_folder;
  // The folder of the resources that ship with the program (holds `nc` and `vb-cable`).
  std::function<Result<std::filesystem::path>()> resource_folder;
  std::shared_ptr<const system::BootIdentity> boot;
  // The computer's facilities that the installation and the presence check use.
  std::shared_ptr<audio::AudioSystem> audio;
  std::shared_ptr<const system::ServiceRegistry> services;
  std::shared_ptr<const system::KnownFolders> known_folders;  // the temporary folder
  std::shared_ptr<system::PrivateFiles> private_files;
  std::shared_ptr<const system::SignatureChecker> signatures;
  std::shared_ptr<const system::ElevatedLauncher> launcher;
  // Where the program makes the virtual cable itself (a sound server), installing means making it:
  // no package, no elevation, no restart. None: the driver's own installer runs.
  std::shared_ptr<audio::VirtualCableMaker> cable_maker;
};

}  // namespace nyra::driver_installer
