/*
 * Checks how a boot identifier is parsed from text and read from a file. The parser is tried on
 * plain strings first, then the file reader on files written into the test's temporary folder, and
 * last on the running kernel's own file.
 */
#include "platform/system/linux/linux_boot_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace nyra::system {
namespace {

TEST(LinuxBootId, ParsesTheKernelForm) {
  // The first three groups become numbers in reading order, and the last two fill the eight bytes
  // from left to right: 0123 gives 0x01, 0x23.
  const BootGuid expected{
      0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(parse_guid_text("0123abcd-4567-89ef-0123-456789abcdef"), expected);
  EXPECT_EQ(parse_guid_text("0123ABCD-4567-89EF-0123-456789ABCDEF"), expected);
}

TEST(LinuxBootId, RefusesOtherForms) {
  // The braced text is exactly 36 characters long, so a check of the length alone would let it
  // through.
  for (const char* text :
       {"", "0123abcd-4567-89ef-0123-456789abcde", "0123abcd-4567-89ef-0123-456789abcdef0",
        "0123abcd 4567-89ef-0123-456789abcdef", "0123abcg-4567-89ef-0123-456789abcdef",
        "{0123abcd-4567-89ef-0123-456789abcd}"}) {
    EXPECT_FALSE(parse_guid_text(text).has_value()) << text;
  }
}

TEST(LinuxBootId, ReadsAFileWithItsLineEndAndFailsOnMissingOrBadFiles) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/boot_id_good_" + std::to_string(getpid());
  const std::string bad = dir + "/boot_id_bad_" + std::to_string(getpid());
  std::ofstream(good) << "0123abcd-4567-89ef-0123-456789abcdef\n";
  // One line end is accepted; the second makes this file bad.
  std::ofstream(bad) << "0123abcd-4567-89ef-0123-456789abcdef\n\n";
  auto read = make_linux_boot_identity(good)->boot_guid();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->data1, 0x0123ABCDu);
  EXPECT_FALSE(make_linux_boot_identity(bad)->boot_guid().has_value());
  EXPECT_FALSE(make_linux_boot_identity(dir + "/no_such_boot_id")->boot_guid().has_value());
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST(LinuxBootId, TheKernelAnswersANonZeroIdThatStaysTheSame) {
  auto identity = make_linux_boot_identity();
  auto first = identity->boot_guid();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_NE(*first, BootGuid{});
  EXPECT_EQ(identity->boot_guid(), first);
}

}  // namespace
}  // namespace nyra::system
