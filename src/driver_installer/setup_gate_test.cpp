/*
 * Walks one host through the gate's answers by changing the pending-install file and the busy flag
 * between calls.
 */
#include "src/driver_installer/setup_gate.h"

#include <gtest/gtest.h>

#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/testing/fixed_boot.h"
#include "testing/scratch_folder.h"

namespace nyra::driver_installer {
namespace {

using testing::FixedBoot;

constexpr system::BootGuid kBoot{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(SetupGate, RefusesWhileBusyOrBeforeTheRestartAndPassesOtherwise) {
  nyra::testing::ScratchFolder scratch;
  DriverHost app;
  app.local_data_folder = [&] { return Result<std::filesystem::path>(scratch.path()); };
  app.boot = std::make_shared<FixedBoot>(kBoot);
  // The host's data folder is the scratch folder itself, so this is the path the gate works out on
  // its own.
  const auto file = scratch / kPendingInstallFileName;
  DriverInstaller installer;

  EXPECT_TRUE(ensure_driver_setup_finished(app, installer));  // phase none

  ASSERT_TRUE(save_pending_install(file, format_boot_id(kBoot)));
  EXPECT_EQ(ensure_driver_setup_finished(app, installer), fail(std::string(kRestartWindowsFirst)));

  // Any identifier other than the text of kBoot stands for an earlier boot, so the restart counts
  // as done.
  ASSERT_TRUE(save_pending_install(file, "00000000-0000-0000-0000-000000000001"));
  EXPECT_TRUE(ensure_driver_setup_finished(app, installer));  // needsCheck does not block

  // The busy flag is read before the phase: even an unreadable state answers with it.
  std::filesystem::remove(file);
  // A folder in the file's place makes reading the state fail.
  std::filesystem::create_directories(file);
  installer.busy.store(true);
  EXPECT_EQ(ensure_driver_setup_finished(app, installer),
            fail(std::string(kFinishInstallationFirst)));
  // With the flag cleared, the same state gives its own sentence, which shows that the flag had
  // hidden it.
  installer.busy.store(false);
  EXPECT_EQ(ensure_driver_setup_finished(app, installer), fail(std::string(kCannotReadStateRetry)));
}

}  // namespace
}  // namespace nyra::driver_installer
