/*
 * Drives the commands as the program does, as tasks on a real runtime, against a simulated machine
 * and a bridge rig. The tables arrange one obstacle per row, then compare the answer and check
 * that neither the busy flag nor the permit is left held. One longer test follows an installation
 * from an open installer through a restart to a passed verification, looking at the other commands
 * at each stage. The last test pins the status text byte for byte.
 */
#include "src/driver_installer/driver_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/core/fault.h"
#include "src/bridge/testing/bridge_test_rig.h"
#include "src/driver_installer/detection.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/setup_gate.h"
#include "src/driver_installer/staging.h"
#include "src/driver_installer/testing/driver_rig.h"
#include "src/driver_installer/worker.h"

namespace nyra::driver_installer {
namespace {

constexpr std::uint32_t kActive = audio::kDeviceStateActive;
constexpr std::uint32_t kDisabled = audio::kDeviceStateDisabled;

// Bridges a task to a plain thread: the promise is filled only after the inner task has ended, so
// whoever waits on the future sees the state the command left behind.
template <typename T>
Task<> deliver(Task<T> task, std::promise<T>* promise) {
  promise->set_value(co_await std::move(task));
}

// Runs one command task on the runtime and hands back its answer when it is delivered.
template <typename T>
std::future<T> spawn(Runtime& runtime, Task<T> task, std::promise<T>& promise) {
  // The task keeps only the promise's address, so the caller must keep the promise alive until the
  // future is ready.
  std::future<T> future = promise.get_future();
  runtime.spawn(deliver(std::move(task), &promise),
                [](const std::string& text) { ADD_FAILURE() << "task fault: " << text; });
  return future;
}

// Holds the vendor's installer open until released, after it has started.
class GateLauncher final : public system::ElevatedLauncher {
 public:
  explicit GateLauncher(std::shared_ptr<const system::ElevatedLauncher> real)
      : real_(std::move(real)) {}
  system::ElevatedRun run_elevated(const std::filesystem::path& program,
                                   const std::filesystem::path& folder) const override {
    // Each promise can be set only once, so one gate serves a single installer run. The wait
    // blocks a blocking-pool thread, not the test's thread.
    entered.set_value();
    release.get_future().wait();
    return real_->run_elevated(program, folder);
  }
  mutable std::promise<void> entered;
  mutable std::promise<void> release;

 private:
  std::shared_ptr<const system::ElevatedLauncher> real_;
};

// The registry of the machine, with something done before each query.
class HookedRegistry final : public system::ServiceRegistry {
 public:
  HookedRegistry(std::shared_ptr<const system::ServiceRegistry> real, std::function<void()> before)
      : real_(std::move(real)), before_(std::move(before)) {}
  system::ServiceLookup find_service(std::string_view name) const override {
    // Runs on the thread doing the check, inside the blocking work. That lets a test raise a fault
    // there, or change files after the command's own gates have passed.
    before_();
    return real_->find_service(name);
  }

 private:
  std::shared_ptr<const system::ServiceRegistry> real_;
  std::function<void()> before_;
};

struct CommandRig {
  testing::DriverRig driver;
  std::unique_ptr<Runtime> runtime =
      std::move(*Runtime::create({.io_threads = 2, .blocking_threads = 2}));
  bridge_testing::BridgeRig bridge;
  DriverInstaller installer;
  AppOperations operations;
  std::optional<Permit> held;  // a permit kept by "another operation"

