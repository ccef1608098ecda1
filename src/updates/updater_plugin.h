// The shell's updater plugin and the shell-backed host of the update commands.
//
// The plugin "updater" reads the configuration's "updater" section when it is set up and registers
// the shared state `UpdaterService`, through which the commands obtain updaters. The section is
// only checked when an updater is made, so a bad one answers "Updates are not configured." instead
// of failing the start. When an update asked for a restart, the plugin starts the program again in
// its exit handler, after the single-instance plugin (registered before it) has let go of the
// instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/shell.h"
#include "platform/updater/updater.h"
#include "src/runtime/runtime.h"
#include "src/updates/updates.h"

namespace nyra::updates {

// Shared state registered by the updater plugin. Thread: any.
class UpdaterService {
 public:
  UpdaterService(std::shared_ptr<const updater::UpdaterFactory> factory,
                 updater::UpdaterSettings settings);

  Result<std::unique_ptr<updater::Updater>> make() const;
  const updater::UpdaterSettings& settings() const { return settings_; }

  // Keeps the operation permit until the process ends and, with `restart`, has the plugin start
  // the program again on the way out.
  void hold_until_exit(Permit permit, bool restart);
  bool restart_requested() const { return restart_.load(); }
  Result<> start_program_again() const { return factory_->start_program_again(); }

 private:
  std::shared_ptr<const updater::UpdaterFactory> factory_;
  updater::UpdaterSettings settings_;
  std::atomic<bool> restart_{false};
  std::mutex mutex_;
  std::optional<Permit> held_;  // under `mutex_`
};

// The "updater" section as given: `endpoints` (texts) and `pubkey` (text); what is missing or of
// another kind stays empty, so no updater can be made from it.
updater::UpdaterSettings read_updater_settings(const shell::Json& section, std::string version);

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(std::shared_ptr<const updater::UpdaterFactory> factory);
  std::string name() const override { return "updater"; }
  Result<void> setup(shell::App& app) override;
  void on_run_event(shell::App& app, shell::RunEvent event) override;

 private:
  std::shared_ptr<const updater::UpdaterFactory> factory_;
};

// The single-instance guard's release of the instance lease. Thread: main.
using ReleaseInstance = std::function<void(shell::App& app)>;

// The update commands' host over the shell: states by type, events, and the exit through the
// shell. The lease is released on the main thread while the calling task waits. The application
// handle outlives it.
class AppUpdateHost final : public UpdateHost {
 public:
  AppUpdateHost(shell::App& app, ReleaseInstance release_instance);

  Result<std::unique_ptr<updater::Updater>> updater() override;
  bool driver_installer_busy() override;
  BridgeStatus bridge_status() override;
  void send_progress(const UpdateProgress& progress) override;
  void release_instance_lease() override;
  void end_process(Permit permit) override;
  void restart(Permit permit) override;

 private:
  void exit_through_shell(Permit permit, bool restart);

  shell::App& app_;
  ReleaseInstance release_instance_;
};

}  // namespace nyra::updates
