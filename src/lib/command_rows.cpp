/*
 * Connects the driver and update commands to the dispatcher by moving the platform facilities into
 * its parts and having the row setters fill in the commands.
 */
#include "src/lib/command_rows.h"

#include <utility>

#include "src/single_instance/single_instance.h"

namespace nyra {

void add_driver_rows(CommandParts& parts, DriverFacilities facilities) {
  // The folders stay empty: the dispatcher takes them from the application's path resolver.
  parts.driver.boot = std::move(facilities.boot);
  parts.driver.audio = std::move(facilities.audio);
  parts.driver.services = std::move(facilities.services);
  parts.driver.known_folders = std::move(facilities.known_folders);
  parts.driver.private_files = std::move(facilities.private_files);
  parts.driver.signatures = std::move(facilities.signatures);
  parts.driver.launcher = std::move(facilities.launcher);
  parts.driver.cable_maker = std::move(facilities.cable_maker);
  // Called last, once the facilities are in place in `parts`.
  set_driver_rows(parts);
}

// `release_instance` is handed over as a function and is not called here.
void add_update_rows(CommandParts& parts) { set_update_rows(parts, release_instance); }

}  // namespace nyra
