#include "platform/system/windows/windows_boot_id.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>

#include "testing/under_wine.h"

namespace nyra::system {
namespace {

TEST(WindowsBootId, TheGuidIsReadInItsWindowsLayout) {
  std::array<std::uint8_t, 32> buffer{};
  const std::array<std::uint8_t, 16> guid = {0xCD, 0xAB, 0x23, 0x01, 0x67, 0x45, 0xEF, 0x89,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(guid.begin(), guid.end(), buffer.begin());
  buffer[16] = 2;  // the firmware type follows and is not part of the identifier
  auto read = boot_guid_from_answer({0, buffer, 32});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(
      *read,
      (BootGuid{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}));
  // An all-zero GUID is passed on for the caller to judge.
  EXPECT_EQ(boot_guid_from_answer({0, std::array<std::uint8_t, 32>{}, 16}), BootGuid{});
}

TEST(WindowsBootId, AFailedStatusOrAShortAnswerFails) {
  const std::array<std::uint8_t, 32> buffer{1, 2, 3};
  const struct {
    std::int32_t status;
    std::uint32_t length;
  } cases[] = {
      {static_cast<std::int32_t>(0xC0000003), 32},  // STATUS_INVALID_INFO_CLASS
      {static_cast<std::int32_t>(0xC0000004), 0},   // STATUS_INFO_LENGTH_MISMATCH
      {0, 15},
      {0, 0},
  };
  for (const auto& c : cases) {
    auto read = boot_guid_from_answer({c.status, buffer, c.length});
    ASSERT_FALSE(read.has_value()) << c.status << " " << c.length;
    EXPECT_EQ(read.error().message, "The boot identifier cannot be read.");
  }
}

TEST(WindowsBootId, TheSystemAnswersAStableGuidOrUnderWineRefusesTheClass) {
  auto identity = make_windows_boot_identity();
  auto first = identity->boot_guid();
  if (nyra::testing::under_wine()) {
    // Wine does not know the information class: only the error path can run here.
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "The boot identifier cannot be read.");
    return;
  }
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_NE(*first, BootGuid{});
  EXPECT_EQ(identity->boot_guid(), first);
}

}  // namespace
}  // namespace nyra::system
