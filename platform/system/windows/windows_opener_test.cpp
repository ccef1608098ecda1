/*
 * Opens real addresses through the shell: one that runs a copy of the probe program and one that
 * nothing can open. Scratch folders keep the probe's ran.txt apart from other runs.
 */
#include "platform/system/windows/windows_opener.h"

#include <gtest/gtest.h>

#include "platform/system/windows/testing/probe.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

TEST(WindowsOpener, HandsAnAddressToItsHandler) {
  // A program's path is an address whose handler is the program itself: it runs.
  nyra::testing::ScratchFolder scratch;
  const fs::path program = scratch / "opened probe.exe";
  fs::copy_file(testing::system_probe_path(), program);
  auto opened = make_windows_opener()->open_url(program.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // open_url does not wait for the program to finish, so the file may appear only some time after
  // it returns.
  EXPECT_TRUE(nyra::testing::eventually([&] { return fs::exists(scratch / "ran.txt"); }));
}

TEST(WindowsOpener, AnAddressWithoutAHandlerFailsWithTheAddressAndTheReason) {
  nyra::testing::ScratchFolder scratch;
  const std::string address = (scratch / "no such file.nyra-none").string();
  auto opened = make_windows_opener()->open_url(address);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Cannot open " + address + ": "))
      << opened.error().message;
  // The address is followed by the system's reason, whose text closes with a parenthesis.
  EXPECT_TRUE(opened.error().message.ends_with(")")) << opened.error().message;
}

}  // namespace
}  // namespace nyra::system
