/*
 * Runs the launcher against small shell scripts that play both the program and the elevation
 * helper, so no real prompt appears. The scripts leave their traces in a scratch folder or answer
 * through their exit status, and the tests compare these with the reported ElevatedRun.
 */
#include "platform/system/linux/linux_elevated_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinuxElevatedRun, StartsInTheWorkingFolderWithoutArgumentsAndReturnsTheExitCode) {
  testing::ScratchFolder scratch;
  std::filesystem::create_directory(scratch / "work");
  // The program records its argument count and its folder, so "0 <folder>/work" proves both at
  // once.
  const auto program = script(
      scratch / "program", "echo \"$# $(pwd)\" > '" + (scratch / "seen").string() + "'\nexit 66\n");
  // exec replaces the helper's shell with the command it was given, so the program's 66 comes back
  // unchanged.
  const auto helper = script(scratch / "helper", "exec \"$@\"\n");
  for (const std::optional<std::filesystem::path>& through :
       {std::optional<std::filesystem::path>(), std::optional(helper)}) {
    auto launcher = make_linux_elevated_launcher(through);
    // Without this, the second round could pass on what the first one wrote.
    std::filesystem::remove(scratch / "seen");
    EXPECT_EQ(launcher->run_elevated(program, scratch / "work"),
              (ElevatedRun{ElevatedRun::Kind::kExited, 66}));
    EXPECT_EQ(read_all(scratch / "seen"), "0 " + (scratch / "work").string() + "\n");
  }
}

TEST(LinuxElevatedRun, HelperAnswersMapToDeclinedAndNotStarted) {
  testing::ScratchFolder scratch;
  const auto program = script(scratch / "program", "exit 0\n");
  struct Case {
    const char* helper_body;
    ElevatedRun expected;
  };
  // The last helper kills itself, so it leaves a signal instead of an exit code.
  const Case cases[] = {
      {"exit 126\n", {ElevatedRun::Kind::kDeclined, 0}},
      {"exit 127\n", {ElevatedRun::Kind::kNotStarted, 0}},
      {"exit 5\n", {ElevatedRun::Kind::kExited, 5}},
      {"kill -9 $$\n", {ElevatedRun::Kind::kLost, 0}},
  };
  for (const Case& c : cases) {
    const auto helper = script(scratch / "helper", c.helper_body);
    EXPECT_EQ(make_linux_elevated_launcher(helper)->run_elevated(program, scratch.path()),
              c.expected)
        << c.helper_body;
  }
}

TEST(LinuxElevatedRun, AProgramThatCannotStartIsReported) {
  testing::ScratchFolder scratch;
  auto direct = make_linux_elevated_launcher(std::nullopt);
  EXPECT_EQ(direct->run_elevated(scratch / "absent", scratch.path()).kind,
            ElevatedRun::Kind::kNotStarted);
  const auto program = script(scratch / "program", "exit 0\n");
  // The program exists here; the missing working folder alone stops the start.
  EXPECT_EQ(direct->run_elevated(program, scratch / "no-such-folder").kind,
            ElevatedRun::Kind::kNotStarted);
  EXPECT_EQ(make_linux_elevated_launcher(scratch / "no-helper")
                ->run_elevated(program, scratch.path())
                .kind,
            ElevatedRun::Kind::kNotStarted);
}

}  // namespace
}  // namespace nyra::system