  // Blocks until the answer is delivered, so the local promise outlives its use. It can be called
  // while another install is open, because a refusal comes back at once.
  Result<InstallOutcome> install(bool consent = true) {
    std::promise<Result<InstallOutcome>> promise;
    return spawn(*runtime,
                 install_vb_cable(consent, driver.host, installer, *bridge.manager, operations,
                                  *runtime),
                 promise)
        .get();
  }
  Result<bool> verify() {
    std::promise<Result<bool>> promise;
    return spawn(*runtime, verify_vb_cable(driver.host, installer, operations, *runtime), promise)
        .get();
  }
  // Folds a failure into the same string as a success, so a single comparison covers both.
  std::string status_json() {
    auto status = driver_install_status(driver.host, installer);
    return status ? to_json(*status) : "error: " + status.error().message;
  }
  // Called right after an answer arrives, which also checks that the release happens before
  // delivery and not some time later.
  void expect_released() {
    EXPECT_FALSE(installer.busy.load());
    EXPECT_FALSE(operations.is_held());
  }
};

std::string text(std::string_view sentence) { return std::string(sentence); }

TEST(DriverCommands, InstallAnswersAndReleasesOnEveryPath) {
  // `installer_ran` tells a refusal before the vendor's installer from an outcome after it; the
  // sentence alone would not show whether the installer was opened.
  struct Row {
    const char* name;
    std::function<void(CommandRig&)> arrange;
    bool consent;
    Result<InstallOutcome> expected;
    bool installer_ran;
  };
  // The first row gives two grounds for refusal at once, a running bridge and missing consent, and
  // the license sentence must win.
  const Row rows[] = {
      {"consent is tested before the bridge",
       [](CommandRig& r) { ASSERT_TRUE(r.bridge.start(false).has_value()); }, false,
       fail(text(kConfirmLicense)), false},
      {"bridge enabled and waiting for an app",
       [](CommandRig& r) {
         auto status = r.bridge.start(true);
         ASSERT_TRUE(status.has_value());
         // Makes sure the row tests the enabled half of the condition alone, with the bridge not
         // yet running.
         ASSERT_TRUE(status->enabled && !status->running);
       },
       true, fail(text(kStopMicrophoneFirst)), false},
      {"resource folder unresolvable",
       [](CommandRig& r) {
         // The folder's own error text is dropped: the answer is the damaged-package sentence, not
         // "none".
         r.driver.host.resource_folder = [] { return Result<std::filesystem::path>(fail("none")); };
       },
       true, fail(text(kDamagedPackage)), false},
      {"data folder unresolvable",
       [](CommandRig& r) {
         // The resources resolve here, so the install gets as far as the pending-install path and
         // fails there, before any blocking work starts.
         r.driver.host.local_data_folder = [] { return Result<std::filesystem::path>(fail("x")); };
       },
       true, fail(text(kCannotReadStatePath)), false},
      {"already ready", [](CommandRig& r) { r.driver.machine.set_cable(kActive, kActive); }, true,
       InstallOutcome::kAlreadyReady, false},
      {"the worker's sentence", [](CommandRig& r) { r.driver.remove_package_file("pin_in.ico"); },
       true, fail(text(kDamagedPackage)), false},
      {"the worker thread faults",
       [](CommandRig& r) {
         // The fault is raised inside the blocking work, so no result comes back and the command
         // answers with its own sentence for that. The claim must still be released.
         r.driver.host.services = std::make_shared<HookedRegistry>(
             r.driver.host.services, [] { raise_fault("assertion failed: registry"); });
       },
       true, fail(text(kInstallerNotCompleted)), false},
      {"installed, restart pending",
       [](CommandRig& r) { r.driver.machine.set_installer(3010, true); }, true,
       InstallOutcome::kClosed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandRig rig;
    row.arrange(rig);
    EXPECT_EQ(rig.install(row.consent), row.expected);
    // Asks the simulated machine itself, so an answer that looks right cannot hide an installer
    // that was opened by mistake.
    EXPECT_EQ(rig.driver.machine.installer_run().has_value(), row.installer_ran);
    rig.expect_released();
  }
}

TEST(DriverCommands, APermitOrBusyFlagHeldElsewhereRefusesTheInstall) {
  CommandRig rig;
  {
    auto other = rig.operations.try_acquire();  // for example a verification
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(rig.install(), fail(text(kFinishOperationBeforeInstall)));
    EXPECT_FALSE(rig.installer.busy.load());
  }
  // The flag is set without the permit, a state that lets the call pass the permit step and fail
  // at the compare-and-exchange.
  rig.installer.busy.store(true);
  EXPECT_EQ(rig.install(), fail(text(kInstallationRunning)));
  EXPECT_TRUE(rig.installer.busy.load());  // not this call's to clear
  EXPECT_FALSE(rig.operations.is_held());  // but the permit went back
}

TEST(DriverCommands, TwoInstallsAtOnceAndWhatTheOtherCommandsSeeMeanwhile) {
  CommandRig rig;
  rig.driver.machine.set_installer(3010, true);
  // Wraps the simulated launcher, so after the release the installation carries on as usual. It
  // must be in the host before the task starts, because the work copies the host.
  auto gate = std::make_shared<GateLauncher>(rig.driver.host.launcher);
  rig.driver.host.launcher = gate;
  std::promise<Result<InstallOutcome>> first_promise;
  auto first = spawn(*rig.runtime,
                     install_vb_cable(true, rig.driver.host, rig.installer, *rig.bridge.manager,
                                      rig.operations, *rig.runtime),
                     first_promise);
  gate->entered.get_future().wait();  // the installer is open; the state file names this boot

  // The first install holds the permit as well as the flag, and the permit is tried first, so the
  // sentence is the one about the current operation.
  EXPECT_EQ(rig.install(), fail(text(kFinishOperationBeforeInstall)));
  EXPECT_EQ(rig.status_json(), R"({"busy":true,"packaged":true,"phase":"restartRequired"})");
  // Verification meets the setup gate before it tries the permit, hence the installation sentence
  // although the permit is taken too.
  EXPECT_EQ(rig.verify(), fail(text(kFinishInstallationFirst)));
  EXPECT_EQ(ensure_driver_setup_finished(rig.driver.host, rig.installer),
            fail(text(kFinishInstallationFirst)));

  gate->release.set_value();
  EXPECT_EQ(first.get(), InstallOutcome::kClosed);
  rig.expect_released();
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":true,"phase":"restartRequired"})");
  // The flag is clear now, but the pending file still names the current boot, so the same gate
  // refuses for a different reason.
  EXPECT_EQ(rig.verify(), fail(text(kRestartWindowsFirst)));
  rig.expect_released();

  // After the restart the driver is ready: the file goes and the phase is none again.
  rig.driver.machine.restart();
  // The file now names an earlier boot, which moves the phase on although the file itself has not
  // changed.
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":true,"phase":"needsCheck"})");
  EXPECT_EQ(rig.verify(), true);
  EXPECT_FALSE(std::filesystem::exists(rig.driver.pending));
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":true,"phase":"none"})");
  rig.expect_released();
}

