/*
 * Replaces the driver installer's view of the computer with a simulated machine and adds control
 * operations that change or report that machine. `use_sim_machine` creates one machine and shares
 * it between the driver facilities, the audio system and the operation handlers, so a change made
 * through the control route shows up in what the installer sees. The handlers hold shared
 * ownership, which keeps the machine alive after the function returns.
 */
#include "src/lib/testing/machine_control.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/sim/sim_machine.h"
#include "src/driver_installer/testing/driver_rig.h"

namespace nyra::testing {

namespace {

using shell::Json;

// The value must be a real boolean: 1 or "true" is refused with an error that names the key.
Result<bool> flag_of(const Json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_boolean()) {
    return fail(std::string("\"") + key + "\" must be true or false");
  }
  return found->get<bool>();
}

Json installer_run_json(const std::optional<system::sim::SimMachine::InstallerRun>& run) {
  if (!run) return Json(nullptr);
  return Json({{"arguments", run->arguments}, {"workingFolder", run->working_folder}});
}

}  // namespace

std::optional<std::filesystem::path> sim_machine_folder() {
  const char* folder = std::getenv(system::sim::kMachineVariable);
  // A variable that is set but empty counts as not set, so no machine is made in an unnamed
  // folder.
  if (folder == nullptr || folder[0] == '\0') return std::nullopt;
  return std::filesystem::path(folder);
}

void use_sim_machine(const std::filesystem::path& folder, DriverFacilities& driver,
                     audio::sim::SimAudioSystem& audio, shell::http::ControlOps& ops) {
  auto machine = std::make_shared<const system::sim::SimMachine>(folder);
  // These four members are overwritten; the rest of `driver` stays as the caller filled it.
  driver.boot = machine->boot_identity();
  driver.services = machine->service_registry();
  driver.signatures = std::make_shared<system::sim::DigestListChecker>(
      driver_installer::testing::signed_package_digests());
  driver.launcher = machine->launcher();
  machine->attach_to_audio(audio);

  ops.add("machine-installer",
          [machine](shell::http::HttpShell&, const Json& request) -> Result<Json> {
            auto installs = flag_of(request, "installs");
            if (!installs) return std::unexpected(installs.error());
            // The exit code is separate from whether anything is installed:
            // {"installs":false,"exitCode":5} is a valid request, and {"installs":true} alone
            // means exit code 0.
            int exit_code = 0;
            if (const auto code = request.find("exitCode"); code != request.end()) {
              if (!code->is_number_integer()) return fail("\"exitCode\" must be a whole number");
              exit_code = code->get<int>();
            }
            // Both values are set together after all checks, so a refused request leaves the
            // earlier behaviour in place.
            machine->set_installer(exit_code, *installs);
            return Json(nullptr);
          });
  ops.add("machine-hold", [machine](shell::http::HttpShell&, const Json& request) -> Result<Json> {
    auto hold = flag_of(request, "hold");
    if (!hold) return std::unexpected(hold.error());
    machine->hold_installer(*hold);
    return Json(nullptr);
  });
  ops.add("machine-restart", [machine](shell::http::HttpShell&, const Json&) -> Result<Json> {
    machine->restart();
    // Read after the restart, so the reply carries the identifier of the new boot.
    return Json(machine->boot_id());
  });
  ops.add("machine-state", [machine](shell::http::HttpShell&, const Json&) -> Result<Json> {
    return Json({{"bootId", machine->boot_id()},
                 {"installerRun", installer_run_json(machine->installer_run())}});
  });
}

}  // namespace nyra::testing
