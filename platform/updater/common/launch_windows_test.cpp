/*
 * Checks the Windows command line by letting CommandLineToArgvW split it again, and checks that
 * starting a missing program reports an error.
 */
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/system/windows/windows_text.h"
#include "platform/updater/common/launch.h"
#include "testing/scratch_folder.h"

namespace nyra::updater {
namespace {

// What a started program's standard parsing makes of the command line built for `arguments`.
std::vector<std::string> parsed(const std::vector<std::string>& arguments) {
  // The parser reads the first word by other rules, as a program name, so a dummy one goes in
  // front and the loop starts at 1.
  const std::wstring line = L"program.exe " + windows_command_line(arguments);
  int count = 0;
  LPWSTR* list = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 1; list != nullptr && i < count; ++i) {
    out.push_back(system::utf8_from_wide(list[i]));
  }
  ::LocalFree(list);
  return out;
}

TEST(WindowsCommandLine, EveryArgumentComesBackAsItWas) {
  const std::vector<std::vector<std::string>> cases = {
      {"--passive", "--wait-pid", "1056", "--restart", R"(C:\Program Files\Nyra NC\nyra_nc.exe)"},
      {""},
      {"a b", "c\td"},
      {R"(say "hi")", R"(\"quoted\")"},
      {R"(C:\folder with space\)", R"(C:\no\space\)"},
      {R"(trailing\\)", R"(mid\\"dle)"},
      {"Ünïcödé пример"},
  };
  // Comparing whole lists also catches an argument that was lost, split or merged with its
  // neighbour. In mid\\"dle the two backslashes before the quote have to be written as five.
  for (const auto& arguments : cases) {
    EXPECT_EQ(parsed(arguments), arguments)
        << system::utf8_from_wide(windows_command_line(arguments));
  }
}

TEST(WindowsLaunch, AProgramThatIsNotThereIsAnError) {
  nyra::testing::ScratchFolder folder;
  EXPECT_FALSE(start_detached(folder / "missing.exe", {"--passive"}, folder.path()));
}

}  // namespace
}  // namespace nyra::updater
