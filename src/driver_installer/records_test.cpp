/*
 * Pins the exact JSON text of outcomes and statuses, and the initial state of the busy flag.
 */
#include "src/driver_installer/records.h"

#include <gtest/gtest.h>

namespace nyra::driver_installer {
namespace {

TEST(DriverRecords, OutcomesAreWrittenAsTheirJsonStrings) {
  const std::pair<InstallOutcome, const char*> rows[] = {
      {InstallOutcome::kAlreadyReady, "\"alreadyReady\""},
      {InstallOutcome::kAlreadyInstalled, "\"alreadyInstalled\""},
      {InstallOutcome::kCancelled, "\"cancelled\""},
      {InstallOutcome::kNotInstalled, "\"notInstalled\""},
      {InstallOutcome::kClosed, "\"closed\""},
      {InstallOutcome::kFailed, "\"failed\""},
  };
  // Each row is compared separately, so one wrong spelling does not hide the others.
  for (const auto& [outcome, json] : rows) EXPECT_EQ(to_json(outcome), json);
}

TEST(DriverRecords, StatusIsCompactWithKeysInRecordOrder) {
  EXPECT_EQ(to_json(DriverInstallStatus{true, true, DriverSetupPhase::kRestartRequired}),
            R"({"busy":true,"packaged":true,"phase":"restartRequired"})");
  EXPECT_EQ(to_json(DriverInstallStatus{false, false, DriverSetupPhase::kNone}),
            R"({"busy":false,"packaged":false,"phase":"none"})");
  // Here the two flags differ, so writing one in place of the other would show; in the statuses
  // above they are equal and a swap would go unnoticed.
  EXPECT_EQ(to_json(DriverInstallStatus{false, true, DriverSetupPhase::kNeedsCheck}),
            R"({"busy":false,"packaged":true,"phase":"needsCheck"})");
}

TEST(DriverRecords, TheBusyFlagStartsClear) {
  DriverInstaller installer;
  EXPECT_FALSE(installer.busy.load());
}

}  // namespace
}  // namespace nyra::driver_installer
