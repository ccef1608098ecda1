/*
 * Drives the whole worker through `install_blocking_task` on a `DriverRig` and checks what is left
 * afterwards, not only the answer. A table covers the outcomes: each row arranges one condition,
 * then the test compares the result, the pending-install file, whether the installer ran, and the
 * staging leftovers. Hooked checkers and launchers change the machine in the middle of a run, to
 * reach failures that an arrangement made beforehand would trigger too early. Two further tests
 * look at how the installer is started and at a checker that cannot check signatures.
 */
#include "src/driver_installer/worker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/core/fault.h"
#include "src/driver_installer/detection.h"
#include "src/driver_installer/installer_run.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/staging.h"
#include "src/driver_installer/testing/driver_rig.h"

namespace nyra::driver_installer {
namespace {

using testing::DriverRig;

constexpr std::uint32_t kActive = audio::kDeviceStateActive;
constexpr std::uint32_t kDisabled = audio::kDeviceStateDisabled;
// A well-formed record from another boot. Every row starts with it, so the same-boot refusal does
// not stop a run unless the row replaces the file.
const std::string kOlderBoot = R"({"boot_id":"00000000-1111-2222-3333-444444444444"})";

// Calls `before` before each check of the real checker.
class HookedChecker final : public system::SignatureChecker {
 public:
  HookedChecker(std::shared_ptr<const system::SignatureChecker> real, std::function<void()> before)
      : real_(std::move(real)), before_(std::move(before)) {}
  system::SignatureVerdict check(const system::HeldFile& file) const override {
    // Runs once per checked file, so three times in a full pass. A hook therefore has to be
    // repeatable.
    before_();
    return real_->check(file);
  }

 private:
  std::shared_ptr<const system::SignatureChecker> real_;
  std::function<void()> before_;
};

// Runs the real launcher, then calls `after`.
class HookedLauncher final : public system::ElevatedLauncher {
 public:
  HookedLauncher(std::shared_ptr<const system::ElevatedLauncher> real, std::function<void()> after)
      : real_(std::move(real)), after_(std::move(after)) {}
  system::ElevatedRun run_elevated(const std::filesystem::path& program,
                                   const std::filesystem::path& folder) const override {
    // The result is taken before the hook runs, so the hook's change falls between the end of the
    // installer and the worker's second driver check.
    auto run = real_->run_elevated(program, folder);
    after_();
    return run;
  }

