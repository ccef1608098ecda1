/*
 * Routes each call from the page to the code that answers it. `dispatch` matches the name, then
 * either works out the answer in place or spawns a coroutine that keeps its own copy of the call
 * and answers when it ends. Results travel as `Result` values and become replies in `answer_json`
 * or `answer_null`, so a failure's message reaches the page as the rejection. Commands of other
 * modules come in as rows, which `set_driver_rows` and `set_update_rows` fill from the runtime and
 * driver host already in the parts. Fill the parts first, then the rows, and pass them to
 * `make_invoke_handler` last.
 */
#include "src/lib/dispatcher.h"

#include <utility>

#include "src/bridge/audio_devices.h"
#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/driver_commands.h"
#include "src/driver_installer/driver_host.h"
#include "src/driver_installer/records.h"
#include "src/driver_installer/setup_gate.h"
#include "src/lib/bridge_commands.h"
#include "src/lib/bridge_status_json.h"
#include "src/lib/command_args.h"
#include "src/lib/command_records.h"
#include "src/lib/command_table.h"
#include "src/lib/tray.h"
#include "src/updates/update_rows.h"

namespace nyra {
namespace {

using Parts = std::shared_ptr<const CommandParts>;

// Results are written by their records' own writers; the shell carries them with key order kept.
void answer_json(const shell::Reply& reply, const Result<std::string>& json_text) {
  if (json_text) {
    // The reply takes a JSON value, not text, so the writer's text is parsed back here.
    reply.resolve(shell::Json::parse(*json_text));
  } else {
    reply.reject(json_text.error().message);
  }
}

// A command with nothing to report still answers: success becomes JSON null.
void answer_null(const shell::Reply& reply, const Result<void>& done) {
  if (done) {
    reply.resolve(nullptr);
  } else {
    reply.reject(done.error().message);
  }
}

// A value written by its record's writer, or the failure unchanged.
template <typename T, typename Write>
Result<std::string> written(const Result<T>& value, Write write) {
  if (!value) return std::unexpected(value.error());
  return write(*value);
}

Result<std::string> status_json(const Result<BridgeStatus>& status) {
  return written(status, serialize_bridge_status);
}

// Works on its own copy, so the parts keep their empty folders and a folder the caller did set
// wins. The added lambdas hold `app` by reference; the host must not outlive the application.
driver_installer::DriverHost driver_host(shell::App& app, driver_installer::DriverHost host) {
  if (!host.local_data_folder) {
    host.local_data_folder = [&app] { return app.paths().local_data_folder(); };
  }
  if (!host.resource_folder)
    host.resource_folder = [&app] { return app.paths().resource_folder(); };
  return host;
}

// --- short commands (main thread) ---

std::string get_app_info(shell::App& app, std::string_view platform) {
  auto folder = app.paths().resource_folder();  // a failure is not reported: no folder
  return to_json(make_app_info(folder ? std::optional(*folder) : std::nullopt, platform));
}

Result<std::string> list_audio_devices(const CommandParts& parts) {
  return written(list_audio_devices_impl(*parts.audio), serialize_audio_device_list);
}

// Null when the shell has no window of this label; both callers check for it before they use it.
shell::Window* main_window(shell::App& app) { return app.window("main"); }

Result<void> hide_to_tray(shell::App& app) {
  shell::Window* window = main_window(app);
  // Without a window nothing has been changed yet, so the refusal leaves no half-done hide.
  if (window == nullptr) return fail(std::string(kWindowUnavailable));
  // Out of the taskbar first, whatever the preference says; a failure leaves the window shown.
  if (auto skipped = window->set_skip_taskbar(true); !skipped) return skipped;
  return window->hide();
}

Result<void> set_taskbar_visible(shell::App& app, bool visible) {
  // Stored first: it stays even when the window cannot follow it now.
  app.state<TaskbarPreference>().visible.store(visible);
  shell::Window* window = main_window(app);
  if (window == nullptr) return fail(std::string(kWindowUnavailable));
  // The window's switch is the inverse of the preference: visible true means skip false.
  return window->set_skip_taskbar(!visible);
}

Result<void> open_address(const CommandParts& parts, std::string_view address) {
  return parts.opener->open_url(address);
}

// --- long commands (runtime tasks) ---

// The tasks hold what they use by value or by reference, never the parts themselves: a task
// frame that held the last reference to the runtime would destroy it on the runtime's own thread.

Task<> start_bridge_task(driver_installer::DriverHost host, shell::App& app, shell::Call call) {
  // Arguments come first, so a bad one is answered without touching the shared states or waiting
  // for the permit.
  auto args = read_start_bridge_args(call.args);
  if (!args) {
    call.reply.reject(args.error().message);
    co_return;
  }
  auto& manager = app.state<BridgeManager>();
  auto& operations = app.state<AppOperations>();
  auto& installer = app.state<driver_installer::DriverInstaller>();
  // The steps are callables so that `start_bridge` asks for the state at the moment it needs it,
  // for the driver gate both before and after its wait. They refer to locals of this coroutine,
  // whose frame stays alive across the `co_await` below.
  const StartBridgeSteps steps{
      [&] { return driver_installer::ensure_driver_setup_finished(host, installer); },
      [&app] { return app.paths().resource_folder(); }};
  auto status = co_await start_bridge(std::move(*args), manager, operations, steps);
  answer_json(call.reply, status_json(status));
}

Task<> stop_bridge_task(shell::App& app, shell::Call call) {
  auto status = co_await stop_bridge(app.state<BridgeManager>(), app.state<AppOperations>());
  answer_json(call.reply, status_json(status));
}

// --- the driver installer's rows ---

Task<> install_vb_cable_task(driver_installer::DriverHost host, Runtime& runtime, shell::App& app,
                             shell::Call call) {
  // Only a missing or non-boolean value is refused here. A plain false is passed on, and the
  // installer answers it with its own sentence.
  auto consent = CommandArgs(call.name, call.args).required_boolean("consent");
  if (!consent) {
    call.reply.reject(consent.error().message);
    co_return;
  }
  auto outcome = co_await driver_installer::install_vb_cable(
      *consent, host, app.state<driver_installer::DriverInstaller>(), app.state<BridgeManager>(),
      app.state<AppOperations>(), runtime);
  answer_json(call.reply,
              written(outcome, [](auto value) { return driver_installer::to_json(value); }));
}

Task<> verify_vb_cable_task(driver_installer::DriverHost host, Runtime& runtime, shell::App& app,
                            shell::Call call) {
  auto ready = co_await driver_installer::verify_vb_cable(
      host, app.state<driver_installer::DriverInstaller>(), app.state<AppOperations>(), runtime);
  // The bare words are complete JSON texts, so `answer_json` parses them into a boolean value.
  answer_json(call.reply, written(ready, [](bool value) { return value ? "true" : "false"; }));
}

// True means the row has taken the call, even if its answer comes later from a task. False leaves
// the call to the shell, which reports the command as not found.
bool serve_row(const CommandRow& row, shell::App& app, const shell::Call& call) {
  if (!row) return false;
  row(app, call);
  return true;
}

// Returns true once the call is answered or handed to a task that will answer it. No branch may
// both reply and return false, or the shell would answer a second time.
bool dispatch(const Parts& parts, shell::App& app, const shell::Call& call) {
  const auto command = match_command(call.name);
  if (!command) return false;
  const shell::Reply& reply = call.reply;
  switch (*command) {
    case Command::kGetAppInfo:
      answer_json(reply, get_app_info(app, parts->platform));
      return true;
    case Command::kListAudioDevices:
      answer_json(reply, list_audio_devices(*parts));
      return true;
    case Command::kGetBridgeStatus:
      // Polled every 350 ms: the value goes out as it is, without a text to read back.
      reply.resolve(bridge_status_value(bridge_status(app.state<BridgeManager>())));
      return true;
    case Command::kStartBridge:
      // The call goes in twice: the task's frame keeps a copy for the normal answer, and the
      // spawner keeps the reply for a fault. The caller's reference need not outlive this
      // function.
      spawn_command_task(*parts->runtime, call,
                         start_bridge_task(driver_host(app, parts->driver), app, call));
      return true;
    case Command::kStopBridge:
      spawn_command_task(*parts->runtime, call, stop_bridge_task(app, call));
      return true;
    case Command::kHideToTray:
      answer_null(reply, hide_to_tray(app));
      return true;
    case Command::kSetTaskbarVisible: {
      auto visible = CommandArgs(call.name, call.args).required_boolean("visible");
      if (!visible) {
        reply.reject(visible.error().message);
      } else {
        answer_null(reply, set_taskbar_visible(app, *visible));
      }
      return true;
    }
    case Command::kQuitApp:
      answer_null(reply, quit_application(app));
      return true;
    case Command::kOpenSoundSettings:
      answer_null(reply, open_address(*parts, kSoundSettingsAddress));
      return true;
    case Command::kOpenMicrophoneSettings:
      answer_null(reply, open_address(*parts, kMicrophoneSettingsAddress));
      return true;
    case Command::kOpenVbCablePage:
      answer_null(reply, open_address(*parts, kVbCablePageAddress));
      return true;
    case Command::kOpenVbCableLicense: {
      // The opener's own reason is dropped here; the page gets one fixed sentence for any failure
      // to open the licensing page.
      const bool opened = open_address(*parts, kVbCableLicenseAddress).has_value();
      answer_null(reply, opened ? Result<void>() : fail(std::string(kCannotOpenLicensing)));
      return true;
    }
    case Command::kGetDriverInstallStatus:
      return serve_row(parts->get_driver_install_status, app, call);
    case Command::kInstallVbCable:
      return serve_row(parts->install_vb_cable, app, call);
    case Command::kVerifyVbCable:
      return serve_row(parts->verify_vb_cable, app, call);
    case Command::kCheckNcUpdate:
      return serve_row(parts->check_nc_update, app, call);
    case Command::kInstallNcUpdate:
      return serve_row(parts->install_nc_update, app, call);
  }
  // Every case above returns, so only a command value without a case gets here and counts as not
  // found.
  return false;
}

}  // namespace

// The parts become shared and constant, so copies of the handler use the same set. Through them
// the handler keeps the runtime alive.
shell::CommandHandler make_invoke_handler(CommandParts parts) {
  auto shared = std::make_shared<const CommandParts>(std::move(parts));
  return [shared](shell::App& app, const shell::Call& call) { return dispatch(shared, app, call); };
}

void set_driver_rows(CommandParts& parts) {
  // The rows hold their own copy of what they use; the parts they are stored in hold the rows.
  auto own = std::make_shared<CommandParts>();
  // Only these two fields are copied; the rows of `own` stay empty, so no row ends up owning
  // itself. Both fields must be set before this call, since later changes to `parts` do not reach
  // the rows.
  own->runtime = parts.runtime;
  own->driver = parts.driver;
  const Parts mine = own;
  parts.get_driver_install_status = [mine](shell::App& app, const shell::Call& call) {
    auto status = driver_installer::driver_install_status(
        driver_host(app, mine->driver), app.state<driver_installer::DriverInstaller>());
    answer_json(call.reply, written(status, [](const auto& value) {
                  return driver_installer::to_json(value);
                }));
  };
  // The row shares ownership of the runtime, but the task gets only a plain reference to it, so
  // dropping the handler can end the runtime while a task waits.
  parts.install_vb_cable = [mine](shell::App& app, const shell::Call& call) {
    spawn_command_task(
        *mine->runtime, call,
        install_vb_cable_task(driver_host(app, mine->driver), *mine->runtime, app, call));
  };
  parts.verify_vb_cable = [mine](shell::App& app, const shell::Call& call) {
    spawn_command_task(
        *mine->runtime, call,
        verify_vb_cable_task(driver_host(app, mine->driver), *mine->runtime, app, call));
  };
}

void set_update_rows(CommandParts& parts, updates::ReleaseInstance release) {
  // Copied now, so `parts.runtime` must already be set when the rows are filled.
  auto runtime = parts.runtime;
  parts.check_nc_update = [runtime, release](shell::App& app, const shell::Call& call) {
    updates::spawn_check_nc_update(app, *runtime, release, call.reply);
  };
  parts.install_nc_update = [runtime, release](shell::App& app, const shell::Call& call) {
    updates::spawn_install_nc_update(app, *runtime, release, call.reply);
  };
}

void spawn_command_task(Runtime& runtime, const shell::Call& call, Task<> body) {
  // The fault handler copies the reply, because `call` may be gone when the task ends.
  runtime.spawn(std::move(body),
                [reply = call.reply](const std::string& fault) { reply.reject(fault); });
}

Result<void> quit_application(shell::App& app) {
  // Checked before anything else, so a refused quit leaves the application running as it was.
  if (app.state<driver_installer::DriverInstaller>().busy.load()) {
    return fail(std::string(kInstallerOpenOnQuit));
  }
  // Success only means that the loop took the request. The function returns normally, so the page
  // still gets its answer.
  if (app.request_exit(0)) return {};
  // The loop cannot take the request: clean up and end here.
  app.exit_now(0);
  std::unreachable();
}

}  // namespace nyra
