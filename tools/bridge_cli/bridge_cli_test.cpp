// The command-line bridge program as a user runs it: stopped early by a signal, it still writes
// what the virtual microphone carried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/wav/wav.h"
#include "testing/eventually.h"

extern char** environ;

namespace nyra {
namespace {

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, WritesTheRecordingAndExits) {
  // The signal number in the name keeps the two cases from sharing out.wav.
  const auto folder =
      std::filesystem::temp_directory_path() /
      ("nyra_nc_test_" + std::to_string(getpid()) + "_" + std::to_string(GetParam()));
  std::filesystem::create_directories(folder);
  const std::string output = (folder / "out.wav").string();
  int status_pipe[2];
  ASSERT_EQ(pipe(status_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, status_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, status_pipe[0]);
  // The 60 seconds outlast the 20-second wait below, so an exit within that wait comes from the
  // signal and not from the run ending by itself.
  std::vector<std::string> args = {NYRA_NC_PROGRAM, "--mode", "passthrough", "--seconds", "60",
                                   "--output",      output};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, NYRA_NC_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early gives end of file, and fgets
  // returns null instead of blocking forever.
  close(status_pipe[1]);

  // The first status line comes once the bridge runs; a second one after a second of audio.
  FILE* status = fdopen(status_pipe[0], "r");
  char line[8192];
  ASSERT_NE(fgets(line, sizeof line, status), nullptr);
  ASSERT_NE(fgets(line, sizeof line, status), nullptr);
  ASSERT_EQ(kill(pid, GetParam()), 0);

  int exit_status = 0;
  // WNOHANG returns 0 while the child runs, so a child that ignores the signal fails the test
  // rather than hanging it.
  ASSERT_TRUE(testing::eventually([&] { return waitpid(pid, &exit_status, WNOHANG) == pid; },
                                  std::chrono::seconds(20)));
  // Closed only after the child has ended: a status line written to a pipe without a reader would
  // kill it with SIGPIPE.
  fclose(status);
  ASSERT_TRUE(WIFEXITED(exit_status)) << "ended by signal " << WTERMSIG(exit_status);
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  auto recorded = read_wav(output);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
  // At 48000 frames a second this asks for more than 24000 frames, half a second, although about
  // one second has run by the second status line.
  EXPECT_GT(recorded->frames(), 48000u / 2);
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGINT ? "interrupt"
                                                                         : "terminate");
                         });

}  // namespace
}  // namespace nyra
