/*
 * Checks the order of the fallbacks for both folders. Each test passes its own variable table, so
 * the environment of the test run has no influence on the answers.
 */
#include "platform/system/linux/linux_known_folders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nyra::system {
namespace {

EnvLookup table(std::map<std::string, std::string> values) {
  // The returned pointers lead into the map held by the lambda, so they last only as long as that
  // copy of the function. A variable set to empty text gives a pointer to "", unlike an unset one,
  // which gives null.
  return [values = std::move(values)](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(LinuxKnownFolders, LocalAppDataFollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/u"}}, "/data/home"},
      // Relative and empty values are ignored.
      {{{"XDG_DATA_HOME", "relative/share"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    auto folders = make_linux_known_folders(table(c.env));
    auto folder = folders->local_app_data();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->string(), c.expected);
  }
}

TEST(LinuxKnownFolders, WithoutHomeTheAccountHomeIsUsed) {
  // With no variables at all, the password database must answer. Its home folder differs between
  // machines, so only the form and the end of the path are checked.
  auto folder = make_linux_known_folders(table({}))->local_app_data();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "share");
}

TEST(LinuxKnownFolders, TempFolderIsTmpdirOrTmp) {
  EXPECT_EQ(make_linux_known_folders(table({{"TMPDIR", "/var/scratch"}}))->temp_folder()->string(),
            "/var/scratch");
  EXPECT_EQ(make_linux_known_folders(table({{"TMPDIR", "scratch"}}))->temp_folder()->string(),
            "/tmp");
  EXPECT_EQ(make_linux_known_folders(table({}))->temp_folder()->string(), "/tmp");
}

}  // namespace
}  // namespace nyra::system
