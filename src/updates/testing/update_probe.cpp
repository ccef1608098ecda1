// A small program for the process tests of the update paths: the single-instance guard over the
// real lease and activation socket, the updater plugin, and the update commands on the in-memory
// shell. Every step goes as one line to the file $NYRA_PROBE_RECORD:
//   "first <pid>" / "second <pid>"      which instance this start became
//   "activated <pid>"                   a later start signalled it (it then exits)
//   "refused <pid> <sentence>"          install_nc_update failed
//   "exit <pid> <status> <listener>"    the loop ended; <listener> is "joined" when no activation
//                                       listener thread is left
// After a restart the installing start stays until the restarted one has recorded its line.
// $NYRA_PROBE_MODE "restart": the updater installs in place and asks for a restart; "installer":
// the libcurl updater with $NYRA_PROBE_ENDPOINT, $NYRA_PROBE_PUBKEY and $NYRA_PROBE_CA_FILE. Only
// the first start of a record installs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "platform/system/linux/linux_single_instance.h"
#include "platform/updater/testing/fake_updater.h"
#include "platform/updater/testing/test_curl_updater.h"
#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/records.h"
#include "src/single_instance/single_instance.h"
#include "src/updates/updater_plugin.h"
#include "testing/eventually.h"

namespace {
namespace fs = std::filesystem;
using namespace nyra;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string pid_text() { return std::to_string(::getpid()); }

void record(const std::string& line) {
  const std::string text = line + "\n";
  const int fd = ::open(env("NYRA_PROBE_RECORD").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool recorded_first_before() {
  std::ifstream in(env("NYRA_PROBE_RECORD"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("first ")) return true;
  }
  return false;
}

// Whether a start other than this one has recorded which instance it became.
bool another_start_recorded() {
  std::ifstream in(env("NYRA_PROBE_RECORD"));
  for (std::string line; std::getline(in, line);) {
    if ((line.starts_with("first ") || line.starts_with("second ")) &&
        line.substr(line.find(' ') + 1) != pid_text()) {
      return true;
    }
  }
  return false;
}

bool activation_listener_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == os_thread_name(std::string(kActivationThreadName))) return true;
  }
  return false;
}

// Installs in place: the check offers 0.2.0 and the installation asks for a restart.
class InPlaceFactory final : public updater::UpdaterFactory {
 public:
  Result<std::unique_ptr<updater::Updater>> make(
      const updater::UpdaterSettings& settings) const override {
    return fake_.make(settings);
  }
  Result<> start_program_again() const override { return real_.start_program_again(); }

 private:
  updater::testing::FakeUpdaterFactory fake_{
      updater::testing::FakeUpdaterScript()
          .with_check(std::optional(updater::UpdateDescription{"0.2.0", std::nullopt, "", ""}))
          .with_install(updater::InstallEnd::kRestartNeeded)};
  updater::CurlUpdaterFactory real_;
};

Task<> install(Runtime& runtime, updates::UpdateHost& host, AppOperations& operations,
               shell::App& app) {
  auto answer = co_await updates::install_nc_update(runtime, host, operations);
  if (!answer) {
    record("refused " + pid_text() + " " + answer.error().message);
    (void)app.post([&app] { (void)app.request_exit(1); });
  }
}

int probe() {
  std::shared_ptr<const updater::UpdaterFactory> factory;
  if (env("NYRA_PROBE_MODE") == "restart") {
    factory = std::make_shared<InPlaceFactory>();
  } else {
    factory = std::make_shared<updater::testing::TestCurlUpdaterFactory>(
        updater::UpdaterOptions{std::uint64_t{64} << 20, {}, env("NYRA_PROBE_CA_FILE")});
  }

  auto audio = audio::sim::SimAudioSystem::create({}, audio::sim::make_real_clock());
  if (!audio) return 2;
  BridgeEnvironment environment;
  environment.system = *audio;
  auto operations = std::make_shared<AppOperations>();

  shell::testing::InMemoryShell shell;
  shell::Builder builder;
  SingleInstanceOptions instance;
  instance.objects = system::make_linux_single_instance();
  instance.show_main_window = [](shell::App& app) {
    record("activated " + pid_text());
    (void)app.request_exit(0);
  };
  builder.plugin(build_single_instance_plugin(std::move(instance)));
  builder.plugin(std::make_unique<updates::UpdaterPlugin>(factory));
  builder.manage(operations)
      .manage(std::shared_ptr<BridgeManager>(bridge_manager_new(std::move(environment))))
      .manage(std::make_shared<driver_installer::DriverInstaller>());
  shell::Context context;
  context.identifier = "app.orvalis.nc.update-probe";
  context.version = "0.1.11";
  context.windows = {shell::WindowDefinition{}};
  context.plugin_config = {
      {"updater",
       {{"endpoints", {env("NYRA_PROBE_ENDPOINT")}}, {"pubkey", env("NYRA_PROBE_PUBKEY")}}}};
  try {
    if (!shell.build(std::move(builder), std::move(context))) return 3;
  } catch (const shell::testing::ProcessExit& exit) {
    record("second " + pid_text());
    return exit.status;
  }

  const bool installs = !recorded_first_before();
  record("first " + pid_text());
  auto runtime = Runtime::create();
  if (!runtime) return 4;
  updates::AppUpdateHost host(shell, release_instance);
  if (installs) {
    (*runtime)->spawn(install(**runtime, host, *operations, shell),
                      [](const std::string& fault) { record("fault " + fault); });
  }
  const int status = shell.run();
  record("exit " + pid_text() + " " + std::to_string(status) + " " +
         (activation_listener_running() ? "running" : "joined"));
  // The restarted program is started before this process ends; a real shell's clean-up can take
  // long. Stay until it has decided which instance it is, so a lease still held here would show.
  if (installs && env("NYRA_PROBE_MODE") == "restart") {
    (void)nyra::testing::eventually(another_start_recorded, std::chrono::milliseconds(10000));
  }
  return status;
}

}  // namespace

int main() {
  // As the product does: the shared states are never torn down.
  nyra::shell::finish_process(probe());
}
