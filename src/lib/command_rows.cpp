#include "src/lib/command_rows.h"

#include <utility>

#include "src/driver_installer/driver_commands.h"
#include "src/lib/command_args.h"
#include "src/single_instance/single_instance.h"
#include "src/updates/update_rows.h"

namespace nyra {

namespace {

using driver_installer::DriverHost;
using driver_installer::DriverInstaller;

// The host of one call: folders from the application, the rest from the program's facilities.
DriverHost host_for(shell::App& app, const DriverFacilities& facilities) {
  DriverHost host;
  host.local_data_folder = [&app] { return app.paths().local_data_folder(); };
  host.resource_folder = [&app] { return app.paths().resource_folder(); };
  host.boot = facilities.boot;
  host.audio = facilities.audio;
  host.services = facilities.services;
  host.known_folders = facilities.known_folders;
  host.private_files = facilities.private_files;
  host.signatures = facilities.signatures;
  host.launcher = facilities.launcher;
  return host;
}

template <typename T>
void answer(const shell::Reply& reply, const Result<T>& result) {
  if (result) {
    reply.resolve(shell::Json::parse(driver_installer::to_json(*result)));
  } else {
    reply.reject(result.error().message);
  }
}

}  // namespace

void add_driver_rows(CommandParts& parts, DriverFacilities facilities) {
  auto shared = std::make_shared<const DriverFacilities>(std::move(facilities));
  parts.get_driver_install_status = [shared](shell::App& app, const shell::Call& call) {
    answer(call.reply, driver_installer::driver_install_status(host_for(app, *shared),
                                                               app.state<DriverInstaller>()));
  };
  parts.install_vb_cable = [shared, runtime = parts.runtime](shell::App& app,
                                                             shell::Call call) -> Task<> {
    const auto consent = CommandArgs("install_vb_cable", call.args).required_boolean("consent");
    if (!consent) {
      call.reply.reject(consent.error().message);
      co_return;
    }
    const DriverHost host = host_for(app, *shared);
    const auto outcome = co_await driver_installer::install_vb_cable(
        *consent, host, app.state<DriverInstaller>(), app.state<BridgeManager>(),
        app.state<AppOperations>(), *runtime);
    answer(call.reply, outcome);
  };
  parts.verify_vb_cable = [shared, runtime = parts.runtime](shell::App& app,
                                                            shell::Call call) -> Task<> {
    const DriverHost host = host_for(app, *shared);
    const auto ready = co_await driver_installer::verify_vb_cable(
        host, app.state<DriverInstaller>(), app.state<AppOperations>(), *runtime);
    if (ready) {
      call.reply.resolve(*ready);
    } else {
      call.reply.reject(ready.error().message);
    }
  };
}

void add_update_rows(CommandParts& parts) {
  // The update module answers the call from a task of its own, with its own fault sentences.
  parts.check_nc_update = [runtime = parts.runtime](shell::App& app, shell::Call call) -> Task<> {
    updates::spawn_check_nc_update(app, *runtime, release_instance, call.reply);
    co_return;
  };
  parts.install_nc_update = [runtime = parts.runtime](shell::App& app, shell::Call call) -> Task<> {
    updates::spawn_install_nc_update(app, *runtime, release_instance, call.reply);
    co_return;
  };
}

}  // namespace nyra
