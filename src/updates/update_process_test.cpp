// The update paths with real processes: the single-instance lease and activation socket, the exit
// through the shell, and the program started again, by the installer or by the restart.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/updater/common/package.h"
#include "platform/updater/testing/signing.h"
#include "platform/updater/testing/update_site.h"
#include "testing/eventually.h"

// POSIX leaves this declaration to the program; run_probe copies the test's own environment from
// it.
extern char** environ;

namespace nyra::updates {
namespace {
namespace fs = std::filesystem;
using nyra::testing::eventually;

// A file that is not there yet gives an empty list, because the stream does not open and the first
// getline fails. That lets the tests poll a record before its first line is written.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives what follows the prefix: "first 4711" with the prefix "first " gives "4711". The space
// that ends a prefix matters: "exit 12 " does not match "exit 123 0 joined".
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

class UpdateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::move(updater::TempFolder::create(fs::temp_directory_path()).value());
    runtime_folder_ = work_.path() / "run";
    fs::create_directories(runtime_folder_);
    // The XDG rules ask for a runtime folder that only its owner can use.
    fs::permissions(runtime_folder_, fs::perms::owner_all);
    temp_ = work_.path() / "tmp";
    fs::create_directories(temp_);
    record_ = work_.path() / "record";
  }

  // Starts the probe with `variables` added to this environment and waits for it; its status.
  int run_probe(const std::map<std::string, std::string>& variables) {
    // These three entries win: insert skips a name that is already there, and inherited entries
    // with a name in this map are dropped below, so no name is given both an inherited and a new
    // value.
    std::map<std::string, std::string> all = {{"XDG_RUNTIME_DIR", runtime_folder_.string()},
                                              {"TMPDIR", temp_.string()},
                                              {"NYRA_PROBE_RECORD", record_.string()}};
    all.insert(variables.begin(), variables.end());
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!all.contains(text.substr(0, text.find('=')))) texts.push_back(text);
    }
    for (const auto& [name, value] : all) texts.push_back(name + "=" + value);
    // The pointers lead into the strings of `texts`, so `texts` must not change from here until
    // the spawn; the null pointer ends the array.
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = NYRA_UPDATE_PROBE;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno. The -1 used here and below for
    // a probe killed by a signal cannot be confused with an exit status, which is 0 to 255.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // After the update: the started-again program is the one instance; a further start hands over
  // to it and it ends.
  void expect_one_instance_after(const std::map<std::string, std::string>& variables) {
    // The started-again program is not a child of this test, so waitpid cannot follow it; the
    // record is polled instead. One "first " line comes from the process run_probe started and the
    // other from its successor.
    ASSERT_TRUE(eventually([&] { return starting_with(lines_of(record_), "first ").size() == 2; },
                           std::chrono::milliseconds(20000)))
        << "the program was started again";
    const auto firsts = starting_with(lines_of(record_), "first ");
    EXPECT_NE(firsts[0], firsts[1]);
    // The successor must still be running at this point, so that this start becomes the "second"
    // one and the successor records "activated".
    EXPECT_EQ(run_probe(variables), 0);
    ASSERT_TRUE(eventually(
        [&] { return !starting_with(lines_of(record_), "exit " + firsts[1] + " ").empty(); },
        std::chrono::milliseconds(20000)));
    const auto lines = lines_of(record_);
    EXPECT_EQ(starting_with(lines, "first ").size(), 2u) << "no third first instance";
    EXPECT_EQ(starting_with(lines, "second ").size(), 1u);
    EXPECT_EQ(starting_with(lines, "activated "), std::vector<std::string>{firsts[1]});
    // The record's line is "exit <pid> 0 joined"; with the prefix cut off, "0 joined" is left.
    EXPECT_EQ(starting_with(lines, "exit " + firsts[0] + " "),
              std::vector<std::string>{"0 joined"});
    EXPECT_EQ(starting_with(lines, "exit " + firsts[1] + " "),
              std::vector<std::string>{"0 joined"});
    EXPECT_TRUE(starting_with(lines, "refused ").empty());
    EXPECT_TRUE(starting_with(lines, "fault ").empty());
  }

  updater::TempFolder work_;
  fs::path runtime_folder_;
  fs::path temp_;
  fs::path record_;
};

TEST_F(UpdateProcessTest, RestartLeavesExactlyOneInstance) {
  const std::map<std::string, std::string> variables = {{"NYRA_PROBE_MODE", "restart"}};
  EXPECT_EQ(run_probe(variables), 0);
  expect_one_instance_after(variables);
}

TEST_F(UpdateProcessTest, InstallerRunsAfterTheProgramEndedAndStartsItAgain) {
  const auto installer_record = work_.path() / "installer-record";
  // The script gets --passive, --wait-pid, the process id, --restart and the program, so $3 is the
  // id and $5 the path. Its loop gives up after 400 sleeps of 0.05 s, about 20 s. kill -0 still
  // succeeds on an ended process that has not been waited for, so the loop finishes only once
  // run_probe's waitpid has collected it.
  const std::string log = "'" + installer_record.string() + "'";
  // Records what it was given, waits until the program it updates has ended, then starts it again.
  const std::string installer =
      "#!/bin/sh\n"
      "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } >> " +
      log +
      "\n"
      "wait_pid=$3\nrestart=$5\ni=0\n"
      "while kill -0 \"$wait_pid\" 2>/dev/null; do\n"
      "  i=$((i+1)); [ $i -gt 400 ] && { echo parent-alive >> " +
      log +
      "; exit 1; }\n"
      "  sleep 0.05\ndone\n"
      "echo parent-gone >> " +
      log +
      "\n"
      "exec \"$restart\"\n";
  updater::testing::UpdateSite site(work_.path(), installer, std::uint64_t{64} << 20);
  site.offer("0.2.0", "/package");
  const std::map<std::string, std::string> variables = {
      {"NYRA_PROBE_MODE", "installer"},
      {"NYRA_PROBE_ENDPOINT", site.check_endpoint()},
      {"NYRA_PROBE_PUBKEY", site.key.pubkey},
      {"NYRA_PROBE_CA_FILE", site.server->ca_file()}};

  EXPECT_EQ(run_probe(variables), 0);
  expect_one_instance_after(variables);

  const auto lines = lines_of(installer_record);
  // One line from pwd, five arguments and the closing word. The script writes that word before its
  // exec, so the file is complete by the time the second "first " line exists.
  ASSERT_EQ(lines.size(), 7u);
  const fs::path folder = lines[0];
  EXPECT_EQ(folder.parent_path(), temp_);
  EXPECT_TRUE(folder.filename().string().starts_with("nyra-nc-update-"));
  // The id handed to the installer must be that of the first instance, not of the program it
  // started.
  const auto first = starting_with(lines_of(record_), "first ")[0];
  EXPECT_EQ(std::vector(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"--passive", "--wait-pid", first, "--restart",
                                      fs::canonical(NYRA_UPDATE_PROBE).string(), "parent-gone"}));
}

}  // namespace
}  // namespace nyra::updates
