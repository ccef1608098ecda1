/*
 * Ties the update commands to the shell's configuration, states, events and exit. At setup the
 * plugin turns the configuration into an UpdaterService, which the host looks up for each new
 * updater. To exit, the host first stores the permit and the restart wish in that service and then
 * posts the exit to the main loop; the plugin reads the wish when the exit event arrives.
 */
#include "src/updates/updater_plugin.h"

#include <future>

#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/records.h"

namespace nyra::updates {

UpdaterService::UpdaterService(std::shared_ptr<const updater::UpdaterFactory> factory,
                               updater::UpdaterSettings settings)
    : factory_(std::move(factory)), settings_(std::move(settings)) {}

Result<std::unique_ptr<updater::Updater>> UpdaterService::make() const {
  return factory_->make(settings_);
}

// The wish is only ever set, so a later call with false does not take it back. It is atomic
// because restart_requested reads it without the mutex.
void UpdaterService::hold_until_exit(Permit permit, bool restart) {
  if (restart) restart_.store(true);
  std::lock_guard lock(mutex_);
  held_ = std::move(permit);
}

updater::UpdaterSettings read_updater_settings(const shell::Json& section, std::string version) {
  updater::UpdaterSettings settings;
  settings.current_version = std::move(version);
  if (!section.is_object()) return settings;
  if (const auto endpoints = section.find("endpoints");
      endpoints != section.end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string()) return updater::UpdaterSettings{{}, {}, settings.current_version};
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (const auto pubkey = section.find("pubkey"); pubkey != section.end() && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  return settings;
}

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<const updater::UpdaterFactory> factory)
    : factory_(std::move(factory)) {}

Result<void> UpdaterPlugin::setup(shell::App& app) {
  const auto& context = app.context();
  const auto section = context.plugin_config.find("updater");
  // A missing section is passed as JSON null, which yields settings with the version alone, and
  // setup still succeeds.
  auto settings = read_updater_settings(
      section != context.plugin_config.end() ? *section : shell::Json(), context.version);
  app.states().manage(std::make_shared<UpdaterService>(factory_, std::move(settings)));
  return {};
}

void UpdaterPlugin::on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::kExit) return;
  const auto* service = app.states().find<UpdaterService>();
  // Nothing to report to: the process is ending either way.
  if (service != nullptr && service->restart_requested()) (void)service->start_program_again();
}

AppUpdateHost::AppUpdateHost(shell::App& app, ReleaseInstance release_instance)
    : app_(app), release_instance_(std::move(release_instance)) {}

Result<std::unique_ptr<updater::Updater>> AppUpdateHost::updater() {
  return app_.state<UpdaterService>().make();
}

bool AppUpdateHost::driver_installer_busy() {
  return app_.state<driver_installer::DriverInstaller>().busy.load();
}

BridgeStatus AppUpdateHost::bridge_status() {
  // The qualifier is needed: inside the class the plain name finds this member and not the free
  // function.
  return nyra::bridge_status(app_.state<BridgeManager>());
}

void AppUpdateHost::send_progress(const UpdateProgress& progress) {
  const shell::Json payload = shell::Json::array(
      {progress.received, progress.total ? shell::Json(*progress.total) : shell::Json(nullptr)});
  (void)app_.emit(kProgressEvent, payload);
}

void AppUpdateHost::release_instance_lease() {
  if (!release_instance_) return;
  // Shared with the callback, so the promise is still alive while set_value finishes, even if the
  // waiting caller has already returned.
  auto done = std::make_shared<std::promise<void>>();
  auto released = done->get_future();
  // Once the loop has ended nothing can start a new instance from this process any more.
  if (!app_.post([this, done] {
        release_instance_(app_);
        done->set_value();
      })) {
    return;
  }
  released.wait();
}

void AppUpdateHost::end_process(Permit permit) { exit_through_shell(std::move(permit), false); }

void AppUpdateHost::restart(Permit permit) { exit_through_shell(std::move(permit), true); }

void AppUpdateHost::exit_through_shell(Permit permit, bool restart) {
  auto& service = app_.state<UpdaterService>();
  service.hold_until_exit(std::move(permit), restart);
  // The callback captures the application and the service but not `this`: nobody waits for it, and
  // the host may end with its task before the loop runs it.
  shell::App* app = &app_;
  (void)app_.post([app, &service] {
    // When the request is accepted, the exit event leads to on_run_event, which does the restart;
    // starting the program here as well would start it twice.
    if (app->request_exit(0)) return;
    // The exit handlers will not run: start the program again here.
    if (service.restart_requested()) (void)service.start_program_again();
    app->exit_now(0);
  });
}

}  // namespace nyra::updates
