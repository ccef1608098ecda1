/*
 * Tests both conversions and the error text against the running system.
 */
#include "platform/system/windows/windows_text.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace nyra::system {
namespace {

TEST(WindowsText, Utf8AndUtf16RoundTripAndBrokenInputIsReplaced) {
  const std::string text = "Микрофон (Realtek® Audio) 🎙";
  const std::wstring wide = wide_from_utf8(text);
  // 26 characters take one unit each and the pair takes two.
  EXPECT_EQ(wide.size(), 28u);  // the emoji is a surrogate pair
  EXPECT_EQ(utf8_from_wide(wide), text);
  EXPECT_EQ(wide_from_utf8(""), L"");
  // The literal is split because b is a hex digit and would otherwise become part of the \xFF
  // escape.
  EXPECT_EQ(wide_from_utf8("a\xFF"
                           "b"),
            L"a\uFFFDb");
}

TEST(WindowsText, ErrorTextsCarryTheSystemMessageAndTheCode) {
  const std::string denied = windows_error_text(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied.ends_with(". (os error 5)")) << denied;
  EXPECT_GT(denied.size(), std::string(". (os error 5)").size());
  EXPECT_EQ(denied.find('\n'), std::string::npos);
  // 0x2FFFFFFF has bit 29 set, which Windows reserves for application codes, so the system has no
  // message for it.
  EXPECT_EQ(windows_error_text(0x2FFFFFFF), "Unknown error (os error 805306367)");
}

}  // namespace
}  // namespace nyra::system