TEST(DriverCommands, VerifyAnswersAndReleasesOnEveryPath) {
  // A boot id other than the machine's, so the phase is past the restart and both gates let the
  // verification through.
  const std::string older = R"({"boot_id":"00000000-1111-2222-3333-444444444444"})";
  struct Row {
    const char* name;
    std::function<void(CommandRig&)> arrange;
    Result<bool> expected;
    // The file may disappear only together with a `true` answer; a driver that is not ready, or a
    // failed check, must leave it for the next attempt.
    bool file_remains;
  };
  const Row rows[] = {
      {"ready after the restart",
       [](CommandRig& r) { r.driver.machine.set_cable(kActive, kActive); }, true, false},
      {"ready without a pending file",
       [](CommandRig& r) {
         // A file that is already gone counts as cleared, so the answer is still `true`.
         std::filesystem::remove(r.driver.pending);
         r.driver.machine.set_cable(kActive, kActive);
       },
       true, false},
      {"installed but an endpoint disabled",
       [](CommandRig& r) { r.driver.machine.set_cable(kActive, kDisabled); }, false, true},
      {"another operation holds the permit",
       [](CommandRig& r) {
         r.driver.machine.set_cable(kActive, kActive);
         // Kept in the rig, as a local permit would be given back when this lambda returns, before
         // the verification starts.
         r.held = r.operations.try_acquire();
       },
       fail(text(kFinishOperationBeforeVerify)), true},
      {"the check fails",
       [](CommandRig& r) { r.driver.services->fail_with(system::ServiceLookup::kAccessDenied); },
       fail(text(kCannotCheckDriver)), true},
      {"the blocking task faults",
       [](CommandRig& r) {
         r.driver.host.services = std::make_shared<HookedRegistry>(
             r.driver.host.services, [] { raise_fault("assertion failed: registry"); });
       },
       fail(text(kCannotCheckAudioDevices)), true},
      {"the file cannot be deleted",
       [](CommandRig& r) {
         r.driver.machine.set_cable(kActive, kActive);
         // The hook fires during the check, after both gates have read a proper file. It then puts
         // a folder with content in the file's place, so only the deletion at the end can fail.
         // The path is captured by value.
         r.driver.host.services =
             std::make_shared<HookedRegistry>(r.driver.host.services, [pending = r.driver.pending] {
               std::filesystem::remove_all(pending);
               std::filesystem::create_directories(pending / "blocker");
             });
       },
       fail(text(kCannotUpdateState)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandRig rig;
    // The file is written before the row is arranged, so that a row can remove it again.
    std::filesystem::create_directories(rig.driver.data);
    std::ofstream(rig.driver.pending) << older;
    row.arrange(rig);
    EXPECT_EQ(rig.verify(), row.expected);
    EXPECT_EQ(std::filesystem::exists(rig.driver.pending), row.file_remains);
    // Gives back the permit that one row holds itself; otherwise the check below would report it
    // as leaked.
    rig.held.reset();
    rig.expect_released();
  }
}

TEST(DriverCommands, StatusIsByteExactAndPackagedOnlyForTheExactArchive) {
  CommandRig rig;
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":true,"phase":"none"})");
  const std::string archive = "VBCABLE_Driver_Pack45.zip";
  // One byte too few, one too many, and an empty file: the size must match 1318877 exactly, with
  // no tolerance on either side.
  for (std::size_t size : {1318876u, 1318878u, 0u}) {
    rig.driver.replace_package_file(archive, std::string(size, 'x'));
    EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":false,"phase":"none"})") << size;
  }
  rig.driver.replace_package_file(archive, std::string(1318877, 'x'));  // size alone counts
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":true,"phase":"none"})");
  rig.driver.remove_package_file(archive);
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":false,"phase":"none"})");
  // An unresolvable folder only makes `packaged` false; unlike a failed phase it does not fail the
  // status.
  rig.driver.host.resource_folder = [] { return Result<std::filesystem::path>(fail("none")); };
  EXPECT_EQ(rig.status_json(), R"({"busy":false,"packaged":false,"phase":"none"})");

  // An unreadable state fails the whole status: no partial record.
  std::filesystem::create_directories(rig.driver.pending / "x");
  // The pending path is now a folder, so the phase cannot be read and its sentence replaces the
  // record.
  EXPECT_EQ(rig.status_json(), "error: " + text(kCannotReadStateRetry));
}

}  // namespace
}  // namespace nyra::driver_installer
