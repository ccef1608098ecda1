// The driver installer's three commands as rows of the command dispatcher:
// get_driver_install_status answered at once on the main thread, install_vb_cable and
// verify_vb_cable as one runtime task per call. The folders come from the shell's path resolver at
// each call; the shared states from the application handle.
#pragma once

#include "src/driver_installer/driver_host.h"
#include "src/lib/dispatcher.h"

namespace nyra {

// Fills the three driver rows of `parts`, whose runtime must be set. `platform` gives the
// computer's facilities (its folder members are not used).
void add_driver_rows(CommandParts& parts, driver_installer::DriverHost platform);

}  // namespace nyra
