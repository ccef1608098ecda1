/*
 * Runs real starts with a copy of the probe program, steered by exit_code.txt in the working
 * folder and observed through ran.txt beside the copy.
 */
#include "platform/system/windows/windows_elevated_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system/windows/testing/probe.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsElevatedRun, StartsTheProgramInTheWorkingFolderAndReturnsItsExitCode) {
  nyra::testing::ScratchFolder scratch;
  const fs::path bin = scratch / "bin";
  // The spaces here and in the program name check that both paths arrive whole, without quoting.
  const fs::path work = scratch / "work folder";
  fs::create_directories(bin);
  fs::create_directories(work);
  const fs::path program = bin / "installer probe.exe";
  fs::copy_file(testing::system_probe_path(), program);

  // The codes an installer may answer, success or not, all come back unchanged.
  for (std::uint32_t code : {0u, 3010u, 1602u}) {
    // The temporary stream closes at the end of the statement, so the code is on disk before the
    // program starts.
    std::ofstream(work / "exit_code.txt") << code;
    // Removes the last round's report, so the one read below must come from this run.
    fs::remove(bin / "ran.txt");
    const ElevatedRun run = make_windows_elevated_launcher()->run_elevated(program, work);
    EXPECT_EQ(run, (ElevatedRun{ElevatedRun::Kind::kExited, code}));
    // The wait covered the whole run: what the program wrote is there now.
    EXPECT_TRUE(fs::equivalent(fs::path(read_all(bin / "ran.txt")), work));
  }
}

TEST(WindowsElevatedRun, AProgramThatIsNotThereIsNotStarted) {
  nyra::testing::ScratchFolder scratch;
  // The working folder exists, so only the missing program can stop the start.
  const ElevatedRun run =
      make_windows_elevated_launcher()->run_elevated(scratch / "missing.exe", scratch.path());
  EXPECT_EQ(run.kind, ElevatedRun::Kind::kNotStarted);
}

}  // namespace
}  // namespace nyra::system
