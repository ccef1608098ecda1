/*
 * Calls the driver commands by name through the dispatcher and compares the answers the page would
 * get. A rig joins one simulated computer, the shared state objects and an in-memory shell, and
 * its call helper waits for each answer. The test is a single sequence on one rig: refused
 * consent, an install that asks for a restart, then the restart and a successful check. Each step
 * relies on the phase left by the earlier ones, so their order matters.
 */
#include "src/lib/command_rows.h"

#include <gtest/gtest.h>

#include "platform/shell/testing/in_memory_shell.h"
#include "src/bridge/testing/copy_worker.h"
#include "src/driver_installer/driver_commands.h"
#include "src/driver_installer/setup_gate.h"
#include "src/driver_installer/testing/driver_rig.h"
#include "src/lib/tray.h"
#include "testing/eventually.h"

namespace nyra {
namespace {

using shell::Json;
using shell::testing::CallOutcome;

// Gives the shell the simulated computer's own folders, so path lookups and the driver facilities
// agree on where files are.
class RigPaths final : public shell::PathResolver {
 public:
  RigPaths(std::filesystem::path resources, std::filesystem::path data)
      : resources_(std::move(resources)), data_(std::move(data)) {}
  Result<std::filesystem::path> resource_folder() const override { return resources_; }
  Result<std::filesystem::path> local_data_folder() const override { return data_; }

 private:
  std::filesystem::path resources_;
  std::filesystem::path data_;
};

// The dispatcher with only the driver rows filled, over the driver installer's simulated computer.
struct RowsRig {
  // Default member initializers have run before this body, so `script`, `operations`, `installer`
  // and `preference` already exist; `manager` must be made before the builder takes it.
  RowsRig() {
    BridgeEnvironment environment;
    environment.system = driver.audio;
    environment.spawn_worker = copy_worker(script);
    manager = std::shared_ptr<BridgeManager>(bridge_manager_new(std::move(environment)));
    shell::Builder builder;
    // The rig keeps its own pointers to these objects, which lets the test read `busy` and
    // `is_held()` after the commands.
    builder.manage(operations).manage(manager).manage(installer).manage(preference);
    CommandParts parts;
    parts.runtime = std::shared_ptr<Runtime>(
        std::move(*Runtime::create({.io_threads = 2, .blocking_threads = 2})));
    parts.audio = driver.audio;
    add_driver_rows(parts,
                    DriverFacilities{driver.host.boot, driver.host.audio, driver.host.services,
                                     driver.host.known_folders, driver.host.private_files,
                                     driver.host.signatures, driver.host.launcher});
    builder.invoke_handler(make_invoke_handler(std::move(parts)));
    shell = std::make_unique<shell::testing::InMemoryShell>(
        std::make_unique<RigPaths>(driver.resources, driver.data));
    shell::Context context;
    context.identifier = "app.test.nc";
    context.windows.push_back(shell::WindowDefinition{});
    NYRA_ASSERT(shell->build(std::move(builder), std::move(context)).has_value());
    shell->start();
  }

  // Waits up to 60 seconds because install and verify run as runtime tasks. The pair is success,
  // then the result or the error value: refused consent gives {false, kConfirmLicense}.
  std::pair<bool, Json> call(std::string name, Json args = Json::object()) {
    auto outcome = shell->call(std::move(name), std::move(args));
    EXPECT_TRUE(testing::eventually([&] { return outcome->answered(); }, std::chrono::seconds(60)));
    return {outcome->ok(), outcome->value()};
  }

  // Declared first, so destroyed last: the shell, declared last, goes before the computer and
  // state behind its handlers.
  driver_installer::testing::DriverRig driver;
  std::shared_ptr<CopyWorkerScript> script = std::make_shared<CopyWorkerScript>();
  std::shared_ptr<AppOperations> operations = std::make_shared<AppOperations>();
  std::shared_ptr<BridgeManager> manager;
  std::shared_ptr<driver_installer::DriverInstaller> installer =
      std::make_shared<driver_installer::DriverInstaller>();
  std::shared_ptr<TaskbarPreference> preference = std::make_shared<TaskbarPreference>();
  std::unique_ptr<shell::testing::InMemoryShell> shell;
};

TEST(CommandRows, ThePageGetsTheRecordsAndSentencesThroughTheDispatcher) {
  RowsRig rig;
  EXPECT_EQ(rig.call("get_driver_install_status"),
            std::pair(true, Json::parse(R"({"busy":false,"packaged":true,"phase":"none"})")));
  // Comparing parsed values ignores the text form; the dump also pins the key order and spelling.
  EXPECT_EQ(rig.call("get_driver_install_status").second.dump(),
            R"({"busy":false,"packaged":true,"phase":"none"})");

  // consent is read by the command layer before any step runs.
  auto missing = rig.call("install_vb_cable");
  EXPECT_FALSE(missing.first);
  auto not_boolean = rig.call("install_vb_cable", {{"consent", "yes"}});
  EXPECT_FALSE(not_boolean.first);
  // A missing or non-boolean consent must not have started the installer.
  EXPECT_FALSE(rig.driver.machine.installer_run().has_value());
  EXPECT_EQ(rig.call("install_vb_cable", {{"consent", false}}),
            std::pair(false, Json(std::string(driver_installer::kConfirmLicense))));

  // With 3010 the install still succeeds, answering "closed", but the phase becomes
  // restartRequired and verification is refused until the restart.
  rig.driver.machine.set_installer(3010, true);
  EXPECT_EQ(rig.call("install_vb_cable", {{"consent", true}}), std::pair(true, Json("closed")));
  EXPECT_EQ(rig.call("get_driver_install_status").second.dump(),
            R"({"busy":false,"packaged":true,"phase":"restartRequired"})");
  EXPECT_EQ(rig.call("verify_vb_cable"),
            std::pair(false, Json(std::string(driver_installer::kRestartWindowsFirst))));

  rig.driver.machine.restart();
  EXPECT_EQ(rig.call("verify_vb_cable"), std::pair(true, Json(true)));
  EXPECT_EQ(rig.call("get_driver_install_status").second.dump(),
            R"({"busy":false,"packaged":true,"phase":"none"})");
  // Refused calls must release the busy flag and the operation hold too, not just completed ones.
  EXPECT_FALSE(rig.installer->busy.load());
  EXPECT_FALSE(rig.operations->is_held());
}

}  // namespace
}  // namespace nyra
