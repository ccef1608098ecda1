/*
 * Connects three driver commands to the installer's functions and turns each Result into a resolve
 * or reject of the call's reply. Every call first gets its own DriverHost, bound to the calling
 * application's folders. The status row answers before it returns, while install and verify hand a
 * coroutine to the runtime and answer when it finishes.
 */
#include "src/lib/driver_rows.h"

#include <memory>
#include <string>
#include <utility>

#include "base/core/fault.h"
#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/driver_commands.h"
#include "src/lib/command_args.h"

namespace nyra {

namespace {

using driver_installer::DriverHost;
using driver_installer::DriverInstaller;

// Copies the host, so the shared one stays unchanged. The two lambdas hold `app` by reference and
// look the folder up when called, so the result must not outlive the application.
DriverHost for_app(const DriverHost& platform, shell::App& app) {
  DriverHost host = platform;
  host.local_data_folder = [&app] { return app.paths().local_data_folder(); };
  host.resource_folder = [&app] { return app.paths().resource_folder(); };
  return host;
}

// The records' own writers make the JSON; the shell carries it with its key order.
template <typename T>
void answer(const shell::Reply& reply, const Result<T>& result) {
  if (result) {
    reply.resolve(shell::Json::parse(driver_installer::to_json(*result)));
  } else {
    reply.reject(result.error().message);
  }
}

// Runtime, host and reply are taken by value so that the coroutine frame owns them across the
// co_await; `app` is only a reference and must outlive the task.
Task<> install_task(std::shared_ptr<Runtime> runtime, DriverHost host, shell::App& app,
                    shell::Reply reply, bool consent) {
  const auto outcome = co_await driver_installer::install_vb_cable(
      consent, host, app.state<DriverInstaller>(), app.state<BridgeManager>(),
      app.state<AppOperations>(), *runtime);
  answer(reply, outcome);
}

Task<> verify_task(std::shared_ptr<Runtime> runtime, DriverHost host, shell::App& app,
                   shell::Reply reply) {
  const auto ready = co_await driver_installer::verify_vb_cable(
      host, app.state<DriverInstaller>(), app.state<AppOperations>(), *runtime);
  if (ready) {
    // The value goes to the reply as it is, without the to_json step that `answer` makes.
    reply.resolve(*ready);
  } else {
    reply.reject(ready.error().message);
  }
}

}  // namespace

void add_driver_rows(CommandParts& parts, DriverHost platform) {
  // The task rows below copy the runtime pointer now and dereference it at each call, so one set
  // later would not reach them.
  NYRA_ASSERT(parts.runtime != nullptr);
  auto shared = std::make_shared<const DriverHost>(std::move(platform));
  parts.get_driver_install_status = [shared](shell::App& app, const shell::Call& call) {
    const DriverHost host = for_app(*shared, app);
    answer(call.reply, driver_installer::driver_install_status(host, app.state<DriverInstaller>()));
  };
  parts.install_vb_cable = [shared, runtime = parts.runtime](shell::App& app,
                                                             const shell::Call& call) {
    // `!consent` tests whether the argument could be read, not its value: a failed read rejects
    // here and starts no task, while a plain false goes on to install_vb_cable.
    auto consent = CommandArgs(call.name, call.args).required_boolean("consent");
    if (!consent) {
      call.reply.reject(consent.error().message);
      return;
    }
    spawn_command_task(*runtime, call,
                       install_task(runtime, for_app(*shared, app), app, call.reply, *consent));
  };
  parts.verify_vb_cable = [shared, runtime = parts.runtime](shell::App& app,
                                                            const shell::Call& call) {
    spawn_command_task(*runtime, call,
                       verify_task(runtime, for_app(*shared, app), app, call.reply));
  };
}

}  // namespace nyra
