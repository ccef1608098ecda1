// The browser shell's test program on a simulated computer (platform/system/sim/sim_machine.h):
// the driver installer sees the machine's services, boot identifier, signatures and elevation,
// runs the stand-in of the vendor's installer, and the simulated audio system shows the cable
// once the machine has it. Control-route operations change the machine:
//
//   {"op":"machine-installer","exitCode":N,"installs":true|false}  → null
//       what the installer stand-in does when it next runs ("exitCode" may be left out: 0)
//   {"op":"machine-hold","hold":true|false}                       → null
//       while held, a launched installer has not finished
//   {"op":"machine-restart"}                                      → the new boot identifier
//       a Windows restart: what the installer put in place stays
//   {"op":"machine-state"} →
//   {"bootId":"…","installerRun":null|{"arguments":[…],"workingFolder":"…"}}
#pragma once

#include <filesystem>
#include <optional>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/http/testing/control.h"
#include "src/lib/command_rows.h"

namespace nyra::testing {

// The simulated computer's folder that $NYRA_SIM_MACHINE names, if it names one.
std::optional<std::filesystem::path> sim_machine_folder();

// Makes the machine in `folder` (a fresh boot identifier, no driver), puts it in place of the
// computer in `driver`, shows its cable in `audio` and adds the operations to `ops`.
void use_sim_machine(const std::filesystem::path& folder, DriverFacilities& driver,
                     audio::sim::SimAudioSystem& audio, shell::http::ControlOps& ops);

}  // namespace nyra::testing