 private:
  std::shared_ptr<const system::ElevatedLauncher> real_;
  std::function<void()> after_;
};

// kStays: something the test put in the file's place is still there.
enum class FileAfter { kUntouched, kDeleted, kThisBoot, kStays };

struct Row {
  const char* name;
  std::function<void(DriverRig&)> arrange;
  Result<InstallOutcome> expected;
  FileAfter file;
  bool installer_ran;
};

std::string sentence(std::string_view text) { return std::string(text); }

TEST(InstallerWorker, EveryOutcomeLeavesTheStateTheRowSays) {
  const Row rows[] = {
      {"already ready", [](DriverRig& r) { r.machine.set_cable(kActive, kActive); },
       InstallOutcome::kAlreadyReady, FileAfter::kUntouched, false},
      {"already installed, endpoints disabled",
       [](DriverRig& r) { r.machine.set_cable(kDisabled, kDisabled); },
       InstallOutcome::kAlreadyInstalled, FileAfter::kUntouched, false},
      {"already installed, service only",
       [](DriverRig& r) { r.machine.set_service(kVbCableServiceName, true); },
       InstallOutcome::kAlreadyInstalled, FileAfter::kUntouched, false},
      {"same boot",
       [](DriverRig& r) {
         // Replaces the older record with one of the current boot. `before` is read after this, so
         // `kUntouched` compares against the new text.
         ASSERT_TRUE(save_pending_install(r.pending,
                                          format_boot_id(*r.machine.boot_identity()->boot_guid())));
       },
       fail(sentence(kRestartBeforeRetry)), FileAfter::kUntouched, false},
      {"older boot is overwritten, 3010 installs",
       [](DriverRig& r) { r.machine.set_installer(3010, true); }, InstallOutcome::kClosed,
       FileAfter::kThisBoot, true},
      {"1641 installs", [](DriverRig& r) { r.machine.set_installer(1641, true); },
       InstallOutcome::kClosed, FileAfter::kThisBoot, true},
      {"installer signature bad",
       [](DriverRig& r) {
         // An empty digest list trusts no file, so the first signature check already fails and
         // nothing is saved.
         r.host.signatures =
             std::make_shared<system::sim::DigestListChecker>(std::vector<std::string>{});
       },
       fail(sentence(kSignatureRejected)), FileAfter::kUntouched, false},
      {"declined", [](DriverRig& r) { r.machine.set_elevation("declined"); },
       InstallOutcome::kCancelled, FileAfter::kDeleted, false},
      {"could not start", [](DriverRig& r) { r.machine.set_elevation("unavailable"); },
       fail(sentence(kCannotOpenInstaller)), FileAfter::kDeleted, false},
      {"exit 0, nothing installed", [](DriverRig& r) { r.machine.set_installer(0, false); },
       InstallOutcome::kNotInstalled, FileAfter::kDeleted, true},
      {"1602, nothing installed", [](DriverRig& r) { r.machine.set_installer(1602, false); },
       InstallOutcome::kFailed, FileAfter::kDeleted, true},
      {"1602, installed", [](DriverRig& r) { r.machine.set_installer(1602, true); },
       InstallOutcome::kFailed, FileAfter::kThisBoot, true},
      {"presence check after the run fails",
       [](DriverRig& r) {
         // The installer succeeds and installs, but the service lookup starts failing only after
         // it. The first detection still works, and the file with this boot's id must survive the
         // failed second one.
         r.machine.set_installer(3010, true);
         r.host.launcher = std::make_shared<HookedLauncher>(
             r.host.launcher,
             [services = r.services] { services->fail_with(system::ServiceLookup::kFailed); });
       },
       fail(sentence(kCannotCheckDriver)), FileAfter::kThisBoot, true},
      {"deleting the file fails",
       [](DriverRig& r) {
         // Nothing gets installed, so the worker has to delete the file, but the hook has put a
         // folder with content in its place. The expected error replaces the `kNotInstalled` that
         // exit code 0 would otherwise give.
         r.machine.set_installer(0, false);
         r.host.launcher = std::make_shared<HookedLauncher>(r.host.launcher, [pending = r.pending] {
           std::filesystem::remove(pending);
           std::filesystem::create_directories(pending / "blocker");
         });
       },
       fail(sentence(kCannotUpdateState)), FileAfter::kStays, true},
      {"a package file is damaged",
       [](DriverRig& r) { r.replace_package_file("vbaudio_cable64_win10.sys", "tampered"); },
       fail(sentence(kDamagedPackage)), FileAfter::kUntouched, false},
      {"no staging folder", [](DriverRig& r) { r.files->fail_create = true; },
       fail(sentence(kCannotPrepare)), FileAfter::kUntouched, false},
      {"a staged write fails", [](DriverRig& r) { r.files->fail_write_of = "readme.txt"; },
       fail(sentence(kCannotPrepareCheckSpace)), FileAfter::kUntouched, false},
      {"holding fails", [](DriverRig& r) { r.files->fail_hold_of = "vbaudio_cable64_win10.cat"; },
       fail(sentence(kCannotProtect)), FileAfter::kUntouched, false},
      {"boot id unreadable", [](DriverRig& r) { r.machine.set_boot_id("garbage"); },
       fail(sentence(kCannotCheckRestart)), FileAfter::kUntouched, false},
      {"boot id unreadable after the checks",
       [](DriverRig& r) {
         // The first boot read has passed by the time the checker runs, so only the second read
         // meets the changed id. The save comes after that read, which is why the older record
         // must be unchanged.
         r.host.signatures =
             std::make_shared<HookedChecker>(r.host.signatures, [&machine = r.machine] {
               machine.set_boot_id("00000000-0000-0000-0000-000000000000");
             });
       },
       fail(sentence(kCannotCheckRestart)), FileAfter::kUntouched, false},
      {"pending file unreadable",
       [](DriverRig& r) {
         // A folder in the file's place makes the read itself fail, unlike the next row, where the
         // content can be read but is not a valid record.
         std::filesystem::remove(r.pending);
         std::filesystem::create_directories(r.pending / "x");
       },
       fail(sentence(kCannotReadStateRetry)), FileAfter::kUntouched, false},
      {"pending file invalid", [](DriverRig& r) { std::ofstream(r.pending) << "[]"; },
       fail(sentence(kCannotReadStateInvalid)), FileAfter::kUntouched, false},
      {"pending file cannot be saved",
       [](DriverRig& r) {
         // The worker has already read the older record when the hook swaps it for a folder, so
         // the failure falls on the save. `remove_all` clears the folder left by the previous
         // call, which lets the hook run for each file.
         r.host.signatures =
             std::make_shared<HookedChecker>(r.host.signatures, [pending = r.pending] {
               std::filesystem::remove_all(pending);
               std::filesystem::create_directories(pending / "x");
             });
       },
       fail(sentence(kCannotSaveState)), FileAfter::kStays, false},
      {"no apartment",
       [](DriverRig& r) {
         // The join is the worker's first step, so no detection, staging or launch follows.
         r.audio->inject_fault("", audio::sim::SimOp::kJoinApartment, audio::kEFail);
       },
       fail(sentence(kCannotCheckAudioDevices)), FileAfter::kUntouched, false},
      {"the worker thread faults",
       [](DriverRig& r) {
         // The fault is raised on the worker thread while the staging folder and held files exist.
         // The leftovers check below then shows that they are cleaned up on this path too.
         r.host.signatures = std::make_shared<HookedChecker>(
             r.host.signatures, [] { raise_fault("assertion failed: checker"); });
       },
       fail(sentence(kInstallerNotCompleted)), FileAfter::kUntouched, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps one row's hooks, services and files from reaching the next.
    DriverRig rig;
    // The rig's constructor does not create `data`; without this the stream below could not open
    // the file.
    std::filesystem::create_directories(rig.data);
    std::ofstream(rig.pending) << kOlderBoot;
    // Arranging comes after the older record is written, so a row can replace it, and before
    // `before` is read.
    row.arrange(rig);
    const std::string before = rig.read_pending();

    EXPECT_EQ(install_blocking_task(rig.host, rig.package, rig.pending), row.expected);

    switch (row.file) {
      case FileAfter::kUntouched:
        EXPECT_EQ(rig.read_pending(), before);
        break;
      case FileAfter::kStays:
        // Only existence is checked, because the row has put a folder here and there is no text to
        // compare.
        EXPECT_TRUE(std::filesystem::exists(rig.pending));
        break;
      case FileAfter::kDeleted:
        EXPECT_FALSE(std::filesystem::exists(rig.pending));
        break;
      case FileAfter::kThisBoot:
        // The expected text is built from the machine's own boot id, so a leftover older record
        // would fail here.
        EXPECT_EQ(rig.read_pending(),
                  pending_install_text(format_boot_id(*rig.machine.boot_identity()->boot_guid())));
        // The phase reported for this record must also ask for a restart, which ties the file's
        // content to what the rest of the installer reads from it.
        EXPECT_EQ(pending_install_phase(rig.host), DriverSetupPhase::kRestartRequired);
        break;
    }
    EXPECT_EQ(rig.machine.installer_run().has_value(), row.installer_ran);
    // Holds for every row, whether the run ended in success, an error or a fault.
    EXPECT_TRUE(rig.staging_leftovers().empty());
  }
}

// No pending file or data folder is prepared here, so the save also has to work on a first
// installation.
TEST(InstallerWorker, TheInstallerStartsWithoutArgumentsInTheStagingFolderAfterTheChecks) {
  DriverRig rig;
  rig.machine.set_installer(3010, true);
  EXPECT_EQ(install_blocking_task(rig.host, rig.package, rig.pending), InstallOutcome::kClosed);
  auto run = rig.machine.installer_run();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->arguments.empty());
  const std::filesystem::path folder(run->working_folder);
  EXPECT_EQ(folder.parent_path(), rig.temp);
  EXPECT_EQ(folder.filename().string().rfind("NyraNC-VBCABLE-", 0), 0u);
  // The prefix has 15 characters, so 21 leaves six for the part that follows it.
  EXPECT_EQ(folder.filename().string().size(), 21u);
  // Three files are checked, once each and in this order; the other package files do not reach the
  // checker.
  EXPECT_EQ(rig.signatures->checked(),
            (std::vector<std::string>{"VBCABLE_Setup_x64.exe", "vbaudio_cable64_win10.cat",
                                      "vbaudio_cable64_win10.sys"}));
  // Windows has restarted: the same file now asks for a check, and the driver is there.
  rig.machine.restart();
  EXPECT_EQ(pending_install_phase(rig.host), DriverSetupPhase::kNeedsCheck);
  // Detection comes before the pending file is read, so the leftover record does not get in the
  // way of this answer.
  EXPECT_EQ(install_blocking_task(rig.host, rig.package, rig.pending),
            InstallOutcome::kAlreadyReady);
}

TEST(InstallerWorker, OnLinuxTheProductNeverRunsTheVendorsInstaller) {
  DriverRig rig;
  rig.machine.set_installer(0, true);
  rig.signatures->set_cannot_check(true);
  EXPECT_EQ(install_blocking_task(rig.host, rig.package, rig.pending),
            fail(std::string(kSignatureRejected)));
  EXPECT_FALSE(rig.machine.installer_run().has_value());
  EXPECT_FALSE(std::filesystem::exists(rig.pending));
}

}  // namespace
}  // namespace nyra::driver_installer
