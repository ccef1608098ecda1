/*
 * Drives the opener with shell scripts in a scratch folder instead of real desktop programs. Each
 * script records the arguments it received, and the tests compare that record, the error sentences
 * and, for a handler that stays, the state of its process.
 */
#include "platform/system/linux/linux_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/eventually.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

// A stand-in for the handler: writes its arguments, one a line, to `record`, then runs `tail`.
fs::path write_script(const testing::ScratchFolder& folder, const std::string& name,
                      const std::string& tail = "exit 0") {
  const fs::path script = folder / name;
  // The redirection empties the record on each run, so it holds the arguments of the latest start
  // only.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder / "record").string()
                        << "'\n"
                        << tail << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Whether `pid` runs: it exists and has not ended (an ended process nobody has reaped yet stays
// listed as a zombie).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "42 (name) S ...". The name may itself contain spaces and parentheses, so the
  // last closing one is searched for, and the state letter stands two characters after it.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
         line[end_of_name + 2] != 'Z';
}

// A missing record reads as empty text, so a handler that never ran fails the comparison.
std::string recorded(const testing::ScratchFolder& folder) {
  std::ifstream in(folder / "record");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LinuxOpener, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  testing::ScratchFolder folder;
  auto opener = make_linux_opener({.program = write_script(folder, "open").string()});
  // The second address holds a space, a semicolon, a command substitution and backticks. A shell
  // would split it or run parts of it; here it must arrive as one unchanged line.
  for (const std::string address :
       {"https://vb-audio.com/Cable/", "https://example.com/a b;$(touch x)&c=`id`"}) {
    ASSERT_TRUE(opener->open_url(address).has_value()) << address;
    EXPECT_EQ(recorded(folder), address + "\n");
  }
  EXPECT_FALSE(fs::exists(folder / "x"));
}

TEST(LinuxOpener, SettingsPagesGoToTheFirstInstalledProgram) {
  testing::ScratchFolder folder;
  const auto settings = write_script(folder, "settings").string();
  // Both routes begin with a program that does not exist. The sound page has a second candidate to
  // fall back on, the microphone page has none.
  LinuxOpenerConfig config{
      .program = write_script(folder, "open").string(),
      .settings = {
          {"ms-settings:sound", {{(folder / "absent").string(), "audio"}, {settings, "sound"}}},
          {"ms-settings:privacy-microphone", {{(folder / "absent").string(), "microphone"}}}}};
  auto opener = make_linux_opener(config);

  ASSERT_TRUE(opener->open_url("ms-settings:sound").has_value());
  // Only the argument is recorded, and the general handler, which shares the record file, would
  // have left the whole address.
  EXPECT_EQ(recorded(folder), "sound\n");

  auto microphone = opener->open_url("ms-settings:privacy-microphone");
  ASSERT_FALSE(microphone.has_value());
  EXPECT_EQ(microphone.error().message,
            "Cannot open ms-settings:privacy-microphone: no program for this page is installed.");
  EXPECT_FALSE(opener->open_url("ms-settings:display").has_value()) << "an unmapped page";
}

TEST(LinuxOpener, AFailingOrMissingHandlerGivesTheOpenersSentence) {
  testing::ScratchFolder folder;
  // The script still records its arguments and then ends with 3, well within the default settle
  // time.
  const auto failing = write_script(folder, "failing", "exit 3").string();
  auto opener = make_linux_opener({.program = failing});
  auto result = opener->open_url("https://vb-audio.com/Cable/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "Cannot open https://vb-audio.com/Cable/: " + failing + " ended with status 3.");

  // There is no slash in this name, so it goes through the PATH search and fails before anything
  // is started.
  auto missing = make_linux_opener({.program = "nyra-no-such-opener"});
  result = missing->open_url("https://vb-audio.com/Cable/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "Cannot open https://vb-audio.com/Cable/: nyra-no-such-opener is not installed.");
}

// A browser started in the foreground keeps running; the opener must not wait for it.
TEST(LinuxOpener, AHandlerThatKeepsRunningCountsAsOpened) {
  testing::ScratchFolder folder;
  const auto keep = folder / "keep";
  const auto pid_file = folder / "pid";
  // Must exist before the handler starts, or its loop would end at once.
  std::ofstream(keep) << "";
  // The stand-in runs while `keep` exists, so it also ends when the folder goes with the test.
  const auto script = write_script(
      folder, "foreground",
      "echo $$ > '" + pid_file.string() + ".new' && mv '" + pid_file.string() + ".new' '" +
          pid_file.string() + "'\nwhile [ -e '" + keep.string() + "' ]; do sleep 0.02; done");
  // The short settle time keeps the test quick: the handler is sure to outlast it, as it loops
  // until keep is removed.
  auto opener =
      make_linux_opener({.program = script.string(), .settle = std::chrono::milliseconds(100)});
  EXPECT_TRUE(opener->open_url("https://vb-audio.com/Cable/").has_value());

  // The script writes its process id under another name and renames it, so once this file exists
  // its content is complete.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }));
  pid_t handler = 0;
  std::ifstream(pid_file) >> handler;
  ASSERT_GT(handler, 0);
  EXPECT_TRUE(alive(handler)) << "the handler still runs after the opener answered";
  fs::remove(keep);
  // alive counts a zombie as ended, so this does not depend on when the handler is reaped.
  EXPECT_TRUE(testing::eventually([&] { return !alive(handler); }));
}

}  // namespace
}  // namespace nyra::system
